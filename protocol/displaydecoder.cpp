// SPDX-License-Identifier: GPL-3.0-or-later
#include "displaydecoder.h"

namespace km {

namespace {

// Gives the value of one hex digit in either case, or -1 for any other character; HexByteAt turns
// that -1 into a 0 byte.
int HexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    return -1;
}

// Windows-1252 where it differs from Latin-1; the five unassigned codes map to
// the C1 control of the same value, as Windows does.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool Bit(int byte, int bit) {
    return (byte >> bit) & 1;
}

} // namespace

// An odd trailing digit has no partner and reads as 0: for "AB1" and i = 1, p = 2 and p + 1 = 3 is
// not below the size 3.
int HexByteAt(const QString& hex, qsizetype i) {
    const qsizetype p = i * 2;
    if (i < 0 || p + 1 >= hex.size()) return 0;
    const int hi = HexDigit(hex[p]);
    const int lo = HexDigit(hex[p + 1]);
    if (hi < 0 || lo < 0) return 0;
    return hi * 16 + lo;
}

// Anything shorter than 46 hex digits fails. The loop sums bytes 0 to 20 and keeps 16 bits, so a
// sum of 0x0123 needs byte 21 = 0x01 and byte 22 = 0x23.
bool DisplayFrameSumAgrees(const QString& frameHex46) {
    if (frameHex46.size() < 2 * kDisplayFrameLen) return false;
    unsigned sum = 0;
    for (int i = 0; i < kDisplayFrameLen - 2; ++i)
        sum += unsigned(HexByteAt(frameHex46, i));
    sum &= 0xFFFF;
    return HexByteAt(frameHex46, kDisplayFrameLen - 2) == int(sum >> 8) &&
           HexByteAt(frameHex46, kDisplayFrameLen - 1) == int(sum & 0xFF);
}

// Reserves one extra character per pair for the spaces; an odd final digit is copied alone.
QString HexFrameText(const QString& hex) {
    QString text;
    text.reserve(hex.size() + hex.size() / 2);
    for (qsizetype i = 0; i < hex.size(); i += 2) {
        if (i > 0) text += QLatin1Char(' ');
        text += hex.mid(i, 2);
    }
    return text;
}

// Only the low byte counts. Codes 0x80 to 0x9F index the table at byte - 0x80; every other code is
// the same in Latin-1 and Unicode, so it is used as it stands.
QChar DisplayChar(int byte) {
    byte &= 0xFF;
    if (byte == 0) return QLatin1Char(' ');
    if (byte >= 0x80 && byte <= 0x9F) return QChar(kCp1252High[byte - 0x80]);
    return QChar(char16_t(byte));
}

bool DecodeDisplayFrame(const QString& frameHex46, IDisplayPanel& panel,
                        const std::function<void()>& onReadingDecoded) {
    auto b = [&](int i) { return HexByteAt(frameHex46, i); };
    // Byte 2 is the frame's length byte, so a frame starting "ABCD17" passes (0x17 = 23).
    if (b(2) != kDisplayFrameLen) return false;

    QString main;
    // The main digits come in reverse order, bytes 9 down to 4, so byte 9 is the leftmost
    // character.
    for (int k = 0; k < 6; ++k)
        main += DisplayChar(b(9 - k));
    panel.SetMainDisp(main);

    QString sub;
    // The sub display is read the same way, bytes 13 down to 10.
    for (int k = 0; k < 4; ++k)
        sub += DisplayChar(b(13 - k));
    panel.SetSubDisp(sub);

    // The low nibble of byte 14 and bit 0 of byte 15, as bit 4, form one field. Bit 0 is the
    // symbol and the highest level bit wins: byte 14 = 0x0B with byte 15 even gives f = 0x0B,
    // which is level 3.
    const int f = (b(14) & 0x0F) | ((b(15) & 1) << 4);
    if (!Bit(f, 0))
        panel.SetBatt(0);
    else if (Bit(f, 4))
        panel.SetBatt(4);
    else if (Bit(f, 3))
        panel.SetBatt(3);
    else if (Bit(f, 2))
        panel.SetBatt(2);
    else if (Bit(f, 1))
        panel.SetBatt(1);
    // Only the battery symbol without a level: the level shown stays.

    const int b15 = b(15);
    panel.SetSetA(Bit(b15, 1));
    panel.SetHigh(Bit(b15, 2));
    panel.SetLow(Bit(b15, 3));

    const int b16 = b(16);
    panel.SetComp(Bit(b16, 0));
    panel.SetFail(Bit(b16, 1));
    panel.SetBeepA(Bit(b16, 2));
    panel.SetPass(Bit(b16, 3));

    const int b17 = b(17);
    panel.SetHold(Bit(b17, 0));
    panel.SetStart(Bit(b17, 1));
    panel.SetFTA(Bit(b17, 2));
    panel.SetM(Bit(b17, 3));

    const int b18 = b(18);
    // When both bits are set, bit 0 wins and the unit is uK.
    if (!Bit(b18, 0) && !Bit(b18, 1))
        panel.SetUnitA(uNone);
    else if (Bit(b18, 0))
        panel.SetUnitA(uK);
    else
        panel.SetUnitA(um);
    panel.SetOhm(Bit(b18, 2));
    panel.SetBackLight(Bit(b18, 3));

    const int b19 = b(19);
    panel.SetFull(Bit(b19, 0));
    panel.SetLoadNo(Bit(b19, 1));
    panel.SetAuto(Bit(b19, 3));

    const int b20 = b(20);
    panel.SetZero(Bit(b20, 0));
    panel.SetInd(Bit(b20, 1));

    // Runs only after every setter above, so the callback sees the whole frame.
    if (onReadingDecoded) onReadingDecoded();
    return true;
}

} // namespace km
