// SPDX-License-Identifier: GPL-3.0-or-later
#include "capturerule.h"

#include <algorithm>
#include <cmath>

namespace km::capture {

namespace {

int decimalsOf(QStringView text) {
    const QStringView t = text.trimmed();
    const qsizetype point = t.indexOf(u'.');
    if (point < 0) return 0;
    int n = 0;
    for (qsizetype i = point + 1; i < t.size() && t[i].isDigit(); ++i)
        ++n;
    return n;
}

bool sameCount(double a, double b) {
    return std::fabs(a - b) <= 1e-9 * std::max(std::fabs(a), std::fabs(b));
}

} // namespace

double countOf(QStringView text, double factor) {
    return factor * std::pow(10.0, -decimalsOf(text));
}

double Band::width(double value, double count) const {
    switch (kind) {
    case Kind::Counts:
        return amount * count;
    case Kind::Percent:
        return amount / 100.0 * std::fabs(value);
    case Kind::Default:
        break;
    }
    return std::max(2.0 * count, 1e-3 * std::fabs(value));
}

std::optional<Band> parseBand(QStringView text, QString* why) {
    QStringView t = text.trimmed();
    Band band;
    band.kind = Band::Kind::Counts;
    if (t.endsWith(u'%')) {
        band.kind = Band::Kind::Percent;
        t = t.chopped(1).trimmed();
    }
    bool ok = false;
    band.amount = t.toDouble(&ok);
    if (!ok || !std::isfinite(band.amount) || band.amount <= 0 ||
        (band.kind == Band::Kind::Percent && band.amount >= 100)) {
        if (why)
            *why =
                QStringLiteral("a number of display counts (2) or a percentage below 100 (0.1%), not \"%1\"")
                    .arg(text);
        return std::nullopt;
    }
    return band;
}

CaptureRule::Step CaptureRule::feed(const Reading& r) {
    Step step;
    // A gap longer than maxGapMs is handled as an interruption before this reading counts, so
    // readings on either side are never averaged together; m_lastMs is then set again from this
    // reading.
    if (m_lastMs && r.ms - *m_lastMs > m_options.maxGapMs) interrupted();
    m_lastMs = r.ms;
    // The Hold notice is raised only on the first held reading of a stretch. While Settling, the
    // contact restarts, so the settle time runs again once the meter measures.
    if (r.hold) {
        // A frozen display may show the part before this one.
        if (!m_held) step.notice = Notice::Hold;
        m_held = true;
        m_window.clear();
        if (m_state == State::Settling) restartContact();
        return step;
    }
    m_held = false;
    // An open reading re-arms from any state and is the only way out of Captured. LiftedUnsettled
    // is reported only if at least one reading had been in contact.
    if (!r.ohms) {
        if (m_state == State::Settling && m_contactReadings > 0) step.notice = Notice::LiftedUnsettled;
        m_state = State::Armed;
        m_window.clear();
        restartContact();
        m_toldNotLifted = false;
        return step;
    }
    switch (m_state) {
    case State::Captured:
        // NotLifted is reported once per capture: m_toldNotLifted stays set until the next open
        // reading clears it.
        if (!m_toldNotLifted &&
            std::fabs(*r.ohms - m_capturedOhms) > m_options.band.width(m_capturedOhms, m_capturedCount)) {
            m_toldNotLifted = true;
            step.notice = Notice::NotLifted;
        }
        return step;
    // Armed goes on to settle with this same reading, so the first reading in contact already
    // counts.
    case State::Armed:
        m_state = State::Settling;
        break;
    case State::Settling:
        break;
    }
    return settle(r);
}

CaptureRule::Step CaptureRule::settle(const Reading& r) {
    Step step;
    // The contact time comes from the first reading in contact and survives range changes. Only an
    // open reading, a hold or an interruption restarts it.
    if (!m_contactMs) {
        m_contactMs = r.ms;
        m_contactReadings = 0;
    }
    ++m_contactReadings;
    const double count = countOf(r.text, r.factor);
    // A different count means another range or resolution, so the window restarts with this
    // reading; m_contactReadings and the settle time keep running.
    if (!m_window.empty() && !sameCount(count, countOf(m_window.back().text, m_window.back().factor))) {
        m_window.clear();
        step.notice = Notice::RangeChanged;
    }
    m_window.push_back(r);
    // A settle below 1 is treated as 1.
    while (m_window.size() > size_t(std::max(1, m_options.settle)))
        m_window.pop_front();
    // Example: settle 3 and readings 100.20, 100.21, 100.22 mOhm give hi - lo = 2e-5 ohm, within
    // the default width max(2e-5, 1.0021e-4). The mean 0.10021 ohm is captured with the text
    // "100.21".
    if (m_window.size() == size_t(std::max(1, m_options.settle))) {
        double lo = *m_window.front().ohms, hi = lo, sum = 0;
        for (const Reading& w : m_window) {
            lo = std::min(lo, *w.ohms);
            hi = std::max(hi, *w.ohms);
            sum += *w.ohms;
        }
        const double mean = sum / double(m_window.size());
        // The readings are display texts: their differences carry the decimal's rounding.
        if (hi - lo <= m_options.band.width(mean, count) + 1e-6 * count) {
            step.capture = settled();
            step.capture->ohms = mean;
            step.capture->text = QString::number(mean / r.factor, 'f', decimalsOf(r.text));
        }
    }
    // The timeout is checked only when the band test did not capture, and it runs from the first
    // reading in contact. The unstable capture keeps the last reading's value and text.
    if (!step.capture && r.ms - *m_contactMs >= m_options.settleTimeMs) {
        step.capture = settled();
        step.capture->kind = Capture::Kind::Unstable;
        step.capture->ohms = *r.ohms;
        step.capture->text = r.text.trimmed();
    }
    // The count stored here belongs to the capturing reading; feed uses it with m_capturedOhms to
    // judge later changes against the band.
    if (step.capture) {
        m_state = State::Captured;
        m_capturedOhms = step.capture->ohms;
        m_capturedCount = count;
        // An unstable part wanders by definition: a change is no sign of the next part.
        m_toldNotLifted = step.capture->kind == Capture::Kind::Unstable;
        m_window.clear();
    }
    return step;
}

Capture CaptureRule::settled() const {
    // An empty window falls back to a default Reading. settle calls this only after pushing r, so
    // there the window holds at least that reading.
    const Reading& last = m_window.empty() ? Reading{} : m_window.back();
    Capture c;
    c.unit = last.unit;
    c.count = countOf(last.text, last.factor);
    c.contactMs = m_contactMs.value_or(last.ms);
    c.atMs = last.ms;
    c.readings = m_contactReadings;
    return c;
}

void CaptureRule::restartContact() {
    m_contactMs.reset();
    m_contactReadings = 0;
}

// The state is kept, so a part already Captured still needs an open reading before the next
// capture.
void CaptureRule::interrupted() {
    m_window.clear();
    m_lastMs.reset();
    if (m_state == State::Settling) restartContact();
}

} // namespace km::capture
