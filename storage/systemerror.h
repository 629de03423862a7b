// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The system's own words for a failure, for the one-line reasons the program shows.

#include <QString>
#include <QtGlobal>

namespace km {

// errno's reason ("No space left on device").
QString errnoText(int err);

#ifdef Q_OS_WIN
// GetLastError's reason, from FormatMessageW ("error N" when the system has none).
QString windowsErrorText(unsigned long code);
#endif

} // namespace km
