// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The meter as a SCPI instrument: the command set over an InstrumentMeter, for one client.
// Bytes go in as they come (`receive`); each line's answers leave as one line (`answer`), in
// order. A command that waits for the meter (READ?, MEAS:RES?, SYST:KEY) holds the client's
// later commands behind it, so answers never overtake each other.

#include "errorqueue.h"
#include "instrumentmeter.h"
#include "linesplitter.h"
#include "parser.h"

#include <QByteArray>
#include <QObject>

#include <deque>
#include <vector>

namespace km::scpi {

// The front-panel keys SYSTem:KEY takes, by name; 0 for an unknown one.
int keyCode(QByteArrayView name);
QByteArray keyNames(); // "LEFT,DOWN,...", in code order

class Instrument : public QObject {
    Q_OBJECT
public:
    Instrument(InstrumentMeter& meter, QByteArray version, QObject* parent = nullptr);
    ~Instrument() override;

    // Bytes are kept as they come and taken apart one line at a time, as each is run; the caller
    // bounds the memory by not feeding more while buffered() is large.
    void receive(QByteArrayView bytes);
    // The client sends no more: a last line without its LF is run as a line.
    void endOfInput();
    // Paused: no further line is started (its answers would find no room).
    void setPaused(bool paused);
    // A command is waiting for the meter.
    bool waiting() const { return m_waiting; }
    // Bytes received and not yet taken as lines.
    qsizetype buffered() const { return m_input.size() - m_inputAt; }
    // Something received is still to be run or answered.
    bool busy() const { return m_running || !m_lines.empty() || buffered() > 0; }

signals:
    // One line of answers, LF included.
    void answer(const QByteArray& line);
    // A whole command line came from the client.
    void lineReceived();
    // A line was run to its end: room for more input.
    void lineDone();

private:
    enum class Outcome { Done, Waiting };
    using Handler = Outcome (Instrument::*)(const Command&);
    struct Entry {
        HeaderPattern pattern;
        Handler handler;
        int params; // -1: checked by the handler
    };
    static const std::vector<Entry>& table();

    void queueLine(QByteArray line, bool overrun);
    void splitOne();
    bool lineAhead() const;
    void pump();
    void step();
    void run(const Command& c);
    const Entry* resolve(const Command& c);
    void fail(int code, const QByteArray& detail = {});
    void reply(const QByteArray& text) { m_answers.append(text); }
    void resume(const QByteArray& text);
    void awaitFrames(int frames, std::function<void(bool)> done);

    Outcome idn(const Command&);
    Outcome rst(const Command&);
    Outcome cls(const Command&);
    Outcome opc(const Command&);
    Outcome opcQuery(const Command&);
    Outcome nothing(const Command&);
    Outcome esrQuery(const Command&);
    Outcome ese(const Command&);
    Outcome eseQuery(const Command&);
    Outcome sre(const Command&);
    Outcome sreQuery(const Command&);
    Outcome stbQuery(const Command&);
    Outcome tstQuery(const Command&);
    Outcome errorQuery(const Command&);
    Outcome errorCount(const Command&);
    Outcome versionQuery(const Command&);
    Outcome measure(const Command&);
    Outcome fetch(const Command&);
    Outcome initiate(const Command&);
    Outcome abort(const Command&);
    Outcome fetchPart(const Command&);
    Outcome displayMain(const Command&);
    Outcome displaySub(const Command&);
    Outcome key(const Command&);
    Outcome keyCatalog(const Command&);
    Outcome lowerLimit(const Command&);
    Outcome upperLimit(const Command&);
    Outcome lowerLimitQuery(const Command&);
    Outcome upperLimitQuery(const Command&);
    Outcome limitFail(const Command&);
    Outcome setLimit(const Command& c, bool lower);
    Outcome limitQuery(const Command& c, bool lower);
    Outcome optQuery(const Command&);
    Outcome operEvent(const Command&);
    Outcome operCondition(const Command&);
    Outcome operEnable(const Command&);
    Outcome operEnableQuery(const Command&);
    Outcome quesEvent(const Command&);
    Outcome quesCondition(const Command&);
    Outcome quesEnable(const Command&);
    Outcome quesEnableQuery(const Command&);
    Outcome statusPreset(const Command&);
    bool enableValue(const Command& c, int* value);
    int quesCondition() const;
    void sampleQuestionable();
    int statusByte();
    void settleLimits();
    bool registerValue(const Command& c, int* value);

    InstrumentMeter& m_meter;
    QByteArray m_version;
    LineSplitter m_splitter;
    ErrorQueue m_errors;
    struct Line {
        QByteArray text;
        bool overrun = false;
    };
    std::deque<Line> m_lines;
    QByteArray m_input;
    qsizetype m_inputAt = 0;
    bool m_paused = false;
    bool m_pumping = false;
    bool m_lineWaited = false; // the line being run waited for the meter
    // The line being run.
    std::vector<Command> m_commands;
    size_t m_next = 0;
    QList<QByteArray> m_answers;
    QList<QByteArray> m_path; // the keywords a relative header follows
    bool m_running = false;
    bool m_waiting = false;
    bool m_stepping = false;
    // Limits set by the line being run, checked together once it ends (SCPI's coupled
    // settings): the window the line asked for, or on any error the old one kept.
    std::optional<LimitPair> m_pendingLimits;
    bool m_limitsRefused = false;
    // Power-on (bit 7) until the first *ESR? or *CLS: each client's session starts as a power-on.
    int m_esr = 0x80, m_ese = 0, m_sre = 0;
    int m_operEvent = 0, m_operEnable = 0;
    int m_quesEvent = 0, m_quesEnable = 0, m_quesLast = 0;
    bool m_measuring = false;
};

} // namespace km::scpi
