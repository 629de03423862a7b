// SPDX-License-Identifier: GPL-3.0-or-later
#include "bridgehold.h"

namespace km::hid {

// Only formats the text for a lock refused at path; it neither takes nor checks a lock.
QString HeldMessage(const QString& path) {
    return QStringLiteral("%1 is held by another km305 (a window or km305 log): one meter, one km305 at a "
                          "time.")
        .arg(path);
}

} // namespace km::hid
