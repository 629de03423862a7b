// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Progress of a long load or save: called now and then with done growing towards total
// (bytes for a load's reading, rows for a save). A load stops when it returns false and
// leaves the table as it was; a save ignores the answer, so the old file is only ever
// replaced by a complete new one. A load goes on calling with done == total while it
// stores the rows it read (no longer stoppable).

#include <QtGlobal>

#include <functional>

namespace km {

using FileProgress = std::function<bool(qint64 done, qint64 total)>;

} // namespace km
