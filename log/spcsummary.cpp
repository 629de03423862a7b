// SPDX-License-Identifier: GPL-3.0-or-later
#include "spcsummary.h"

#include "readingvalue.h"

#include <QJsonArray>
#include <QJsonValue>
#include <algorithm>
#include <cmath>

namespace km {

namespace {

// The display's step of a row in ohms: one unit of its last digit. None for a row without a number.
std::optional<int> stepExponent(QByteArrayView main, QByteArrayView unit) {
    const auto power = unitExponentOfBytes(unit);
    if (!power) return std::nullopt;
    const qsizetype point = main.indexOf('.');
    qsizetype decimals = 0;
    if (point >= 0)
        for (qsizetype i = point + 1; i < main.size() && main[i] >= '0' && main[i] <= '9'; ++i)
            ++decimals;
    return *power - int(decimals);
}

} // namespace

SpcSnapshot spcSnapshot(const TReadingTable& table, qsizetype rows) {
    if (rows < 0 || rows > table.recordCount()) rows = table.recordCount();
    SpcSnapshot s;
    s.rows = rows;
    SpcAccumulator acc(table.limits());
    s.values.reserve(std::size_t(rows));
    s.valueRows.reserve(std::size_t(rows));
    const QDate today = QDate::currentDate();
    // Step exponents from 10^-16 to 10^15 ohm, counted to find the one most readings show.
    std::array<qint64, 32> steps{};
    for (qsizetype row = 0; row < rows; ++row) {
        const auto v = table.ohms(row);
        acc.add(v, table.comparatorVerdict(row), table.overload(row));
        if (!v) continue;
        s.values.push_back(*v);
        s.valueRows.push_back(row);
        const auto texts = table.rowTexts(row);
        if (const auto e = stepExponent(texts[1].trimmed(), texts[2]); e && *e >= -16 && *e < 16)
            ++steps[std::size_t(*e + 16)];
    }
    if (const auto most = std::max_element(steps.begin(), steps.end()); *most > 0)
        s.resolution = std::pow(10.0, double(most - steps.begin()) - 16);
    // The span from the first and last rows that carry a readable time; rows out of time order
    // (files given late to early) are looked through for the earliest and the latest.
    const auto timeOf = [&](qsizetype row) -> std::optional<qint64> {
        if (const auto t = readingTime(table.text(row, TReadingTable::aTime), today))
            return t->toMSecsSinceEpoch();
        return std::nullopt;
    };
    for (qsizetype row = 0; row < rows && !s.firstMsecs; ++row)
        s.firstMsecs = timeOf(row);
    for (qsizetype row = rows - 1; row >= 0 && !s.lastMsecs; --row)
        s.lastMsecs = timeOf(row);
    if (s.firstMsecs && s.lastMsecs && *s.firstMsecs > *s.lastMsecs) {
        for (qsizetype row = 0; row < rows; ++row)
            if (const auto t = timeOf(row)) {
                s.firstMsecs = std::min(*s.firstMsecs, *t);
                s.lastMsecs = std::max(*s.lastMsecs, *t);
            }
    }
    s.figures = acc.figures();
    markSnapshot(s);
    return s;
}

void markSnapshot(SpcSnapshot& s) {
    // The run rules' sigma is the one the I chart's limits are drawn from.
    if (s.figures.mean && s.figures.sigmaWithin)
        s.flags = runRuleFlags(s.values, *s.figures.mean, *s.figures.sigmaWithin);
    else
        s.flags.assign(s.values.size(), 0);
    s.ruleCounts = {};
    for (std::uint8_t f : s.flags)
        for (int r = 0; r < kRunRuleCount; ++r)
            if (f & (1u << r)) ++s.ruleCounts[std::size_t(r)];
    s.mrAbove.assign(s.values.size(), 0);
    s.mrAboveCount = 0;
    s.tooCoarse = false;
    if (!s.figures.mrUcl) return;
    for (std::size_t i = 1; i < s.values.size(); ++i)
        if (std::abs(s.values[i] - s.values[i - 1]) > *s.figures.mrUcl) {
            s.mrAbove[i] = 1;
            ++s.mrAboveCount;
        }
    // Wheeler's test of discrimination: three or fewer possible moving ranges below the UCL.
    if (s.resolution) s.tooCoarse = *s.figures.mrUcl < 3 * *s.resolution * (1 - 1e-9);
}

EngineeringUnit engineeringUnitFor(double magnitude) {
    const double a = std::abs(magnitude);
    if (a != 0 && a < 1.0) return {1e3, QStringLiteral("mOhm")};
    if (a >= 1000.0) return {1e-3, QStringLiteral("KOhm")};
    return {1, QStringLiteral("Ohm")};
}

EngineeringUnit engineeringUnitFor(const SpcFigures& f) {
    double biggest = 0;
    for (const auto& v : {f.min, f.max, f.limits.lo, f.limits.hi})
        if (v) biggest = std::max(biggest, std::abs(*v));
    return engineeringUnitFor(biggest);
}

QString formatIn(std::optional<double> ohms, const EngineeringUnit& unit) {
    if (!ohms) return QStringLiteral("-");
    return QString::number(*ohms * unit.factor, 'g', 6) + u' ' + unit.name;
}

QString formatSpread(std::optional<double> ohms, const EngineeringUnit& unit) {
    if (!ohms || *ohms == 0 || std::abs(*ohms * unit.factor) >= 1e-3) return formatIn(ohms, unit);
    static constexpr struct {
        double factor;
        const char* name;
    } kPrefixes[] = {{1e3, "mOhm"}, {1e6, "\u00b5Ohm"}, {1e9, "nOhm"}, {1e12, "pOhm"}, {1e15, "fOhm"}};
    for (const auto& p : kPrefixes)
        if (std::abs(*ohms * p.factor) >= 1 || p.factor == 1e15)
            return QString::number(*ohms * p.factor, 'g', 6) + u' ' + QString::fromUtf8(p.name);
    return formatIn(ohms, unit);
}

namespace {

QString plain(std::optional<double> v, int digits = 4) {
    return v ? QString::number(*v, 'f', digits) : QStringLiteral("-");
}

QString percent(std::optional<double> v) {
    return v ? QString::number(*v * 100.0, 'f', 2) + QStringLiteral(" %") : QStringLiteral("-");
}

QJsonValue number(std::optional<double> v) {
    return v && std::isfinite(*v) ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}

} // namespace

// No capability from a sigma of 0: said, not shown as "-" like a missing limit.
QString capabilityText(std::optional<double> v, std::optional<double> sigma, bool limitsSet) {
    if (v) return plain(v, 3);
    if (limitsSet && sigma && *sigma == 0) return QStringLiteral("none: sigma 0");
    return QStringLiteral("-");
}

QList<std::pair<QString, QString>> figureRows(const SpcSnapshot& s, const EngineeringUnit& unit) {
    const SpcFigures& f = s.figures;
    QList<std::pair<QString, QString>> rows;
    auto add = [&](const char* label, const QString& text) { rows.append({QString::fromUtf8(label), text}); };
    add("Readings", QString::number(f.rows));
    add("With a value (n)", QString::number(f.n));
    add("Without a value", QString::number(f.noValue));
    add("Mean", formatIn(f.mean, unit));
    add("Min", formatIn(f.min, unit));
    add("Max", formatIn(f.max, unit));
    add("Std dev (overall)", formatSpread(f.stdDev, unit));
    add("MR-bar", formatSpread(f.mrBar, unit));
    add("Sigma within", formatSpread(f.sigmaWithin, unit));
    add("Display step", formatSpread(s.resolution, unit));
    add("LO limit", formatIn(f.limits.lo, unit));
    add("HI limit", formatIn(f.limits.hi, unit));
    const bool both = f.limits.lo && f.limits.hi, any = f.limits.isSet();
    const auto capability = capabilityText;
    add("Cp", capability(f.cp, f.sigmaWithin, both));
    add("Cpk", capability(f.cpk, f.sigmaWithin, any));
    add("Pp", capability(f.pp, f.stdDev, both));
    add("Ppk", capability(f.ppk, f.stdDev, any));
    add("Below LO", f.limits.lo ? QStringLiteral("%1 (%2)").arg(f.below).arg(percent(f.fractionBelow))
                                : QStringLiteral("-"));
    add("Above HI", f.limits.hi ? QStringLiteral("%1 (%2)").arg(f.above).arg(percent(f.fractionAbove))
                                : QStringLiteral("-"));
    add("PASS", QString::number(f.pass));
    add("FAIL", QString::number(f.fail));
    add("Not judged", QString::number(f.unjudged));
    add("Yield", percent(f.yield));
    add("I chart UCL", formatIn(f.iUcl, unit));
    add("I chart LCL", formatIn(f.iLcl, unit));
    add("MR chart UCL", formatSpread(f.mrUcl, unit));
    if (s.tooCoarse)
        add("Control limits", QStringLiteral("not readable: the readings are too coarse (display step %1)")
                                  .arg(formatSpread(s.resolution, unit)));
    else if (f.sigmaWithin && *f.sigmaWithin == 0)
        add("Control limits", QStringLiteral("none: sigma 0"));
    const char* ruleLabels[kRunRuleCount] = {"Beyond 3 sigma", "2 of 3 beyond 2 sigma",
                                             "4 of 5 beyond 1 sigma", "8 on one side"};
    for (int r = 0; r < kRunRuleCount; ++r)
        add(ruleLabels[r], QString::number(s.ruleCounts[std::size_t(r)]));
    add("MR above UCL", QString::number(s.mrAboveCount));
    return rows;
}

QJsonObject figuresJson(const SpcSnapshot& s) {
    const SpcFigures& f = s.figures;
    QJsonObject o;
    o[u"rows"] = qint64(f.rows);
    o[u"n"] = qint64(f.n);
    o[u"no_value"] = qint64(f.noValue);
    o[u"mean"] = number(f.mean);
    o[u"min"] = number(f.min);
    o[u"max"] = number(f.max);
    o[u"std_dev"] = number(f.stdDev);
    o[u"mr_bar"] = number(f.mrBar);
    o[u"sigma_within"] = number(f.sigmaWithin);
    o[u"cp"] = number(f.cp);
    o[u"cpk"] = number(f.cpk);
    o[u"pp"] = number(f.pp);
    o[u"ppk"] = number(f.ppk);
    o[u"i_ucl"] = number(f.iUcl);
    o[u"i_lcl"] = number(f.iLcl);
    o[u"mr_ucl"] = number(f.mrUcl);
    QJsonObject limits;
    limits[u"lo"] = number(f.limits.lo);
    limits[u"hi"] = number(f.limits.hi);
    o[u"limits"] = limits;
    // A limit not set has no count beside it.
    o[u"below"] = f.limits.lo ? QJsonValue(qint64(f.below)) : QJsonValue(QJsonValue::Null);
    o[u"above"] = f.limits.hi ? QJsonValue(qint64(f.above)) : QJsonValue(QJsonValue::Null);
    o[u"fraction_below"] = number(f.fractionBelow);
    o[u"fraction_above"] = number(f.fractionAbove);
    o[u"pass"] = qint64(f.pass);
    o[u"fail"] = qint64(f.fail);
    o[u"unjudged"] = qint64(f.unjudged);
    o[u"yield"] = number(f.yield);
    QJsonObject rules;
    for (int r = 0; r < kRunRuleCount; ++r) {
        QJsonArray points; // positions among the readings with a value, from 0
        for (std::size_t i = 0; i < s.flags.size(); ++i)
            if (s.flags[i] & (1u << r)) points.append(qint64(i));
        rules[QString::fromLatin1(runRuleName(r))] = points;
    }
    o[u"run_rules"] = rules;
    QJsonArray mrAbove; // positions of the values that end a moving range above the UCL
    for (std::size_t i = 0; i < s.mrAbove.size(); ++i)
        if (s.mrAbove[i]) mrAbove.append(qint64(i));
    o[u"mr_above_ucl"] = mrAbove;
    o[u"resolution"] = number(s.resolution);
    o[u"too_coarse"] = s.tooCoarse;
    o[u"sigma_zero"] = f.sigmaWithin && *f.sigmaWithin == 0;
    return o;
}

} // namespace km
