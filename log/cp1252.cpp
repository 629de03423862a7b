// SPDX-License-Identifier: GPL-3.0-or-later
#include "cp1252.h"

#include <algorithm>

namespace km::cp1252 {

namespace {
// 0x80..0x9F; zero marks the unassigned bytes.
constexpr char16_t kHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
} // namespace

char16_t toUnicode(unsigned char b) {
    if (b < 0x80 || b >= 0xA0) return b;
    const char16_t u = kHigh[b - 0x80];
    return u ? u : char16_t(b);
}

unsigned char fromUnicode(char32_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<unsigned char>(c);
    if (c >= 0x80 && c < 0xA0) return kHigh[c - 0x80] == 0 ? static_cast<unsigned char>(c) : '?';
    for (int i = 0; i < 32; ++i)
        if (kHigh[i] == c) return static_cast<unsigned char>(0x80 + i);
    return '?';
}

QString decode(QByteArrayView bytes) {
    QString out(bytes.size(), Qt::Uninitialized);
    char16_t* d = reinterpret_cast<char16_t*>(out.data());
    for (qsizetype i = 0; i < bytes.size(); ++i)
        d[i] = toUnicode(static_cast<unsigned char>(bytes[i]));
    return out;
}

namespace {

// unmapped, when given, collects the indexes in out of '?' written for a missing character.
qsizetype encodeTracked(QStringView text, QByteArray& out, qsizetype maxChars,
                        std::vector<qsizetype>* unmapped) {
    const qsizetype start = out.size();
    const qsizetype room = maxChars < 0 ? text.size() : std::min(text.size(), maxChars);
    out.resize(start + room);
    char* d = out.data() + start;
    qsizetype written = 0;
    for (qsizetype i = 0; i < text.size() && written < room; ++i) {
        char32_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(char16_t(c), text[i + 1].unicode());
            ++i;
        }
        const unsigned char b = fromUnicode(c);
        if (unmapped && b == '?' && c != U'?') unmapped->push_back(start + written);
        d[written++] = static_cast<char>(b);
    }
    out.resize(start + written);
    return written;
}

} // namespace

qsizetype encodeInto(QStringView text, QByteArray& out, qsizetype maxChars) {
    return encodeTracked(text, out, maxChars, nullptr);
}

qsizetype encodeInto(QStringView text, QByteArray& out, qsizetype maxChars,
                     std::vector<qsizetype>& unmapped) {
    return encodeTracked(text, out, maxChars, &unmapped);
}

qsizetype countUnmapped(QStringView text, qsizetype maxChars) {
    QByteArray out;
    std::vector<qsizetype> unmapped;
    encodeTracked(text, out, maxChars, &unmapped);
    return qsizetype(unmapped.size());
}

QByteArray encode(QStringView text) {
    QByteArray out;
    out.reserve(text.size());
    encodeInto(text, out);
    return out;
}

} // namespace km::cp1252
