// Soak: polls at the fastest rate the (sped-up) line allows through the whole stack,
// with the meter's fault knobs on in turn. Nothing may crash or hang, memory stays flat,
// and every display frame that reaches the program is logged exactly once.
//
// KM305_SOAK_POLLS: polls in all, half per bridge kind (the default keeps the test
// under a minute; soak.sh runs the full count).

#include "sessionrig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>

using namespace km::test;
using km::sim::VirtualMeter;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

struct Phase {
    const char* name;
    double stray = 0, lostAcks = 0, naks = 0, split = 0, writeFail = 0;
    bool unplug = false;
};

const Phase kPhases[] = {
    {"clean"},
    {"stray bytes", 0.3},
    {"lost acknowledgements", 0, 0.2},
    {"negative acknowledgements", 0, 0, 0.2},
    {"chunk splitting", 0, 0, 0, 0.3},
    {"write failures", 0, 0, 0, 0, 0.2},
    {"unplug", 0, 0, 0, 0, 0, true},
    {"everything at once", 0.2, 0.1, 0.1, 0.1, 0.1, true},
};

// The meter's main display: six characters of digits, point, blanks, sign or "OL".
bool looksLikeReading(const QString& text) {
    if (text.size() != 6) return false;
    for (QChar c : text)
        if (!c.isDigit() && !QStringLiteral(" .-OL").contains(c)) return false;
    return true;
}

void setKnobs(VirtualMeter& m, const Phase& p) {
    m.setStrayBytes(p.stray);
    m.setLostAcks(p.lostAcks);
    m.setNegativeAcks(p.naks);
    m.setChunkSplitting(p.split);
    m.setWriteFailures(p.writeFail);
}

class Soak : public ::testing::TestWithParam<const char*> {};

