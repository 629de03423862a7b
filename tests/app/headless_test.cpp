// SPDX-License-Identifier: GPL-3.0-or-later
// The built km305 (KM305_BIN) as three programs behind one command: the modes without a window load
// no widget, chart, print or SVG library (the dynamic loader's own list, LD_DEBUG=files); list, probe
// and help load none of the station modes' libraries either; the window and the station modes reach
// their programs with the arguments as given, and a missing program is said.
#include "files.h"
#include "km305process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using km::test::km305Program;
using km::test::Outcome;
using km::test::runKm305;

namespace {

QProcessEnvironment baseEnvironment(const QTemporaryDir& dir) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    env.insert(QStringLiteral("HOME"), dir.path());
    return env;
}

// The shared objects the dynamic loader opened for a run, dlopen'd ones too.
QStringList loadedLibraries(const QByteArray& loaderLog) {
    QStringList out;
    for (const QByteArray& line : loaderLog.split('\n')) {
        const qsizetype at = line.indexOf("file=");
        if (at < 0) continue;
        const QByteArray rest = line.mid(at + 5);
        out << QString::fromLocal8Bit(rest.left(rest.indexOf(' ')));
    }
    return out;
}

TEST(Headless, ModesLoadNoWidgetLibrary) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString log = dir.filePath(QStringLiteral("in.txt")), csv = dir.filePath(QStringLiteral("out.csv"));
    const QString store = "sqlite:" + dir.filePath(QStringLiteral("station.sqlite"));
    {
        // A log file and a station database for the modes that read them.
        const Outcome made = runKm305(
            {"log", "--simulate", "--count", "2", "--output", log, "--store", store}, baseEnvironment(dir));
        ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
    }
    const QList<QStringList> runs = {
        {"list", "--simulate"},      {"log", "--simulate", "--count", "1"},
        {"probe", "--simulate"},     {"stats", log},
        {"convert", log, csv},       {"history", "--store", store},
        {"stats", "--store", store}, {"--help"},
    };
    for (const QStringList& args : runs) {
        QProcessEnvironment env = baseEnvironment(dir);
        env.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("files"));
        const Outcome r = runKm305(args, env);
        const QString what = args.join(u' ');
        EXPECT_EQ(r.exitCode, 0) << what.toStdString();
        const QStringList loaded = loadedLibraries(r.err);
        EXPECT_FALSE(loaded.filter(QStringLiteral("libQt6Core")).isEmpty()) << what.toStdString();
        // libpq (with Kerberos, LDAP and TLS) only for a postgresql:// store.
        for (const char* library : {"libQt6Widgets", "libQt6Charts", "libQt6PrintSupport", "libQt6Svg",
                                    "libQt6Gui", "libQt6OpenGL", "libpq.so"})
            EXPECT_TRUE(loaded.filter(QLatin1String(library)).isEmpty())
                << what.toStdString() << " loads " << library;
    }
}

TEST(Headless, ListProbeAndHelpLoadNoStationLibrary) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QList<QStringList> runs = {
        {"list", "--simulate"}, {"probe", "--simulate"}, {"probe", "--simulate", "--json"}, {"--help"},
        {"--version"},
    };
    for (const QStringList& args : runs) {
        QProcessEnvironment env = baseEnvironment(dir);
        env.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("files"));
        const Outcome r = runKm305(args, env);
        const QString what = args.join(u' ');
        EXPECT_EQ(r.exitCode, 0) << what.toStdString();
        const QStringList loaded = loadedLibraries(r.err);
        EXPECT_FALSE(loaded.filter(QStringLiteral("libQt6Core")).isEmpty()) << what.toStdString();
        // Nothing was handed over: no second program's libraries in the log either.
        for (const char* library : {"libQt6Network", "libavahi", "libmosquitto", "libssl", "libcrypto",
                                    "libxml2", "libxlsxwriter", "libsqlite3", "libpq.so", "libQt6Gui"})
            EXPECT_TRUE(loaded.filter(QLatin1String(library)).isEmpty())
                << what.toStdString() << " loads " << library;
    }
}

TEST(Headless, WindowModesReachTheWindowProgramWithTheArgumentsAsGiven) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcessEnvironment env = baseEnvironment(dir);
    // Only Qt's own option, passed on unchanged, names a platform that works.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("no-such-platform"));
    env.insert(QStringLiteral("KM305_EXIT_AFTER_SHOWN"), QStringLiteral("1"));
    const Outcome shown = runKm305({"--simulate", "-platform", "offscreen"}, env);
    EXPECT_EQ(shown.exitCode, 0) << shown.err.toStdString();
    EXPECT_EQ(shown.out, "shown\n");

    // The screenshot is the window program's too.
    const QString png = dir.filePath(QStringLiteral("window.png"));
    const Outcome shot = runKm305({"--screenshot", png}, env);
    ASSERT_EQ(shot.exitCode, 0) << shot.err.toStdString();
    const QImage image(png);
    EXPECT_EQ(image.size(), QSize(598, 622));
}

TEST(Headless, WindowLoadsNoStationLibrary) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcessEnvironment env = baseEnvironment(dir);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("KM305_EXIT_AFTER_SHOWN"), QStringLiteral("1"));
    env.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("files"));
    const Outcome shown = runKm305({"--simulate"}, env);
    EXPECT_EQ(shown.exitCode, 0);
    EXPECT_EQ(shown.out, "shown\n");
    const QStringList loaded = loadedLibraries(shown.err);
    EXPECT_FALSE(loaded.filter(QStringLiteral("libQt6Widgets")).isEmpty());
    // SQLite is left out of this list: the window may read the station database.
    for (const char* library : {"libQt6Network", "libavahi", "libmosquitto", "libssl", "libpq.so"})
        EXPECT_TRUE(loaded.filter(QLatin1String(library)).isEmpty()) << "the window loads " << library;
}

