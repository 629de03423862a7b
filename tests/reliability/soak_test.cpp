// SPDX-License-Identifier: GPL-3.0-or-later
// Soak: polls at the fastest rate the (sped-up) line allows through the whole stack,
// with the meter's fault knobs on in turn. Nothing may crash or hang, memory stays flat,
// every display frame that reaches the program is logged exactly once, and every fault
// phase shows in the counts that tell the fault happened.
//
// KM305_SOAK_POLLS: polls in all, half per bridge kind (the default keeps the test
// under a minute; soak.sh runs the full count).

#include "sessionrig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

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

// The meter's fault knobs.
enum class Knob { StrayBytes, LostAcks, NegativeAcks, ChunkSplitting, WriteFailures, Unplug };

// What the soak reads before and after each phase.
enum class Count {
    StrayBytesSent, // the meter: noise bytes put before replies
    AcksLeftOut,    // the meter: acknowledgements it did not send
    NaksSent,       // the meter: negative acknowledgements
    RepliesSplit,   // the meter: replies sent in pieces
    WritesRefused,  // the bridge: host writes it refused
    UnplugsAsked,   // the meter: pulls of its bridge
    WritesFailed,   // the program: writes the link reported failed
    Resends,        // the program: frames written again (at least: writes beyond the polls asked for)
    LinkClosures,   // the program: closed events of its link
    Reconnects,     // the test, as the user: connections made again after a pull
    Size
};

const char* const kCountNames[] = {"stray bytes sent",
                                   "acknowledgements left out",
                                   "negative acknowledgements",
                                   "replies split",
                                   "writes refused",
                                   "unplugs asked",
                                   "writes failed",
                                   "resends",
                                   "link closures",
                                   "reconnects"};
static_assert(std::size(kCountNames) == size_t(Count::Size));

using Counts = std::array<int64_t, size_t(Count::Size)>;

// One knob turned on, and the counts that must grow while it is: the meter's own tally of
// the fault, and where the program shows it. The assembler keeps no count of the bytes it
// skips, so stray bytes and split replies show in the meter's tallies only; that they cost
// nothing is the rows-equal-frames check.
struct Fault {
    Knob knob;
    double rate; // per poll; unplug: on, pulling the bridge after a random count of polls, again
                 // after each reconnect
    std::vector<Count> shows;
};

struct Phase {
    const char* name;
    std::vector<Fault> faults;
};

const Phase kPhases[] = {
    {"clean", {}},
    {"stray bytes", {{Knob::StrayBytes, 0.3, {Count::StrayBytesSent}}}},
    {"lost acknowledgements", {{Knob::LostAcks, 0.2, {Count::AcksLeftOut, Count::Resends}}}},
    {"negative acknowledgements", {{Knob::NegativeAcks, 0.2, {Count::NaksSent, Count::Resends}}}},
    {"chunk splitting", {{Knob::ChunkSplitting, 0.3, {Count::RepliesSplit}}}},
    {"write failures",
     {{Knob::WriteFailures, 0.2, {Count::WritesRefused, Count::WritesFailed, Count::Resends}}}},
    {"unplug", {{Knob::Unplug, 1, {Count::UnplugsAsked, Count::LinkClosures, Count::Reconnects}}}},
    {"everything at once",
     {{Knob::StrayBytes, 0.2, {Count::StrayBytesSent}},
      {Knob::LostAcks, 0.1, {Count::AcksLeftOut, Count::Resends}},
      {Knob::NegativeAcks, 0.1, {Count::NaksSent, Count::Resends}},
      {Knob::ChunkSplitting, 0.1, {Count::RepliesSplit}},
      {Knob::WriteFailures, 0.1, {Count::WritesRefused, Count::WritesFailed, Count::Resends}},
      {Knob::Unplug, 1, {Count::UnplugsAsked, Count::LinkClosures, Count::Reconnects}}}},
};

// The meter's main display: six characters of digits, point, blanks, sign or "OL".
bool looksLikeReading(const QString& text) {
    if (text.size() != 6) return false;
    for (QChar c : text)
        if (!c.isDigit() && !QStringLiteral(" .-OL").contains(c)) return false;
    return true;
}

