// SPDX-License-Identifier: GPL-3.0-or-later
// The transmit loop driven by a fake UI pump: this test's thread is the UI thread and
// serves the transmit thread's hand-offs itself. Nothing here depends on wall-clock
// speed: acknowledgements are given inside the write (before the loop waits for them)
// or after a write is seen; "never acknowledged" frames use a tiny resend time-out and
// only their writes are counted.
#include "commandmanager.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <set>
#include <stdexcept>

using namespace km;
using namespace std::chrono_literals;

namespace {

constexpr auto kForever = std::chrono::hours(24); // a wait that must end by an acknowledgement
constexpr auto kTiny = 1ms;                       // resend at once when nothing answers

class TransmitLoop : public testing::Test {
protected:
    void SetUp() override { handoff = std::make_unique<Handoff>(); }

    // The manager's write callback: records the key code (0 for a poll) and lets the
    // test acknowledge or act from inside the write, as the UI thread would.
    TTransDataEvent Writer() {
        return [this](const uint8_t* buff, int len) {
            ASSERT_EQ(len, kCommandFrameLen);
            const int code = buff[4];
            writes.push_back(code);
            if (onWrite) onWrite(code);
            if (acked.count(code)) cm->SetEvent();
        };
    }
    void Make(std::chrono::milliseconds timeout) {
        cm = std::make_unique<TCommandManager>(*handoff, Writer(), timeout);
    }
    void ServeUntil(const std::function<bool()>& done) { handoff->waitServing(done); }
    void ServeUntilWrites(size_t n) {
        ServeUntil([&] { return writes.size() >= n; });
    }

    std::unique_ptr<Handoff> handoff; // outlives the manager
    std::unique_ptr<TCommandManager> cm;
    std::vector<int> writes;
    std::set<int> acked; // codes acknowledged by the "meter" during their write
    std::function<void(int)> onWrite;
};

TEST_F(TransmitLoop, AcknowledgedFramesLeaveOnceEachInQueueOrder) {
    Make(kForever);
    acked = {0, 1, 2, 3, 4, 5};
    for (TCMD c : {cmdLeft, cmdDown, cmdUp, cmdGetData, cmdRight})
        cm->TransCommand(c);
    cm->Start();
    ServeUntilWrites(5);
    cm->TransCommand(cmdSetup); // a marker: anything written again would come before it
    ServeUntilWrites(6);
    EXPECT_EQ(writes, (std::vector<int>{1, 2, 3, 0, 4, 5}));
}

TEST_F(TransmitLoop, UnansweredFrameIsWrittenThreeTimesThenDropped) {
    Make(kTiny);
    acked = {2, 3};
    cm->TransCommand(cmdLeft); // never answered
    cm->TransCommand(cmdDown);
    cm->Start();
    ServeUntilWrites(4);
    cm->TransCommand(cmdUp);
    ServeUntilWrites(5);
    EXPECT_EQ(writes, (std::vector<int>{1, 1, 1, 2, 3}));
}

TEST_F(TransmitLoop, AcknowledgementBetweenWritesStopsTheResends) {
    Make(kForever);
    cm->TransCommand(cmdLeft);
    cm->Start();
    ServeUntilWrites(1);
    cm->SetEvent(); // the meter answers while the loop waits to resend
    acked = {2};
    cm->TransCommand(cmdDown);
    ServeUntilWrites(2);
    EXPECT_EQ(writes, (std::vector<int>{1, 2}));
}

TEST_F(TransmitLoop, ResendIsSkippedWhenTheAcknowledgementRanFirst) {
    // The UI thread was busy while the acknowledgement's hand-off and the resend's were
    // both queued: by the time the resend runs, the event is already set.
    struct Wakeups {
        std::mutex m;
        std::condition_variable cv;
        int n = 0;
    };
    auto w = std::make_shared<Wakeups>(); // outlives the manager, whose teardown may still wake
    handoff = std::make_unique<Handoff>([w] {
        std::lock_guard lk(w->m);
        ++w->n;
        w->cv.notify_all();
    });
    auto waitWakeups = [w](int n) {
        std::unique_lock lk(w->m);
        w->cv.wait(lk, [&] { return w->n >= n; });
    };
    Make(kTiny);
    cm->TransCommand(cmdLeft);
    cm->Start();
    waitWakeups(1);
    handoff->servePending(); // the first write
    ASSERT_EQ(writes, std::vector<int>{1});
    waitWakeups(2); // the resend is queued, not yet run
    cm->SetEvent(); // the acknowledgement's hand-off runs first
    acked = {2};
    cm->TransCommand(cmdDown);
    ServeUntilWrites(2);
    EXPECT_EQ(writes, (std::vector<int>{1, 2}));
}

TEST_F(TransmitLoop, StaleAcknowledgementDoesNotReleaseTheNextFrame) {
    Make(kTiny);
    cm->Start();
    ServeUntil([&] { return cm->Parked(); });
    cm->SetEvent(); // answers nothing: the queue is empty
    acked = {2};
    cm->TransCommand(cmdLeft);
    cm->TransCommand(cmdDown);
    ServeUntilWrites(4);
    EXPECT_EQ(writes, (std::vector<int>{1, 1, 1, 2}));
}

TEST_F(TransmitLoop, StopPausesAfterThePassAndKeepsTheQueue) {
    struct Case {
        bool ackFirst;
        std::vector<int> want; // all writes once restarted
    } cases[] = {
        {true, {1, 2, 3}},     // acknowledged before the pause: not written again
        {false, {1, 1, 2, 3}}, // unanswered: written again after Start
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ackFirst);
        writes.clear();
        Make(kForever);
        acked = {2, 3};
        onWrite = [&](int code) {
            if (writes.size() == 1) {
                cm->Stop(); // the link closes while the first frame is being written
                if (c.ackFirst) cm->SetEvent();
            } else if (code == 1) {
                cm->SetEvent();
            }
        };
        for (TCMD k : {cmdLeft, cmdDown, cmdUp})
            cm->TransCommand(k);
        cm->Start();
        ServeUntil([&] { return writes.size() == 1 && cm->Parked(); });
        EXPECT_EQ(handoff->pendingCount(), 0u);
        EXPECT_GE(cm->Count(), 2);
        cm->Start();
        ServeUntilWrites(c.want.size());
        EXPECT_EQ(writes, c.want);
        onWrite = nullptr;
        cm.reset();
    }
}

