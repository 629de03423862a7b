// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a save or load of a log file reports back: kept apart so the text and
// packet units and the facade that picks between them share it without
// including one another.

#include <QString>
#include <QStringList>

namespace km {

struct FileResult {
    bool ok = false;
    QString fileName; // the file actually written or read
    QString reason;   // why it failed, for logs and the command line
    qsizetype rows = 0;
    bool cancelled = false; // the progress callback asked to stop; nothing changed
    // What a load had to leave out or change, one line each, for the caller to show.
    QStringList notes;
};

} // namespace km
