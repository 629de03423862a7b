// SPDX-License-Identifier: GPL-3.0-or-later
// Display frame decoding: layout, battery rule, unit rule, indicator bits.
#include "displaydecoder.h"
#include "recorderpanel.h"

#include <gtest/gtest.h>

#include <array>
#include <map>

using namespace km;
using km::test::RecorderPanel;

namespace {

using Frame = std::array<uint8_t, 23>;

// A 23-byte frame with the AB CD header and 23 in the length byte. Every other byte is zero.
Frame BlankFrame() {
    Frame f{};
    f[0] = 0xAB;
    f[1] = 0xCD;
    f[2] = 23;
    return f;
}

// Turns the frame into 46 upper-case hex digits, which is the text form DecodeDisplayFrame reads.
QString Hex(const Frame& f) {
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(f.data()), f.size()).toHex().toUpper());
}

// Collects the panel, the number of callbacks and the decoder's return value for one decode.
struct Decoded {
    RecorderPanel panel;
    int notifications = 0;
    bool result = false;
};

// Adding "Decoded" to Calls lets the order test check that the callback comes after every property
// is set.
void Decode(const QString& text, Decoded& d) {
    d.result = DecodeDisplayFrame(text, d.panel, [&] {
        ++d.notifications;
        d.panel.Calls << "Decoded";
    });
}

// The six main bytes 35 34 2E 33 32 31 read back to front give "123.45". A zero byte shows as a
// space, so 30 00 2D 4C 20 00 gives "  L- 0".
TEST(Decoder, DisplayCharactersComeRightToLeft) {
    struct Case {
        std::array<uint8_t, 6> main; // bytes 4..9
        std::array<uint8_t, 4> sub;  // bytes 10..13
        QString wantMain, wantSub;
    } cases[] = {
        {{0x35, 0x34, 0x2E, 0x33, 0x32, 0x31}, {0, 0, 0, 0}, "123.45", "    "},
        {{0x30, 0, 0x2D, 0x4C, 0x20, 0}, {0x34, 0x33, 0x32, 0x31}, "  L- 0", "1234"},
        // Windows-1252, not Latin-1, above 0x7F: euro sign, ellipsis, micro sign, no-break space.
        {{0x80, 0x85, 0xB5, 0xA0, 0x9F, 0x81},
         {0x8D, 0xFF, 0x99, 0x96},
         QString::fromUtf16(u"\u0081\u0178\u00A0\u00B5\u2026\u20AC"),
         QString::fromUtf16(u"\u2013\u2122\u00FF\u008D")},
    };
    for (const auto& c : cases) {
        Frame f = BlankFrame();
        std::copy(c.main.begin(), c.main.end(), f.begin() + 4);
        std::copy(c.sub.begin(), c.sub.end(), f.begin() + 10);
        f[21] = 0x12; // bytes 21, 22 are no checksum anyone tests
        f[22] = 0x34;
        Decoded d;
        Decode(Hex(f), d);
        EXPECT_TRUE(d.result);
        EXPECT_EQ(d.panel.MainDisp, c.wantMain);
        EXPECT_EQ(d.panel.SubDisp, c.wantSub);
        EXPECT_EQ(d.notifications, 1);
    }
}

// Each case sets bytes 14 and 15 and gives the expected Batt. A want of -1 means Batt stays at its
// prior 7 and no "Batt" call is recorded.
TEST(Decoder, BatteryRule) {
    struct Case {
        uint8_t b14, b15;
        int want; // -1: left as it was
    } cases[] = {
        {0x0E, 0x00, 0}, {0x00, 0x01, 0},  {0x01, 0x00, -1}, {0x03, 0x00, 1},
        {0x05, 0x00, 2}, {0x09, 0x00, 3},  {0x0F, 0x00, 3},  {0x03, 0x01, 4},
        {0x01, 0x01, 4}, {0x11, 0x00, -1}, {0xF1, 0x00, -1}, {0x01, 0x0E, -1},
    };
    for (const auto& c : cases) {
        Frame f = BlankFrame();
        f[14] = c.b14;
        f[15] = c.b15;
        Decoded d;
        d.panel.Batt = 7; // a prior level the rule may leave alone
        Decode(Hex(f), d);
        EXPECT_EQ(d.panel.Batt, c.want < 0 ? 7 : c.want) << std::hex << int(c.b14) << "/" << int(c.b15);
        // Batt is set only when the rule yields a level.
        EXPECT_EQ(d.panel.Calls.contains("Batt"), c.want >= 0);
    }
}

// UnitA starts as um, so the case 0x00 shows that the decoder sets uNone and does not just leave
// the unit alone. With 0xF0, the upper four bits change nothing.
TEST(Decoder, UnitRule) {
    struct Case {
        uint8_t b18;
        TUnit unit;
        bool ohm, backLight;
    } cases[] = {
        {0x00, uNone, false, false}, {0x01, uK, false, false},   {0x02, um, false, false},
        {0x03, uK, false, false},    {0x04, uNone, true, false}, {0x0E, um, true, true},
        {0xF0, uNone, false, false},
    };
    for (const auto& c : cases) {
        Frame f = BlankFrame();
        f[18] = c.b18;
        Decoded d;
        d.panel.UnitA = um;
        Decode(Hex(f), d);
        EXPECT_EQ(d.panel.UnitA, c.unit) << int(c.b18);
        EXPECT_EQ(d.panel.Ohm, c.ohm) << int(c.b18);
        EXPECT_EQ(d.panel.BackLight, c.backLight) << int(c.b18);
    }
}

