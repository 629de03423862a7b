// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A virtual handheld resistance meter on the far end of a bridge's UART.
//
// It answers a poll frame (AB CD 07 31 00 01 B0) with an acknowledgement
// (AB CD 07 FF 00 cs cs) followed by a 23-byte display frame, and a key frame
// (AB CD 07 30 k cs cs) with an acknowledgement and the key's effect on its state.
// Frames with a wrong length byte or checksum are ignored. Its display frames end in the
// same checksum its commands carry, unless told to leave it out (a meter without one). The reading drifts
// like a real one. Every knob and counter may be used from any thread.
//
// Keys (code: effect):
//   4 LEFT, 1 RIGHT  in SET mode: edit the HI limit (LEFT) or the LO limit (RIGHT)
//   2 DOWN, 3 UP     in SET mode: lower/raise the limit being edited by 1 % of the range;
//                    while recalling: previous/next stored reading
//   5 SETUP          SET mode on/off (sub display shows the limit, HI or LO marks which)
//   6 OHM            next range: AUTO, 2m, 20m, 200m, 2, 20, 200, 2K, 20K, AUTO, ...
//   7 START          measuring (START) / holding the last reading (HOLD)
//   8 ZERO           relative mode: the reading when pressed becomes zero
//   9 CLEAR          forget stored readings (M, FULL off) and leave recall
//  10 READ           recall stored readings (LOAD.NO; sub display shows the number)
//  11 SAVE           store the shown reading (M; FULL at 99)
//  12 COMP           comparator: PASS within LO..HI, else FAIL with HI or LO and the beeper
//  13 FT, 14 IND     indicator toggles (fast test, inductive load)
//  15 LIGHT          backlight
//  16 USB            acknowledged, no effect
// Main display: six characters, e.g. "0.1234" with the m prefix and the ohm sign, "OL"
// when out of range or with open leads. Sub display: four characters, the range (e.g.
// "2m"), a limit while in SET mode, or the memory number while recalling.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace km::sim {

class PartScript;

class VirtualMeter {
public:
    static constexpr size_t kDisplayFrameLen = 23;
    static constexpr size_t kAckLen = 7;
    static constexpr int kAutoRange = -1;
    static constexpr int kRangeCount = 8;
    static constexpr int kMemorySize = 99;

    // Replies go out through this: bytes and the idle time the meter leaves before them.
    using Output =
        std::function<void(const std::vector<uint8_t>& bytes, std::chrono::microseconds gapBefore)>;

    struct Counters {
        uint64_t polls = 0;           // poll frames received
        uint64_t keys = 0;            // key frames received
        uint64_t acks = 0;            // positive acknowledgements sent
        uint64_t naks = 0;            // negative acknowledgements sent
        uint64_t lostAcks = 0;        // acknowledgements left out on purpose
        uint64_t displayFrames = 0;   // display frames sent
        uint64_t strayBytes = 0;      // stray bytes sent
        uint64_t splitReplies = 0;    // replies sent in more than one piece
        uint64_t badFrames = 0;       // received frames dropped (length or checksum)
        uint64_t corruptedFrames = 0; // display frames sent with a byte changed after the checksum
        uint64_t writeFailures = 0;   // host writes the bridge was told to refuse
        uint64_t unplugs = 0;         // unplug requests made
    };

    // What the meter shows, as a display frame carries it.
    struct Panel {
        std::string main; // 6 characters, blanks as ' '
        std::string sub;  // 4 characters
        int battery = 0;  // 0..4
        bool set = false, high = false, low = false, comp = false, fail = false, beep = false, pass = false;
        bool hold = false, start = false, ft = false, memory = false;
        bool kilo = false, milli = false, ohm = false, backlight = false;
        bool full = false, loadNo = false, autoRange = false, zero = false, ind = false;
    };

    explicit VirtualMeter(uint32_t seed = 1);

    void setOutput(Output output);
    // Bytes from the UART, in any pieces.
    void receive(const uint8_t* data, size_t len);

    // The frame the meter would send now (the reading as it stands, no drift step).
    std::array<uint8_t, kDisplayFrameLen> displayFrame() const;
    Panel panel() const;
    static Panel decode(const std::array<uint8_t, kDisplayFrameLen>& frame);
    static std::array<uint8_t, kAckLen> ackFrame(uint8_t result);
    static std::array<uint8_t, 7> commandFrame(uint8_t type, uint8_t data);

