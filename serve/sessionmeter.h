// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A station's meter as the SCPI instrument sees it: every display frame the session decodes
// (stored as a row or not) is the meter's last reading; a request polls at once and is
// answered by the next frame, or after kTimeoutMs without one.

#include "capturerule.h"
#include "instrumentmeter.h"
#include "readinglimits.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>
#include <optional>
#include <vector>

namespace km {

class StationMeter;

class SessionMeter : public QObject, public scpi::InstrumentMeter {
    Q_OBJECT
public:
    // Three writes of a poll with their resend waits fit well inside.
    static constexpr int kTimeoutMs = 2000;

    explicit SessionMeter(StationMeter& meter, QObject* parent = nullptr);
    // The meter is open and the run set up: its limits now are the ones *RST goes back to.
    void begin();
    // The meter's stream ended: waits are answered at once, keys refused.
    void end();
    // Its bridge was removed: waits are answered at once, and the last reading, from before, is
    // not given for the meter once it is back.
    void away();

    QString model() const override;
    QString serial() const override;
    std::optional<scpi::MeterReading> lastReading() const override { return m_last; }
    void requestReading(std::function<void(bool)> done) override;
    bool pressKey(int code) override;
    bool present() const override { return usable(); }
    scpi::LimitPair limits() const override;
    void setLimits(const scpi::LimitPair& limits) override;
    void resetLimits() override;
    scpi::LimitPair defaultLimits() const override { return {m_runLimits.lo, m_runLimits.hi}; }
    std::optional<bool> failed() const override;
    // INITiate: the session polled back to back, each part captured by the capture rule of
    // `km305 inspect` (its defaults) and judged by the limits; ABORt (or *RST): the run's pace again.
    bool startInspect() override;
    void stopInspect() override;
    bool inspecting() const override { return m_rule.has_value(); }
    std::optional<scpi::PartResult> lastPart() const override { return m_lastPart; }

private:
    void feedRule();
    void pollNext();
    void onPanelChanged();
    void answerAll(bool fresh);
    bool usable() const;

    StationMeter& m_meter;
    uint64_t m_frames = 0;
    std::optional<scpi::MeterReading> m_last;
    std::vector<std::function<void(bool)>> m_waiting;
    QTimer m_timeout;
    Limits m_runLimits;
    bool m_ended = false;
    std::optional<capture::CaptureRule> m_rule; // while inspecting
    QElapsedTimer m_clock;
    std::optional<scpi::PartResult> m_lastPart;
    qint64 m_parts = 0;
    int m_savedInterval = 0;
};

} // namespace km
