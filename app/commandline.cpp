#include "commandline.h"

#include "appresources.h"
#include "ufrmmain.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QImage>

#include <cstdio>

namespace km {

bool ParseHexBytes(const QString& text, QByteArray* out) {
    QString digits;
    for (const QChar c : text) {
        if (c == QLatin1Char(' ') || c == QLatin1Char(':') || c == QLatin1Char(',') || c == QLatin1Char('\t'))
            continue;
        if (!isxdigit(c.toLatin1()) || c.unicode() > 0x7F) return false;
        digits += c;
    }
    if (digits.size() % 2 != 0) return false;
    *out = QByteArray::fromHex(digits.toLatin1());
    return true;
}

bool WantsOffscreen(int argc, char** argv) {
    QStringList raw;
    for (int i = 0; i < argc; ++i)
        raw << QString::fromLocal8Bit(argv[i]);
    return ParseCommandLine(raw).mode == TCommandLine::Mode::Screenshot;
}

TCommandLine ParseCommandLine(const QStringList& arguments) {
    TCommandLine cl;
    if (arguments.size() <= 1) return cl; // the window, as ever

    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    const QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                        QStringLiteral("Render the main window to a PNG file and exit."),
                                        QStringLiteral("FILE"));
    const QCommandLineOption frame(QStringLiteral("frame"),
                                   QStringLiteral("Bytes received from the meter before the screenshot "
                                                  "(hex, repeatable)."),
                                   QStringLiteral("HEX"));
    parser.addOption(help);
    parser.addOption(screenshot);
    parser.addOption(frame);
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("Subcommand (none: the window)."));

    auto fail = [&cl](const QString& why) {
        cl.mode = TCommandLine::Mode::Error;
        cl.error = why;
        return cl;
    };
    if (!parser.parse(arguments)) return fail(parser.errorText());
    if (parser.isSet(help)) {
        cl.mode = TCommandLine::Mode::Help;
        cl.helpText = parser.helpText().replace(QStringLiteral("<executable_name>"), QStringLiteral("km305"));
        return cl;
    }
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unknown command: %1").arg(parser.positionalArguments().first()));
    for (const QString& hex : parser.values(frame)) {
        QByteArray bytes;
        if (!ParseHexBytes(hex, &bytes)) return fail(QStringLiteral("--frame: not hex bytes: %1").arg(hex));
        cl.frames.append(bytes);
    }
    if (parser.isSet(screenshot)) {
        cl.mode = TCommandLine::Mode::Screenshot;
        cl.screenshotFile = parser.value(screenshot);
    } else if (!cl.frames.isEmpty()) {
        return fail(QStringLiteral("--frame needs --screenshot"));
    }
    return cl;
}

int RunScreenshot(const TCommandLine& cl) {
    TfrmMain w;
    w.show();
    for (const QByteArray& bytes : cl.frames)
        w.OnDeviceReadyRead(reinterpret_cast<const uint8_t*>(bytes.constData()),
                            static_cast<uint32_t>(bytes.size()));
    QCoreApplication::processEvents();
    QImage image(w.size(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(1);
    image.fill(Qt::white);
    w.render(&image);
    if (!image.save(cl.screenshotFile, "PNG")) {
        std::fprintf(stderr, "km305: cannot write %s\n", qPrintable(cl.screenshotFile));
        return 1;
    }
    return 0;
}

int RunMain(int argc, char** argv) {
    // Help and mistakes need no display: answer them before any platform is loaded. Only
    // single-dash options (Qt's own, e.g. -platform, -style) wait for the application to strip them.
    QStringList raw;
    bool qtOptions = false;
    for (int i = 0; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        raw << arg;
        qtOptions |= i > 0 && arg.size() > 1 && arg.startsWith(QLatin1Char('-')) &&
                     !arg.startsWith(QLatin1String("--")) && arg != QLatin1String("-h");
    }
    const TCommandLine early = ParseCommandLine(raw);
    if (early.mode == TCommandLine::Mode::Help) {
        std::fputs(qPrintable(early.helpText), stdout);
        return 0;
    }
    if (early.mode == TCommandLine::Mode::Error && !qtOptions) {
        std::fprintf(stderr, "km305: %s\n", qPrintable(early.error));
        return 2;
    }
    if (early.mode == TCommandLine::Mode::Screenshot) qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication app(argc, argv);
    // No display name: Linux would append it to every window title.
    QCoreApplication::setApplicationName(QStringLiteral("KM305B"));
    InitAppResources();

    const TCommandLine cl = ParseCommandLine(QCoreApplication::arguments());
    switch (cl.mode) {
    case TCommandLine::Mode::Error:
        std::fprintf(stderr, "km305: %s\n", qPrintable(cl.error));
        return 2;
    case TCommandLine::Mode::Help:
        std::fputs(qPrintable(cl.helpText), stdout);
        return 0;
    case TCommandLine::Mode::Screenshot:
        return RunScreenshot(cl);
    case TCommandLine::Mode::Window:
        break;
    }
    TfrmMain w;
    w.show();
    return app.exec();
}

} // namespace km
