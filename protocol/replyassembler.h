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

    // One data-ready event: blink, show "USB", append as hex, scan.
    void CP21101_ReceiveData(const uint8_t* Data, uint32_t Len);
    // Consumes every complete frame in FRecStr. Afterwards FRecStr holds nothing
    // but the start of one frame still incomplete (fewer than 46 digits).
    void ParseReceived();

    const QString& RecStr() const { return FRecStr; }
    // Forgets a partial frame. Called when a link opens: bytes left from the previous link
    // cannot belong to a frame of the new one, and glued onto its first reply they would
    // cost that reading or log a garbled one.
    void Clear() { FRecStr.clear(); }

private:
    qsizetype FindHeader(qsizetype from) const;
    int ByteAt(qsizetype textPos) const;

    IDisplayPanel& m_panel;
    QString FRecStr; // upper-case hex, two digits per byte received
};

} // namespace km
