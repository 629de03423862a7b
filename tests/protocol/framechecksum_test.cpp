// SPDX-License-Identifier: GPL-3.0-or-later
// The display frame's checksum: bytes 21 and 22 hold the sum of bytes 0 to 20, 16 bits, high
// byte first, the rule the meter's commands follow (the poll AB CD 07 31 00 ends 01 B0). Once
// the meter has shown that it sends it, a frame that fails is dropped and counted; a meter whose
// frames never carry it is read as they come.
#include "displaydecoder.h"
#include "framebuilders.h"
#include "recorderpanel.h"
#include "replyassembler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace km;
using km::test::displayFrame;
using km::test::fromHex;
using km::test::RecorderPanel;

namespace {

using Bytes = std::vector<uint8_t>;

// The sum worked out here, byte by byte, apart from the program's code.
Bytes withSum(Bytes f) {
    unsigned sum = 0;
    for (size_t i = 0; i < 21; ++i)
        sum += f[i];
    f[21] = uint8_t((sum >> 8) & 0xFF);
    f[22] = uint8_t(sum & 0xFF);
    return f;
}

enum class Sent {
    Good,      // the checksum the meter makes
    NoSum,     // bytes 21 and 22 zero, as a meter without the checksum
    Corrupted, // a good frame, then one display byte changed on the wire
    SumByte,   // a good frame whose low checksum byte was changed on the wire
};

Bytes frameOf(Sent kind, const std::string& main6) {
    Bytes f = displayFrame(main6);
    switch (kind) {
    case Sent::Good:
        return withSum(f);
    case Sent::NoSum:
        return f;
    case Sent::Corrupted:
        f = withSum(f);
        f[5] ^= 0x01; // '4' becomes '5': a wrong reading if logged
        return f;
    case Sent::SumByte:
        f = withSum(f);
        f[22] ^= 0x80;
        return f;
    }
    return f;
}

struct Case {
    const char* name;
    std::vector<Sent> frames;          // sent in this order, main display "00.124" numbered by place
    std::vector<int> decoded;          // places of the frames that reached the panel
    uint64_t failures;                 // frames dropped for the checksum
    bool carried;                      // the checksum is checked at the end
    std::vector<std::string> notified; // "carried", "failed:<place>" in order
};

std::string mainOf(int place) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d.124", place % 100);
    return text;
}

} // namespace

TEST(FrameChecksum, ADisplayFrameWithTheCommandsSumAgrees) {
    // Worked out by hand: AB+CD+17+35+34+2E+33+32+31 = 0x02BC, high byte first.
    const QString body = QStringLiteral("ABCD170035342E333231") + QString(22, QLatin1Char('0'));
    EXPECT_TRUE(DisplayFrameSumAgrees(body + QStringLiteral("02BC")));
    EXPECT_FALSE(DisplayFrameSumAgrees(body + QStringLiteral("0000")));
    EXPECT_FALSE(DisplayFrameSumAgrees(body + QStringLiteral("BC02")));
    EXPECT_FALSE(DisplayFrameSumAgrees(body + QStringLiteral("02"))); // cut short
    EXPECT_EQ(withSum(displayFrame("123.45")), fromHex(qPrintable(body + QStringLiteral("02BC"))));
    // The carry reaches the high byte: bytes 0 to 20 all FF give 21 * 255 = 0x14EB.
    EXPECT_TRUE(DisplayFrameSumAgrees(QString(42, QLatin1Char('F')) + QStringLiteral("14EB")));
}

