#pragma once
// One place that turns a logged reading (main display text and unit text as the
// table stores them) into a number. Anything that is not plainly a number is
// reported as such: the meter shows "OL", dashes and blanks, and guessing a
// value from those would put made-up points into statistics and plots.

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

// "Ohm" -> 1, "mOhm" -> 1e-3, "KOhm"/"kOhm" -> 1e3 (surrounding blanks ignored).
// Empty or unknown text gives nothing.
std::optional<double> unitFactor(QStringView unitText);

ReadingValue readingValue(QStringView mainText, QStringView unitText);

inline std::optional<double> ohmsOf(QStringView mainText, QStringView unitText) {
    return readingValue(mainText, unitText).ohms;
}

} // namespace km
