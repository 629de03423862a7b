// SPDX-License-Identifier: GPL-3.0-or-later
// The virtual meter on its own: answers, keys and fault knobs.

#include "virtualmeter.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

using km::sim::VirtualMeter;

namespace {

// Tests a VirtualMeter without any bridge in the way. MeterRig builds a meter, records every
// output chunk with its gap, and feeds it command frames made by commandFrame. Each test then
// compares the recorded bytes with ackFrame, displayFrame and decode, and reads counters() and
// panel() to see what the meter did. Each scenario uses a fresh rig, so fault knobs and key
// effects never carry over from one to the next. The rig zeroes drift, so readings only move in
// the drift test, which sets drift itself.
struct MeterRig {
    VirtualMeter meter{5};
    std::vector<std::pair<std::vector<uint8_t>, std::chrono::microseconds>> outs;

    // Zero drift makes every display frame repeat byte for byte, so a frame taken before a poll
    // must equal the one the poll sends. The output callback keeps chunks in the order they were
    // emitted.
    MeterRig() {
        meter.setDrift(0.0);
        meter.setOutput([this](const std::vector<uint8_t>& b, std::chrono::microseconds gap) {
            outs.emplace_back(b, gap);
        });
    }
    // Joins the chunks and drops the gaps, so tests compare the byte stream a reader would see,
    // however the meter split it.
    std::vector<uint8_t> sent() const {
        std::vector<uint8_t> all;
        for (const auto& [b, gap] : outs)
            all.insert(all.end(), b.begin(), b.end());
        return all;
    }
    // The whole frame goes to one receive call; the pieces test below feeds a frame in parts
    // instead.
    void send(uint8_t type, uint8_t code) {
        const auto f = VirtualMeter::commandFrame(type, code);
        meter.receive(f.data(), f.size());
    }
    void poll() { send(0x31, 0); }
    void key(uint8_t code) { send(0x30, code); }
};

// The full reply to a poll: a 7-byte ack followed by the 23-byte display frame, 30 bytes in all,
// as the drift test also checks.
std::vector<uint8_t> concat(const std::array<uint8_t, 7>& a, const std::array<uint8_t, 23>& b) {
    std::vector<uint8_t> v(a.begin(), a.end());
    v.insert(v.end(), b.begin(), b.end());
    return v;
}

TEST(VirtualMeter, PollGetsAckThenTheDisplayFrame) {
    MeterRig rig;
    // Taken before the poll; with no drift, the frame the poll sends must match it.
    const auto expectedFrame = rig.meter.displayFrame();
    rig.poll();
    EXPECT_EQ(rig.sent(), concat(VirtualMeter::ackFrame(0), expectedFrame));
    EXPECT_EQ(rig.sent()[3], 0xFF);
    EXPECT_EQ(expectedFrame[2], 23);
    // The checksum is a 16-bit sum of bytes 0 to 20 that wraps past 65535, stored high byte first
    // in bytes 21 and 22. For example, a sum of 0x0A3C gives byte 21 = 0x0A and byte 22 = 0x3C.
    uint16_t sum = 0;
    for (int i = 0; i < 21; ++i)
        sum = uint16_t(sum + expectedFrame[i]);
    EXPECT_EQ(expectedFrame[21], sum >> 8);
    EXPECT_EQ(expectedFrame[22], sum & 0xFF);

    // decode turns the frame back into panel fields. The default meter reads 0.1234 in the 2m
    // range with AUTO on.
    const auto p = VirtualMeter::decode(expectedFrame);
    EXPECT_EQ(p.main, "0.1234");
    EXPECT_EQ(p.sub, "  2m");
    EXPECT_TRUE(p.milli && p.ohm && p.autoRange && p.start);
    EXPECT_FALSE(p.kilo || p.comp || p.hold || p.backlight);
    EXPECT_EQ(p.battery, 4);
    const auto c = rig.meter.counters();
    EXPECT_EQ(c.polls, 1u);
    EXPECT_EQ(c.acks, 1u);
    EXPECT_EQ(c.displayFrames, 1u);
}

TEST(VirtualMeter, KeysChangeWhatItShows) {
    using Panel = VirtualMeter::Panel;
    // knobs set up the fresh meter before any key is sent, keys are sent in order, and check
    // judges the panel that results.
    struct Case {
        const char* name;
        std::function<void(VirtualMeter&)> knobs;
        std::vector<uint8_t> keys;
        std::function<bool(const Panel&)> check;
    };
    const auto none = [](VirtualMeter&) {};
    const Case cases[] = {
        {"LIGHT toggles the backlight", none, {15}, [](const Panel& p) { return p.backlight; }},
        {"LIGHT twice", none, {15, 15}, [](const Panel& p) { return !p.backlight; }},
        {"COMP within limits passes",
         none,
         {12},
         [](const Panel& p) { return p.comp && p.pass && !p.fail && !p.high && !p.low; }},
        {"COMP above HI fails",
         [](VirtualMeter& m) { m.setResistance(2e-4); },
         {12},
         [](const Panel& p) { return p.comp && p.fail && p.high && p.beep && !p.pass; }},
        {"COMP below LO fails",
         [](VirtualMeter& m) { m.setResistance(1e-4); },
         {12},
         [](const Panel& p) { return p.fail && p.low && !p.high; }},
        {"COMP with open leads fails high",
         [](VirtualMeter& m) { m.setOpenLeads(true); },
         {12},
         [](const Panel& p) { return p.main == "    OL" && p.fail && p.high; }},
        {"ZERO makes the reading the zero",
         none,
         {8},
         [](const Panel& p) { return p.zero && p.main == "0.0000"; }},
        {"OHM leaves AUTO for the 2m range",
         none,
         {6},
         [](const Panel& p) { return !p.autoRange && p.sub == "  2m" && p.main == "0.1234"; }},
        {"OHM twice: 20m range",
         none,
         {6, 6},
         [](const Panel& p) { return p.sub == " 20m" && p.main == " 0.123"; }},
        {"OHM four times: ohms",
         none,
         {6, 6, 6, 6},
         [](const Panel& p) { return p.sub == "   2" && !p.milli && !p.kilo && p.main == "0.0001"; }},
        {"OHM eight times: kilohms",
         none,
         {6, 6, 6, 6, 6, 6, 6, 6},
         [](const Panel& p) { return p.sub == " 20K" && p.kilo && p.main == " 0.000"; }},
        {"OHM nine times: back to AUTO",
         none,
         {6, 6, 6, 6, 6, 6, 6, 6, 6},
         [](const Panel& p) { return p.autoRange; }},
        {"manual range too small reads OL",
         [](VirtualMeter& m) { m.setResistance(1.0); },
         {6},
         [](const Panel& p) { return p.main == "    OL" && p.milli; }},
        {"auto range follows kilohms",
         [](VirtualMeter& m) { m.setResistance(1500.0); },
         {},
         [](const Panel& p) { return p.main == "1.5000" && p.kilo && p.sub == "  2K"; }},
        {"START holds", none, {7}, [](const Panel& p) { return p.hold && !p.start; }},
        {"SETUP shows the HI limit",
         none,
         {5},
         [](const Panel& p) { return p.set && p.high && p.sub == "0.13"; }},
        {"SETUP, UP raises it", none, {5, 3}, [](const Panel& p) { return p.sub == "0.15"; }},
        {"SETUP, RIGHT edits LO", none, {5, 1}, [](const Panel& p) { return p.set && p.low && !p.high; }},
        {"SETUP, RIGHT, LEFT edits HI again",
         none,
         {5, 1, 4},
         [](const Panel& p) { return p.set && p.high && !p.low; }},
        {"SETUP, LEFT stays on HI", none, {5, 4}, [](const Panel& p) { return p.set && p.high && !p.low; }},
        {"FT and IND", none, {13, 14}, [](const Panel& p) { return p.ft && p.ind; }},
        {"SAVE stores", none, {11}, [](const Panel& p) { return p.memory && !p.full; }},
        {"SAVE, READ recalls number 1",
         none,
         {11, 10},
         [](const Panel& p) { return p.loadNo && p.sub == "   1" && p.main == "0.1234"; }},
        {"CLEAR forgets", none, {11, 10, 9}, [](const Panel& p) { return !p.memory && !p.loadNo; }},
        {"battery level 2",
         [](VirtualMeter& m) { m.setBatteryLevel(2); },
         {},
         [](const Panel& p) { return p.battery == 2; }},
        {"battery symbol off",
         [](VirtualMeter& m) { m.setBatteryLevel(0); },
         {},
         [](const Panel& p) { return p.battery == 0; }},
    };
    // A new rig for each case keeps toggles such as LIGHT and saved memory from leaking into later
    // cases.
    for (const auto& tc : cases) {
        MeterRig rig;
        tc.knobs(rig.meter);
        for (uint8_t k : tc.keys)
            rig.key(k);
        EXPECT_EQ(rig.meter.counters().keys, tc.keys.size()) << tc.name;
        // A key only gets a 7-byte ack, so three keys give 21 bytes; no display frame is ever sent
        // for a key.
        EXPECT_EQ(rig.sent().size(), 7 * tc.keys.size()) << tc.name; // an ack per key, nothing else
        const auto p = rig.meter.panel();
        EXPECT_TRUE(tc.check(p)) << tc.name << ": main \"" << p.main << "\" sub \"" << p.sub << "\"";
    }
}

TEST(VirtualMeter, UsbKeyIsOnlyAcknowledged) {
    MeterRig rig;
    const auto before = rig.meter.displayFrame();
    // Key 16 leaves the display frame unchanged but is still acknowledged.
    rig.key(16);
    EXPECT_EQ(rig.meter.displayFrame(), before);
    const auto ack = VirtualMeter::ackFrame(0);
    EXPECT_EQ(rig.sent(), std::vector<uint8_t>(ack.begin(), ack.end()));
}

TEST(VirtualMeter, FaultKnobs) {
    // ackFrame(0) is the normal reply, and ackFrame(1) is the one the counters count as a nak.
    const auto ack = VirtualMeter::ackFrame(0);
    const auto nak = VirtualMeter::ackFrame(1);
    MeterRig plain;
    const auto frame = plain.meter.displayFrame();
    const auto normal = concat(ack, frame);

    {
        // With negative acks at probability 1, the poll and the key each get a 7-byte nak, 14
        // bytes in total. No display frame follows, and the key is not applied.
        MeterRig rig;
        rig.meter.setNegativeAcks(1.0);
        rig.poll();
        rig.key(15);
        EXPECT_EQ(rig.sent().size(), 14u);
        EXPECT_TRUE(std::equal(nak.begin(), nak.end(), rig.sent().begin()));
        EXPECT_FALSE(rig.meter.panel().backlight); // ignored
        EXPECT_EQ(rig.meter.counters().naks, 2u);
        EXPECT_EQ(rig.meter.counters().displayFrames, 0u);
    }
    {
        // With lost acks at probability 1, both acks are dropped but the commands still act: the
        // stream is only the display frame, and the backlight turns on.
        MeterRig rig;
        rig.meter.setLostAcks(1.0);
        rig.poll();
        rig.key(15);
        EXPECT_EQ(rig.sent(), std::vector<uint8_t>(frame.begin(), frame.end()));
        EXPECT_TRUE(rig.meter.panel().backlight); // the key still acted
        EXPECT_EQ(rig.meter.counters().lostAcks, 2u);
    }
    {
        // One to three stray bytes come before the normal reply. None of them is 0xAB, the first
        // byte of every frame in this file.
        MeterRig rig;
        rig.meter.setStrayBytes(1.0);
        rig.poll();
        const auto all = rig.sent();
        const size_t n = rig.meter.counters().strayBytes;
        ASSERT_GE(n, 1u);
        ASSERT_LE(n, 3u);
        ASSERT_EQ(all.size(), normal.size() + n);
        EXPECT_TRUE(std::none_of(all.begin(), all.begin() + n, [](uint8_t b) { return b == 0xAB; }));
        EXPECT_TRUE(std::equal(normal.begin(), normal.end(), all.begin() + n));
    }
    {
        // With chunk splitting, the reply comes in at least two chunks. The first has no gap, and
        // each later one has a gap over 2000 µs. Joined together they are still the normal reply.
        MeterRig rig;
        rig.meter.setChunkSplitting(1.0);
        rig.poll();
        ASSERT_GE(rig.outs.size(), 2u);
        EXPECT_EQ(rig.outs[0].second.count(), 0);
        for (size_t i = 1; i < rig.outs.size(); ++i)
            EXPECT_GT(rig.outs[i].second.count(), 2000); // longer than any bridge's packet gap
        EXPECT_EQ(rig.sent(), normal);
    }
    {
        // takeWriteFailure reports false until the knob is set; at probability 1 it reports true
        // and counts that failure once.
        MeterRig rig;
        EXPECT_FALSE(rig.meter.takeWriteFailure());
        rig.meter.setWriteFailures(1.0);
        EXPECT_TRUE(rig.meter.takeWriteFailure());
        EXPECT_EQ(rig.meter.counters().writeFailures, 1u);
    }
    {
        MeterRig rig;
        // The two bad frames differ only in byte 2 (7 against 8), and both are rejected without
        // any reply. The good frame in pieces differs from badSum only in its last byte.
        const uint8_t badSum[] = {0xAB, 0xCD, 0x07, 0x31, 0x00, 0x01, 0xB1};
        const uint8_t badLen[] = {0xAB, 0xCD, 0x08, 0x31, 0x00, 0x01, 0xB1};
        rig.meter.receive(badSum, 7);
        rig.meter.receive(badLen, 7);
        EXPECT_TRUE(rig.sent().empty());
        EXPECT_EQ(rig.meter.counters().badFrames, 2u);
        // A frame in pieces, behind noise, is still answered once.
        const uint8_t pieces[] = {0x00, 0xAB, 0xAB, 0xCD, 0x07, 0x31, 0x00, 0x01, 0xB0};
        // The split falls inside the frame's header, so the meter must keep the partial bytes
        // between receive calls and skip the leading 0x00 and the extra 0xAB.
        rig.meter.receive(pieces, 3);
        rig.meter.receive(pieces + 3, 6);
        EXPECT_EQ(rig.sent(), normal);
    }
    {
        // With unplug after 2 polls, the handler fires on the third poll, not the second. A direct
        // unplug() also calls it, and the counter counts both.
        MeterRig rig;
        int unplugs = 0;
        rig.meter.setUnplugHandler([&] { ++unplugs; });
        rig.meter.setUnplugAfterPolls(2);
        rig.poll();
        EXPECT_EQ(unplugs, 0);
        rig.poll();
        rig.poll();
        EXPECT_EQ(unplugs, 1);
        rig.meter.unplug();
        EXPECT_EQ(unplugs, 2);
        EXPECT_EQ(rig.meter.counters().unplugs, 2u);
    }
    {
        // A meter that is not powered answers nothing, not even an ack.
        MeterRig rig;
        rig.meter.setPowered(false);
        rig.poll();
        EXPECT_TRUE(rig.sent().empty());
    }
}

// Over 200 polls, each reply must be 30 bytes. Bytes 7 to 29 are decoded, and each reading must
// stay within 0.12 of 12.345 in plain ohms. More than three distinct strings shows the drift
// really varies.
TEST(VirtualMeter, ReadingDriftsButStaysNearTheTrueValue) {
    MeterRig rig;
    rig.meter.setDrift(2e-4);
    rig.meter.setResistance(12.345);
    std::set<std::string> shown;
    for (int i = 0; i < 200; ++i) {
        // Clearing outs each round leaves sent() holding only this poll's reply.
        rig.outs.clear();
        rig.poll();
        std::array<uint8_t, 23> f;
        const auto all = rig.sent();
        ASSERT_EQ(all.size(), 30u);
        std::copy(all.begin() + 7, all.end(), f.begin());
        const auto p = VirtualMeter::decode(f);
        shown.insert(p.main);
        EXPECT_NEAR(std::stod(p.main), 12.345, 0.12);
        EXPECT_FALSE(p.milli || p.kilo);
    }
    EXPECT_GT(shown.size(), 3u);
}

} // namespace
