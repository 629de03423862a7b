// SPDX-License-Identifier: GPL-3.0-or-later
#include "readingvalue.h"

#include "decimalscan.h"

#include <QRegularExpression>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace km {

namespace {

// A character's code, a code-page byte (0xA0 a blank) taken as unsigned.
char32_t codeOf(char c) {
    return static_cast<unsigned char>(c);
}
char32_t codeOf(char16_t c) {
    return c;
}

bool blankChar(char32_t c) {
    return c == ' ' || (c >= 9 && c <= 13) || c == 0xA0;
}

// Powers of ten a double holds exactly.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The display's strict decimal in [b, e) (blanks already trimmed), as the double nearest to it
// times ten to the exponent: scaled in the decimal text, so 1.2345 mOhm is the double nearest
// 0.0012345, not 1.2345 / 1000 (which can be an ulp off and prints as 0.0012345000000000002).
template <typename Char> std::optional<double> parseDecimal(const Char* b, const Char* e, int exponent) {
    DecimalDigits scanned;
    if (!scanDecimal(b, e, &scanned)) return std::nullopt;
    const bool negative = scanned.negative;
    // One pass for the common display: up to 15 significant digits and a power of ten a double
    // holds exactly, where one correctly rounded division or multiplication gives the nearest
    // double, as the general parse below would.
    const int scale = scanned.scale + exponent;
    if (scanned.count <= 15 && scale >= -22 && scale <= 22) {
        const double m = double(scanned.mantissa);
        const double v = scale < 0 ? m / kPow10[-scale] : m * kPow10[scale];
        return negative ? -v : v;
    }
    if (*b == '-' || *b == '+') ++b;
    // Longer: the digits as from_chars reads them, the unit as an exponent.
    char digits[64];
    std::string longer;
    const std::size_t need = std::size_t(e - b) + 8;
    char* out = need <= sizeof digits ? digits : (longer.resize(need), longer.data());
    char* d = out;
    bool seenDigit = false;
    for (; b < e; ++b) {
        const char32_t c = codeOf(*b);
        if (c == '.') {
            if (!seenDigit) *d++ = '0'; // from_chars wants a digit before the point
            *d++ = '.';
        } else {
            *d++ = char(c);
            seenDigit = true;
        }
    }
    if (exponent) {
        *d++ = 'e';
        if (exponent < 0) *d++ = '-';
        const int a = std::abs(exponent);
        if (a >= 10) *d++ = char('0' + a / 10);
        *d++ = char('0' + a % 10);
    }
    double v = 0;
    const auto [end, ec] =
        std::from_chars(out, d, v, exponent ? std::chars_format::general : std::chars_format::fixed);
    if (ec != std::errc() || end != d) return std::nullopt;
    return negative ? -v : v;
}

template <typename Char> void trimBlanks(const Char*& b, const Char*& e) {
    while (b < e && blankChar(codeOf(*b)))
        ++b;
    while (e > b && blankChar(codeOf(e[-1])))
        --e;
}

// The unit's power of ten: "Ohm" in any case, or the ohm sign, after at most one SI prefix
// (p n u µ m k K M G T; m and M keep their meanings in any case of "ohm"). Nothing for any other
// text. The text is trimmed already.
template <typename Char> std::optional<int> unitPower(const Char* b, const Char* e) {
    const auto lower = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    const Char* unitStart = nullptr;
    if (e - b >= 3 && lower(codeOf(e[-3])) == 'o' && lower(codeOf(e[-2])) == 'h' &&
        lower(codeOf(e[-1])) == 'm')
        unitStart = e - 3;
    else if (e - b >= 1 && (codeOf(e[-1]) == 0x03A9 || codeOf(e[-1]) == 0x2126))
        unitStart = e - 1;
    if (!unitStart) return std::nullopt;
    if (unitStart == b) return 0;
    if (unitStart - b != 1) return std::nullopt;
    return siPrefixPower(codeOf(*b));
}

std::optional<int> unitExponent(std::u16string_view u) {
    return unitPower(u.data(), u.data() + u.size());
}

} // namespace

