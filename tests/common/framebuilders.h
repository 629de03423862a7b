// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The meter's frames, built byte by byte here rather than with the program's own frame code,
// which the tests check against them.

#include <QByteArray>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace km::test {

using Bytes = std::vector<uint8_t>;

// A byte list in one macro argument: EXPECT_EQ(got, bytes({1, 2})).
inline Bytes bytes(std::initializer_list<uint8_t> b) {
    return b;
}

inline Bytes fromHex(const char* hex) {
    const QByteArray b = QByteArray::fromHex(QByteArray(hex));
    return Bytes(b.begin(), b.end());
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The host's poll: AB CD, length 7, command 0x31, no key, checksum 0x01B0.
inline const Bytes kPollFrame{0xAB, 0xCD, 0x07, 0x31, 0x00, 0x01, 0xB0};

// The meter's acknowledgement: result 0 accepted; c1 c2 are what the meter puts after it.
inline Bytes ackFrame(uint8_t result, uint8_t c1 = 0x12, uint8_t c2 = 0x34) {
    return {0xAB, 0xCD, 0x07, 0xFF, result, c1, c2};
}

// A 23-byte display frame whose main display reads `main6` (its characters as they are, at
// bytes 9 down to 4); every other byte after the header is `fill`.
inline Bytes displayFrame(std::string_view main6, uint8_t fill = 0) {
    Bytes f(23, fill);
    f[0] = 0xAB;
    f[1] = 0xCD;
    f[2] = 23;
    for (size_t k = 0; k < 6; ++k)
        f[9 - k] = uint8_t(main6.at(k));
    return f;
}

// A display frame as the meter sends a reading: main and sub text left to right, a blank
// being an empty digit (byte 0), then the indicator bytes 14 to 20.
inline QByteArray readingFrame(std::string_view main6, std::string_view sub4,
                               std::array<uint8_t, 7> flags = {}) {
    QByteArray f(23, '\0');
    f[0] = char(0xAB);
    f[1] = char(0xCD);
    f[2] = 23;
    for (size_t k = 0; k < 6; ++k)
        f[qsizetype(9 - k)] = main6.at(k) == ' ' ? '\0' : main6.at(k);
    for (size_t k = 0; k < 4; ++k)
        f[qsizetype(13 - k)] = sub4.at(k) == ' ' ? '\0' : sub4.at(k);
    for (size_t i = 0; i < 7; ++i)
        f[qsizetype(14 + i)] = char(flags[i]);
    return f;
}

} // namespace km::test