bool turns(const Phase& p, Knob k) {
    return std::any_of(p.faults.begin(), p.faults.end(), [k](const Fault& f) { return f.knob == k; });
}

double rateOf(const Phase& p, Knob k) {
    for (const Fault& f : p.faults)
        if (f.knob == k) return f.rate;
    return 0;
}

class Soak : public ::testing::TestWithParam<const char*> {
protected:
    // The CP2110 library holds what it read until the line goes quiet or its read time-out
    // ends; a short time-out keeps that from setting the pace instead of the stack.
    static constexpr uint32_t kReadTimeoutMs = 1;

    void SetUp() override {
        rig = std::make_unique<Rig>(handoff, QString::fromLatin1(GetParam()));
        ASSERT_EQ(rig->sim->count(), 1u);
        meter = &rig->sim->meter(0);
        // The meter's unplug knob pulls the bridge out on the UI thread; the test plugs it
        // back and reconnects, as a user would.
        pump.onEvent = [this] {
            if (!unplugAsked.exchange(false)) return;
            framesAtPull = meter->counters().displayFrames;
            inFlightAtPull = (framesAtPull - frames0) - (rig->link->intactFrames - whole0);
            maxInFlight = std::max(maxInFlight, inFlightAtPull);
            pulled = true;
            rig->sim->unplug(0);
        };
        meter->setUnplugHandler([this] {
            unplugAsked = true;
            pump.post();
        });
        rig->link->onClosed = [this] { needReconnect = true; };
        // The fastest rate: the next poll waits in the queue behind the one being written.
        rig->link->afterWrite = [this] {
            if (ticks < target && rig->cm->Count() <= 1) {
                rig->session->Poll();
                ++ticks;
            }
        };
        ASSERT_TRUE(rig->connect(0, kReadTimeoutMs));
    }

    void TearDown() override { rig.reset(); }

    int64_t count(Count c) const {
        const VirtualMeter::Counters m = meter->counters();
        switch (c) {
        case Count::StrayBytesSent:
            return int64_t(m.strayBytes);
        case Count::AcksLeftOut:
            return int64_t(m.lostAcks);
        case Count::NaksSent:
            return int64_t(m.naks);
        case Count::RepliesSplit:
            return int64_t(m.splitReplies);
        case Count::WritesRefused:
            return int64_t(m.writeFailures);
        case Count::UnplugsAsked:
            return int64_t(m.unplugs);
        case Count::WritesFailed:
            return int64_t(rig->link->writeFailures);
        case Count::Resends:
            return int64_t(rig->link->writes) - int64_t(ticks);
        case Count::LinkClosures:
            return int64_t(rig->link->closed);
        case Count::Reconnects:
            return int64_t(reconnects);
        case Count::Size:
            break;
        }
        return 0;
    }

    Counts counts() const {
        Counts all{};
        for (size_t i = 0; i < all.size(); ++i)
            all[i] = count(Count(i));
        return all;
    }

    void setKnobs(const Phase& p) {
        meter->setStrayBytes(rateOf(p, Knob::StrayBytes));
        meter->setLostAcks(rateOf(p, Knob::LostAcks));
        meter->setNegativeAcks(rateOf(p, Knob::NegativeAcks));
        meter->setChunkSplitting(rateOf(p, Knob::ChunkSplitting));
        meter->setWriteFailures(rateOf(p, Knob::WriteFailures));
    }

    // Rows and frames at the start of the current stretch of one connection.
    void markSegment() {
        rows0 = rig->table->recordCount();
        frames0 = meter->counters().displayFrames;
        whole0 = rig->link->intactFrames;
        stale0 = !rig->assembler->RecStr().isEmpty();
    }

    void armUnplug() {
        meter->setUnplugAfterPolls(unplugPhase ? 1 + rng() % std::max<uint64_t>(perPhase / 4, 2) : 0);
    }

