// SPDX-License-Identifier: GPL-3.0-or-later
#include "commandmanager.h"

namespace km {

void TCommand::CheckSum() {
    const unsigned sum = (unsigned(Header0) + Header1 + Len + CMD_Type + CMD_Data) & 0xFFFFu;
    CheckSum_M = uint8_t(sum >> 8);
    CheckSum_L = uint8_t(sum & 0xFFu);
}

TCommand TCommand::Build(TCMD CMD) {
    TCommand c(kCommandFrameLen);
    if (CMD >= cmdLeft && CMD <= cmdUSB) {
        c.SetCmdType(kKeyFrameType);
        c.SetCmdData(CMD);
    } else {
        c.SetCmdType(kPollFrameType);
        c.SetCmdData(0);
    }
    c.CheckSum();
    return c;
}

TCommandManager::TCommandManager(Handoff& handoff, TTransDataEvent ATransDataEvent,
                                 std::chrono::milliseconds AResendTimeout)
    : FHandoff(handoff), FOnTransData(std::move(ATransDataEvent)), FResendTimeout(AResendTimeout),
      FThread(std::make_unique<TTransThread>(handoff, this)) {}

TCommandManager::~TCommandManager() {
    // Shutdown order: ask the loop to finish, wake it wherever it blocks, then join
    // while serving its pending hand-off; only then free the queue.
    {
        std::lock_guard lk(FStateMutex);
        FTerminated = true;
    }
    FStateCv.notify_all();
    FThread->FThread.joinServing();
    FThread.reset();
}

void TCommandManager::TransCommand(TCMD CMD) {
    Q_ASSERT(FHandoff.onUiThread());
    {
        std::lock_guard q(FLock);
        FQueue.push_back(std::make_unique<TCommand>(TCommand::Build(CMD)));
    }
    {
        std::lock_guard lk(FStateMutex);
        ++FWorkGen;
    }
    FStateCv.notify_all();
}

void TCommandManager::Start() {
    Q_ASSERT(FHandoff.onUiThread());
    {
        std::lock_guard lk(FStateMutex);
        FRunning = true;
    }
    FStateCv.notify_all();
    if (!FThread->FThread.running()) FThread->FThread.start([t = FThread.get()] { t->Execute(); });
}

void TCommandManager::Stop() {
    Q_ASSERT(FHandoff.onUiThread());
    {
        std::lock_guard lk(FStateMutex);
        FRunning = false;
    }
    FStateCv.notify_all();
}

void TCommandManager::SetEvent() {
    {
        std::lock_guard lk(FStateMutex);
        FEvent = true;
    }
    FStateCv.notify_all();
}

void TCommandManager::ResetEvent() {
    std::lock_guard lk(FStateMutex);
    FEvent = false;
}

bool TCommandManager::EventSet() const {
    std::lock_guard lk(FStateMutex);
    return FEvent;
}

std::vector<TFrameBytes> TCommandManager::QueuedFrames() const {
    std::lock_guard q(FLock);
    std::vector<TFrameBytes> out;
    out.reserve(FQueue.size());
    for (const auto& c : FQueue)
        out.push_back(c->Bytes());
    return out;
}

int TCommandManager::Count() const {
    std::lock_guard q(FLock);
    return int(FQueue.size());
}

bool TCommandManager::Parked() const {
    std::lock_guard lk(FStateMutex);
    return FParked;
}

void TCommandManager::SetParked(bool v) {
    {
        std::lock_guard lk(FStateMutex);
        FParked = v;
    }
    // Outside our mutex: a UI-side waitServing predicate takes the hand-off lock first, then ours.
    FHandoff.notify();
}

uint64_t TCommandManager::WorkGeneration() const {
    std::lock_guard lk(FStateMutex);
    return FWorkGen;
}

void TCommandManager::WaitWhileStopped() {
    auto ready = [this] { return FRunning || FTerminated; };
    {
        std::lock_guard lk(FStateMutex);
        if (ready()) return;
    }
    SetParked(true);
    {
        std::unique_lock lk(FStateMutex);
        FStateCv.wait(lk, ready);
    }
    SetParked(false);
}

bool TCommandManager::WaitForWork(uint64_t seenWork) {
    auto woken = [&] { return FWorkGen != seenWork || !FRunning || FTerminated; };
    {
        std::lock_guard lk(FStateMutex);
        if (woken()) return !FTerminated;
    }
    SetParked(true);
    bool go;
    {
        std::unique_lock lk(FStateMutex);
        FStateCv.wait(lk, woken);
        go = !FTerminated;
    }
    SetParked(false);
    return go;
}

bool TCommandManager::WaitForAck() {
    std::unique_lock lk(FStateMutex);
    FStateCv.wait_for(lk, FResendTimeout, [this] { return FEvent || !FRunning || FTerminated; });
    return FEvent;
}

void TTransThread::Execute() {
    TCommandManager& cm = *FCM;
    int n = 0;      // writes of the head frame so far
    bool a = false; // acknowledged; nothing written yet acknowledges nothing
    for (;;) {
        cm.WaitWhileStopped();
        const uint64_t seenWork = cm.WorkGeneration();
        {
            std::lock_guard lk(cm.FStateMutex);
            if (cm.FTerminated) return;
        }
        bool copied = false;
        {
            std::lock_guard q(cm.FLock);
            if (a || n >= kMaxWrites) {
                if (!cm.FQueue.empty()) cm.FQueue.pop_front();
                n = 0;
                a = false;
            }
            if (!cm.FQueue.empty()) {
                FBuff.Buffer = cm.FQueue.front()->Bytes();
                FBuff.Len = kCommandFrameLen;
                copied = true;
            }
        }
        if (!copied) {
            // Nothing to write: block until a frame is queued, Stop or the end.
            if (!cm.WaitForWork(seenWork)) return;
            continue;
        }
        // An acknowledgement that came before this frame's first write answered
        // something else; clearing it here keeps it from releasing this frame.
        if (n == 0) cm.ResetEvent();
        bool answered = false;
        cm.FHandoff.synchronize([this, &cm, n, &answered] {
            // The acknowledgement's hand-off may have run just before this one (the UI
            // thread was busy while both were queued): the frame is answered, so a resend
            // would press a key twice.
            if (n > 0 && cm.EventSet()) {
                answered = true;
                return;
            }
            if (cm.FOnTransData) cm.FOnTransData(FBuff.Buffer.data(), FBuff.Len);
        });
        if (answered) {
            a = true;
            continue;
        }
        ++n;
        // Give the meter time to answer before writing the frame again; after the
        // last write the frame goes at the next pass whatever comes.
        a = n < kMaxWrites ? cm.WaitForAck() : cm.EventSet();
    }
}

} // namespace km
