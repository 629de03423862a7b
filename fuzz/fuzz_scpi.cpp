// SPDX-License-Identifier: GPL-3.0-or-later
// Bytes from a network client through the SCPI line splitter, parser and instrument, with a
// meter that answers at once, late or never, as the input's first byte chooses.

#include "instrument.h"
#include "parser.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

class FuzzMeter : public km::scpi::InstrumentMeter {
public:
    int mode = 0; // 0 at once, 1 held until the end, 2 never
    std::vector<std::function<void(bool)>> held;
    km::scpi::LimitPair limitPair;

    QString model() const override { return QStringLiteral("CP2110"); }
    QString serial() const override { return QStringLiteral("F,UZZ"); }
    std::optional<km::scpi::MeterReading> lastReading() const override {
        return km::scpi::MeterReading{QStringLiteral("0.1234"), QStringLiteral("2m"), 1.234e-4, false};
    }
    void requestReading(std::function<void(bool)> done) override {
        if (mode == 1)
            held.push_back(std::move(done));
        else
            done(mode == 0);
    }
    bool pressKey(int code) override {
        if (code < 1 || code > 15) std::abort();
        return true;
    }
    km::scpi::LimitPair limits() const override { return limitPair; }
    void setLimits(const km::scpi::LimitPair& l) override {
        // The instrument checks what it hands on.
        if (l.lower && l.upper && *l.lower > *l.upper) std::abort();
        limitPair = l;
    }
    void resetLimits() override { limitPair = {}; }
    std::optional<bool> failed() const override { return std::nullopt; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const QByteArrayView input(reinterpret_cast<const char*>(data) + 2, qsizetype(size - 2));

    // The parser alone: every command is either read or carries its error.
    for (const km::scpi::Command& c : km::scpi::parseLine(input))
        if (c.error == 0 && c.nodes.isEmpty()) std::abort();

    FuzzMeter meter;
    meter.mode = data[0] % 3;
    km::scpi::Instrument instrument(meter, "2.01");
    QObject::connect(&instrument, &km::scpi::Instrument::answer, [](const QByteArray& line) {
        // One line per answer, whatever was asked.
        if (!line.endsWith('\n') || line.indexOf('\n') != line.size() - 1) std::abort();
    });
    // Fed in pieces the input chooses, as TCP may cut it.
    const qsizetype piece = 1 + data[1] % 97;
    for (qsizetype at = 0; at < input.size(); at += piece)
        instrument.receive(input.sliced(at, std::min(piece, input.size() - at)));
    while (!meter.held.empty()) {
        auto held = std::move(meter.held);
        meter.held.clear();
        for (auto& done : held)
            done(true);
    }
    return 0;
}
