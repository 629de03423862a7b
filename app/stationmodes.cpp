// SPDX-License-Identifier: GPL-3.0-or-later
#include "stationmodes.h"

#include "handoff.h"
#include "historycommand.h"
#include "statscommand.h"

#include <QCoreApplication>
#include <QTextStream>

namespace km {

namespace {

// The modes that read files or a database and start no worker.
int runReaders(const TCommandLine& cl) {
    if (cl.mode == TCommandLine::Mode::Convert) return RunConvert(cl.cli);
    if (cl.mode == TCommandLine::Mode::History) return RunHistory(cl.cli);
    QTextStream out(stdout), err(stderr);
    if (cl.cli.store.isSet())
        return RunStoreStats(cl.cli.store, cl.cli.filter, cl.cli.limits, cl.json, out, err);
    return RunStats(cl.cli.positional, cl.cli.limits, cl.json, out, err);
}

} // namespace

int RunStationModes(int argc, char** argv, const TCommandLine& cl) {
    // The modes without a window need no display at all.
    QCoreApplication app(argc, argv);
    NameApplication();
    using Mode = TCommandLine::Mode;
    if (cl.mode == Mode::Convert || cl.mode == Mode::History || cl.mode == Mode::Stats) return runReaders(cl);
    // Virtual bridges and the trace go in before the hand-off and every device object, and out
    // after them.
    ModeSetup setup;
    if (!setup.start(cl.cli)) return 2;
    int status = 0;
    {
        Handoff handoff; // the composition root's; whatever starts a worker gets it passed down
        if (cl.mode == Mode::Log) status = RunLog(cl.cli, handoff);
        if (cl.mode == Mode::Serve) status = RunServe(cl.cli, handoff);
        if (cl.mode == Mode::Inspect) status = RunInspect(cl.inspect, handoff);
    }
    return setup.end(status);
}

} // namespace km
