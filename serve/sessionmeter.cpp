// SPDX-License-Identifier: GPL-3.0-or-later
#include "sessionmeter.h"

#include "partrecord.h"
#include "readinglog.h"
#include "readingtable.h"
#include "readingvalue.h"
#include "station.h"

namespace km {

SessionMeter::SessionMeter(StationMeter& meter, QObject* parent) : QObject(parent), m_meter(meter) {
    // Starting from the session's current count means only frames decoded after construction
    // become readings.
    m_frames = meter.session().FramesDecoded();
    m_timeout.setSingleShot(true);
    m_timeout.setInterval(kTimeoutMs);
    // A request left unanswered for kTimeoutMs (2000 ms) is answered with fresh = false.
    connect(&m_timeout, &QTimer::timeout, this, [this] { answerAll(false); });
    connect(&meter.session(), &MeterSession::panelChanged, this, &SessionMeter::onPanelChanged);
    // What happened while the meter was silent or gone went unseen.
    connect(&meter.session(), &MeterSession::meterSilent, this, [this] {
        if (m_rule) m_rule->interrupted();
    });
    connect(&meter.session(), &MeterSession::closed, this, [this] {
        if (m_rule) m_rule->interrupted();
    });
}

// defaultLimits() and resetLimits() both use this snapshot; before begin() it is a
// default-constructed Limits.
void SessionMeter::begin() {
    m_runLimits = m_meter.session().Table().limits();
}

void SessionMeter::end() {
    // Inspection stops first so the session's interval and logging are restored before the meter
    // is marked ended; m_ended keeps usable() false for good.
    stopInspect();
    m_ended = true;
    answerAll(false);
}

void SessionMeter::away() {
    // m_ended stays unchanged, so requests and keys work again once the session reconnects.
    m_last.reset();
    answerAll(false);
}

QString SessionMeter::model() const {
    // DMCP2110 gives "CP2110"; every other model gives "CH9329".
    return m_meter.device().Model == DMCP2110 ? QStringLiteral("CP2110") : QStringLiteral("CH9329");
}

QString SessionMeter::serial() const {
    return m_meter.device().SerialNumber;
}

bool SessionMeter::usable() const {
    return !m_ended && m_meter.session().Connected();
}

void SessionMeter::onPanelChanged() {
    // The panel also changes for the link blink and the link closing: only a decoded frame is a reading.
    const MeterSession& session = m_meter.session();
    if (session.FramesDecoded() == m_frames) return;
    m_frames = session.FramesDecoded();
    const TPanelState& panel = session.Panel();
    scpi::MeterReading r;
    r.main = panel.MainDisp;
    r.sub = panel.SubDisp;
    r.ohms = ohmsOf(panel.MainDisp, unitText(panel.Ohm, panel.UnitA));
    // Overload only when the main display, spaces trimmed, reads exactly "OL".
    r.overload = panel.MainDisp.trimmed() == QLatin1String("OL");
    m_last = r;
    if (m_rule) feedRule();
    // Waiting requests are answered only after m_last and any part result are updated, so each
    // callback sees the new reading.
    answerAll(true);
    pollNext();
}

namespace {
// The interval clock while polling back to back: the watch for a reply that never comes.
constexpr int kBackToBackWatchMs = 200;
} // namespace

bool SessionMeter::startInspect() {
    if (!usable()) return false;
    // Already inspecting: returns true without restarting the rule, the clock or the part count.
    if (m_rule) return true;
    m_rule.emplace(capture::Options{});
    m_clock.start();
    MeterSession& session = m_meter.session();
    m_savedInterval = session.Interval();
    session.SetInterval(kBackToBackWatchMs);
    // A row per back-to-back poll would fill memory over a shift; the parts are the record.
    session.SetLogging(false);
    pollNext();
    return true;
}

void SessionMeter::stopInspect() {
    if (!m_rule) return;
    m_rule.reset();
    MeterSession& session = m_meter.session();
    session.SetInterval(m_savedInterval);
    session.SetLogging(true);
    // The sampling timer restarts only when connected; otherwise the session restarts it itself
    // when the link opens.
    if (session.Connected()) session.SamplingTimer().start();
}

void SessionMeter::pollNext() {
    if (!m_rule || !usable()) return;
    MeterSession& session = m_meter.session();
    // Restarting the timer makes the 200 ms watch count from this poll; a new poll is queued only
    // when the command queue is empty, so polls never pile up.
    session.SamplingTimer().start();
    if (session.CommandManager().Count() == 0) session.Poll();
}

void SessionMeter::feedRule() {
    const TPanelState& panel = m_meter.session().Panel();
    const capture::Reading r = captureReadingOf(panel, m_clock.elapsed());
    const capture::CaptureRule::Step step = m_rule->feed(r);
    if (!step.capture) return;
    const capture::Capture& c = *step.capture;
    scpi::PartResult part;
    // m_parts is never reset, not even by stopInspect, so parts are numbered from 1 across all
    // inspections of this meter.
    part.sequence = ++m_parts;
    part.partId = QString::number(part.sequence);
    part.corrected = c.ohms;
    part.verdict = partVerdictText(partVerdict(c.kind, c.ohms, m_meter.session().Table().limits(),
                                               verdictFromPanel(panel.Comp, panel.Pass, panel.Fail)));
    // Settle time in seconds, e.g. 1250 ms gives 1.25.
    part.settleSeconds = double(c.settleMs()) / 1000.0;
    m_lastPart = part;
}

void SessionMeter::answerAll(bool fresh) {
    m_timeout.stop();
    // An answer may ask again: the next wait starts after these are done.
    std::vector<std::function<void(bool)>> waiting;
    // The list is swapped out and the timer stopped first, so a callback that requests again lands
    // in a fresh m_waiting and starts a new full wait.
    waiting.swap(m_waiting);
    for (auto& done : waiting)
        done(fresh);
}

void SessionMeter::requestReading(std::function<void(bool)> done) {
    if (!usable()) {
        // Refused at once, before returning, without waiting for the timeout.
        done(false);
        return;
    }
    m_waiting.push_back(std::move(done));
    // Only the first waiter starts the timer, so later requests share its deadline; each request
    // still polls.
    if (!m_timeout.isActive()) m_timeout.start();
    m_meter.session().Poll();
}

bool SessionMeter::pressKey(int code) {
    if (!usable()) return false;
    // Sent now rather than at the next sampling tick.
    m_meter.session().KeyClick(code);
    m_meter.session().Poll();
    return true;
}

scpi::LimitPair SessionMeter::limits() const {
    const Limits& l = m_meter.session().Table().limits();
    return {l.lo, l.hi};
}

void SessionMeter::setLimits(const scpi::LimitPair& limits) {
    m_meter.session().Table().setLimits(Limits{limits.lower, limits.upper});
}

void SessionMeter::resetLimits() {
    m_meter.session().Table().setLimits(m_runLimits);
}

std::optional<bool> SessionMeter::failed() const {
    const Limits& limits = m_meter.session().Table().limits();
    Verdict v = Verdict::None;
    if (limits.isSet()) {
        // Past the range is past any upper limit.
        if (m_last) v = m_last->overload && limits.hi ? Verdict::Fail : judge(limits, m_last->ohms);
    } else {
        const TPanelState& p = m_meter.session().Panel();
        // Without limits of its own, the meter's panel comparator decides.
        v = verdictFromPanel(p.Comp, p.Pass, p.Fail);
    }
    if (v == Verdict::None) return std::nullopt;
    return v == Verdict::Fail;
}

} // namespace km
