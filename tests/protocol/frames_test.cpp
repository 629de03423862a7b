// SPDX-License-Identifier: GPL-3.0-or-later
// Command frames and the polling side (tick and key clicks).
#include "commandmanager.h"
#include "poller.h"

#include <gtest/gtest.h>

using namespace km;

namespace {

TFrameBytes Key(uint8_t k) {
    return {0xAB, 0xCD, 0x07, 0x30, k, 0x01, uint8_t(0xAF + k)};
}
const TFrameBytes kPoll{0xAB, 0xCD, 0x07, 0x31, 0x00, 0x01, 0xB0};

TEST(CommandFrame, EveryCommandCodeBuildsItsFrame) {
    for (int c = cmdNone; c <= cmdGetData; ++c) {
        const TFrameBytes want = (c == cmdNone || c == cmdGetData) ? kPoll : Key(uint8_t(c));
        EXPECT_EQ(TCommand::Build(TCMD(c)).Bytes(), want) << "code " << c;
    }
    // The two worked examples of the wire format.
    EXPECT_EQ(TCommand::Build(cmdLeft).Bytes(), (TFrameBytes{0xAB, 0xCD, 0x07, 0x30, 0x01, 0x01, 0xB0}));
    EXPECT_EQ(TCommand::Build(cmdLight).Bytes(), (TFrameBytes{0xAB, 0xCD, 0x07, 0x30, 0x0F, 0x01, 0xBE}));
}

TEST(CommandFrame, ChecksumIsSixteenBitSumHighByteFirst) {
    TCommand c(0xFF);
    c.SetCmdType(0xFF);
    c.SetCmdData(0xFF);
    c.CheckSum();
    // AB + CD + FF + FF + FF = 0x0475
    EXPECT_EQ(c.Bytes(), (TFrameBytes{0xAB, 0xCD, 0xFF, 0xFF, 0xFF, 0x04, 0x75}));
    EXPECT_EQ(c.DataLen(), 0xFF);
}

struct Button {
    const char* caption;
    int tag;
};
// The key panel's buttons and the code each one's tag carries (LEFT and RIGHT swapped on purpose).
const Button kButtons[] = {{"LIGHT", 15}, {"CLEAR", 9}, {"READ", 10}, {"SAVE", 11}, {"IND", 14},
                           {"SETUP", 5},  {"OHM", 6},   {"START", 7}, {"ZERO", 8},  {"COMP", 12},
                           {"FT", 13},    {"LEFT", 4},  {"RIGHT", 1}, {"UP", 3},    {"DOWN", 2}};

TEST(Poller, EachKeyButtonIsSentAtTheNextTickInPlaceOfThePoll) {
    for (const auto& b : kButtons) {
        Handoff handoff;
        TCommandManager cm(handoff, nullptr);
        TPoller p(cm);
        p.KeyClick(b.tag);
        EXPECT_EQ(cm.Count(), 0) << b.caption << ": a click alone sends nothing";
        p.Tick();
        p.Tick();
        EXPECT_EQ(cm.QueuedFrames(), (std::vector<TFrameBytes>{Key(uint8_t(b.tag)), kPoll})) << b.caption;
    }
}

TEST(Poller, TickWithoutKeyQueuesOnePoll) {
    Handoff handoff;
    TCommandManager cm(handoff, nullptr);
    TPoller p(cm);
    p.Tick();
    p.Tick();
    EXPECT_EQ(cm.QueuedFrames(), (std::vector<TFrameBytes>{kPoll, kPoll}));
    EXPECT_TRUE(p.SendCommands().empty());
}

// Two presses within one poll: neither is lost; one key frame per tick, in the order pressed.
TEST(Poller, QuickClicksAreSentInOrderOnePerTick) {
    Handoff handoff;
    TCommandManager cm(handoff, nullptr);
    TPoller p(cm);
    p.KeyClick(5); // SETUP
    p.KeyClick(6); // OHM
    EXPECT_EQ(p.SendCommands(), (std::vector<int>{5, 6}));
    p.Tick();
    p.Tick();
    p.Tick();
    EXPECT_EQ(cm.QueuedFrames(), (std::vector<TFrameBytes>{Key(5), Key(6), kPoll}));
}

TEST(Poller, AKeyHeldDownQueuesNoMoreThanTheCap) {
    Handoff handoff;
    TCommandManager cm(handoff, nullptr);
    TPoller p(cm);
    for (std::size_t i = 0; i < TPoller::kMaxPendingKeys + 10; ++i)
        p.KeyClick(3);
    EXPECT_EQ(p.SendCommands().size(), TPoller::kMaxPendingKeys);
}

} // namespace