    void reconnect() {
        needReconnect = false;
        if (pulled) lossAllowance += inFlightAtPull + (meter->counters().displayFrames - framesAtPull);
        pulled = false;
        rig->sim->replug(0);
        markSegment();
        staleAtReconnect += stale0;
        // As the drain allows: with a frame cut off at the pull, the meter may answer one
        // poll still on the old line after the count restarts.
        lossAllowance += stale0;
        if (std::getenv("KM305_SOAK_DEBUG"))
            std::printf("reconnect: rows %lld frames %llu whole %llu rec '%s'\n",
                        (long long)rig->table->recordCount(),
                        (unsigned long long)meter->counters().displayFrames,
                        (unsigned long long)rig->link->intactFrames, qPrintable(rig->assembler->RecStr()));
        ASSERT_TRUE(rig->connect(0, kReadTimeoutMs));
        ++reconnects;
        armUnplug();
    }

    uint64_t progress() const { return rig->link->writes + rig->link->bytesIn; }

    // Polls perPhase times with the phase's knobs on, then quiets the meter and drains
    // everything it sent.
    void runPhase(const Phase& phase) {
        markSegment();
        unplugPhase = turns(phase, Knob::Unplug);
        setKnobs(phase);
        armUnplug();
        target += perPhase;
        rig->session->Poll();
        ++ticks;
        auto between = [this] {
            if (needReconnect) reconnect();
        };
        ASSERT_TRUE(pumpUntil([this] { return ticks >= target; }, [this] { return progress(); }, between))
            << "no progress";

        // Quiet the meter, let a pending unplug finish, and drain the queue.
        setKnobs(Phase{"off", {}});
        meter->setUnplugAfterPolls(0);
        ASSERT_TRUE(pumpUntil(
            [&] {
                return meter->counters().unplugs == unplugsBefore + (reconnects - reconnectsBefore) &&
                       !needReconnect && rig->sel->Actived();
            },
            [this] { return progress(); }, between));
        handoff.waitServing([this] { return rig->cm->Parked() && rig->cm->Count() == 0; });
        // Everything the meter sent since the last reconnect arrives.
        const uint64_t allowance = stale0 ? 1 : 0;
        ASSERT_TRUE(pumpUntil(
            [&] {
                return uint64_t(rig->table->recordCount() - rows0) + allowance >=
                       meter->counters().displayFrames - frames0;
            },
            [this] { return progress(); }))
            << "rows " << rig->table->recordCount() - rows0 << " frames "
            << meter->counters().displayFrames - frames0;
    }

    km::Handoff handoff;
    std::unique_ptr<Rig> rig;
    VirtualMeter* meter = nullptr;
    std::mt19937 rng{20261212};
    EventPump pump;
    std::atomic<bool> unplugAsked{false};
    bool needReconnect = false;

    // Half of the polls go through each bridge kind.
    const uint64_t totalPolls = envCount("KM305_SOAK_POLLS", 12000) / 2;
    const uint64_t perPhase = std::max<uint64_t>(totalPolls / std::size(kPhases), 1);
    uint64_t ticks = 0, target = 0, reconnects = 0, staleAtReconnect = 0;
    bool unplugPhase = false;
    // Frames on their way when the bridge goes: sent by the meter and not yet handed to the
    // program whole. Those, and what the meter sends into the dead line afterwards, are all
    // an unplug may cost.
    uint64_t framesAtPull = 0, inFlightAtPull = 0, maxInFlight = 0, lossAllowance = 0;
    bool pulled = false;
    qsizetype rows0 = 0;
    uint64_t frames0 = 0, whole0 = 0;
    bool stale0 = false;
    // At the start of the phase under way.
    uint64_t unplugsBefore = 0, reconnectsBefore = 0;
};

