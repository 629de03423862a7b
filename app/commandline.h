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
        Error,
        Unjudged // only the station program can judge it (see StationChecks)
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

// The checks of the command line that need a library of the station modes: --publish's URL (libmosquitto's
// topic rules), --publish-ca's certificates (OpenSSL), --listen's address (Qt Network) and inspect's own
// options. km305 leaves them out, to load none of those libraries, and hands a command line that needs one
// to the station program, which judges it whole.
struct StationChecks {
    bool (*mqttUrl)(const QString& url, bool* tls, QString* why);
    bool (*caFileUsable)(const QString& file, QString* why);
    bool (*listenAddress)(const QString& text, QString* why);
    bool (*inspect)(const QStringList& arguments, InspectCommand* out, QString* why);
};

// This build's checks, run in process (an option this build lacks has no check, nor is it ever asked).
const StationChecks& StationChecksInProcess();

// Parses arguments (argv[0] first) after the Qt application consumed its own options. Without checks,
// a command line that needs one is Mode::Unjudged.
TCommandLine ParseCommandLine(const QStringList& arguments, const StationChecks* checks);
// With this build's checks.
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

// Whether the mode needs the file formats, the station databases, MQTT or the network (log, convert,
// serve, stats, history, inspect): the station program's on Linux, so that list, probe and help load
// none of those libraries.
bool IsStationMode(TCommandLine::Mode mode);

// The name and version every mode's application object carries.
void NameApplication();

// Runs a group of modes once the command line is known good, before any application object exists:
// in this process or in another program, started in this process's place. Returns the exit status.
using ModesRunner = int (*)(int argc, char** argv, const TCommandLine& cl);
using WindowModesRunner = ModesRunner;

// Where RunMain hands the modes it does not run itself: the window modes (windowmodes.h or
// windowprogram.h) and the station modes (stationmodes.h or windowprogram.h).
struct ModeRunners {
    ModesRunner window;
    ModesRunner station;
    const StationChecks* checks; // null: the station program judges what needs them
};

// The whole program: returns the exit status. list and probe run here, with Qt Core only.
int RunMain(int argc, char** argv, const ModeRunners& runners);

} // namespace km
