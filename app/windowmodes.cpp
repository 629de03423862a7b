// SPDX-License-Identifier: GPL-3.0-or-later
#include "windowmodes.h"

#include "appresources.h"
#include "handoff.h"
#include "windowmode.h"

#include <QApplication>

namespace km {

int RunScreenshot(const TCommandLine& cl) {
    return RunWindowScreenshot(cl.screenshotFile, cl.frames);
}

int RunWindowModes(int argc, char** argv, const TCommandLine& cl) {
    if (cl.mode == TCommandLine::Mode::Screenshot) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
#ifdef _WIN32
        // The offscreen platform reads fonts from one folder only; on Windows, Windows's own.
        if (qEnvironmentVariableIsEmpty("QT_QPA_FONTDIR"))
            qputenv("QT_QPA_FONTDIR", (qEnvironmentVariable("WINDIR") + QStringLiteral("\\Fonts")).toUtf8());
#endif
    }
    QApplication app(argc, argv);
    NameApplication();
    InitAppResources();
    if (cl.mode == TCommandLine::Mode::Screenshot) return RunScreenshot(cl);
    // Virtual bridges and the trace go in before the hand-off and every device object, and out
    // after them.
    ModeSetup setup;
    if (!setup.start(cl.cli)) return 2;
    int status = 0;
    {
        Handoff handoff; // the composition root's; whatever starts a worker gets it passed down
        status = RunWindow(cl.cli.devices.value(0), handoff);
    }
    return setup.end(status);
}

} // namespace km
