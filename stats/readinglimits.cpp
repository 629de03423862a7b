// SPDX-License-Identifier: GPL-3.0-or-later
#include "readinglimits.h"

#include "readingvalue.h"

#include <charconv>
#include <cmath>
#include <string>

namespace km {

namespace {

// The limit is checked on the trimmed text, before the unit or prefix is taken off.
constexpr qsizetype kMaxValueText = 64; // longer is not a value anybody typed

// Used with the comma operator as `return fail(...), std::nullopt;`, so the caller gets nullopt
// and the reason at once; a null error pointer is allowed.
bool fail(QString* error, const QString& why) {
    if (error) *error = why;
    return false;
}

// The prefix's factor, a literal so that 1.5m is 1.5 times the double nearest 0.001.
std::optional<double> prefixFactor(QChar c) {
    // The index is (power + 12) / 3: power -12 gives index 0, 1e-12, and power 3 gives index 5,
    // 1e3; the table holds the powers -12 to 12 in steps of three.
    constexpr double kFactor[] = {1e-12, 1e-9, 1e-6, 1e-3, 1, 1e3, 1e6, 1e9, 1e12};
    const auto power = siPrefixPower(c.unicode());
    if (!power) return std::nullopt;
    return kFactor[(*power + 12) / 3];
}

// The unit's name at the end, in any case, or the ohm sign.
QStringView withoutOhm(QStringView s) {
    // Only one unit is taken off: "10 kohm" becomes "10 k", with the space trimmed later. The
    // Greek capital omega and the ohm sign both count.
    if (s.endsWith(u"ohm", Qt::CaseInsensitive)) return s.chopped(3);
    if (s.endsWith(QChar(0x03A9)) || s.endsWith(QChar(0x2126))) return s.chopped(1);
    return s;
}

} // namespace

// Order: trim, length check, unit, prefix, then the number. "1.5 mOhm" loses "Ohm", then "m" gives
// the factor 1e-3, which leaves "1.5".
std::optional<double> parseSiValue(QStringView text, QString* error) {
    const QStringView t = text.trimmed();
    if (t.isEmpty()) return fail(error, QStringLiteral("no value")), std::nullopt;
    if (t.size() > kMaxValueText) return fail(error, QStringLiteral("value too long")), std::nullopt;
    QStringView s = withoutOhm(t).trimmed();
    double factor = 1;
    if (!s.isEmpty()) {
        if (const auto f = prefixFactor(s.back())) {
            factor = *f;
            s = s.chopped(1).trimmed();
        }
    }
    // The number itself: sign, digits, one point, an exponent; the C locale so "1,5" is no number.
    qsizetype i = 0;
    const auto digitsFrom = [&](qsizetype& at) {
        const qsizetype start = at;
        while (at < s.size() && s[at] >= u'0' && s[at] <= u'9')
            ++at;
        return at - start;
    };
    // The grammar is an optional sign, digits, an optional point and digits with at least one
    // digit overall, then an optional exponent with at least one digit. ".5" and "5." pass, "."
    // fails, and any text left over fails.
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) ++i;
    qsizetype digits = digitsFrom(i);
    if (i < s.size() && s[i] == u'.') {
        ++i;
        digits += digitsFrom(i);
    }
    bool ok = digits > 0;
    if (ok && i < s.size() && (s[i] == u'e' || s[i] == u'E')) {
        ++i;
        if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) ++i;
        ok = digitsFrom(i) > 0;
    }
    if (!ok || i != s.size())
        return fail(error, QStringLiteral("not a value: %1").arg(t.toString())), std::nullopt;
    // Checked to be plain ASCII above; from_chars, unlike strtod, ignores the process's locale.
    const bool negative = s.front() == u'-';
    const std::string ascii = s.mid(s.front() == u'+' || negative ? 1 : 0).toLatin1().toStdString();
    double magnitude = 0;
    const auto [end, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), magnitude);
    const double v = (negative ? -magnitude : magnitude) * factor;
    // Values from_chars cannot represent fail here, and so do finite numbers the factor pushes to
    // infinity, such as "1e308T".
    if (ec != std::errc() || end != ascii.data() + ascii.size() || !std::isfinite(v))
        return fail(error, QStringLiteral("out of range: %1").arg(t.toString())), std::nullopt;
    return v;
}

