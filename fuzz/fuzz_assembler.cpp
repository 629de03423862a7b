// SPDX-License-Identifier: GPL-3.0-or-later
// Bytes from the meter, cut into chunks the input itself chooses, through the reply
// assembler and the display decoder.

#include "displaydecoder.h"
#include "panelstate.h"
#include "replyassembler.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Aborts on a value the decoder can never produce.
class CheckedPanel : public km::TPanelState {
public:
    void SetBatt(int v) override {
        if (v < 0 || v > 4) std::abort();
        TPanelState::SetBatt(v);
    }
    void SetUnitA(km::TUnit v) override {
        if (v != km::uNone && v != km::um && v != km::uK) std::abort();
        TPanelState::SetUnitA(v);
    }
    void SetMainDisp(const QString& v) override {
        if (v.size() != 6) std::abort();
        TPanelState::SetMainDisp(v);
    }
    void SetSubDisp(const QString& v) override {
        if (v.size() != 4) std::abort();
        TPanelState::SetSubDisp(v);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first four bytes pick the chunk sizes (1..64, in turn); the rest is the stream.
    constexpr size_t kPick = 4;
    if (size < kPick) return 0;
    const uint8_t* pick = data;
    const uint8_t* stream = data + kPick;
    const size_t len = size - kPick;

    CheckedPanel panel;
    km::TReplyAssembler assembler(panel);
    size_t acks = 0, readings = 0;
    assembler.OnAcknowledge = [&] { ++acks; };
    assembler.OnReadingDecoded = [&] { ++readings; };

    size_t chunk = 0;
    for (size_t at = 0; at < len; ++chunk) {
        const size_t n = std::min<size_t>(1 + pick[chunk % kPick] % 64, len - at);
        assembler.CP21101_ReceiveData(stream + at, uint32_t(n));
        at += n;
        // What stays behind is hex text, shorter than one display frame.
        const QString& rest = assembler.RecStr();
        if (rest.size() % 2 != 0 || rest.size() >= 2 * km::kDisplayFrameLen) std::abort();
    }
    // Every frame needs its own bytes.
    if (acks * km::kAckFrameLen + readings * km::kDisplayFrameLen > len) std::abort();

    // The decoder on its own takes any text, hex or not, of any length.
    km::DecodeDisplayFrame(QString::fromLatin1(reinterpret_cast<const char*>(stream), qsizetype(len)), panel);
    return 0;
}
