// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the window's sampling-interval edit accepts: the key filter while typing and the
// rule applied when typing pauses.

#include "samplinginterval.h"

#include <QChar>
#include <QString>

namespace km {

// What the edit falls back to: the sampling clock's period when the window opens.
constexpr int kIntervalFallbackMs = 1000;

// The input-delay rule. Returns the sampling period in ms; *fixedText receives the text the
// edit must hold ("1000" when the text is not an integer or lies outside 1000..99999999,
// the text itself otherwise).
int ValidateIntervalText(const QString& text, QString* fixedText = nullptr);

// The key filter: digits and backspace pass.
bool IntervalKeyAccepted(QChar key);

} // namespace km
