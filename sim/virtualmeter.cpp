// SPDX-License-Identifier: GPL-3.0-or-later
#include "virtualmeter.h"

#include "partscript.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace km::sim {

namespace {
// Every frame, in either direction, starts with these two bytes in this order; receive hunts for
// the pair.
constexpr uint8_t kH0 = 0xAB, kH1 = 0xCD;
// Commands of the key and poll types are answered; any other type gets a negative ack.
constexpr uint8_t kKeyType = 0x30, kPollType = 0x31, kAckType = 0xFF;
// The largest count the main display shows; a value needing more counts reads OL.
constexpr int kMaxCounts = 19999;
constexpr auto kSplitGap = std::chrono::microseconds(4000);
constexpr size_t kMaxPending = 256;

// Adds the first n bytes into a 16-bit sum that wraps at 65536 and stores it high byte first at n
// and n+1, so frame needs n+2 bytes. Bytes summing to 0x1F3 give 0x01 then 0xF3.
void putChecksum(uint8_t* frame, size_t n) {
    uint16_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum = uint16_t(sum + frame[i]);
    frame[n] = uint8_t(sum >> 8);
    frame[n + 1] = uint8_t(sum);
}

// Keeps the rightmost width characters of a longer string and pads a shorter one with leading
// spaces: "12345" at width 4 gives "2345", "7" gives "   7".
std::string rightAlign(std::string s, size_t width) {
    if (s.size() > width) s = s.substr(s.size() - width);
    return std::string(width - s.size(), ' ') + s;
}
} // namespace

// Ordered from smallest to largest: effectiveRange takes the first that fits, so the order decides
// the auto range.
const VirtualMeter::Range VirtualMeter::kRanges[kRangeCount] = {
    {2e-3, 1e-3, 4, "2m"}, {20e-3, 1e-3, 3, "20m"}, {200e-3, 1e-3, 2, "200m"}, {2.0, 1.0, 4, "2"},
    {20.0, 1.0, 3, "20"},  {200.0, 1.0, 2, "200"},  {2e3, 1e3, 4, "2K"},       {20e3, 1e3, 3, "20K"},
};

VirtualMeter::VirtualMeter(uint32_t seed) : m_rng(seed) {}

void VirtualMeter::setOutput(Output output) {
    std::lock_guard lock(m_mutex);
    m_output = std::move(output);
}

// A seven-byte ack whose result is 0x00 for an ack and 0x01 for a negative ack, as answer sends
// them, with the checksum over the first five bytes.
std::array<uint8_t, VirtualMeter::kAckLen> VirtualMeter::ackFrame(uint8_t result) {
    std::array<uint8_t, kAckLen> f{kH0, kH1, uint8_t(kAckLen), kAckType, result, 0, 0};
    putChecksum(f.data(), 5);
    return f;
}

std::array<uint8_t, 7> VirtualMeter::commandFrame(uint8_t type, uint8_t data) {
    std::array<uint8_t, 7> f{kH0, kH1, 7, type, data, 0, 0};
    putChecksum(f.data(), 5);
    return f;
}

// Settings of 0 or 1 decide without drawing, so they leave m_rng's sequence untouched; between
// them, p 0.25 is true when the draw falls below 0.25.
bool VirtualMeter::roll(double p) {
    if (p <= 0.0) return false;
    if (p >= 1.0) return true;
    return std::uniform_real_distribution<double>(0.0, 1.0)(m_rng) < p;
}

