// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// km305 stats FILE... [--limits LO:HI | --nominal N --tolerance T] [--json]: the SPC
// figures of saved logs, one block per file and, for several, the files together (their
// readings in the order given), so a batch can be judged in a script.

#include "readinglimits.h"

#include <QStringList>

class QTextStream;

namespace km {

struct SpcSnapshot;

// One block of figures under a title, as `stats` prints it for a file.
void printStatsBlock(QTextStream& out, const QString& title, const SpcSnapshot& s);

// Exit status: 0; 1 when a file could not be read (the rest are still shown, and the
// files together are those that could); 2 without files.
int RunStats(const QStringList& files, const Limits& limits, bool json, QTextStream& out, QTextStream& err);

} // namespace km
