// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One place that turns a logged reading (main display text and unit text as the
// table stores them) into a number. Anything that is not plainly a number is
// reported as such: the meter shows "OL", dashes and blanks, and guessing a
// value from those would put made-up points into statistics and plots.

#include <QByteArrayView>
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringView>
#include <optional>

namespace km {

enum class ReadingStatus {
    Ok,          // a number with a known unit: ohms is set
    Blank,       // nothing shown
    NotANumber,  // "OL", dashes, a lone point, letters, ...
    NoUnit,      // a number, but the ohm sign was off (empty unit text)
    UnknownUnit, // a number with a unit text we do not know
};

struct ReadingValue {
    ReadingStatus status = ReadingStatus::Blank;
    std::optional<double> shown; // the number as displayed, before the prefix
    std::optional<double> ohms;  // only when status is Ok
};

// Strict decimal: optional sign, digits with at most one point (either edge is
// fine: ".5", "5."), surrounding blanks ignored. No exponents, no inner blanks.
std::optional<double> parseDisplayNumber(QStringView text);

// "Ohm" -> 1, "mOhm" -> 1e-3, "KOhm"/"kOhm" -> 1e3, "MOhm" -> 1e6, "µOhm"/"uOhm" -> 1e-6: "Ohm"
// in any case (or the ohm sign) after at most one SI prefix (p n u µ m k K M G T; m is milli and M
// mega in any case of the rest), surrounding blanks ignored. Empty or unknown text gives nothing.
std::optional<double> unitFactor(QStringView unitText);
// The same as a power of ten, for a unit text in the code page.
std::optional<int> unitExponentOfBytes(QByteArrayView unitText);

// An SI prefix's power of ten, as the meter and the people reading it write them: p n u U µ μ m k K
// M G T. Nothing for any other character.
std::optional<int> siPrefixPower(char32_t c);

ReadingValue readingValue(QStringView mainText, QStringView unitText);

inline std::optional<double> ohmsOf(QStringView mainText, QStringView unitText) {
    return readingValue(mainText, unitText).ohms;
}
// The same for texts in the code page, as the table stores them.
std::optional<double> ohmsOfBytes(QByteArrayView mainText, QByteArrayView unitText);

// "OL": the meter's overload, a reading past its range (surrounding blanks ignored, any case).
bool isOverload(QStringView mainText);
bool isOverloadBytes(QByteArrayView mainText);

// The time a row was logged, read from its stored text: "yyyy-mm-dd hh:mm:ss",
// where the recording machine's locale chose the time separator (any single
// non-digit, the same twice). A bare "hh:mm:ss" is combined with
// dateForTimeOnly when that is valid. Local time; anything else gives nothing.
std::optional<QDateTime> readingTime(QStringView stored, const QDate& dateForTimeOnly = {});

// "12.3456 mOhm", "1.05 KOhm": the meter's own unit texts, prefix chosen by size.
QString formatResistance(double ohms);

} // namespace km