// Bytes are gathered and whole frames answered under the lock; the replies and a due unplug are
// carried out after it is released, so callbacks that lock this meter again cannot deadlock. A
// meter without power drops what it receives.
void VirtualMeter::receive(const uint8_t* data, size_t len) {
    Replies replies;
    std::function<void()> unplugNow;
    Output output;
    {
        std::lock_guard lock(m_mutex);
        if (!m_powered) return;
        m_rx.insert(m_rx.end(), data, data + len);
        for (;;) {
            static constexpr uint8_t kHeader[2] = {kH0, kH1};
            auto it = std::search(m_rx.begin(), m_rx.end(), std::begin(kHeader), std::end(kHeader));
            if (it == m_rx.end()) {
                // Keep a lone first header byte: its partner may be on the way.
                const bool keepLast = !m_rx.empty() && m_rx.back() == kH0;
                m_rx.erase(m_rx.begin(), keepLast ? m_rx.end() - 1 : m_rx.end());
                break;
            }
            // Bytes before the header are discarded; the frame is then awaited until seven bytes
            // are in.
            m_rx.erase(m_rx.begin(), it);
            if (m_rx.size() < 7) break;
            uint8_t check[7];
            std::copy_n(m_rx.begin(), 7, check);
            putChecksum(check, 5);
            // A wrong length byte or checksum drops only the first byte and scans again, so a real
            // frame starting inside the rejected seven bytes is still found.
            if (m_rx[2] != 7 || check[5] != m_rx[5] || check[6] != m_rx[6]) {
                ++m_counters.badFrames;
                m_rx.erase(m_rx.begin());
                continue;
            }
            const uint8_t type = m_rx[3], code = m_rx[4];
            m_rx.erase(m_rx.begin(), m_rx.begin() + 7);
            // Each frame is answered in turn, so two polls in one chunk get two replies in order.
            std::vector<uint8_t> reply = answer(type, code, &unplugNow);
            if (!reply.empty()) send(std::move(reply), &replies);
        }
        if (m_rx.size() > kMaxPending) m_rx.clear();
        output = m_output;
    }
    if (output)
        for (const auto& [bytes, gap] : replies)
            output(bytes, gap);
    if (unplugNow) unplugNow();
}

// A negative ack goes out when the roll hits or the type is unknown, and nothing else happens.
// Otherwise the ack may be lost, but a poll's display frame follows and a key is applied either
// way.
std::vector<uint8_t> VirtualMeter::answer(uint8_t type, uint8_t code, std::function<void()>* unplugNow) {
    std::vector<uint8_t> reply;
    if (roll(m_pNak) || (type != kPollType && type != kKeyType)) {
        const auto nak = ackFrame(0x01);
        reply.assign(nak.begin(), nak.end());
        ++m_counters.naks;
    } else {
        if (roll(m_pLostAck)) {
            ++m_counters.lostAcks;
        } else {
            const auto ack = ackFrame(0x00);
            reply.assign(ack.begin(), ack.end());
            ++m_counters.acks;
        }
        if (type == kPollType) {
            ++m_counters.polls;
            step();
            auto frame = buildFrame();
            // Counts down from N: with corrupt=3, polls 3, 6 and 9 are damaged. The flip comes
            // after buildFrame's checksum, so a frame that carries one fails it.
            if (m_corruptEvery > 0 && --m_untilCorrupt == 0) {
                m_untilCorrupt = m_corruptEvery;
                frame[5] ^= 0x01; // a main display digit: a plainly wrong reading if logged
                ++m_counters.corruptedFrames;
            }
            reply.insert(reply.end(), frame.begin(), frame.end());
            ++m_counters.displayFrames;
            // The countdown stops at zero, so this fires once; with no handler set then, the poll
            // passes without unplugging. receive calls the handler after the replies have been
            // output.
            if (m_unplugAfter > 0 && --m_unplugAfter == 0 && m_unplug) {
                *unplugNow = m_unplug;
                ++m_counters.unplugs;
            }
        } else {
            ++m_counters.keys;
            applyKey(code);
        }
    }
    return reply;
}

