// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The bridges a command works with, as its options name them: --simulate[=BRIDGES] (virtual ones),
// --trace FILE, --device PATH (again for each further one) and --all. Read once for inspect and
// for the program's other commands.

#include "simulation.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include <algorithm>

namespace km {

// The arguments with a bare --simulate as --simulate=, the default bridges: the parser takes no
// option whose value may be left out.
inline QStringList withSimulateValue(QStringList arguments) {
    std::replace(arguments.begin(), arguments.end(), QStringLiteral("--simulate"),
                 QStringLiteral("--simulate="));
    return arguments;
}

struct BridgeOptions {
    const QCommandLineOption& simulate;
    const QCommandLineOption& trace;
    const QCommandLineOption& device;
    const QCommandLineOption& all;
};

// Fills the command's simulate, simulateBridges, trace, devices and all; why --simulate cannot be
// used (empty: fine).
template <typename Command>
QString readBridges(const QCommandLineParser& p, const BridgeOptions& o, Command& c) {
    c.simulate = p.isSet(o.simulate);
    c.simulateBridges = p.value(o.simulate);
    QString why;
    if (c.simulate && !sim::parseBridgeEntries(c.simulateBridges, &why))
        return QStringLiteral("--simulate: %1").arg(why);
    c.trace = p.value(o.trace);
    c.devices = p.values(o.device);
    c.all = p.isSet(o.all);
    return {};
}

// Why the bridges named cannot be taken: --all with --device, or a --device named twice (empty: fine).
inline QString bridgeChoiceRefusal(const QStringList& devices, bool all) {
    if (all && !devices.isEmpty()) return QStringLiteral("--all or --device, not both");
    for (qsizetype i = 0; i < devices.size(); ++i)
        if (devices.indexOf(devices[i], i + 1) > 0)
            return QStringLiteral("--device %1 is named twice").arg(devices[i]);
    return {};
}

} // namespace km
