// SPDX-License-Identifier: GPL-3.0-or-later
#include "replyassembler.h"

#include "displaydecoder.h"

namespace km {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Everything the receive path hands on is allowed to fail; a failure costs its own
// frame only and never the stream behind it.
template <typename F> void Guarded(F&& f) {
    try {
        f();
    } catch (...) {
    }
}

} // namespace

void TReplyAssembler::CP21101_ReceiveData(const uint8_t* Data, uint32_t Len) {
    m_panel.ToggleLinkActivity();
    m_panel.SetUSB(true);
    if (Data && Len > 0) {
        const qsizetype old = FRecStr.size();
        FRecStr.resize(old + 2 * qsizetype(Len));
        QChar* out = FRecStr.data() + old;
        for (uint32_t k = 0; k < Len; ++k) {
            *out++ = QLatin1Char(kHexDigits[Data[k] >> 4]);
            *out++ = QLatin1Char(kHexDigits[Data[k] & 0x0F]);
        }
    }
    Guarded([this] { ParseReceived(); });
}

qsizetype TReplyAssembler::FindHeader(qsizetype from) const {
    const QChar* d = FRecStr.constData();
    // Byte boundaries only: "ABCD" straddling two bytes (0A BC D0) is no header.
    for (qsizetype i = from; i + 4 <= FRecStr.size(); i += 2) {
        if (d[i] == QLatin1Char('A') && d[i + 1] == QLatin1Char('B') && d[i + 2] == QLatin1Char('C') &&
            d[i + 3] == QLatin1Char('D'))
            return i;
    }
    return -1;
}

int TReplyAssembler::ByteAt(qsizetype textPos) const {
    return HexByteAt(FRecStr, textPos / 2);
}

bool TReplyAssembler::ChecksumAccepts(const QString& frameHex) {
    const bool agrees = DisplayFrameSumAgrees(frameHex);
    if (m_checksumCarried) {
        if (agrees) return true;
        ++m_checksumFailures;
        if (OnChecksumFailed) Guarded([&] { OnChecksumFailed(frameHex); });
        return false;
    }
    if (!agrees) {
        // A meter without the checksum, or a frame damaged before the meter showed it sends one.
        m_agreeing = 0;
        ++m_framesWithoutChecksum;
        return true;
    }
    if (++m_agreeing >= kChecksumAgreeFrames) {
        m_checksumCarried = true;
        if (OnChecksumCarried) Guarded(OnChecksumCarried);
    }
    return true;
}

void TReplyAssembler::ParseReceived() {
    // Frames are cut from the buffer before anyone hears of them, so a handler that
    // fails, or that lets more data in through a nested event loop, finds the buffer
    // consistent; the scan then starts over from the buffer's head.
    qsizetype pos = 0;
    for (;;) {
        const qsizetype len = FRecStr.size();
        const qsizetype i = FindHeader(pos);
        if (i < 0) {
            // No header: only a final AB may still become one.
            const bool tailAB = len - 2 >= pos && (len % 2) == 0 && FRecStr[len - 2] == QLatin1Char('A') &&
                                FRecStr[len - 1] == QLatin1Char('B');
            FRecStr.remove(0, tailAB ? len - 2 : len);
            return;
        }
        if (i + 6 > len) { // length byte not here yet
            FRecStr.remove(0, i);
            return;
        }
        const int n = ByteAt(i + 4);
        const bool bogusLen = n != kAckFrameLen && n != kDisplayFrameLen;
        const bool bogusAck = n == kAckFrameLen && i + 8 <= len && ByteAt(i + 6) != kAckMarker;
        if (bogusLen || bogusAck) {
            pos = i + 2; // this AB was noise; a real header may start at the very next byte
            continue;
        }
        const qsizetype end = i + 2 * qsizetype(n);
        if (end > len) {
            FRecStr.remove(0, i);
            return;
        }
        if (n == kAckFrameLen) {
            const bool acknowledged = ByteAt(i + 8) == 0;
            FRecStr.remove(0, end);
            if (acknowledged && OnAcknowledge) Guarded(OnAcknowledge);
        } else {
            const QString frame = FRecStr.mid(i, 2 * kDisplayFrameLen);
            FRecStr.remove(0, end);
            if (ChecksumAccepts(frame))
                Guarded([&] { DecodeDisplayFrame(frame, m_panel, OnReadingDecoded); });
        }
        pos = 0;
    }
}

} // namespace km