// Maps each indicator name to its bool member, so that a case can check all 18 flags at once.
std::map<QString, bool RecorderPanel::*> Indicators() {
    return {{"SetA", &RecorderPanel::SetA},
            {"High", &RecorderPanel::High},
            {"Low", &RecorderPanel::Low},
            {"Comp", &RecorderPanel::Comp},
            {"Fail", &RecorderPanel::Fail},
            {"BeepA", &RecorderPanel::BeepA},
            {"Pass", &RecorderPanel::Pass},
            {"Hold", &RecorderPanel::Hold},
            {"Start", &RecorderPanel::Start},
            {"FTA", &RecorderPanel::FTA},
            {"M", &RecorderPanel::M},
            {"Ohm", &RecorderPanel::Ohm},
            {"BackLight", &RecorderPanel::BackLight},
            {"Full", &RecorderPanel::Full},
            {"LoadNo", &RecorderPanel::LoadNo},
            {"Auto", &RecorderPanel::Auto},
            {"Zero", &RecorderPanel::Zero},
            {"Ind", &RecorderPanel::Ind}};
}

TEST(Decoder, EachIndicatorBitSetsItsPropertyAlone) {
    struct Case {
        int byte, bit;
        const char* name; // nullptr: a bit nothing reads
    } cases[] = {
        {15, 1, "SetA"},  {15, 2, "High"}, {15, 3, "Low"},       {16, 0, "Comp"},  {16, 1, "Fail"},
        {16, 2, "BeepA"}, {16, 3, "Pass"}, {17, 0, "Hold"},      {17, 1, "Start"}, {17, 2, "FTA"},
        {17, 3, "M"},     {18, 2, "Ohm"},  {18, 3, "BackLight"}, {19, 0, "Full"},  {19, 1, "LoadNo"},
        {19, 3, "Auto"},  {20, 0, "Zero"}, {20, 1, "Ind"},       {19, 2, nullptr}, {20, 2, nullptr},
        {20, 3, nullptr}, {3, 0, nullptr}, {21, 0, nullptr},
    };
    const auto indicators = Indicators();
    // Each case sets a single bit and checks that only its named flag goes true. A null name means
    // every flag stays false.
    for (const auto& c : cases) {
        for (int high = 0; high < 2; ++high) {
            Frame f = BlankFrame();
            f[c.byte] = uint8_t(1 << c.bit);
            // The second pass also sets the upper four bits of bytes 15 to 20, and the flags must
            // come out the same as in the first pass.
            if (high) // bits 4..7 of bytes 15..20 mean nothing
                for (int b = 15; b <= 20; ++b)
                    f[b] |= 0xF0;
            Decoded d;
            Decode(Hex(f), d);
            for (const auto& [name, member] : indicators)
                EXPECT_EQ(d.panel.*member, c.name && name == QLatin1String(c.name))
                    << name.toStdString() << " for byte " << c.byte << " bit " << c.bit;
        }
    }
}

// The expected call list fixes the order in which the properties are set. Batt is missing from the
// list because 0x01 alone leaves it untouched.
TEST(Decoder, SetsEveryPropertyInOrderThenNotifiesOnce) {
    Frame f = BlankFrame();
    f[14] = 0x01; // battery symbol without level: Batt is not touched
    Decoded d;
    Decode(Hex(f), d);
    EXPECT_EQ(d.panel.Calls,
              (QStringList{"MainDisp", "SubDisp", "SetA",  "High", "Low", "Comp",   "Fail", "BeepA",
                           "Pass",     "Hold",    "Start", "FTA",  "M",   "UnitA",  "Ohm",  "BackLight",
                           "Full",     "LoadNo",  "Auto",  "Zero", "Ind", "Decoded"}));
}

TEST(Decoder, TextThatIsNoDisplayFrameChangesNothing) {
    Frame ack = BlankFrame();
    ack[2] = 7;
    // The cases are an acknowledgement of length 7, empty text, a bare header, a dangling digit, a
    // length that is not hex, and a length of 0x18. Each one must be rejected before any property
    // is set.
    const QString cases[] = {Hex(ack),
                             "",
                             "ABCD",
                             "ABCD1",
                             "ABCDXX" + Hex(BlankFrame()).mid(6),
                             "ABCD18" + Hex(BlankFrame()).mid(6)};
    for (const auto& text : cases) {
        Decoded d;
        Decode(text, d);
        EXPECT_FALSE(d.result) << text.toStdString();
        EXPECT_TRUE(d.panel.Calls.isEmpty()) << text.toStdString();
        EXPECT_EQ(d.notifications, 0);
    }
}

TEST(Decoder, MissingOrNonHexPairsReadAsZero) {
    Decoded d;
    // The length byte 0x17 is accepted. The bytes "zz" and every missing pair read as zero, so
    // only the rightmost main character, '1', shows.
    Decode("ABCD17zz31", d); // byte 3 not hex, byte 4 '1', the rest missing
    EXPECT_TRUE(d.result);
    EXPECT_EQ(d.panel.MainDisp, "     1");
    EXPECT_EQ(d.panel.SubDisp, "    ");
    EXPECT_EQ(d.panel.Batt, 0);
    EXPECT_EQ(d.notifications, 1);
}

} // namespace
