// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The SPC figures of a reading table as everyone shows them: the stats command (text and
// JSON), the statistics sheet of an .xlsx, the report's statistics page and the window.
// One engineering unit is picked for a whole block, so "Min" and "Max" never read in
// different prefixes.

#include "readingtable.h"
#include "spc.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace km {

struct SpcSnapshot {
    SpcFigures figures;
    std::vector<double> values;       // the readings with a value, in order
    std::vector<qsizetype> valueRows; // each value's table row (rows without one are gaps)
    qsizetype rows = 0;               // the table rows taken
    std::vector<std::uint8_t> flags;  // run rules per value (RunRule bits)
    std::array<std::int64_t, kRunRuleCount> ruleCounts{}; // points marked for each rule
    // Moving ranges above the MR chart's UCL, by the value that ends each (values[i - 1] to values[i]).
    std::vector<std::uint8_t> mrAbove;
    std::int64_t mrAboveCount = 0;
    // The display's step in ohms (the step most readings show), and whether it is too coarse for
    // control limits: fewer than four moving-range values (0, one step, two) below the MR UCL.
    std::optional<double> resolution;
    bool tooCoarse = false;
    std::optional<qint64> firstMsecs, lastMsecs; // the time span the rows' times cover, earliest to latest
};

// The first rows of the table (all with rows < 0), with the table's limits and verdicts.
SpcSnapshot spcSnapshot(const TReadingTable& table, qsizetype rows = -1);
// The marks of a snapshot whose figures, values and display step are in: the run rules' points
// and their counts, the moving ranges above the UCL, and whether the step is too coarse.
void markSnapshot(SpcSnapshot& s);

// An engineering unit for values around `magnitude`: factor to multiply ohms by, and its name.
struct EngineeringUnit {
    double factor = 1;
    QString name = QStringLiteral("Ohm");
};
EngineeringUnit engineeringUnitFor(double magnitude);
EngineeringUnit engineeringUnitFor(const SpcFigures& f); // from the largest of mean, min, max, limits

// "12.345 mOhm" in the given unit, 6 significant digits; "-" for nothing.
QString formatIn(std::optional<double> ohms, const EngineeringUnit& unit);
// A spread (sd, sigma, MR-bar) in the block's unit, or in an SI prefix of its own when the
// block's unit would need an exponent ("86.9788 nOhm", never "8.69788e-05 mOhm").
QString formatSpread(std::optional<double> ohms, const EngineeringUnit& unit);

// Cp, Cpk, Pp or Ppk as shown: "1.234"; "none: sigma 0" where the limits it needs are set but
// the sigma is 0; "-" otherwise (no limits, no readings).
QString capabilityText(std::optional<double> value, std::optional<double> sigma, bool limitsSet);

// The figures as (label, text) rows, in the order they are shown everywhere.
QList<std::pair<QString, QString>> figureRows(const SpcSnapshot& s, const EngineeringUnit& unit);

// The figures as JSON: numbers in ohms at full precision, null for what cannot be had.
QJsonObject figuresJson(const SpcSnapshot& s);

} // namespace km
