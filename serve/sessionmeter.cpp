#include "sessionmeter.h"

#include "readinglog.h"
#include "readingtable.h"
#include "readingvalue.h"
#include "station.h"

namespace km {

SessionMeter::SessionMeter(StationMeter& meter, QObject* parent) : QObject(parent), m_meter(meter) {
    m_frames = meter.session().FramesDecoded();
    m_timeout.setSingleShot(true);
    m_timeout.setInterval(kTimeoutMs);
    connect(&m_timeout, &QTimer::timeout, this, [this] { answerAll(false); });
    connect(&meter.session(), &MeterSession::panelChanged, this, &SessionMeter::onPanelChanged);
}

void SessionMeter::begin() {
    m_runLimits = m_meter.session().Table().limits();
}

void SessionMeter::end() {
    m_ended = true;
    answerAll(false);
}

void SessionMeter::away() {
    m_last.reset();
    answerAll(false);
}

QString SessionMeter::model() const {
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
    r.overload = panel.MainDisp.trimmed() == QLatin1String("OL");
    m_last = r;
    answerAll(true);
}

void SessionMeter::answerAll(bool fresh) {
    m_timeout.stop();
    // An answer may ask again: the next wait starts after these are done.
    std::vector<std::function<void(bool)>> waiting;
    waiting.swap(m_waiting);
    for (auto& done : waiting)
        done(fresh);
}

void SessionMeter::requestReading(std::function<void(bool)> done) {
    if (!usable()) {
        done(false);
        return;
    }
    m_waiting.push_back(std::move(done));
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
        v = verdictFromPanel(p.Comp, p.Pass, p.Fail);
    }
    if (v == Verdict::None) return std::nullopt;
    return v == Verdict::Fail;
}

} // namespace km
