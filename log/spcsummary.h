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
    std::vector<double> values;                           // the readings with a value, in order
    std::vector<std::uint8_t> flags;                      // run rules per value (RunRule bits)
    std::array<std::int64_t, kRunRuleCount> ruleCounts{}; // points marked for each rule
    std::optional<qint64> firstMsecs, lastMsecs;          // the time span the rows' times cover
};

// The first rows of the table (all with rows < 0), with the table's limits and verdicts.
SpcSnapshot spcSnapshot(const TReadingTable& table, qsizetype rows = -1);

// An engineering unit for values around `magnitude`: factor to multiply ohms by, and its name.
struct EngineeringUnit {
    double factor = 1;
    QString name = QStringLiteral("Ohm");
};
EngineeringUnit engineeringUnitFor(double magnitude);
EngineeringUnit engineeringUnitFor(const SpcFigures& f); // from the largest of mean, min, max, limits

// "12.345 mOhm" in the given unit, 6 significant digits; "-" for nothing.
QString formatIn(std::optional<double> ohms, const EngineeringUnit& unit);

// The figures as (label, text) rows, in the order they are shown everywhere.
QList<std::pair<QString, QString>> figureRows(const SpcSnapshot& s, const EngineeringUnit& unit);

// The figures as JSON: numbers in ohms at full precision, null for what cannot be had.
QJsonObject figuresJson(const SpcSnapshot& s);

} // namespace km
