/*
 * Turns the meter's display texts into numbers and back into text. parseDisplayNumber reads a
 * plain decimal, unitFactor maps a unit text to a factor, and readingValue runs these in order,
 * stopping with a status at the first step that fails and giving ohms only when every step
 * succeeds. readingTime reads a stored time text back into a date-time, either in full or as time
 * only on a given date. formatResistance goes the other way, picking a milli, kilo or no prefix
 * for a value in ohms.
 */
#include "readingvalue.h"

#include <QRegularExpression>
#include <charconv>
#include <cmath>
#include <string>

namespace km {

// Accepts an optional sign, digits, and at most one point; there is no exponent and no grouping.
// For example, "-.5" becomes "0.5" and then -0.5, while "." fails because it has no digit.
std::optional<double> parseDisplayNumber(QStringView text) {
    const QStringView t = text.trimmed();
    if (t.isEmpty()) return std::nullopt;

    qsizetype i = 0;
    bool negative = false;
    if (t[0] == u'-' || t[0] == u'+') {
        negative = t[0] == u'-';
        ++i;
    }
    std::string digits;
    digits.reserve(static_cast<size_t>(t.size()) + 2);
    bool seenPoint = false;
    bool seenDigit = false;
    for (; i < t.size(); ++i) {
        const char16_t c = t[i].unicode();
        if (c >= u'0' && c <= u'9') {
            digits.push_back(static_cast<char>(c));
            seenDigit = true;
        } else if (c == u'.' && !seenPoint) {
            // from_chars wants a digit before the point
            if (!seenDigit) digits.push_back('0');
            digits.push_back('.');
            seenPoint = true;
        } else {
            return std::nullopt;
        }
    }
    if (!seenDigit) return std::nullopt;

    double v = 0;
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::fixed);
    // The whole digit string must be consumed, or the result is nullopt.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return negative ? -v : v;
}

std::optional<double> unitFactor(QStringView unitText) {
    const QStringView u = unitText.trimmed();
    if (u == u"Ohm") return 1.0;
    if (u == u"mOhm") return 1e-3;
    if (u == u"KOhm" || u == u"kOhm") return 1e3;
    return std::nullopt;
}

ReadingValue readingValue(QStringView mainText, QStringView unitText) {
    ReadingValue r;
    if (mainText.trimmed().isEmpty()) {
        r.status = ReadingStatus::Blank;
        return r;
    }
    r.shown = parseDisplayNumber(mainText);
    if (!r.shown) {
        r.status = ReadingStatus::NotANumber;
        return r;
    }
    const QStringView u = unitText.trimmed();
    if (u.isEmpty()) {
        r.status = ReadingStatus::NoUnit;
        return r;
    }
    const auto factor = unitFactor(u);
    if (!factor) {
        r.status = ReadingStatus::UnknownUnit;
        return r;
    }
    r.status = ReadingStatus::Ok;
    // Dividing by 1000 rounds once; multiplying by the inexact 1e-3 can be off by an ulp.
    r.ohms = *factor < 1.0 ? *r.shown / 1000.0 : *r.shown * *factor;
    return r;
}

std::optional<QDateTime> readingTime(QStringView stored, const QDate& dateForTimeOnly) {
    // The \5 back-reference makes both time separators the same character, which may be any
    // non-digit, so text written with a locale separator by timeText reads back. The date and time
    // may be joined by a space or a 'T'.
    static const QRegularExpression full(
        QStringLiteral(R"(^(\d{4})-(\d{2})-(\d{2})[ T](\d{2})(\D)(\d{2})\5(\d{2})$)"));
    static const QRegularExpression timeOnly(QStringLiteral(R"(^(\d{2})(\D)(\d{2})\2(\d{2})$)"));

    const QString t = stored.trimmed().toString();
    if (const auto m = full.match(t); m.hasMatch()) {
        const QDate d(m.capturedView(1).toInt(), m.capturedView(2).toInt(), m.capturedView(3).toInt());
        const QTime tm(m.capturedView(4).toInt(), m.capturedView(6).toInt(), m.capturedView(7).toInt());
        if (d.isValid() && tm.isValid()) return QDateTime(d, tm);
        return std::nullopt;
    }
    // Time-only text needs a valid date to attach to; without one it is rejected before the
    // time-only pattern is tried.
    if (!dateForTimeOnly.isValid()) return std::nullopt;
    if (const auto m = timeOnly.match(t); m.hasMatch()) {
        const QTime tm(m.capturedView(1).toInt(), m.capturedView(3).toInt(), m.capturedView(4).toInt());
        if (tm.isValid()) return QDateTime(dateForTimeOnly, tm);
    }
    return std::nullopt;
}

QString formatResistance(double ohms) {
    const double a = std::abs(ohms);
    // Zero and values from 1 up to 1000 stay in Ohm. For example, 0.0123 gives "12.3 mOhm" and
    // 2500 gives "2.5 KOhm".
    if (a != 0 && a < 1.0) return QString::number(ohms * 1000.0, 'g', 6) + QStringLiteral(" mOhm");
    if (a >= 1000.0) return QString::number(ohms / 1000.0, 'g', 6) + QStringLiteral(" KOhm");
    return QString::number(ohms, 'g', 6) + QStringLiteral(" Ohm");
}

} // namespace km
