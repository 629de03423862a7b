// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Reassembles the meter's byte stream into acknowledgement and display frames.
// Runs on the UI thread only.

#include "displaypanel.h"

#include <QString>
#include <cstdint>
#include <functional>

namespace km {

constexpr int kAckFrameLen = 7;
constexpr uint8_t kAckMarker = 0xFF;

class TReplyAssembler {
public:
    explicit TReplyAssembler(IDisplayPanel& APanel) : m_panel(APanel) {}

    // An acknowledgement with result 0 arrived (the window binds TCommandManager::SetEvent).
    std::function<void()> OnAcknowledge;
    // A display frame has been decoded into the panel (the reading log appends a row).
    std::function<void()> OnReadingDecoded;
    // The meter has shown that its display frames carry the checksum: it is checked from now on.
    std::function<void()> OnChecksumCarried;
    // A display frame failed its checksum and was dropped (not decoded): its 46 hex digits.
    std::function<void(const QString& frameHex)> OnChecksumFailed;

    // Display frames in a row whose checksum agrees before the checksum is taken as carried.
    static constexpr int kChecksumAgreeFrames = 2;

    // One data-ready event: blink, show "USB", append as hex, scan.
    void CP21101_ReceiveData(const uint8_t* Data, uint32_t Len);
    // Consumes every complete frame in FRecStr. Afterwards FRecStr holds nothing
    // but the start of one frame still incomplete (fewer than 46 digits).
    void ParseReceived();

    const QString& RecStr() const { return FRecStr; }
    // Forgets a partial frame and what the last meter showed about its checksum. Called when a
    // link opens: bytes left from the previous link cannot belong to a frame of the new one, and
    // glued onto its first reply they would cost that reading or log a garbled one; the new
    // link may lead to another meter.
    void Clear() {
        FRecStr.clear();
        m_checksumCarried = false;
        m_agreeing = 0;
    }

    // True once kChecksumAgreeFrames display frames in a row agreed with their checksum; from
    // then on a frame that does not is dropped. Until then frames are decoded as they come,
    // so a meter that sends no checksum works as before.
    bool ChecksumCarried() const { return m_checksumCarried; }
    // Display frames dropped for a failed checksum, over the assembler's life.
    uint64_t ChecksumFailures() const { return m_checksumFailures; }
    // Display frames decoded while the checksum was not known to be carried whose bytes 21
    // and 22 did not hold it.
    uint64_t FramesWithoutChecksum() const { return m_framesWithoutChecksum; }

private:
    qsizetype FindHeader(qsizetype from) const;
    int ByteAt(qsizetype textPos) const;
    // False when the frame is to be dropped for its checksum.
    bool ChecksumAccepts(const QString& frameHex);

    IDisplayPanel& m_panel;
    QString FRecStr; // upper-case hex, two digits per byte received
    bool m_checksumCarried = false;
    int m_agreeing = 0; // frames in a row whose checksum agreed, until carried
    uint64_t m_checksumFailures = 0;
    uint64_t m_framesWithoutChecksum = 0;
};

} // namespace km