std::optional<Limits> parseLimits(QStringView text, QString* error) {
    const qsizetype colon = text.indexOf(u':');
    // Exactly one colon: "1:2:3" and "5" are both rejected.
    if (colon < 0 || text.indexOf(u':', colon + 1) >= 0)
        return fail(error, QStringLiteral("limits are LO:HI, e.g. 99.5m:100.5m")), std::nullopt;
    const QStringView loText = text.left(colon).trimmed();
    const QStringView hiText = text.mid(colon + 1).trimmed();
    if (loText.isEmpty() && hiText.isEmpty())
        return fail(error, QStringLiteral("limits need LO, HI or both")), std::nullopt;
    Limits l;
    // Either side may be empty for a one-sided limit: "100m:" sets only LO. On failure,
    // parseSiValue has already written the reason.
    if (!loText.isEmpty() && !(l.lo = parseSiValue(loText, error))) return std::nullopt;
    if (!hiText.isEmpty() && !(l.hi = parseSiValue(hiText, error))) return std::nullopt;
    // LO equal to HI is rejected as well.
    if (l.lo && l.hi && !(*l.lo < *l.hi))
        return fail(error, QStringLiteral("LO must be below HI")), std::nullopt;
    return l;
}

std::optional<Limits> limitsFromNominal(QStringView nominal, QStringView tolerance, QString* error) {
    const auto nom = parseSiValue(nominal, error);
    if (!nom) return std::nullopt;
    const QStringView given = tolerance.trimmed();
    QStringView tol = given;
    const bool percent = tol.endsWith(u'%');
    // The % sign and the spaces before it are taken off; a second % is then rejected.
    if (percent) tol = tol.chopped(1).trimmed();
    if (percent && tol.endsWith(u'%'))
        return fail(error, QStringLiteral("one % sign, after the number: %1").arg(given.toString())),
               std::nullopt;
    // A percentage is a plain number: "0.5m%" is no tolerance anybody means.
    if (percent && !tol.isEmpty() && !tol.back().isDigit() && tol.back() != u'.')
        return fail(error, QStringLiteral("a tolerance in % is a plain number, without a prefix or unit: %1")
                               .arg(given.toString())),
               std::nullopt;
    auto amount = parseSiValue(tol, error);
    if (!amount) return std::nullopt;
    // A percentage is of the nominal's magnitude: a nominal of 100m at 1% gives 1e-3 Ω, which
    // gives the limits 0.099 Ω to 0.101 Ω.
    if (percent) *amount = std::abs(*nom) * *amount / 100.0;
    // Zero, negative and NaN tolerances all fail this test.
    if (!(*amount > 0)) return fail(error, QStringLiteral("the tolerance must be above zero")), std::nullopt;
    if (!std::isfinite(*amount) || !std::isfinite(*nom - *amount) || !std::isfinite(*nom + *amount))
        return fail(error, QStringLiteral("the limits from %1 and %2 are out of range")
                               .arg(nominal.trimmed().toString(), given.toString())),
               std::nullopt;
    const Limits l{*nom - *amount, *nom + *amount};
    // A tolerance lost in the nominal's last digit leaves no room between the limits.
    if (!(*l.lo < *l.hi))
        return fail(error, QStringLiteral("the tolerance is too small for the nominal")), std::nullopt;
    return l;
}

Verdict judge(const Limits& limits, std::optional<double> ohms, bool overload) {
    // With no limits there is no verdict, whatever the value.
    if (!limits.isSet()) return Verdict::None;
    // With no value, an overload fails only when an upper limit is set; with only a lower limit it
    // gives no verdict.
    if (!ohms) return overload && limits.hi ? Verdict::Fail : Verdict::None;
    // Both limits are inclusive: a value exactly at LO or HI passes.
    if ((limits.lo && *ohms < *limits.lo) || (limits.hi && *ohms > *limits.hi)) return Verdict::Fail;
    return Verdict::Pass;
}

Verdict rowVerdict(const Limits& limits, Verdict comparator, Verdict byLimits) {
    const Verdict v = combinedVerdict(comparator, byLimits);
    // When limits are set but could not judge the row, a Pass from combining becomes None, so a
    // pass is not shown unless the limits judged the row.
    if (v == Verdict::Pass && limits.isSet() && byLimits == Verdict::None) return Verdict::None;
    return v;
}

QString limitsText(const Limits& limits) {
    // Both limits read "LO .. HI", one limit reads "≥ LO" or "≤ HI", and none reads "none".
    if (limits.lo && limits.hi)
        return formatResistance(*limits.lo) + QStringLiteral(" .. ") + formatResistance(*limits.hi);
    if (limits.lo) return QStringLiteral("\u2265 ") + formatResistance(*limits.lo);
    if (limits.hi) return QStringLiteral("\u2264 ") + formatResistance(*limits.hi);
    return QStringLiteral("none");
}

} // namespace km
