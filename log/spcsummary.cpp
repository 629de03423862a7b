#include "spcsummary.h"

#include "readingvalue.h"

#include <QJsonArray>
#include <QJsonValue>
#include <cmath>

namespace km {

SpcSnapshot spcSnapshot(const TReadingTable& table, qsizetype rows) {
    if (rows < 0 || rows > table.recordCount()) rows = table.recordCount();
    SpcSnapshot s;
    SpcAccumulator acc(table.limits());
    s.values.reserve(std::size_t(rows));
    const QDate today = QDate::currentDate();
    for (qsizetype row = 0; row < rows; ++row) {
        const auto v = table.ohms(row);
        acc.add(v, table.comparatorVerdict(row));
        if (v) s.values.push_back(*v);
    }
    // The span from the first and last rows that carry a readable time.
    for (qsizetype row = 0; row < rows && !s.firstMsecs; ++row)
        if (const auto t = readingTime(table.text(row, TReadingTable::aTime), today))
            s.firstMsecs = t->toMSecsSinceEpoch();
    for (qsizetype row = rows - 1; row >= 0 && !s.lastMsecs; --row)
        if (const auto t = readingTime(table.text(row, TReadingTable::aTime), today))
            s.lastMsecs = t->toMSecsSinceEpoch();
    s.figures = acc.figures();
    if (s.figures.mean && s.figures.sigmaWithin)
        s.flags = runRuleFlags(s.values, *s.figures.mean, *s.figures.sigmaWithin);
    else
        s.flags.assign(s.values.size(), 0);
    for (std::uint8_t f : s.flags)
        for (int r = 0; r < kRunRuleCount; ++r)
            if (f & (1u << r)) ++s.ruleCounts[std::size_t(r)];
    return s;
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
    add("Std dev (overall)", formatIn(f.stdDev, unit));
    add("MR-bar", formatIn(f.mrBar, unit));
    add("Sigma within", formatIn(f.sigmaWithin, unit));
    add("LO limit", formatIn(f.limits.lo, unit));
    add("HI limit", formatIn(f.limits.hi, unit));
    add("Cp", plain(f.cp, 3));
    add("Cpk", plain(f.cpk, 3));
    add("Pp", plain(f.pp, 3));
    add("Ppk", plain(f.ppk, 3));
    add("Below LO", f.limits.lo ? QStringLiteral("%1 (%2)").arg(f.below).arg(percent(f.fractionBelow))
                                : QStringLiteral("-"));
    add("Above HI", f.limits.hi ? QStringLiteral("%1 (%2)").arg(f.above).arg(percent(f.fractionAbove))
                                : QStringLiteral("-"));
    add("PASS", QString::number(f.pass));
    add("FAIL", QString::number(f.fail));
    add("Yield", percent(f.yield));
    add("I chart UCL", formatIn(f.iUcl, unit));
    add("I chart LCL", formatIn(f.iLcl, unit));
    add("MR chart UCL", formatIn(f.mrUcl, unit));
    const char* ruleLabels[kRunRuleCount] = {"Beyond 3 sigma", "2 of 3 beyond 2 sigma",
                                             "4 of 5 beyond 1 sigma", "8 on one side"};
    for (int r = 0; r < kRunRuleCount; ++r)
        add(ruleLabels[r], QString::number(s.ruleCounts[std::size_t(r)]));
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
    o[u"below"] = qint64(f.below);
    o[u"above"] = qint64(f.above);
    o[u"fraction_below"] = number(f.fractionBelow);
    o[u"fraction_above"] = number(f.fractionAbove);
    o[u"pass"] = qint64(f.pass);
    o[u"fail"] = qint64(f.fail);
    o[u"yield"] = number(f.yield);
    QJsonObject rules;
    for (int r = 0; r < kRunRuleCount; ++r) {
        QJsonArray points; // positions among the readings with a value, from 0
        for (std::size_t i = 0; i < s.flags.size(); ++i)
            if (s.flags[i] & (1u << r)) points.append(qint64(i));
        rules[QString::fromLatin1(runRuleName(r))] = points;
    }
    o[u"run_rules"] = rules;
    return o;
}

} // namespace km