TEST_F(TransmitLoop, DestructionEndsTheThreadWhereverItBlocks) {
    enum Where { NeverStarted, Idle, Stopped, WaitingForAck };
    for (Where w : {NeverStarted, Idle, Stopped, WaitingForAck}) {
        SCOPED_TRACE(int(w));
        writes.clear();
        Make(kForever);
        switch (w) {
        case NeverStarted:
            cm->TransCommand(cmdLeft); // freed with the manager
            break;
        case Idle:
            cm->Start();
            ServeUntil([&] { return cm->Parked(); });
            break;
        case Stopped:
            cm->Start();
            cm->Stop();
            ServeUntil([&] { return cm->Parked(); });
            cm->TransCommand(cmdLeft);
            break;
        case WaitingForAck:
            cm->TransCommand(cmdLeft);
            cm->Start();
            ServeUntilWrites(1);
            break;
        }
        cm.reset(); // must not wait out the 24-hour resend time-out
        EXPECT_EQ(writes.size(), w == WaitingForAck ? 1u : 0u);
    }
}

TEST_F(TransmitLoop, DestructionServesAHandoffStillPending) {
    std::mutex m;
    std::condition_variable cv;
    bool queued = false;
    // No event loop: the wake-up tells this test instead.
    handoff = std::make_unique<Handoff>([&] {
        std::lock_guard lk(m);
        queued = true;
        cv.notify_all();
    });
    Make(kForever);
    cm->TransCommand(cmdLeft);
    cm->Start();
    {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return queued; });
    }
    EXPECT_EQ(handoff->pendingCount(), 1u);
    EXPECT_TRUE(writes.empty());
    cm.reset(); // the transmit thread is inside the hand-off: its write still runs, then it ends
    EXPECT_EQ(writes, std::vector<int>{1});
    EXPECT_EQ(handoff->pendingCount(), 0u);
}

TEST_F(TransmitLoop, AWriteThatThrowsIsReportedAndTheLoopGoesOn) {
    QStringList errors;
    handoff->setErrorHandler(
        [&](const QString& where, const QString& what) { errors << where + ": " + what; });
    Make(kTiny);
    onWrite = [&](int) {
        if (writes.size() == 1) throw std::runtime_error("link gone");
    };
    cm->TransCommand(cmdLeft);
    cm->Start();
    ServeUntilWrites(kMaxWrites); // the frame is written again as if the write had failed
    cm.reset();
    EXPECT_EQ(errors, QStringList{QStringLiteral("hand-off: link gone")});
}

TEST(WorkerThread, IsNamedAndAnEscapingExceptionIsReportedOnTheUiThread) {
    Handoff handoff;
    QStringList errors;
    std::thread::id reportedOn;
    handoff.setErrorHandler([&](const QString& where, const QString& what) {
        errors << where + ": " + what;
        reportedOn = std::this_thread::get_id();
    });
    char name[16] = {};
    WorkerThread worker(handoff, "km test worker");
    worker.start([&] {
        pthread_getname_np(pthread_self(), name, sizeof name);
        throw std::runtime_error("bad frame");
    });
    worker.joinServing();
    EXPECT_STREQ(name, "km test worker");
    EXPECT_EQ(errors, QStringList{QStringLiteral("km test worker: bad frame")});
    EXPECT_EQ(reportedOn, std::this_thread::get_id());
    // The thread ended cleanly: it can be started again.
    bool ran = false;
    worker.start([&] { ran = true; });
    worker.joinServing();
    EXPECT_TRUE(ran);
}

} // namespace