TEST(Headless, WindowProgramFoundThroughALinkAndMissedClearly) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcessEnvironment env = baseEnvironment(dir);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("KM305_EXIT_AFTER_SHOWN"), QStringLiteral("1"));

    // A link elsewhere (a user's ~/bin) runs the program beside its window program.
    const QString link = dir.filePath(QStringLiteral("km305-link"));
    ASSERT_EQ(symlink(QFile::encodeName(km305Program()).constData(), QFile::encodeName(link).constData()), 0);
    QProcess viaLink;
    viaLink.setProcessEnvironment(env);
    viaLink.start(link, {QStringLiteral("--simulate")});
    ASSERT_TRUE(viaLink.waitForFinished(60000));
    EXPECT_EQ(viaLink.exitCode(), 0) << viaLink.readAllStandardError().toStdString();
    EXPECT_EQ(viaLink.readAllStandardOutput(), "shown\n");

    // A copy alone has no window program: said, and a failure, not a silent success.
    const QString alone = dir.filePath(QStringLiteral("km305"));
    ASSERT_TRUE(QFile::copy(km305Program(), alone));
    QProcess lone;
    lone.setProcessEnvironment(env);
    lone.start(alone, {QStringLiteral("--simulate")});
    ASSERT_TRUE(lone.waitForFinished(60000));
    EXPECT_EQ(lone.exitCode(), 127);
    EXPECT_TRUE(lone.readAllStandardError().contains("the window program is not installed"));
    // list and probe need nothing beside it.
    lone.start(alone, {QStringLiteral("list"), QStringLiteral("--simulate")});
    ASSERT_TRUE(lone.waitForFinished(60000));
    EXPECT_EQ(lone.exitCode(), 0);
    EXPECT_TRUE(lone.readAllStandardOutput().contains("CP2110"));
}

TEST(Headless, StationModesReachTheStationProgramAndAMissingOneIsSaid) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QProcessEnvironment env = baseEnvironment(dir);
    auto run = [&env](const QString& program, const QStringList& args) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(program, args);
        EXPECT_TRUE(p.waitForFinished(60000));
        return Outcome{p.exitCode(), p.exitStatus(), p.readAllStandardOutput(), p.readAllStandardError()};
    };
    const QStringList logOne = {"log", "--simulate", "--count", "1"};

    // Through a link, as from a user's ~/bin: the station program beside the real file.
    const QString link = dir.filePath(QStringLiteral("km305-link"));
    ASSERT_EQ(symlink(QFile::encodeName(km305Program()).constData(), QFile::encodeName(link).constData()), 0);
    const Outcome logged = run(link, logOne);
    EXPECT_EQ(logged.exitCode, 0) << logged.err.toStdString();
    EXPECT_EQ(logged.out.count('\n'), 1) << logged.out.toStdString();

    // A copy alone: every station mode is refused as not installed, never run half-way nor reported done.
    const QString alone = dir.filePath(QStringLiteral("km305"));
    ASSERT_TRUE(QFile::copy(km305Program(), alone));
    const QString log = dir.filePath(QStringLiteral("in.txt"));
    for (const QStringList& args :
         QList<QStringList>{logOne,
                            {"convert", log, dir.filePath(QStringLiteral("out.csv"))},
                            {"stats", log},
                            {"history", "--store", "sqlite:" + dir.filePath("s.sqlite")},
                            {"inspect", "--simulate", "--count", "1"},
                            {"serve", "--simulate", "--listen", "127.0.0.1:5025"}}) {
        const Outcome r = run(alone, args);
        EXPECT_EQ(r.exitCode, 127) << args.join(u' ').toStdString();
        EXPECT_TRUE(r.err.contains("km305: the station program is not installed")) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    }
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("out.csv"))));
    // A mistake is still answered by km305 itself, before any hand-over.
    const Outcome mistake = run(alone, {"log", "--simulate", "--count", "0"});
    EXPECT_EQ(mistake.exitCode, 2);
    EXPECT_TRUE(mistake.err.contains("--count: a whole number from 1")) << mistake.err.toStdString();

    // The window program started on its own hands the station modes on to the station program.
    const Outcome fromWindow =
        run(QFileInfo(km305Program()).dir().filePath(QStringLiteral("km305-window")), logOne);
    EXPECT_EQ(fromWindow.exitCode, 0) << fromWindow.err.toStdString();
    EXPECT_EQ(fromWindow.out.count('\n'), 1) << fromWindow.out.toStdString();

    // The station program started on its own hands the window on to the window program.
    QProcessEnvironment windowEnv = env;
    windowEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    windowEnv.insert(QStringLiteral("KM305_EXIT_AFTER_SHOWN"), QStringLiteral("1"));
    QProcess station;
    station.setProcessEnvironment(windowEnv);
    station.start(QFileInfo(km305Program()).dir().filePath(QStringLiteral("km305-station")),
                  {QStringLiteral("--simulate")});
    ASSERT_TRUE(station.waitForFinished(60000));
    EXPECT_EQ(station.exitCode(), 0) << station.readAllStandardError().toStdString();
    EXPECT_EQ(station.readAllStandardOutput(), "shown\n");
}

} // namespace