std::optional<int> siPrefixPower(char32_t c) {
    switch (c) {
    case 'p':
        return -12;
    case 'n':
        return -9;
    case 'u':
    case 'U':
    case 0x00B5: // micro sign (also its Windows-1252 byte)
    case 0x03BC: // Greek mu
        return -6;
    case 'm':
        return -3;
    case 'k':
    case 'K':
        return 3;
    case 'M':
        return 6;
    case 'G':
        return 9;
    case 'T':
        return 12;
    default:
        return std::nullopt;
    }
}

std::optional<double> parseDisplayNumber(QStringView text) {
    const QStringView t = text.trimmed();
    return parseDecimal(t.utf16(), t.utf16() + t.size(), 0);
}

std::optional<double> unitFactor(QStringView unitText) {
    const QStringView u = unitText.trimmed();
    const auto e = unitExponent(std::u16string_view(u.utf16(), std::size_t(u.size())));
    if (!e) return std::nullopt;
    return std::pow(10.0, *e);
}

ReadingValue readingValue(QStringView mainText, QStringView unitText) {
    ReadingValue r;
    const QStringView main = mainText.trimmed();
    if (main.isEmpty()) {
        r.status = ReadingStatus::Blank;
        return r;
    }
    r.shown = parseDecimal(main.utf16(), main.utf16() + main.size(), 0);
    if (!r.shown) {
        r.status = ReadingStatus::NotANumber;
        return r;
    }
    const QStringView u = unitText.trimmed();
    if (u.isEmpty()) {
        r.status = ReadingStatus::NoUnit;
        return r;
    }
    const auto exponent = unitExponent(std::u16string_view(u.utf16(), std::size_t(u.size())));
    if (!exponent) {
        r.status = ReadingStatus::UnknownUnit;
        return r;
    }
    r.status = ReadingStatus::Ok;
    r.ohms = parseDecimal(main.utf16(), main.utf16() + main.size(), *exponent);
    return r;
}

std::optional<int> unitExponentOfBytes(QByteArrayView unitText) {
    const char* b = unitText.data();
    const char* e = b + unitText.size();
    trimBlanks(b, e);
    return unitPower(b, e);
}

std::optional<double> ohmsOfBytes(QByteArrayView mainText, QByteArrayView unitText) {
    // Every row of a loaded log comes through here: the unit compared as bytes.
    const char* mb = mainText.data();
    const char* me = mb + mainText.size();
    trimBlanks(mb, me);
    const char* ub = unitText.data();
    const char* ue = ub + unitText.size();
    trimBlanks(ub, ue);
    const auto exponent = unitPower(ub, ue);
    if (!exponent) return std::nullopt;
    return parseDecimal(mb, me, *exponent);
}

bool isOverload(QStringView mainText) {
    return mainText.trimmed().compare(u"OL", Qt::CaseInsensitive) == 0;
}

bool isOverloadBytes(QByteArrayView mainText) {
    const char* b = mainText.data();
    const char* e = b + mainText.size();
    trimBlanks(b, e);
    return e - b == 2 && (b[0] == 'O' || b[0] == 'o') && (b[1] == 'L' || b[1] == 'l');
}

std::optional<QDateTime> readingTime(QStringView stored, const QDate& dateForTimeOnly) {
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
    if (!dateForTimeOnly.isValid()) return std::nullopt;
    if (const auto m = timeOnly.match(t); m.hasMatch()) {
        const QTime tm(m.capturedView(1).toInt(), m.capturedView(3).toInt(), m.capturedView(4).toInt());
        if (tm.isValid()) return QDateTime(dateForTimeOnly, tm);
    }
    return std::nullopt;
}

QString formatResistance(double ohms) {
    const double a = std::abs(ohms);
    if (a != 0 && a < 1.0) return QString::number(ohms * 1000.0, 'g', 6) + QStringLiteral(" mOhm");
    if (a >= 1000.0) return QString::number(ohms / 1000.0, 'g', 6) + QStringLiteral(" KOhm");
    return QString::number(ohms, 'g', 6) + QStringLiteral(" Ohm");
}

} // namespace km