// Stray bytes go in front of the reply and are never kH0, so they cannot start a false header;
// they are added before any split and may be split with it.
void VirtualMeter::send(std::vector<uint8_t> reply, Replies* replies) {
    if (roll(m_pStray)) {
        const int n = 1 + int(m_rng() % 3);
        for (int i = 0; i < n; ++i) {
            uint8_t b = uint8_t(m_rng());
            if (b == kH0) b = 0x00;
            reply.insert(reply.begin(), b);
        }
        m_counters.strayBytes += n;
    }
    if (reply.size() > 1 && roll(m_pSplit)) {
        // Two to four pieces from random cuts in 1..size-1, equal cuts merging. A seven-byte ack
        // cut at 3, 3 and 5 gives bytes 0-2 with no gap, then 3-4 and 5-6 after kSplitGap each.
        const int pieces = 2 + int(m_rng() % 3);
        std::vector<size_t> cuts;
        for (int i = 1; i < pieces; ++i)
            cuts.push_back(1 + m_rng() % (reply.size() - 1));
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        size_t from = 0;
        for (size_t cut : cuts) {
            replies->emplace_back(std::vector<uint8_t>(reply.begin() + from, reply.begin() + cut),
                                  from == 0 ? std::chrono::microseconds(0) : kSplitGap);
            from = cut;
        }
        replies->emplace_back(std::vector<uint8_t>(reply.begin() + from, reply.end()), kSplitGap);
        ++m_counters.splitReplies;
    } else {
        replies->emplace_back(std::move(reply), std::chrono::microseconds(0));
    }
}

// A held meter keeps its last reading. With a part script the script decides the leads and the
// value; while open, the reading stays as it was.
void VirtualMeter::step() {
    if (!m_running) return;
    if (m_parts) {
        const PartScript::Shown shown = m_parts->next(std::chrono::steady_clock::now());
        m_openLeads = shown.open;
        if (!shown.open) {
            const Range& r = kRanges[effectiveRange(shown.ohms)];
            // One display count is unit × 10^-decimals of the range the value lands in: 100.2
            // falls in the 200 range, where a count is 0.01, so +1 gives 100.21.
            m_reading = shown.ohms + shown.noiseCounts * r.unit * std::pow(10.0, -r.decimals);
        }
        return;
    }
    // Without a script the reading follows a damped random walk: each poll keeps 95% of the
    // deviation and adds Gaussian noise of m_driftSigma, so it hovers around zero with a spread
    // near 3.2 times sigma.
    std::normal_distribution<double> noise(0.0, m_driftSigma);
    m_walk = 0.95 * m_walk + noise(m_rng);
    m_reading = m_resistance * (1.0 + m_walk);
}

// The offset is the reading captured when key 8 switched zero on.
double VirtualMeter::shownValue() const {
    return m_reading - (m_zero ? m_zeroOffset : 0.0);
}

// A fixed range is returned even when the value overflows it, and formatMain then shows OL. In
// auto, 150 needs 1500000 counts in the 2 range, 150000 in the 20 range and 15000 in the 200
// range, which is chosen; beyond all, the last is used.
int VirtualMeter::effectiveRange(double value) const {
    if (m_range != kAutoRange) return m_range;
    for (int i = 0; i < kRangeCount; ++i)
        if (std::llround(std::fabs(value) / kRanges[i].unit * std::pow(10.0, kRanges[i].decimals)) <=
            kMaxCounts)
            return i;
    return kRangeCount - 1;
}

namespace {
// Six characters for value in range r, or "OL" when it does not fit.
std::string formatMain(double value, double unit, int decimals) {
    const double shown = value / unit;
    if (std::llround(std::fabs(shown) * std::pow(10.0, decimals)) > kMaxCounts) return "    OL";
    char text[32];
    // Decimals drop until six characters fit: -150 in the 200 range prints "-150.00", seven
    // characters, so "-150.0" is shown.
    int d = decimals;
    do {
        std::snprintf(text, sizeof text, "%.*f", d, shown);
    } while (std::string(text).size() > 6 && --d >= 0);
    return rightAlign(text, 6);
}

// Four characters for a limit, trying three decimals down to none: 150 in units of 1 passes
// "150.000", "150.00" and "150.0" before " 150"; wider still gives "  OL".
std::string formatLimit(double value, double unit) {
    char text[32];
    for (int d = 3; d >= 0; --d) {
        std::snprintf(text, sizeof text, "%.*f", d, value / unit);
        if (std::string(text).size() <= 4) return rightAlign(text, 4);
    }
    return "  OL";
}
} // namespace