TEST(FrameChecksum, Table) {
    using S = Sent;
    const Case cases[] = {
        {"good frames", {S::Good, S::Good, S::Good}, {0, 1, 2}, 0, true, {"carried"}},
        {"corrupted byte once the meter showed the sum",
         {S::Good, S::Good, S::Corrupted, S::Good},
         {0, 1, 3},
         1,
         true,
         {"carried", "failed:2"}},
        {"changed checksum byte once the meter showed the sum",
         {S::Good, S::Good, S::SumByte},
         {0, 1},
         1,
         true,
         {"carried", "failed:2"}},
        {"meter without the sum: every frame read as before",
         {S::NoSum, S::NoSum, S::NoSum, S::NoSum},
         {0, 1, 2, 3},
         0,
         false,
         {}},
        {"late mismatch after agreement, twice, then good again",
         {S::Good, S::Good, S::Good, S::Good, S::Corrupted, S::Corrupted, S::Good},
         {0, 1, 2, 3, 6},
         2,
         true,
         {"carried", "failed:4", "failed:5"}},
        // Before the meter has shown the sum a damaged frame cannot be told from a meter without
        // one: it is read, and agreement starts over.
        {"corrupted before agreement is read, agreement starts over",
         {S::Good, S::Corrupted, S::Good, S::Good, S::Corrupted},
         {0, 1, 2, 3},
         1,
         true,
         {"carried", "failed:4"}},
        {"one good frame is not yet agreement", {S::NoSum, S::Good, S::Corrupted}, {0, 1, 2}, 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecorderPanel panel;
        TReplyAssembler a(panel);
        std::vector<int> decoded;
        std::vector<std::string> notified;
        int place = 0;
        a.OnReadingDecoded = [&] {
            decoded.push_back(place);
            std::string shown = mainOf(place);
            if (c.frames[size_t(place)] == Sent::Corrupted) shown[4] = char(shown[4] ^ 0x01);
            EXPECT_EQ(panel.MainDisp.toStdString(), shown);
        };
        a.OnChecksumCarried = [&] { notified.push_back("carried"); };
        a.OnChecksumFailed = [&](const QString& hex) {
            notified.push_back("failed:" + std::to_string(place));
            EXPECT_EQ(hex.size(), 46);
        };
        for (; place < int(c.frames.size()); ++place) {
            const Bytes f = frameOf(c.frames[size_t(place)], mainOf(place));
            a.CP21101_ReceiveData(f.data(), uint32_t(f.size()));
        }
        EXPECT_EQ(decoded, c.decoded);
        EXPECT_EQ(a.ChecksumFailures(), c.failures);
        EXPECT_EQ(a.ChecksumCarried(), c.carried);
        EXPECT_EQ(notified, c.notified);
        EXPECT_TRUE(a.RecStr().isEmpty());
    }
}

TEST(FrameChecksum, ANewLinkLearnsItsMeterAfreshAndKeepsTheCount) {
    RecorderPanel panel;
    TReplyAssembler a(panel);
    int decoded = 0;
    a.OnReadingDecoded = [&] { ++decoded; };
    auto feed = [&](Sent kind) {
        const Bytes f = frameOf(kind, "00.124");
        a.CP21101_ReceiveData(f.data(), uint32_t(f.size()));
    };
    feed(Sent::Good);
    feed(Sent::Good);
    feed(Sent::Corrupted);
    ASSERT_EQ(decoded, 2);
    ASSERT_EQ(a.ChecksumFailures(), 1u);
    // Another link may lead to a meter that sends no checksum: its frames are read.
    a.Clear();
    EXPECT_FALSE(a.ChecksumCarried());
    feed(Sent::NoSum);
    feed(Sent::NoSum);
    EXPECT_EQ(decoded, 4);
    EXPECT_EQ(a.ChecksumFailures(), 1u);
}

TEST(FrameChecksum, AFrameAndTheAcknowledgementAroundItInOneChunk) {
    RecorderPanel panel;
    TReplyAssembler a(panel);
    std::vector<std::string> events;
    a.OnAcknowledge = [&] { events.push_back("ack"); };
    a.OnReadingDecoded = [&] { events.push_back("D:" + panel.MainDisp.toStdString()); };
    a.OnChecksumFailed = [&](const QString&) { events.push_back("failed"); };
    Bytes stream;
    auto put = [&](const Bytes& b) { stream.insert(stream.end(), b.begin(), b.end()); };
    const Bytes ack = fromHex("ABCD07FF0001B0");
    for (Sent kind : {Sent::Good, Sent::Good, Sent::Corrupted, Sent::Good}) {
        put(ack);
        put(frameOf(kind, "00.124"));
    }
    a.CP21101_ReceiveData(stream.data(), uint32_t(stream.size()));
    const std::vector<std::string> expected{"ack", "D:00.124", "ack", "D:00.124",
                                            "ack", "failed",   "ack", "D:00.124"};
    EXPECT_EQ(events, expected);
}
