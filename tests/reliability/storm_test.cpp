// SPDX-License-Identifier: GPL-3.0-or-later
// Connect/disconnect storm: cycles of connect, poll, then disconnect or unplug at a
// moment a seeded generator picks (right after opening, before the k-th hand-off is
// served, inside a write, inside a read, or from another thread while a write is under
// way). No deadlock (the watchdog), no race (ThreadSanitizer build), nothing left behind:
// no thread, no queued hand-off, no open device.
//
// KM305_STORM_CYCLES: cycles to run (the default keeps the sanitizer builds under a
// minute; storm.sh runs the full count).

#include "sessionrig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <thread>

using namespace km::test;

namespace {

enum class Moment { AfterOpen, BeforeHandoff, InWrite, InRead, OtherThreadDuringWrite, Count };
enum class Action { Close, Unplug, UnplugThenClose, Count };

const char* momentName(Moment m) {
    switch (m) {
    case Moment::AfterOpen:
        return "after open";
    case Moment::BeforeHandoff:
        return "before a hand-off";
    case Moment::InWrite:
        return "in a write";
    case Moment::InRead:
        return "in a read";
    case Moment::OtherThreadDuringWrite:
        return "other thread during a write";
    default:
        return "?";
    }
}

TEST(Storm, ConnectPollAndDisconnectOrUnplugAtRandomMoments) {
    const uint64_t cycles = envCount("KM305_STORM_CYCLES", 400);
    EventPump pump; // outlives the hand-off and the rig: hand-off wake-ups land here
    km::Handoff handoff([&pump] { pump.post(); });
    auto rig = std::make_unique<Rig>(handoff, QStringLiteral("cp2110,ch9329"));
    std::mt19937 rng(7);

    uint64_t removals = 0;
    QObject::connect(rig->backend.get(), &km::hid::Backend::removed, &pump, [&] { ++removals; });

    // Per cycle.
    Moment moment = Moment::AfterOpen;
    Action action = Action::Close;
    size_t bridge = 0;
    uint64_t atCount = 0, handoffs = 0, handoffs0 = 0, bytes = 0, writesInCycle = 0;
    bool acted = false, unplugged = false, inAct = false;
    uint64_t removalsExpected = 0;
    std::thread helper;
    uint64_t momentHits[size_t(Moment::Count)] = {};

    auto act = [&](bool closeAllowed) {
        if (acted || inAct) return;
        inAct = true;
        acted = true;
        ++momentHits[size_t(moment)];
        if (action != Action::Close) {
            if (rig->sim->plugged(bridge)) {
                rig->sim->unplug(bridge);
                unplugged = true;
                ++removalsExpected;
            }
        }
        if (action != Action::Unplug) {
            if (closeAllowed) {
                rig->sel->Close();
            } else {
                // Closing from inside the read thread's own hand-off would wait for that
                // thread; the window closes from its event loop, so does this.
                QMetaObject::invokeMethod(
                    &pump, [&] { rig->sel->Close(); }, Qt::QueuedConnection);
            }
        }
        inAct = false;
    };

    pump.onEvent = [&] {
        ++handoffs;
        if (moment == Moment::BeforeHandoff && handoffs - handoffs0 >= atCount) act(true);
        handoff.servePending();
    };

    rig->link->beforeWrite = [&] {
        ++writesInCycle;
        if (acted || writesInCycle < atCount) return;
        if (moment == Moment::InWrite) {
            act(true);
        } else if (moment == Moment::OtherThreadDuringWrite && !helper.joinable()) {
            // The bridge goes while this write is on its way; the UI thread learns of it
            // only from the removal notice, as with a real cable.
            acted = true;
            ++momentHits[size_t(moment)];
            unplugged = true;
            ++removalsExpected;
            helper = std::thread(
                [backend = rig->backend.get(), path = rig->sim->path(bridge)] { backend->unplug(path); });
        }
    };
    rig->link->afterWrite = [&] {
        // Keep polling until the moment has come.
        if (!acted && rig->cm->Count() <= 1) rig->session->Poll();
    };
    rig->link->onReadyRead = [&] {
        bytes = rig->link->bytesIn;
        if (moment == Moment::InRead && bytes >= atCount) act(false);
    };

    const int threadsAtStart = threadCount();
    int threadsAfterCycle = -1;
    uint64_t extraThreadCycles = 0;
    const auto started = std::chrono::steady_clock::now();
    uint64_t polls0 = 0;
    for (size_t i = 0; i < rig->sim->count(); ++i)
        polls0 += rig->sim->meter(i).counters().polls;

    for (uint64_t cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE(cycle);
        bridge = rng() % rig->sim->count();
        moment = Moment(rng() % uint32_t(Moment::Count));
        action = Action(rng() % uint32_t(Action::Count));
        atCount = moment == Moment::InRead ? 1 + rng() % 40 : rng() % 4;
        acted = false;
        unplugged = false;
        writesInCycle = 0;
        handoffs0 = handoffs;
        rig->link->bytesIn = 0;
        // Mostly short read time-outs; now and then the window's 100 ms.
        const uint32_t readTimeout = rng() % 16 == 0 ? 100 : 1 + rng() % 8;

        if (!rig->sim->plugged(bridge)) rig->sim->replug(bridge);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(rig->connect(bridge, readTimeout)) << "bridge " << bridge;
        const auto t1 = std::chrono::steady_clock::now();
        if (moment == Moment::AfterOpen) {
            act(true);
        } else {
            rig->session->Poll();
        }

        auto progress = [&] {
            return handoffs + rig->link->writes + rig->link->bytesIn + removals + rig->link->closed;
        };
        auto between = [&] {
            // Closed by something else before the moment came (a late removal notice):
            // act now so the cycle ends.
            if (!acted && !rig->sel->Actived()) act(true);
        };
        ASSERT_TRUE(pumpUntil([&] { return acted && !rig->sel->Actived() && removals >= removalsExpected; },
                              progress, between))
            << "stalled: " << momentName(moment) << ", action " << int(action) << ", at " << atCount;
        if (std::getenv("KM305_STORM_DEBUG"))
            std::printf(
                "cycle %llu bridge %zu %s action %d rt %u: open %.1f ms, rest %.1f ms\n",
                (unsigned long long)cycle, bridge, momentName(moment), int(action), readTimeout,
                std::chrono::duration<double, std::milli>(t1 - t0).count(),
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count());
        if (helper.joinable()) {
            helper.join();
            rig->sim->unplug(bridge); // the simulation learns what the helper did
        }
        EXPECT_FALSE(rig->sel->Actived());
        EXPECT_EQ(rig->sel->Device() ? rig->sel->Device()->Actived() : false, false);

        // Nothing accumulates. A joined thread may still be counted for a moment while the
        // kernel finishes with it, so one extra now and then is allowed, never more, and
        // never for long.
        const int threads = threadCount();
        if (threadsAfterCycle < 0) threadsAfterCycle = threads;
        ASSERT_LE(threads, threadsAfterCycle + 1) << "threads at start " << threadsAtStart;
        extraThreadCycles += threads > threadsAfterCycle;
    }
    EXPECT_LE(extraThreadCycles, cycles / 20 + 1);
    uint64_t polls = 0;
    for (size_t i = 0; i < rig->sim->count(); ++i)
        polls += rig->sim->meter(i).counters().polls;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("[storm] %llu cycles in %.1f s (%.0f cycles/s), %llu polls answered, %llu removals; "
                "moments:",
                (unsigned long long)cycles, secs, double(cycles) / secs, (unsigned long long)(polls - polls0),
                (unsigned long long)removals);
    for (size_t m = 0; m < size_t(Moment::Count); ++m)
        std::printf(" %s %llu;", momentName(Moment(m)), (unsigned long long)momentHits[m]);
    std::printf("\n");
    std::fflush(stdout);

    rig.reset();
    handoff.servePending();
    EXPECT_EQ(handoff.pendingCount(), 0u);
    for (size_t m = 0; m < size_t(Moment::Count); ++m)
        EXPECT_GT(momentHits[m], 0u) << momentName(Moment(m));
}

} // namespace
