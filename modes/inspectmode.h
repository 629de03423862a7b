// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// `km305 inspect`: one record per part. Its options are read here (the shared ones, --simulate,
// --trace, --device, --all, --limits, --nominal, --tolerance, --count, --output and --format,
// mean what they mean for log); the run is a station with an InspectSink.

#include "inspectsink.h"
#include "storeurl.h"

#include <QString>
#include <QStringList>

namespace km {

class Handoff;

struct InspectCommand {
    InspectSettings settings;
    bool simulate = false;
    QString simulateBridges;
    QString trace;
    QStringList devices;
    bool all = false;
    QString publishUrl; // --publish mqtt[s]://HOST[:PORT]/PREFIX: each record to PREFIX/<serial>/part
    int publishQos = 0;
    QString publishCa;
    int publishDrainSeconds = 5;
    // Where the records go besides the file: the station's own database unless --store says
    // otherwise (none: nowhere).
    history::StoreTarget store;
    QString arguments; // as given, for the run's row in the database
    bool help = false;
    QString helpText;
};

// The arguments after "inspect" (argv[0] first, "inspect" second). False with *why (one line)
// for a mistake.
bool ParseInspectCommand(const QStringList& arguments, InspectCommand* command, QString* why);

// The run; returns the exit status. --simulate and --trace are already set up by the caller.
int RunInspect(const InspectCommand& command, Handoff& handoff);

} // namespace km