// Expects m_mutex held, as answer and displayFrame ensure. Main text fills bytes 9 down to 4 and
// sub text 13 down to 10, first character at the highest byte, spaces as 0; flags follow in 14 to
// 20.
std::array<uint8_t, VirtualMeter::kDisplayFrameLen> VirtualMeter::buildFrame() const {
    std::array<uint8_t, kDisplayFrameLen> f{};
    f[0] = kH0;
    f[1] = kH1;
    f[2] = uint8_t(kDisplayFrameLen);
    f[3] = 0x01;

    std::string main, sub;
    int range;
    bool high = false, low = false, pass = false, fail = false;
    if (m_recall) {
        // Recall shows stored values, not the live reading or OL for open leads: dashes and sub 0
        // with nothing stored, otherwise the value and its 1-based number.
        if (m_memory.empty()) {
            range = effectiveRange(0.0);
            main = "  ----";
            sub = "   0";
        } else {
            const double v = m_memory[m_recallIndex];
            range = m_range != kAutoRange ? m_range : effectiveRange(v);
            main = formatMain(v, kRanges[range].unit, kRanges[range].decimals);
            sub = rightAlign(std::to_string(m_recallIndex + 1), 4);
        }
    } else {
        const double v = shownValue();
        range = effectiveRange(v);
        const Range& r = kRanges[range];
        main = m_openLeads ? std::string("    OL") : formatMain(v, r.unit, r.decimals);
        // Over covers open leads and an overflowing value alike; in comparison an over reading
        // counts as high, and pass needs neither high nor low.
        const bool over = main.find("OL") != std::string::npos;
        if (m_setup) {
            sub = formatLimit(m_editHigh ? m_high : m_low, r.unit);
            high = m_editHigh;
            low = !m_editHigh;
        } else {
            sub = rightAlign(r.label, 4);
            if (m_comp) {
                high = over || v > m_high;
                low = !over && v < m_low;
                pass = !high && !low;
                fail = !pass;
            }
        }
    }
    for (int k = 0; k < 6; ++k)
        f[9 - k] = main[k] == ' ' ? 0 : uint8_t(main[k]);
    for (int k = 0; k < 4; ++k)
        f[13 - k] = sub[k] == ' ' ? 0 : uint8_t(sub[k]);

    // A set battery shows bit 0 and one bit per level up to 3, level 4 adding bit 0 of byte 15:
    // level 2 gives byte 14 = 0x07.
    if (m_battery > 0) {
        f[14] |= 0x01;
        for (int level = 1; level <= std::min(m_battery, 3); ++level)
            f[14] |= uint8_t(1u << level);
        if (m_battery >= 4) f[15] |= 0x01;
    }
    f[15] |= uint8_t((m_setup ? 0x02 : 0) | (high ? 0x04 : 0) | (low ? 0x08 : 0));
    f[16] = uint8_t((m_comp ? 0x01 : 0) | (fail ? 0x02 : 0) | (fail ? 0x04 : 0) | (pass ? 0x08 : 0));
    f[17] = uint8_t((!m_running ? 0x01 : 0) | (m_running ? 0x02 : 0) | (m_ft ? 0x04 : 0) |
                    (!m_memory.empty() ? 0x08 : 0));
    const double unit = kRanges[range].unit;
    f[18] = uint8_t((unit > 1.0 ? 0x01 : 0) | (unit < 1.0 ? 0x02 : 0) | 0x04 | (m_backlight ? 0x08 : 0));
    f[19] = uint8_t((int(m_memory.size()) >= kMemorySize ? 0x01 : 0) | (m_recall ? 0x02 : 0) |
                    (m_range == kAutoRange ? 0x08 : 0));
    f[20] = uint8_t((m_zero ? 0x01 : 0) | (m_ind ? 0x02 : 0));
    if (m_sendsChecksum) putChecksum(f.data(), 21);
    return f;
}