TEST_P(Soak, EveryFrameThatArrivesIsLoggedOnceUnderEveryFault) {
    // Half of the polls go through each bridge kind.
    const uint64_t totalPolls = envCount("KM305_SOAK_POLLS", 12000) / 2;
    const uint64_t perPhase = std::max<uint64_t>(totalPolls / std::size(kPhases), 1);
    km::Handoff handoff;
    Rig rig(handoff, QString::fromLatin1(GetParam()));
    ASSERT_EQ(rig.sim->count(), 1u);
    VirtualMeter& meter = rig.sim->meter(0);
    std::mt19937 rng(20261212);
    // The CP2110 library holds what it read until the line goes quiet or its read time-out
    // ends; a short time-out keeps that from setting the pace instead of the stack.
    constexpr uint32_t kReadTimeoutMs = 1;

    // The meter's unplug knob pulls the bridge out on the UI thread; the test plugs it back
    // and reconnects, as a user would.
    EventPump pump;
    std::atomic<bool> unplugAsked{false};
    // Frames on their way when the bridge goes: sent by the meter and not yet handed to the
    // program whole. Those, and what the meter sends into the dead line afterwards, are all an
    // unplug may cost.
    uint64_t framesAtPull = 0, inFlightAtPull = 0, maxInFlight = 0, lossAllowance = 0;
    bool pulled = false;
    uint64_t frames0 = 0, whole0 = 0;
    pump.onEvent = [&] {
        if (!unplugAsked.exchange(false)) return;
        framesAtPull = meter.counters().displayFrames;
        inFlightAtPull = (framesAtPull - frames0) - (rig.link->intactFrames - whole0);
        maxInFlight = std::max(maxInFlight, inFlightAtPull);
        pulled = true;
        rig.sim->unplug(0);
    };
    meter.setUnplugHandler([&] {
        unplugAsked = true;
        pump.post();
    });
    bool needReconnect = false;
    rig.link->onClosed = [&] { needReconnect = true; };

    uint64_t ticks = 0, target = 0, reconnects = 0, staleAtReconnect = 0;
    bool unplugPhase = false;
    // Rows and frames at the start of the current stretch of one connection.
    qsizetype rows0 = 0;
    bool stale0 = false;
    auto markSegment = [&] {
        rows0 = rig.table->recordCount();
        frames0 = meter.counters().displayFrames;
        whole0 = rig.link->intactFrames;
        stale0 = !rig.assembler->RecStr().isEmpty();
    };
    auto armUnplug = [&] {
        meter.setUnplugAfterPolls(unplugPhase ? 1 + rng() % std::max<uint64_t>(perPhase / 4, 2) : 0);
    };
    auto reconnect = [&] {
        needReconnect = false;
        if (pulled) lossAllowance += inFlightAtPull + (meter.counters().displayFrames - framesAtPull);
        pulled = false;
        rig.sim->replug(0);
        markSegment();
        staleAtReconnect += stale0;
        // As the drain below allows: with a frame cut off at the pull, the meter may answer
        // one poll still on the old line after the count restarts.
        lossAllowance += stale0;
        if (std::getenv("KM305_SOAK_DEBUG"))
            std::printf("reconnect: rows %lld frames %llu whole %llu rec '%s'\n",
                        (long long)rig.table->recordCount(),
                        (unsigned long long)meter.counters().displayFrames,
                        (unsigned long long)rig.link->intactFrames, qPrintable(rig.assembler->RecStr()));
        ASSERT_TRUE(rig.connect(0, kReadTimeoutMs));
        ++reconnects;
        armUnplug();
    };
    // The fastest rate: the next poll waits in the queue behind the one being written.
    rig.link->afterWrite = [&] {
        if (ticks < target && rig.cm->Count() <= 1) {
            rig.session->Poll();
            ++ticks;
        }
    };

    ASSERT_TRUE(rig.connect(0, kReadTimeoutMs));
    const auto started = std::chrono::steady_clock::now();
    size_t rssWarm = 0, rssPeakGrowth = 0;
    for (const Phase& phase : kPhases) {
        SCOPED_TRACE(phase.name);
        const auto before = meter.counters();
        const auto phaseStart = std::chrono::steady_clock::now();
        const qsizetype rowsBefore = rig.table->recordCount();
        const uint64_t intactBefore = rig.link->intactFrames;
        const uint64_t reconnectsBefore = reconnects, staleBefore = staleAtReconnect;
        const uint64_t allowanceBefore = lossAllowance;
        maxInFlight = 0;
        markSegment();
        unplugPhase = phase.unplug;
        setKnobs(meter, phase);
        armUnplug();
        target += perPhase;
        rig.session->Poll();
        ++ticks;
        auto progress = [&] { return rig.link->writes + rig.link->bytesIn; };
        auto between = [&] {
            if (needReconnect) reconnect();
        };
        ASSERT_TRUE(pumpUntil([&] { return ticks >= target; }, progress, between)) << "no progress";

        // Quiet the meter, let a pending unplug finish, and drain the queue.
        setKnobs(meter, Phase{"off"});
        meter.setUnplugAfterPolls(0);
        ASSERT_TRUE(pumpUntil(
            [&] {
                return meter.counters().unplugs == before.unplugs + (reconnects - reconnectsBefore) &&
                       !needReconnect && rig.sel->Actived();
            },
            progress, between));
        handoff.waitServing([&] { return rig.cm->Parked() && rig.cm->Count() == 0; });
        // Everything the meter sent since the last reconnect arrives.
        const uint64_t allowance = stale0 ? 1 : 0;
        ASSERT_TRUE(pumpUntil(
            [&] {
                return uint64_t(rig.table->recordCount() - rows0) + allowance >=
                       meter.counters().displayFrames - frames0;
            },
            progress))
            << "rows " << rig.table->recordCount() - rows0 << " frames "
            << meter.counters().displayFrames - frames0;

        const auto after = meter.counters();
        const uint64_t frames = after.displayFrames - before.displayFrames;
        const uint64_t rows = uint64_t(rig.table->recordCount() - rowsBefore);
        const uint64_t unplugs = after.unplugs - before.unplugs;
        const uint64_t intact = rig.link->intactFrames - intactBefore;
        uint64_t garbled = 0;
        for (qsizetype r = rowsBefore; r < rig.table->recordCount(); ++r)
            garbled += !looksLikeReading(rig.table->text(r, km::TReadingTable::aMValue));
        // With "Repeat" ticked every decoded frame is one row, and every frame that came
        // whole is one row. Only pulling the bridge out loses frames on the wire; the part of
        // a frame cut off by it is forgotten when the next link opens, so it costs nothing more.
        EXPECT_EQ(rig.session->FramesDecoded(), uint64_t(rig.table->recordCount()));
        EXPECT_EQ(intact, rows);
        EXPECT_EQ(garbled, 0u);
        EXPECT_LE(rows, frames);
        if (!phase.unplug) {
            EXPECT_EQ(rows, frames);
        }
        // Pulling the bridge out costs at most the frames on their way at that moment (a
        // resent poll may have an answer of its own on the wire) and what the meter sends
        // into the dead line; every frame the program had been handed before is logged.
        EXPECT_LE(frames - std::min(rows, frames), lossAllowance - allowanceBefore) << unplugs << " unplugs";
        EXPECT_GT(after.polls - before.polls, perPhase / 2);
        if (phase.stray > 0) {
            EXPECT_GT(after.strayBytes, before.strayBytes);
        }
        if (phase.lostAcks > 0) {
            EXPECT_GT(after.lostAcks, before.lostAcks);
        }
        if (phase.naks > 0) {
            EXPECT_GT(after.naks, before.naks);
        }
        if (phase.split > 0) {
            EXPECT_GT(after.splitReplies, before.splitReplies);
        }
        if (phase.writeFail > 0) {
            EXPECT_GT(after.writeFailures, before.writeFailures);
        }
        if (phase.unplug) {
            EXPECT_GT(unplugs, 0u);
        }

        // The rows themselves grow the table; the rest must not grow.
        const size_t rss = residentBytes() - rig.table->memoryUsage();
        if (rssWarm == 0) rssWarm = rss;
        rssPeakGrowth = std::max(rssPeakGrowth, rss > rssWarm ? rss - rssWarm : 0);
        const double phaseSecs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - phaseStart).count();
        std::printf("[soak %s] %-26s %5.1f s, polls %6llu frames sent %6llu whole %6llu rows %6llu (garbled "
                    "%llu) unplugs %2llu (%lld with a partial frame left, at most %llu frames on the way) "
                    "rss %5.1f MB\n",
                    GetParam(), phase.name, phaseSecs, (unsigned long long)(after.polls - before.polls),
                    (unsigned long long)frames, (unsigned long long)intact, (unsigned long long)rows,
                    (unsigned long long)garbled, (unsigned long long)unplugs,
                    (long long)(staleAtReconnect - staleBefore), (unsigned long long)maxInFlight,
                    double(residentBytes()) / 1e6);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto total = meter.counters();
    std::printf("[soak %s] %llu polls (%llu at the meter) in %.1f s: %.0f polls/s; table %.1f MB; "
                "non-table RSS growth after the first phase %.1f MB; %llu reconnects\n",
                GetParam(), (unsigned long long)ticks, (unsigned long long)total.polls, secs,
                double(ticks) / secs, double(rig.table->memoryUsage()) / 1e6, double(rssPeakGrowth) / 1e6,
                (unsigned long long)reconnects);
    std::fflush(stdout);
    EXPECT_GE(ticks, totalPolls - totalPolls % std::size(kPhases));
    // Sanitizers keep freed memory in quarantine; there LeakSanitizer watches instead.
    if (!kSanitized) {
        EXPECT_LT(rssPeakGrowth, size_t(32) << 20);
    }
}

INSTANTIATE_TEST_SUITE_P(Bridges, Soak, ::testing::Values("cp2110", "ch9329"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
