// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Command frames sent to the meter, their queue and the transmit thread that
// writes the head frame (through the UI thread) until the meter acknowledges it.

#include "handoff.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace km {

enum TCMD : uint8_t {
    cmdNone = 0,
    cmdLeft = 1,
    cmdDown = 2,
    cmdUp = 3,
    cmdRight = 4,
    cmdSetup = 5,
    cmdOhm = 6,
    cmdStart = 7,
    cmdZero = 8,
    cmdClear = 9,
    cmdRead = 10,
    cmdSave = 11,
    cmdComp = 12,
    cmdFt = 13,
    cmdInd = 14,
    cmdLight = 15,
    cmdUSB = 16,
    cmdGetData = 17,
};

constexpr uint8_t kKeyFrameType = 0x30;
constexpr uint8_t kPollFrameType = 0x31;
constexpr int kCommandFrameLen = 7;
// Writes of one frame before it is given up.
constexpr int kMaxWrites = 3;
// How long a written frame waits for its acknowledgement before it is written again.
// At 19200 baud the 7-byte frame and the 7-byte answer take under 8 ms on the wire.
constexpr int kResendTimeoutMs = 250;

using TTransDataEvent = std::function<void(const uint8_t* Buff, int Len)>;
using TFrameBytes = std::array<uint8_t, kCommandFrameLen>;

class TCommand {
public:
    explicit TCommand(uint8_t ADataLen = kCommandFrameLen) : Len(ADataLen) {}

    // The frame for CMD: a key frame for codes 1..16, a poll frame otherwise.
    static TCommand Build(TCMD CMD);

    uint8_t DataLen() const { return Len; }
    void SetCmdType(uint8_t v) { CMD_Type = v; }
    void SetCmdData(uint8_t v) { CMD_Data = v; }
    void CheckSum();
    TFrameBytes Bytes() const { return {Header0, Header1, Len, CMD_Type, CMD_Data, CheckSum_M, CheckSum_L}; }

private:
    uint8_t Header0 = 0xAB;
    uint8_t Header1 = 0xCD;
    uint8_t Len;
    uint8_t CMD_Type = 0;
    uint8_t CMD_Data = 0;
    uint8_t CheckSum_M = 0;
    uint8_t CheckSum_L = 0;
};

struct TBuff {
    std::array<uint8_t, kCommandFrameLen> Buffer{};
    int Len = 0;
};

class TCommandManager;

// The transmit loop of one manager. Lives from the manager's creation to its
// destruction; its std::thread starts at the first Start.
class TTransThread {
public:
    TTransThread(Handoff& handoff, TCommandManager* ACM) : FCM(ACM), FThread(handoff, "transmit") {}
    TCommandManager* CM() const { return FCM; }

private:
    friend class TCommandManager;
    void Execute();

    TCommandManager* FCM;
    TBuff FBuff; // read by the UI thread only while this thread waits in the hand-off
    WorkerThread FThread;
};

class TCommandManager {
public:
    // Frames are written through handoff's UI thread, which owns this manager.
    TCommandManager(Handoff& handoff, TTransDataEvent ATransDataEvent,
                    std::chrono::milliseconds AResendTimeout = std::chrono::milliseconds(kResendTimeoutMs));
    ~TCommandManager(); // stops the transmit thread, serving its hand-off until it has ended
    TCommandManager(const TCommandManager&) = delete;
    TCommandManager& operator=(const TCommandManager&) = delete;

    Handoff& handoff() const { return FHandoff; }

    // UI thread.
    void TransCommand(TCMD CMD);
    void Start();
    void Stop();
    void SetEvent();
    void ResetEvent();
    bool EventSet() const;

    // The queue lock; the queue is the only thing it guards. Re-entrant on one thread.
    void Lock() { FLock.lock(); }
    void UnLock() { FLock.unlock(); }

    const TTransDataEvent& OnTransData() const { return FOnTransData; }

    // Frames still queued, head first.
    std::vector<TFrameBytes> QueuedFrames() const;
    int Count() const;

    // True while the transmit thread is blocked with nothing to write (stopped, or the
    // queue empty). Changes are announced with the hand-off's notify(), so the UI thread can
    // wait for this inside Handoff::waitServing.
    bool Parked() const;

private:
    friend class TTransThread;
    // Transmit thread side.
    void WaitWhileStopped();
    bool WaitForWork(uint64_t seenWork);
    bool WaitForAck();
    uint64_t WorkGeneration() const;
    void SetParked(bool v);

    Handoff& FHandoff;
    TTransDataEvent FOnTransData;
    std::chrono::milliseconds FResendTimeout;

    mutable std::recursive_mutex FLock;
    std::deque<std::unique_ptr<TCommand>> FQueue;

    // The acknowledgement event and the thread's run state share one mutex and
    // condition variable so the transmit thread can block on any of them at once.
    mutable std::mutex FStateMutex;
    std::condition_variable FStateCv;
    bool FEvent = false;
    bool FRunning = false;
    bool FTerminated = false;
    bool FParked = false;
    uint64_t FWorkGen = 0; // bumped by every TransCommand

    std::unique_ptr<TTransThread> FThread;
};

} // namespace km