// UP and DOWN step by 1% of the full scale of the range the shown value lands in; limits never go
// below 0 and the recall position wraps both ways.
void VirtualMeter::applyKey(uint8_t code) {
    const double step = kRanges[effectiveRange(shownValue())].fullScale / 100.0;
    switch (code) {
    case 4: // LEFT: the HI limit
    case 1: // RIGHT: the LO limit
        if (m_setup) m_editHigh = code == 4;
        break;
    case 2: // DOWN
    case 3: // UP
        if (m_setup) {
            double& limit = m_editHigh ? m_high : m_low;
            limit = std::max(0.0, limit + (code == 3 ? step : -step));
        } else if (m_recall && !m_memory.empty()) {
            if (code == 3)
                m_recallIndex = (m_recallIndex + 1) % m_memory.size();
            else
                m_recallIndex = (m_recallIndex + m_memory.size() - 1) % m_memory.size();
        }
        break;
    case 5:
        m_setup = !m_setup;
        break;
    case 6:
        // Steps through the fixed ranges one by one; from the last it returns to auto.
        m_range = m_range + 1 >= kRangeCount ? kAutoRange : m_range + 1;
        break;
    case 7:
        m_running = !m_running;
        break;
    case 8:
        m_zero = !m_zero;
        // Switching zero on stores the current reading as the offset; switching it off clears it.
        m_zeroOffset = m_zero ? m_reading : 0.0;
        break;
    case 9:
        m_memory.clear();
        m_recall = false;
        m_recallIndex = 0;
        break;
    case 10:
        m_recall = !m_recall;
        m_recallIndex = 0;
        break;
    case 11:
        // Stores the shown value only while there is room and the leads are in contact.
        if (int(m_memory.size()) < kMemorySize && !m_openLeads) m_memory.push_back(shownValue());
        break;
    case 12:
        m_comp = !m_comp;
        break;
    case 13:
        m_ft = !m_ft;
        break;
    case 14:
        m_ind = !m_ind;
        break;
    case 15:
        m_backlight = !m_backlight;
        break;
    default: // 16 USB and unknown codes: acknowledged, nothing else
        break;
    }
}

std::array<uint8_t, VirtualMeter::kDisplayFrameLen> VirtualMeter::displayFrame() const {
    std::lock_guard lock(m_mutex);
    return buildFrame();
}

VirtualMeter::Panel VirtualMeter::panel() const {
    return decode(displayFrame());
}

// Reverses buildFrame's layout. The battery bits of bytes 14 and 15 join into five bits, and while
// bit 0 is set the level is the highest other bit: 0x07 gives 2.
VirtualMeter::Panel VirtualMeter::decode(const std::array<uint8_t, kDisplayFrameLen>& f) {
    Panel p;
    for (int k = 0; k < 6; ++k)
        p.main += f[9 - k] == 0 ? ' ' : char(f[9 - k]);
    for (int k = 0; k < 4; ++k)
        p.sub += f[13 - k] == 0 ? ' ' : char(f[13 - k]);
    const unsigned bat = (f[14] & 0x0F) | ((f[15] & 1u) << 4);
    p.battery = !(bat & 1)     ? 0
                : (bat & 0x10) ? 4
                : (bat & 0x08) ? 3
                : (bat & 0x04) ? 2
                : (bat & 0x02) ? 1
                               : 0;
    p.set = f[15] & 0x02;
    p.high = f[15] & 0x04;
    p.low = f[15] & 0x08;
    p.comp = f[16] & 0x01;
    p.fail = f[16] & 0x02;
    p.beep = f[16] & 0x04;
    p.pass = f[16] & 0x08;
    p.hold = f[17] & 0x01;
    p.start = f[17] & 0x02;
    p.ft = f[17] & 0x04;
    p.memory = f[17] & 0x08;
    p.kilo = f[18] & 0x01;
    p.milli = !p.kilo && (f[18] & 0x02);
    p.ohm = f[18] & 0x04;
    p.backlight = f[18] & 0x08;
    p.full = f[19] & 0x01;
    p.loadNo = f[19] & 0x02;
    p.autoRange = f[19] & 0x08;
    p.zero = f[20] & 0x01;
    p.ind = f[20] & 0x02;
    return p;
}