    // ---- the measured object
    void setResistance(double ohms); // the true value the reading drifts around
    double resistance() const;
    void setOpenLeads(bool open);        // reads "OL"
    void setDrift(double relativeSigma); // per-poll random walk, relative (default 2e-4)
    void setBatteryLevel(int level);     // 0 (no symbol) .. 4
    void setPowered(bool on);            // a meter switched off answers nothing
    // Parts presented one after another (partscript.h) instead of the drifting resistance.
    void setPartScript(std::shared_ptr<PartScript> script);
    std::shared_ptr<PartScript> partScript() const;

    // ---- fault knobs: probabilities 0..1 per reply (or per host write)
    void setStrayBytes(double p);     // 1..3 bytes of noise before a reply
    void setLostAcks(double p);       // the acknowledgement is left out (the command still acts)
    void setNegativeAcks(double p);   // AB CD 07 FF 01 ..; the command is ignored
    void setChunkSplitting(double p); // the reply leaves in 2..4 pieces with idle gaps between
    void setWriteFailures(double p);  // the bridge refuses the host's write
    // Display frames without the checksum (bytes 21 and 22 zero), as a meter that sends none.
    void setSendsChecksum(bool sends);
    // Every n-th display frame from now leaves with one display byte changed after its checksum
    // was made, as the wire may damage it (0: none).
    void setCorruptEvery(uint64_t n);
    // Rolls the write-failure dice; the bridge emulators call this for every host write.
    bool takeWriteFailure();

    // ---- unplugging the bridge this meter hangs on
    void setUnplugHandler(std::function<void()> handler);
    void unplug();                        // asks the handler now
    void setUnplugAfterPolls(uint64_t n); // after the n-th poll from now (0: never)

    Counters counters() const;
    void resetCounters();

private:
    struct Range {
        double fullScale; // ohms
        double unit;      // ohms per displayed unit
        int decimals;
        const char* label;
    };
    static const Range kRanges[kRangeCount];

    void applyKey(uint8_t code);                              // under m_mutex
    void step();                                              // under m_mutex: drift one poll
    double shownValue() const;                                // under m_mutex
    int effectiveRange(double value) const;                   // under m_mutex
    std::array<uint8_t, kDisplayFrameLen> buildFrame() const; // under m_mutex
    bool roll(double p);                                      // under m_mutex
    using Replies = std::vector<std::pair<std::vector<uint8_t>, std::chrono::microseconds>>;
    // Under m_mutex: the answer to a whole frame of type with code (empty: none); *unplugNow set
    // when this poll is the one that pulls the bridge.
    std::vector<uint8_t> answer(uint8_t type, uint8_t code, std::function<void()>* unplugNow);
    // Under m_mutex: reply as it crosses the line, stray bytes before it, split into pieces.
    void send(std::vector<uint8_t> reply, Replies* replies);

    mutable std::mutex m_mutex;
    Output m_output;
    std::vector<uint8_t> m_rx;
    mutable std::mt19937 m_rng;

    double m_resistance = 1.234e-4;
    double m_driftSigma = 2e-4;
    double m_walk = 0.0;
    double m_reading = 1.234e-4;
    bool m_openLeads = false;
    bool m_powered = true;
    int m_battery = 4;

    int m_range = kAutoRange;
    bool m_backlight = false, m_comp = false, m_setup = false, m_editHigh = true;
    bool m_zero = false, m_running = true, m_ft = false, m_ind = false, m_recall = false;
    double m_zeroOffset = 0.0;
    double m_high = 1.30e-4, m_low = 1.15e-4;
    std::vector<double> m_memory;
    size_t m_recallIndex = 0;

    double m_pStray = 0, m_pLostAck = 0, m_pNak = 0, m_pSplit = 0, m_pWriteFail = 0;
    bool m_sendsChecksum = true;
    uint64_t m_corruptEvery = 0;
    uint64_t m_untilCorrupt = 0;
    std::function<void()> m_unplug;
    uint64_t m_unplugAfter = 0;
    Counters m_counters;
    std::shared_ptr<PartScript> m_parts;
};

} // namespace km::sim
