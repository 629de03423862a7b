// SPDX-License-Identifier: GPL-3.0-or-later
#include "intervalrules.h"

namespace km {

namespace {

// A 32-bit decimal integer as the edit's text is read: leading blanks and a sign
// allowed, nothing after the digits.
bool ParseInteger(const QString& text, int* value) {
    // Only plain spaces count as leading blanks, not tabs. A single optional sign may follow, and
    // at least one digit must come after it, so blanks or a sign alone fail.
    qsizetype i = 0;
    while (i < text.size() && text[i] == QLatin1Char(' '))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-')))
        negative = text[i++] == QLatin1Char('-');
    if (i == text.size()) return false;
    long long v = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        // Stops once the magnitude passes 2147483648, so v cannot overflow on long input. This
        // bound still admits -2147483648, and the check after negation rejects +2147483648.
        if (v > 2147483648LL) return false;
    }
    if (negative) v = -v;
    if (v > 2147483647LL) return false;
    *value = int(v);
    return true;
}

} // namespace

// Valid text is handed back unchanged, leading blanks or zeros included, so the edit keeps what
// the user typed. Anything else gives the fallback value together with its text.
int ValidateIntervalText(const QString& text, QString* fixedText) {
    int value = 0;
    const bool ok = ParseInteger(text, &value);
    if (!ok || value < kMinIntervalMs || value > kMaxIntervalMs) {
        if (fixedText) *fixedText = QString::number(kIntervalFallbackMs);
        return kIntervalFallbackMs;
    }
    if (fixedText) *fixedText = text;
    return value;
}

// QChar(8) is backspace. Signs, spaces and every other control key are refused.
bool IntervalKeyAccepted(QChar key) {
    return (key >= QLatin1Char('0') && key <= QLatin1Char('9')) || key == QChar(8);
}

} // namespace km
