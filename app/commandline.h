// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Command line of km305. No arguments: the main window, exactly as without a command line.
// Subcommands and options slot into TCommandLine and ParseCommandLine; each mode gets a Run function.

#include "cli.h"
#include "inspectmode.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace km {

struct TCommandLine {
    enum class Mode {
        Window,
        Screenshot,
        List,
        Log,
        Convert,
        Probe,
        Serve,
        Stats,
        Inspect,
        History,
        Help,
        Version,
        Error
    };
    Mode mode = Mode::Window;
    QString screenshotFile;   // --screenshot FILE
    QList<QByteArray> frames; // --frame HEX (repeatable): bytes fed as received from the meter
    QString versionText;      // for Mode::Version
    QString error;            // one line, for Mode::Error
    QString helpText;
    TCliOptions cli;   // --simulate, --trace, and the options of list, log and convert
    bool json = false; // probe --json

    InspectCommand inspect; // km305 inspect: its own options (modes/inspectmode.h)
};

// Parses arguments (argv[0] first) after the Qt application consumed its own options.
TCommandLine ParseCommandLine(const QStringList& arguments);

// The arguments without Qt's own options and their values; *found gets the options taken out.
// Lets every argument of ours be checked before a platform is loaded.
QStringList WithoutQtOptions(const QStringList& arguments, QStringList* found = nullptr);

// Whether arg is one of the options Qt's application object takes ("-platform", "-style", ...).
bool IsQtOption(const QString& arg);

// "AB CD 17 ..." or "ABCD17..." (blanks, colons and commas ignored) to bytes; false on odd length or non-hex.
bool ParseHexBytes(const QString& text, QByteArray* out);

// Whether the mode is one of the window's (no command, --screenshot).
bool IsWindowMode(TCommandLine::Mode mode);

// The name and version every mode's application object carries.
void NameApplication();

// Runs a window mode once the command line is known good, before any application object exists:
// in this process (windowmodes.h) or in the window program (windowprogram.h). Returns the exit status.
using WindowModesRunner = int (*)(int argc, char** argv, const TCommandLine& cl);

// The whole program: returns the exit status. The modes without a window run here, with Qt Core only.
int RunMain(int argc, char** argv, WindowModesRunner window);

} // namespace km
