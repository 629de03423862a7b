// SPDX-License-Identifier: GPL-3.0-or-later
// Reply assembly: frames are found at byte boundaries whatever the noise around
// them and however the stream is cut into chunks.
#include "framebuilders.h"
#include "recorderpanel.h"
#include "replyassembler.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace km;
using km::test::ackFrame;
using km::test::cat;
using km::test::displayFrame;
using km::test::fromHex;
using km::test::RecorderPanel;

namespace {

using Bytes = std::vector<uint8_t>;

// Feeds chunks and records what the assembler reports, in order.
struct Harness {
    RecorderPanel panel;
    TReplyAssembler a{panel};
    std::vector<std::string> events;
    int chunks = 0;
    size_t maxBuffer = 0;

    Harness() {
        a.OnAcknowledge = [this] { events.push_back("ack"); };
        a.OnReadingDecoded = [this] { events.push_back("D:" + panel.MainDisp.toStdString()); };
    }
    void Feed(const uint8_t* p, size_t n) {
        a.CP21101_ReceiveData(p, uint32_t(n));
        ++chunks;
        maxBuffer = std::max(maxBuffer, size_t(a.RecStr().size()));
        // What stays is the start of one frame at most.
        const QString& s = a.RecStr();
        ASSERT_TRUE(s.isEmpty() || s.startsWith(QLatin1String("AB"))) << s.toStdString();
        ASSERT_LT(s.size(), 46);
    }
    void Feed(const Bytes& b) { Feed(b.data(), b.size()); }
};

// ---- edge cases of the reply stream, some with the outcome of byte-boundary resynchronisation ----

struct EdgeCase {
    const char* name;
    std::vector<const char*> chunks; // hex, one per data event
    std::vector<std::string> events;
    std::vector<const char*> bufferAfter; // FRecStr after each chunk
};

TEST(Assembler, EdgeCases) {
    const std::string d1 = "D:" + std::string("123.45");
    const EdgeCase cases[] = {
        {"ack", {"ABCD07FF001234"}, {"ack"}, {""}},
        {"negative ack", {"ABCD07FF011234"}, {}, {""}},
        {"ack then display in one chunk",
         {"ABCD07FF001234ABCD170035342E33323100000000000000000000000000"},
         {"ack", d1},
         {""}},
        {"display split over two chunks",
         {"ABCD170035342E333231000000", "00000000000000000000"},
         {d1},
         {"ABCD170035342E333231000000", ""}},
        {"stray bytes go with the frame after them", {"0102ABCD07FF001234"}, {"ack"}, {""}},
        // The stray byte makes the buffer overflow at 46 characters: it must go, the frame stay.
        {"stray byte and 22 bytes of a frame, then its last byte",
         {"77ABCD170035342E333231000000000000000000000000", "00"},
         {d1},
         {"ABCD170035342E333231000000000000000000000000", ""}},
        // Leading noise is dropped at once; the partial acknowledgement waits.
        {"partial ack behind noise", {"00000000ABCD07FF", "001234"}, {"ack"}, {"ABCD07FF", ""}},
        // A header whose frame is malformed must not block the scan: it goes, the next frame is found.
        {"7-byte frame without FF", {"ABCD0700000000", "ABCD07FF001234"}, {"ack"}, {"", ""}},
        {"unknown length byte", {"ABCD0800000000ABCD07FF00", "1234"}, {"ack"}, {"ABCD07FF00", ""}},
        {"ABCD inside a byte pair is no header", {"0ABCD07FF0001234"}, {}, {""}},
        {"header hidden one byte into a bad one", {"ABCDABCD07FF001234"}, {"ack"}, {""}},
        {"AB AB CD", {"ABABCD07FF001234"}, {"ack"}, {""}},
        {"tail AB kept", {"0102AB", "CD07FF001234"}, {"ack"}, {"AB", ""}},
        {"tail ABCD kept", {"ABCD", "07", "FF001234"}, {"ack"}, {"ABCD", "ABCD07", ""}},
        {"tail of noise without AB dropped", {"ABCD07FE", "CD07FF001234"}, {}, {"", ""}},
        {"ack with display length byte waits for 23 bytes", {"ABCD17FF001234"}, {}, {"ABCD17FF001234"}},
        {"empty chunk", {""}, {}, {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        ASSERT_EQ(c.chunks.size(), c.bufferAfter.size());
        for (size_t k = 0; k < c.chunks.size(); ++k) {
            h.Feed(fromHex(c.chunks[k]));
            EXPECT_EQ(h.a.RecStr().toStdString(), c.bufferAfter[k]) << "after chunk " << k;
        }
        EXPECT_EQ(h.events, c.events);
        // Every data event blinks the activity picture and shows the USB mark.
        EXPECT_EQ(h.panel.Toggles, int(c.chunks.size()));
        EXPECT_TRUE(h.panel.USB);
    }
}

// ---- chunking does not matter ----

struct Stream {
    Bytes bytes;
    std::vector<std::string> events;
};

// Noise may hold AB, CD, 07, 17 and FF in any order except the two headers that
// are indistinguishable from real frames: AB CD 17 and AB CD 07 FF.
Bytes Noise(std::mt19937& rng, int len) {
    static const uint8_t kLikely[] = {0xAB, 0xCD, 0x07, 0x17, 0xFF, 0x00, 0x0A, 0xBC, 0xD0};
    Bytes n;
    for (int k = 0; k < len; ++k) {
        uint8_t b = rng() % 2 ? kLikely[rng() % std::size(kLikely)] : uint8_t(rng());
        const size_t s = n.size();
        if (s >= 2 && n[s - 2] == 0xAB && n[s - 1] == 0xCD && b == 0x17) b = 0x18;
        if (s >= 3 && n[s - 3] == 0xAB && n[s - 2] == 0xCD && n[s - 1] == 0x07 && b == 0xFF) b = 0xFE;
        n.push_back(b);
    }
    // A trailing AB CD 07 is rejected by the frame behind it (AB is not FF); a
    // trailing AB CD by its length byte AB.
    return n;
}

Stream MakeStream(uint32_t seed, int items) {
    std::mt19937 rng(seed);
    Stream s;
    int seq = 0;
    for (int k = 0; k < items; ++k) {
        Bytes part;
        switch (rng() % 5) {
        case 0:
            part = Noise(rng, 1 + int(rng() % 12));
            break;
        case 1:
        case 2: {
            const uint8_t result = rng() % 4 ? 0 : uint8_t(1 + rng() % 255);
            part = ackFrame(result, uint8_t(rng()), uint8_t(rng()));
            if (result == 0) s.events.push_back("ack");
            break;
        }
        default: {
            char main[8];
            std::snprintf(main, sizeof main, "%06d", seq++ % 1000000);
            part = displayFrame(main);
            for (int b = 3; b < 23; ++b) // payload may hold anything, AB CD 17 included
                if (b < 4 || b > 9) part[b] = rng() % 3 ? uint8_t(rng()) : uint8_t(rng() % 2 ? 0xAB : 0xCD);
            s.events.push_back("D:" + std::string(main));
        }
        }
        s.bytes.insert(s.bytes.end(), part.begin(), part.end());
    }
    return s;
}

void ExpectSame(const Stream& s, const std::vector<size_t>& cuts) {
    Harness h;
    size_t from = 0;
    for (size_t c : cuts) {
        h.Feed(s.bytes.data() + from, c - from);
        from = c;
    }
    h.Feed(s.bytes.data() + from, s.bytes.size() - from);
    EXPECT_EQ(h.events, s.events);
}

TEST(Assembler, EveryTwoCutsOfAShortStreamGiveTheSameFrames) {
    const Stream s{
        cat({fromHex("00AB0ABCD0ABCD0800ABCD07"), ackFrame(0), fromHex("ABCDAB"), displayFrame("-1.234"),
             ackFrame(3), fromHex("CDABCD07FE"), displayFrame("000042", 0xAB), ackFrame(0)}),
        {"ack", "D:-1.234", "D:000042", "ack"}};
    for (size_t i = 0; i <= s.bytes.size(); ++i)
        for (size_t j = i; j <= s.bytes.size(); ++j) {
            SCOPED_TRACE(testing::Message() << "cuts " << i << "," << j);
            ExpectSame(s, {i, j});
            if (HasFailure()) return;
        }
}

TEST(Assembler, RandomCutsOfALongNoisyStreamGiveTheSameFrames) {
    const Stream s = MakeStream(20261212, 3000);
    ASSERT_GT(s.events.size(), 1000u);
    std::mt19937 rng(7);
    for (int run = 0; run < 40; ++run) {
        const size_t maxChunk = run == 0 ? 1 : run == 1 ? s.bytes.size() : 1 + rng() % 80;
        std::vector<size_t> cuts;
        for (size_t p = 1 + rng() % maxChunk; p < s.bytes.size(); p += 1 + rng() % maxChunk)
            cuts.push_back(p);
        SCOPED_TRACE(testing::Message() << "run " << run << ", chunks up to " << maxChunk);
        ExpectSame(s, cuts);
    }
}

std::vector<std::string> ReadInChunks(const Bytes& bytes, std::mt19937& rng, size_t maxChunk) {
    Harness h;
    h.a.OnReadingDecoded = [&] {
        const auto& p = h.panel;
        h.events.push_back("D:" + p.MainDisp.toStdString() + "|" + p.SubDisp.toStdString() + "|" +
                           std::to_string(p.Batt) + std::to_string(p.UnitA) + std::to_string(p.Hold));
    };
    for (size_t at = 0; at < bytes.size();) {
        const size_t n = std::min(bytes.size() - at, 1 + rng() % maxChunk);
        h.Feed(bytes.data() + at, n);
        at += n;
    }
    return h.events;
}

TEST(Assembler, AnyByteStreamIsReadTheSameWhateverTheChunks) {
    // Arbitrary bytes, headers that look real included: the outcome may be garbage,
    // but the same garbage however the bytes are cut.
    static const uint8_t kLikely[] = {0xAB, 0xCD, 0x07, 0x17, 0xFF, 0x00};
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        std::mt19937 rng(seed);
        Bytes bytes;
        while (bytes.size() < 4000) {
            if (rng() % 25 == 0) { // the start of a header, cut anywhere
                const uint8_t h[] = {0xAB, 0xCD, uint8_t(rng() % 2 ? 0x07 : 0x17), 0xFF, 0x00};
                bytes.insert(bytes.end(), h, h + 1 + rng() % 5);
            } else {
                bytes.push_back(rng() % 3 ? kLikely[rng() % std::size(kLikely)] : uint8_t(rng()));
            }
        }
        const auto reference = ReadInChunks(bytes, rng, bytes.size());
        ASSERT_GT(reference.size(), 20u);
        for (size_t maxChunk : {size_t(1), size_t(7), size_t(64)}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << ", chunks up to " << maxChunk);
            EXPECT_EQ(ReadInChunks(bytes, rng, maxChunk), reference);
        }
    }
}

// ---- failures downstream ----

TEST(Assembler, AFailingHandlerCostsOnlyItsOwnFrame) {
    Harness h;
    int calls = 0;
    h.a.OnReadingDecoded = [&] {
        if (++calls == 1) throw std::runtime_error("log full");
        h.events.push_back("D:" + h.panel.MainDisp.toStdString());
    };
    h.a.OnAcknowledge = [&] {
        h.events.push_back("ack");
        throw 42;
    };
    h.Feed(cat({displayFrame("000001"), ackFrame(0), displayFrame("000002")}));
    EXPECT_EQ(h.events, (std::vector<std::string>{"ack", "D:000002"}));
    EXPECT_EQ(h.panel.MainDisp, "000002");
    EXPECT_TRUE(h.a.RecStr().isEmpty());
    // The failed frame is not decoded again by the next data event.
    h.Feed(ackFrame(0));
    EXPECT_EQ(calls, 2);
}

TEST(Assembler, DataArrivingInsideAHandlerKeepsTheOrder) {
    // A nested event loop in a handler may deliver the next chunk before the scan returns.
    Harness h;
    const Bytes later = cat({ackFrame(0), displayFrame("000003")});
    bool nested = false;
    h.a.OnReadingDecoded = [&] {
        h.events.push_back("D:" + h.panel.MainDisp.toStdString());
        if (!nested) {
            nested = true;
            h.a.CP21101_ReceiveData(later.data(), uint32_t(later.size()));
        }
    };
    h.Feed(cat({displayFrame("000001"), ackFrame(0), displayFrame("000002")}));
    EXPECT_EQ(h.events, (std::vector<std::string>{"D:000001", "ack", "D:000002", "ack", "D:000003"}));
    EXPECT_TRUE(h.a.RecStr().isEmpty());
}

} // namespace
