// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The display's strict decimal, read in one place: an optional sign, then digits with at most one
// point (".5" and "5." too). No exponent, no blanks inside. Serves the texts in UTF-16 and the
// table's code-page bytes alike, for the value as a double (readingvalue.cpp) and for the CSV
// export's ohms written straight from the digits (csvexport.cpp).

#include <cstdint>
#include <type_traits>

namespace km {

struct DecimalDigits {
    bool negative = false;
    int count = 0;              // significant digits, leading zeros left out
    int scale = 0;              // value = the digits times ten to this
    std::uint64_t mantissa = 0; // the digits as one number, exact up to 19 of them
    char digits[24] = {};       // the first 24 significant digits
};

// False for any other text; [b, e) has no blanks around it.
template <typename Char> bool scanDecimal(const Char* b, const Char* e, DecimalDigits* out) {
    if (b == e) return false;
    DecimalDigits d;
    if (*b == '-' || *b == '+') d.negative = *b++ == '-';
    bool point = false, digit = false;
    for (; b < e; ++b) {
        const auto c = char32_t(static_cast<std::make_unsigned_t<Char>>(*b));
        if (c >= '0' && c <= '9') {
            digit = true;
            if (point) --d.scale;
            if (d.count == 0 && c == '0') continue; // a leading zero
            if (d.count < int(sizeof d.digits)) d.digits[d.count] = char(c);
            ++d.count;
            d.mantissa = d.mantissa * 10 + std::uint64_t(c - '0');
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    if (!digit) return false;
    *out = d;
    return true;
}

} // namespace km