// Resets the walk and reading so the new value shows at once, with no drift carried over.
void VirtualMeter::setResistance(double ohms) {
    std::lock_guard lock(m_mutex);
    m_resistance = ohms;
    m_walk = 0.0;
    m_reading = ohms;
}

double VirtualMeter::resistance() const {
    std::lock_guard lock(m_mutex);
    return m_resistance;
}

void VirtualMeter::setOpenLeads(bool open) {
    std::lock_guard lock(m_mutex);
    m_openLeads = open;
}

void VirtualMeter::setDrift(double relativeSigma) {
    std::lock_guard lock(m_mutex);
    m_driftSigma = std::max(0.0, relativeSigma);
}

void VirtualMeter::setPartScript(std::shared_ptr<PartScript> script) {
    std::lock_guard lock(m_mutex);
    m_parts = std::move(script);
}

std::shared_ptr<PartScript> VirtualMeter::partScript() const {
    std::lock_guard lock(m_mutex);
    return m_parts;
}

void VirtualMeter::setBatteryLevel(int level) {
    std::lock_guard lock(m_mutex);
    m_battery = std::clamp(level, 0, 4);
}

void VirtualMeter::setPowered(bool on) {
    std::lock_guard lock(m_mutex);
    m_powered = on;
    m_rx.clear();
}

void VirtualMeter::setStrayBytes(double p) {
    std::lock_guard lock(m_mutex);
    m_pStray = p;
}

void VirtualMeter::setLostAcks(double p) {
    std::lock_guard lock(m_mutex);
    m_pLostAck = p;
}

void VirtualMeter::setNegativeAcks(double p) {
    std::lock_guard lock(m_mutex);
    m_pNak = p;
}

void VirtualMeter::setChunkSplitting(double p) {
    std::lock_guard lock(m_mutex);
    m_pSplit = p;
}

void VirtualMeter::setWriteFailures(double p) {
    std::lock_guard lock(m_mutex);
    m_pWriteFail = p;
}

void VirtualMeter::setSendsChecksum(bool sends) {
    std::lock_guard lock(m_mutex);
    m_sendsChecksum = sends;
}

// Restarts the countdown, so the N-th poll from now is the first damaged; 0 switches damage off.
void VirtualMeter::setCorruptEvery(uint64_t n) {
    std::lock_guard lock(m_mutex);
    m_corruptEvery = n;
    m_untilCorrupt = n;
}

bool VirtualMeter::takeWriteFailure() {
    std::lock_guard lock(m_mutex);
    if (!roll(m_pWriteFail)) return false;
    ++m_counters.writeFailures;
    return true;
}

void VirtualMeter::setUnplugHandler(std::function<void()> handler) {
    std::lock_guard lock(m_mutex);
    m_unplug = std::move(handler);
}

// The handler is copied under the lock and called after it, as in receive; the unplug counts only
// when a handler is set.
void VirtualMeter::unplug() {
    std::function<void()> handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_unplug;
        if (handler) ++m_counters.unplugs;
    }
    if (handler) handler();
}

void VirtualMeter::setUnplugAfterPolls(uint64_t n) {
    std::lock_guard lock(m_mutex);
    m_unplugAfter = n;
}

VirtualMeter::Counters VirtualMeter::counters() const {
    std::lock_guard lock(m_mutex);
    return m_counters;
}

void VirtualMeter::resetCounters() {
    std::lock_guard lock(m_mutex);
    m_counters = {};
}

} // namespace km::sim