TEST_P(Soak, EveryFrameThatArrivesIsLoggedOnceAndEveryFaultShows) {
    const auto started = std::chrono::steady_clock::now();
    size_t rssWarm = 0, rssPeakGrowth = 0;
    for (const Phase& phase : kPhases) {
        SCOPED_TRACE(phase.name);
        const auto before = meter->counters();
        const Counts countsBefore = counts();
        const auto phaseStart = std::chrono::steady_clock::now();
        const qsizetype rowsBefore = rig->table->recordCount();
        const uint64_t intactBefore = rig->link->intactFrames;
        const uint64_t staleBefore = staleAtReconnect;
        const uint64_t allowanceBefore = lossAllowance;
        unplugsBefore = before.unplugs;
        reconnectsBefore = reconnects;
        maxInFlight = 0;
        runPhase(phase);
        if (HasFatalFailure()) return;

        const auto after = meter->counters();
        const Counts countsAfter = counts();
        const uint64_t frames = after.displayFrames - before.displayFrames;
        const uint64_t rows = uint64_t(rig->table->recordCount() - rowsBefore);
        const uint64_t unplugs = after.unplugs - before.unplugs;
        const uint64_t intact = rig->link->intactFrames - intactBefore;
        uint64_t garbled = 0;
        for (qsizetype r = rowsBefore; r < rig->table->recordCount(); ++r)
            garbled += !looksLikeReading(rig->table->text(r, km::TReadingTable::aMValue));
        // With "Repeat" ticked every decoded frame is one row, and every frame that came
        // whole is one row. Only pulling the bridge out loses frames on the wire; the part of
        // a frame cut off by it is forgotten when the next link opens, so it costs nothing more.
        EXPECT_EQ(rig->session->FramesDecoded(), uint64_t(rig->table->recordCount()));
        EXPECT_EQ(intact, rows);
        EXPECT_EQ(garbled, 0u);
        EXPECT_LE(rows, frames);
        if (!turns(phase, Knob::Unplug)) {
            EXPECT_EQ(rows, frames);
        }
        // Pulling the bridge out costs at most the frames on their way at that moment (a
        // resent poll may have an answer of its own on the wire) and what the meter sends
        // into the dead line; every frame the program had been handed before is logged.
        EXPECT_LE(frames - std::min(rows, frames), lossAllowance - allowanceBefore) << unplugs << " unplugs";
        EXPECT_GT(after.polls - before.polls, perPhase / 2);
        for (const Fault& fault : phase.faults)
            for (Count c : fault.shows)
                EXPECT_GT(countsAfter[size_t(c)], countsBefore[size_t(c)]) << kCountNames[size_t(c)];

        // The rows themselves grow the table; the rest must not grow.
        const size_t rss = residentBytes() - rig->table->memoryUsage();
        if (rssWarm == 0) rssWarm = rss;
        rssPeakGrowth = std::max(rssPeakGrowth, rss > rssWarm ? rss - rssWarm : 0);
        const double phaseSecs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - phaseStart).count();
        std::printf(
            "[soak %s] %-26s %5.1f s, polls %6llu frames sent %6llu whole %6llu rows %6llu (garbled "
            "%llu) unplugs %2llu (%lld with a partial frame left, at most %llu frames on the way) "
            "resends %5lld failed writes %4lld rss %5.1f MB\n",
            GetParam(), phase.name, phaseSecs, (unsigned long long)(after.polls - before.polls),
            (unsigned long long)frames, (unsigned long long)intact, (unsigned long long)rows,
            (unsigned long long)garbled, (unsigned long long)unplugs,
            (long long)(staleAtReconnect - staleBefore), (unsigned long long)maxInFlight,
            (long long)(countsAfter[size_t(Count::Resends)] - countsBefore[size_t(Count::Resends)]),
            (long long)(countsAfter[size_t(Count::WritesFailed)] - countsBefore[size_t(Count::WritesFailed)]),
            double(residentBytes()) / 1e6);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto total = meter->counters();
    std::printf("[soak %s] %llu polls (%llu at the meter) in %.1f s: %.0f polls/s; table %.1f MB; "
                "non-table RSS growth after the first phase %.1f MB; %llu reconnects\n",
                GetParam(), (unsigned long long)ticks, (unsigned long long)total.polls, secs,
                double(ticks) / secs, double(rig->table->memoryUsage()) / 1e6, double(rssPeakGrowth) / 1e6,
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
