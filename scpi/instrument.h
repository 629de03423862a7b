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
    static constexpr int kMaxWaitingLines = 64;

    Instrument(InstrumentMeter& meter, QByteArray version, QObject* parent = nullptr);
    ~Instrument() override;

    void receive(QByteArrayView bytes);
    // A command is waiting for the meter.
    bool waiting() const { return m_waiting; }

signals:
    // One line of answers, LF included.
    void answer(const QByteArray& line);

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
    // The line being run.
    std::vector<Command> m_commands;
    size_t m_next = 0;
    QList<QByteArray> m_answers;
    QList<QByteArray> m_path; // the keywords a relative header follows
    bool m_running = false;
    bool m_waiting = false;
    bool m_stepping = false;
    int m_esr = 0, m_ese = 0, m_sre = 0;
};

} // namespace km::scpi
