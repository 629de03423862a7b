// SPDX-License-Identifier: GPL-3.0-or-later
// Telling when the meter falls silent and when it answers again.
#include "silencewatch.h"

#include <gtest/gtest.h>

#include <string>

using km::TSilenceWatch;

namespace {

// Drives a watch with a script: 'p' a poll goes out, 'a' an answer comes back.
// Returns what the watch raised, 'S' for silent and 'A' for answered again, in order.
std::string run(TSilenceWatch& w, const std::string& script) {
    std::string raised;
    w.OnSilent = [&] { raised += 'S'; };
    w.OnAnswered = [&] { raised += 'A'; };
    for (char c : script)
        c == 'p' ? w.PollSent() : w.Answer();
    return raised;
}

} // namespace

TEST(SilenceWatch, RaisesOncePerStretchAndClearsOnTheNextAnswer) {
    struct Case {
        const char* script;
        const char* raised;
    } cases[] = {
        {"ppp", ""},            // three polls, no verdict until the fourth goes out
        {"pppp", "S"},          // three unanswered polls, judged when the fourth is sent
        {"pppppppp", "S"},      // a long silence is told once
        {"papapapapa", ""},     // every poll answered
        {"pppappp", ""},        // an answer before the limit restarts the count
        {"pppapppp", "S"},      // ... and counts the new stretch from there
        {"ppppa", "SA"},        // the next frame ends the stretch
        {"ppppappppa", "SASA"}, // a second stretch is told again
        {"ppppaa", "SA"},       // repeated answers raise nothing more
    };
    for (const Case& c : cases) {
        TSilenceWatch w(3);
        EXPECT_EQ(run(w, c.script), c.raised) << c.script;
    }
}

TEST(SilenceWatch, StartForgetsThePreviousLink) {
    TSilenceWatch w(2);
    run(w, "pppa");
    EXPECT_TRUE(w.EverAnswered());
    run(w, "ppp");
    EXPECT_TRUE(w.Silent());
    w.Start();
    EXPECT_FALSE(w.Silent());
    EXPECT_FALSE(w.EverAnswered());
    EXPECT_EQ(w.SilentStretches(), 0);
    // A fresh link that never answers is silent after its own polls, not sooner.
    EXPECT_EQ(run(w, "pp"), "");
    EXPECT_EQ(run(w, "p"), "S");
    EXPECT_FALSE(w.EverAnswered());
}

TEST(SilenceWatch, LimitBelowOneCountsAsOne) {
    TSilenceWatch w(0);
    EXPECT_EQ(run(w, "p"), "");
    EXPECT_EQ(run(w, "p"), "S");
}
