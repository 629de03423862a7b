// SPDX-License-Identifier: GPL-3.0-or-later
#include "instrument.h"

#include <QPointer>

#include <array>
#include <utility>

namespace km::scpi {

namespace {

// SCPI's "not a number" and overload values.
constexpr double kNotANumber = 9.91e37;
// valueOf sends this for a reading that shows overload; kNotANumber stands for no reading or no
// resistance.
constexpr double kOverload = 9.9e37;
// A limit is a resistance from zero; MAX is this, well below the overload value.
constexpr double kLargestLimit = 1e36;

// STATus:OPERation: a measurement under way (SCPI's MEASuring bit).
constexpr int kOperMeasuring = 1 << 4;
// STATus:QUEStionable: the reading past the range (OL), and below/above the limits.
constexpr int kQuesOverload = 1 << 9;
// quesCondition sets this bit, kQuesUpperFail or both of them only while the meter reports a
// failed verdict.
constexpr int kQuesLowerFail = 1 << 11;
constexpr int kQuesUpperFail = 1 << 12;

// keyCode returns the index plus one, so "LEFT" is 1 and "LIGHT" is 15, and 0 means no key. The
// order here fixes the codes passed to pressKey and the order keyNames lists them in.
constexpr std::array<const char*, 15> kKeys{"LEFT",  "DOWN", "UP",   "RIGHT", "SETUP", "OHM", "START", "ZERO",
                                            "CLEAR", "READ", "SAVE", "COMP",  "FT",    "IND", "LIGHT"};

// Overload wins over a value. A reading with neither overload nor ohms answers the same "not a
// number" as no reading at all.
QByteArray valueOf(const std::optional<MeterReading>& reading) {
    if (reading && reading->overload) return formatNr3(kOverload);
    if (reading && reading->ohms) return formatNr3(*reading->ohms);
    return formatNr3(kNotANumber);
}

// Strips one pair of matching quotes, single or double: "UP" in quotes becomes UP. A lone quote or
// mismatched quotes leave the parameter as it is.
QByteArray unquoted(const QByteArray& param) {
    if (param.size() >= 2 && (param.front() == '"' || param.front() == '\'') && param.back() == param.front())
        return param.mid(1, param.size() - 2);
    return param;
}

// Fields of *IDN? are comma-separated: none of ours may hold one.
QByteArray idnField(const QString& text, const char* empty) {
    // Trims first, then replaces each comma, semicolon, double quote, CR or LF with '_', so "A,1"
    // becomes "A_1". A field that is empty after trimming becomes `empty`.
    QByteArray out = text.toLatin1().trimmed();
    for (char& c : out)
        if (c == ',' || c == ';' || c == '"' || c == '\n' || c == '\r') c = '_';
    return out.isEmpty() ? QByteArray(empty) : out;
}

} // namespace

// Case is ignored because the name is upper-cased before the compare: "up" gives 3.
int keyCode(QByteArrayView name) {
    const QByteArray upper = name.toByteArray().toUpper();
    for (size_t i = 0; i < kKeys.size(); ++i)
        if (upper == kKeys[i]) return int(i) + 1;
    return 0;
}

// Joins every key name with commas in kKeys order; this is the SYST:KEY:CAT? answer.
QByteArray keyNames() {
    QByteArrayList names;
    for (const char* k : kKeys)
        names.append(k);
    return names.join(',');
}

// The splitter's first callback queues each complete line. The second queues an empty line flagged
// as overrun, which pump() turns into error -363 without running it.
Instrument::Instrument(InstrumentMeter& meter, QByteArray version, QObject* parent)
    : QObject(parent), m_meter(meter), m_version(std::move(version)),
      m_splitter([this](const QByteArray& line) { queueLine(line, false); },
                 [this] { queueLine({}, true); }) {}

Instrument::~Instrument() = default;

// Built once on first use. params is the exact parameter count run() demands; -1 lets any count
// through to the handler, as limitQuery checks its own. A header and its query form are separate
// rows, told apart by the query flag in matches().
const std::vector<Instrument::Entry>& Instrument::table() {
    static const std::vector<Entry> kTable{
        {HeaderPattern("*IDN?"), &Instrument::idn, 0},
        {HeaderPattern("*RST"), &Instrument::rst, 0},
        {HeaderPattern("*CLS"), &Instrument::cls, 0},
        {HeaderPattern("*OPC"), &Instrument::opc, 0},
        {HeaderPattern("*OPC?"), &Instrument::opcQuery, 0},
        {HeaderPattern("*WAI"), &Instrument::nothing, 0},
        {HeaderPattern("*ESR?"), &Instrument::esrQuery, 0},
        {HeaderPattern("*ESE"), &Instrument::ese, 1},
        {HeaderPattern("*ESE?"), &Instrument::eseQuery, 0},
        {HeaderPattern("*SRE"), &Instrument::sre, 1},
        {HeaderPattern("*SRE?"), &Instrument::sreQuery, 0},
        {HeaderPattern("*STB?"), &Instrument::stbQuery, 0},
        {HeaderPattern("*TST?"), &Instrument::tstQuery, 0},
        {HeaderPattern("SYSTem:ERRor[:NEXT]?"), &Instrument::errorQuery, 0},
        {HeaderPattern("SYSTem:ERRor:COUNt?"), &Instrument::errorCount, 0},
        {HeaderPattern("SYSTem:VERSion?"), &Instrument::versionQuery, 0},
        {HeaderPattern("SYSTem:KEY"), &Instrument::key, 1},
        {HeaderPattern("SYSTem:KEY:CATalog?"), &Instrument::keyCatalog, 0},
        {HeaderPattern("MEASure[:SCALar]:RESistance?"), &Instrument::measure, 0},
        {HeaderPattern("READ?"), &Instrument::measure, 0},
        {HeaderPattern("FETCh?"), &Instrument::fetch, 0},
        {HeaderPattern("INITiate[:IMMediate]"), &Instrument::initiate, 0},
        {HeaderPattern("ABORt"), &Instrument::abort, 0},
        {HeaderPattern("FETCh:PART?"), &Instrument::fetchPart, 0},
        {HeaderPattern("DISPlay:MAIN?"), &Instrument::displayMain, 0},
        {HeaderPattern("DISPlay:SUB?"), &Instrument::displaySub, 0},
        {HeaderPattern("CALCulate#:LIMit#:LOWer[:DATA]"), &Instrument::lowerLimit, 1},
        {HeaderPattern("CALCulate#:LIMit#:LOWer[:DATA]?"), &Instrument::lowerLimitQuery, -1},
        {HeaderPattern("CALCulate#:LIMit#:UPPer[:DATA]"), &Instrument::upperLimit, 1},
        {HeaderPattern("CALCulate#:LIMit#:UPPer[:DATA]?"), &Instrument::upperLimitQuery, -1},
        {HeaderPattern("CALCulate#:LIMit#:FAIL?"), &Instrument::limitFail, 0},
        {HeaderPattern("*OPT?"), &Instrument::optQuery, 0},
        {HeaderPattern("STATus:OPERation[:EVENt]?"), &Instrument::operEvent, 0},
        {HeaderPattern("STATus:OPERation:CONDition?"), &Instrument::operCondition, 0},
        {HeaderPattern("STATus:OPERation:ENABle"), &Instrument::operEnable, 1},
        {HeaderPattern("STATus:OPERation:ENABle?"), &Instrument::operEnableQuery, 0},
        {HeaderPattern("STATus:QUEStionable[:EVENt]?"), &Instrument::quesEvent, 0},
        {HeaderPattern("STATus:QUEStionable:CONDition?"), &Instrument::quesCondition, 0},
        {HeaderPattern("STATus:QUEStionable:ENABle"), &Instrument::quesEnable, 1},
        {HeaderPattern("STATus:QUEStionable:ENABle?"), &Instrument::quesEnableQuery, 0},
        {HeaderPattern("STATus:PRESet"), &Instrument::statusPreset, 0},
    };
    return kTable;
}

// Bytes only pile up in m_input while a line runs or the instrument is paused; pump() splits them
// when it can go on.
void Instrument::receive(QByteArrayView bytes) {
    m_input.append(bytes);
    pump();
}

void Instrument::endOfInput() {
    // Appends a newline when the splitter still holds part of a line, or the buffered bytes do not
    // end with one, so the last unterminated line is still run.
    if (m_splitter.pending() > 0 || (buffered() > 0 && !m_input.endsWith('\n'))) m_input.append('\n');
    pump();
}

// Pausing only stops pump() before the next line; a line already waiting for the meter goes on.
// Unpausing pumps at once so queued lines run.
void Instrument::setPaused(bool paused) {
    m_paused = paused;
    pump();
}

// step() uses this to tell whether another message is already there: either a split line is queued
// or unsplit bytes after m_inputAt hold a newline.
bool Instrument::lineAhead() const {
    return !m_lines.empty() || m_input.indexOf('\n', m_inputAt) >= 0;
}

void Instrument::splitOne() {
    // One line at a time: the bytes behind it stay bytes until it is done.
    while (m_lines.empty() && m_inputAt < m_input.size()) {
        // Feeds up to and including the next newline, or every remaining byte when there is none,
        // and stops as soon as the splitter has produced a line.
        const qsizetype lf = m_input.indexOf('\n', m_inputAt);
        const qsizetype end = lf < 0 ? m_input.size() : lf + 1;
        const qsizetype from = std::exchange(m_inputAt, end);
        m_splitter.feed(QByteArrayView(m_input).sliced(from, end - from));
    }
    // When every byte is consumed the buffer is emptied. Otherwise the consumed prefix is only cut
    // off once it passes 64 KiB, so a short line does not move the whole buffer each time.
    if (m_inputAt == m_input.size()) {
        m_input.clear();
        m_inputAt = 0;
    } else if (m_inputAt > 64 * 1024) {
        m_input.remove(0, m_inputAt);
        m_inputAt = 0;
    }
}

// Each line, overrun or not, emits lineReceived once.
void Instrument::queueLine(QByteArray line, bool overrun) {
    m_lines.push_back({std::move(line), overrun});
    emit lineReceived();
}

// Runs lines one after another while none is running and the instrument is not paused. A line that
// waits for the meter leaves m_running set, which ends this loop; resume() later finishes the line
// and calls pump() again.
void Instrument::pump() {
    if (m_pumping) return; // a line done within the loop below: the loop goes on
    m_pumping = true;
    while (!m_running && !m_paused) {
        splitOne();
        if (m_lines.empty()) break;
        Line line = std::move(m_lines.front());
        m_lines.pop_front();
        // An overrun line is never parsed: it only adds error -363, and lineDone still follows so
        // listeners see one done per line.
        if (line.overrun) {
            fail(kInputBufferOverrun, "line longer than 4096 bytes");
            emit lineDone();
            continue;
        }
        // The command list, its cursor, the header path and the waited flag are per line and are
        // reset before the first command runs.
        m_commands = parseLine(line.text);
        m_next = 0;
        m_path.clear(); // every line starts at the root
        m_running = true;
        m_lineWaited = false;
        step();
    }
    m_pumping = false;
}

// Runs commands from m_next until the line ends or one sets m_waiting. m_stepping lets a resume()
// that comes while a handler is still running only clear m_waiting, and this loop then carries on
// instead of step() being entered twice.
void Instrument::step() {
    m_stepping = true;
    while (m_next < m_commands.size()) {
        const Command& c = m_commands[m_next++];
        // fail() with a -1xx parser error also moves m_next to the end, so break and the cursor
        // agree.
        if (c.error != 0) {
            fail(c.error, c.errorDetail);
            break; // a command the parser could not read ends the line
        }
        run(c);
        if (m_waiting) {
            m_lineWaited = true;
            m_stepping = false;
            return;
        }
    }
    m_stepping = false;
    // Limits are settled only after the whole line, so "LOW 5;UPP 10" is checked as one pair even
    // if the old upper limit was below 5.
    settleLimits();
    m_commands.clear();
    m_next = 0;
    m_running = false;
    // IEEE 488.2: a new message that came before the answer interrupts the query. Only an answer
    // that waited for the meter can be overtaken so: one given at once was sent before.
    if (m_lineWaited && lineAhead() && !m_answers.isEmpty()) {
        m_answers.clear();
        fail(kQueryInterrupted, "a new command came before the answer was read");
    }
    // All answers of one line go out as one message joined by ';': "*OPC?;*ESR?" gives "1;0" and a
    // newline.
    if (!m_answers.isEmpty()) {
        const QByteArray line = m_answers.join(';') + '\n';
        m_answers.clear();
        emit answer(line);
    }
    // Emitted for every finished line, answered or not.
    emit lineDone();
}

// An empty text adds no answer, as for SYST:KEY. When the meter answers while the request is still
// inside step(), only m_waiting is cleared here; otherwise the line goes on and the next lines are
// pumped.
void Instrument::resume(const QByteArray& text) {
    if (!text.isEmpty()) reply(text);
    m_waiting = false;
    if (m_stepping) return; // answered before the request returned: step() goes on
    step();
    pump();
}

// Counts frames down through nested requests. With frames 2, the first fresh reading asks again
// with 1, and the second callback calls done. The first reading that is not fresh ends the chain
// with false. QPointer drops the callback if the instrument is gone by then.
void Instrument::awaitFrames(int frames, std::function<void(bool)> done) {
    QPointer<Instrument> self(this);
    m_meter.requestReading([self, frames, done = std::move(done)](bool fresh) mutable {
        if (!self) return;
        if (fresh && frames > 1)
            self->awaitFrames(frames - 1, std::move(done));
        else
            done(fresh);
    });
}

// Common commands ignore and keep the path. A match from either candidate sets the path to the
// matched header without its last node, so after CALC1:LIM1:LOW the path is CALC1:LIM1. The first
// candidate is skipped when the header is absolute or no path is set.
const Instrument::Entry* Instrument::resolve(const Command& c) {
    auto find = [](const QList<QByteArray>& nodes, const Command& c) -> const Entry* {
        for (const Entry& e : table())
            if (e.pattern.common() == c.common && e.pattern.matches(nodes, c.query)) return &e;
        return nullptr;
    };
    if (c.common) return find(c.nodes, c);
    // After `;` a header goes on from the last one's path (CALC:LIM:LOW 1;UPP 2); one that
    // names nothing there is taken from the root, as most clients expect (SYST:ERR?;SYST:VERS?).
    QList<QByteArray> candidates[2] = {m_path + c.nodes, c.nodes};
    for (int i = (c.absolute || m_path.isEmpty()) ? 1 : 0; i < 2; ++i) {
        if (const Entry* e = find(candidates[i], c)) {
            m_path = candidates[i];
            m_path.removeLast();
            return e;
        }
    }
    return nullptr;
}

void Instrument::run(const Command& c) {
    // An unknown header is reported with the header rebuilt, for example "*FOO?" or "SYST:FOO".
    const Entry* e = resolve(c);
    // A command error ends the line: what follows may depend on it.
    if (!e) {
        fail(kUndefinedHeader, (c.common ? "*" : "") + c.nodes.join(':') + (c.query ? "?" : ""));
        m_next = m_commands.size();
        return;
    }
    // For *ESE with no parameter this gives -109, and with two it gives -108. Both end the line as
    // command errors.
    if (e->params >= 0 && c.params.size() != e->params) {
        fail(c.params.size() > e->params ? kParameterNotAllowed : kMissingParameter);
        m_next = m_commands.size();
        return;
    }
    (this->*(e->handler))(c);
}

// Every error goes to the queue and may set its ESR bit; queue overflow drops the entry but the
// ESR bit is still set.
void Instrument::fail(int code, const QByteArray& detail) {
    m_errors.push(code, detail);
    m_esr |= eventBitOf(code);
    // A command error ends its line: what follows may depend on it.
    if (code <= -100 && code > -200) m_next = m_commands.size();
}

// The fields are maker, model, serial number and version. An empty serial or version is sent as
// "0" so the field count stays four.
Instrument::Outcome Instrument::idn(const Command&) {
    reply("km305,KM305," + idnField(m_meter.serial(), "0") + ',' +
          idnField(QString::fromLatin1(m_version), "0"));
    return Outcome::Done;
}

// Dropping the pending limits means a limit set earlier in the same line never reaches the meter.
Instrument::Outcome Instrument::rst(const Command&) {
    m_pendingLimits.reset();
    m_limitsRefused = false;
    m_meter.resetLimits();
    m_meter.stopInspect(); // the trigger system idle, as *RST leaves it
    return Outcome::Done;
}

// Clears the queue and the event registers; the enable registers ESE, SRE and the status enables
// are kept.
Instrument::Outcome Instrument::cls(const Command&) {
    m_errors.clear();
    m_esr = 0;
    m_operEvent = 0;
    m_quesEvent = 0;
    return Outcome::Done;
}

// Sets ESR bit 0 at once, since each earlier command has already finished.
Instrument::Outcome Instrument::opc(const Command&) {
    m_esr |= 0x01;
    return Outcome::Done;
}

Instrument::Outcome Instrument::opcQuery(const Command&) {
    // Commands run one after the other: everything before this one is done.
    reply("1");
    return Outcome::Done;
}

Instrument::Outcome Instrument::nothing(const Command&) {
    return Outcome::Done;
}

// Reading the ESR clears it.
Instrument::Outcome Instrument::esrQuery(const Command&) {
    reply(QByteArray::number(m_esr));
    m_esr = 0;
    return Outcome::Done;
}

// Checks the range before rounding, so 255.4 passes and int(255.9) gives 255, while 12.6 becomes
// 13. On any error the register keeps its old value.
bool Instrument::registerValue(const Command& c, int* value) {
    const Numeric n = parseNumeric(c.params.front(), nullptr, false);
    if (n.error) {
        fail(n.error, n.detail);
        return false;
    }
    if (n.value < 0 || n.value > 255) {
        fail(kDataOutOfRange, "a number from 0 to 255");
        return false;
    }
    *value = int(n.value + 0.5);
    return true;
}

Instrument::Outcome Instrument::ese(const Command& c) {
    registerValue(c, &m_ese);
    return Outcome::Done;
}

Instrument::Outcome Instrument::eseQuery(const Command&) {
    reply(QByteArray::number(m_ese));
    return Outcome::Done;
}

Instrument::Outcome Instrument::sre(const Command& c) {
    registerValue(c, &m_sre);
    // Bit 6 is masked off, so *SRE 255 leaves 191.
    m_sre &= ~0x40; // bit 6 is the summary itself
    return Outcome::Done;
}

Instrument::Outcome Instrument::sreQuery(const Command&) {
    reply(QByteArray::number(m_sre));
    return Outcome::Done;
}

Instrument::Outcome Instrument::stbQuery(const Command&) {
    reply(QByteArray::number(statusByte()));
    return Outcome::Done;
}

// Samples the questionable condition first, so an edge since the last sample counts. Bits are 0x04
// for a non-empty error queue, 0x08 and 0x80 for the enabled questionable and operation events,
// and 0x20 for enabled ESR bits. For example, one queued error with SRE 0x04 gives 0x44.
int Instrument::statusByte() {
    sampleQuestionable();
    int stb = (m_errors.count() > 0 ? 0x04 : 0) | ((m_quesEvent & m_quesEnable) ? 0x08 : 0) |
              ((m_esr & m_ese) ? 0x20 : 0) | ((m_operEvent & m_operEnable) ? 0x80 : 0);
    if (stb & m_sre) stb |= 0x40;
    return stb;
}

Instrument::Outcome Instrument::optQuery(const Command&) {
    reply("0"); // no options
    return Outcome::Done;
}

// Without any reading nothing is questionable. A fail below a set lower limit marks the lower
// side; any other fail, including overload or a missing value, marks the upper side.
int Instrument::quesCondition() const {
    const std::optional<MeterReading> reading = m_meter.lastReading();
    if (!reading) return 0;
    int cond = reading->overload ? kQuesOverload : 0;
    if (m_meter.failed().value_or(false)) {
        const LimitPair limits = m_meter.limits();
        if (!limits.lower && !limits.upper)
            cond |= kQuesLowerFail | kQuesUpperFail; // the comparator's mark: no side known
        else if (limits.lower && reading->ohms && *reading->ohms < *limits.lower)
            cond |= kQuesLowerFail;
        else
            cond |= kQuesUpperFail;
    }
    return cond;
}

// Only bits that rise since the last sample become events: last 0 and now 0x200 gives event 0x200,
// which stays until read even after the condition drops.
void Instrument::sampleQuestionable() {
    const int cond = quesCondition();
    m_quesEvent |= cond & ~m_quesLast; // events are the rising edges
    m_quesLast = cond;
}

// Masks off bit 15 after rounding, so 65535 becomes 32767. On any error the enable register keeps
// its old value.
bool Instrument::enableValue(const Command& c, int* value) {
    const Numeric n = parseNumeric(c.params.front(), nullptr, false);
    if (n.error) {
        fail(n.error, n.detail);
        return false;
    }
    if (n.value < 0 || n.value > 65535) {
        fail(kDataOutOfRange, "a number from 0 to 65535");
        return false;
    }
    *value = int(n.value + 0.5) & 0x7fff; // bit 15 is always 0
    return true;
}

Instrument::Outcome Instrument::operEvent(const Command&) {
    // Reading clears the operation events.
    reply(QByteArray::number(std::exchange(m_operEvent, 0)));
    return Outcome::Done;
}

Instrument::Outcome Instrument::operCondition(const Command&) {
    // Set while a MEAS? or READ? waits, or while the meter inspects.
    reply(QByteArray::number(m_measuring || m_meter.inspecting() ? kOperMeasuring : 0));
    return Outcome::Done;
}

Instrument::Outcome Instrument::operEnable(const Command& c) {
    enableValue(c, &m_operEnable);
    return Outcome::Done;
}

Instrument::Outcome Instrument::operEnableQuery(const Command&) {
    reply(QByteArray::number(m_operEnable));
    return Outcome::Done;
}

Instrument::Outcome Instrument::quesEvent(const Command&) {
    // Samples before answering so an edge since the last sample is included, then clears the
    // events.
    sampleQuestionable();
    reply(QByteArray::number(std::exchange(m_quesEvent, 0)));
    return Outcome::Done;
}

Instrument::Outcome Instrument::quesCondition(const Command&) {
    sampleQuestionable();
    reply(QByteArray::number(m_quesLast));
    return Outcome::Done;
}

Instrument::Outcome Instrument::quesEnable(const Command& c) {
    enableValue(c, &m_quesEnable);
    return Outcome::Done;
}

Instrument::Outcome Instrument::quesEnableQuery(const Command&) {
    reply(QByteArray::number(m_quesEnable));
    return Outcome::Done;
}

// Clears only the two enable registers; pending events and ESE or SRE stay.
Instrument::Outcome Instrument::statusPreset(const Command&) {
    m_operEnable = 0;
    m_quesEnable = 0;
    return Outcome::Done;
}

Instrument::Outcome Instrument::tstQuery(const Command&) {
    reply("0");
    return Outcome::Done;
}

Instrument::Outcome Instrument::errorQuery(const Command&) {
    reply(m_errors.next());
    return Outcome::Done;
}

Instrument::Outcome Instrument::errorCount(const Command&) {
    reply(QByteArray::number(m_errors.count()));
    return Outcome::Done;
}

Instrument::Outcome Instrument::versionQuery(const Command&) {
    reply("1999.0");
    return Outcome::Done;
}

// m_waiting is set before the request because the meter may call back at once; resume() then
// clears it, and step() sees it cleared and goes on.
Instrument::Outcome Instrument::measure(const Command&) {
    m_waiting = true;
    m_measuring = true;
    m_operEvent |= kOperMeasuring;
    awaitFrames(1, [this](bool fresh) {
        m_measuring = false;
        sampleQuestionable();
        // Without a fresh reading the error tells a silent meter (-230) from one that is gone
        // (-241); either way the answer is "not a number".
        if (!fresh) {
            if (m_meter.present())
                fail(kDataStale, "no reading from the meter in time");
            else
                fail(kHardwareMissing, "the meter is gone");
            resume(formatNr3(kNotANumber));
            return;
        }
        resume(valueOf(m_meter.lastReading()));
    });
    return Outcome::Waiting;
}

// Does not wait: answers the last reading at once, or "not a number" with -241 when the meter is
// gone. With no reading yet it adds -230 and answers "not a number".
Instrument::Outcome Instrument::fetch(const Command&) {
    const std::optional<MeterReading> reading = m_meter.lastReading();
    sampleQuestionable();
    if (!m_meter.present()) {
        fail(kHardwareMissing, "the meter is gone");
        reply(formatNr3(kNotANumber));
        return Outcome::Done;
    }
    if (!reading) fail(kDataStale, "no reading yet");
    reply(valueOf(reading));
    return Outcome::Done;
}

// Checks run in order: meter gone gives -241, already inspecting gives -213, and a start the meter
// refuses also gives -213. Only a start that succeeds sets the operation event.
Instrument::Outcome Instrument::initiate(const Command&) {
    if (!m_meter.present()) {
        fail(kHardwareMissing, "the meter is gone");
    } else if (m_meter.inspecting()) {
        fail(kInitIgnored, "already inspecting");
    } else if (!m_meter.startInspect()) {
        fail(kInitIgnored, "this meter cannot inspect");
    } else {
        m_operEvent |= kOperMeasuring;
    }
    return Outcome::Done;
}

Instrument::Outcome Instrument::abort(const Command&) {
    m_meter.stopInspect();
    return Outcome::Done;
}

// The answer holds sequence, corrected value, verdict, part id and settle seconds. Without a part
// it holds 0, not a number, two empty strings and not a number, with error -230.
Instrument::Outcome Instrument::fetchPart(const Command&) {
    const std::optional<PartResult> part = m_meter.lastPart();
    if (!part) {
        fail(kDataStale, "no part captured yet");
        reply(QByteArrayLiteral("0,") + formatNr3(kNotANumber) + QByteArrayLiteral(",\"\",\"\",") +
              formatNr3(kNotANumber));
        return Outcome::Done;
    }
    reply(QByteArray::number(part->sequence) + ',' + formatNr3(part->corrected) + ',' +
          quoted(part->verdict.toUtf8()) + ',' + quoted(part->partId.toUtf8()) + ',' +
          formatNr3(part->settleSeconds));
    return Outcome::Done;
}

Instrument::Outcome Instrument::displayMain(const Command&) {
    const std::optional<MeterReading> reading = m_meter.lastReading();
    // No reading answers an empty quoted string.
    reply(quoted(reading ? reading->main.toLatin1() : QByteArray()));
    return Outcome::Done;
}

Instrument::Outcome Instrument::displaySub(const Command&) {
    const std::optional<MeterReading> reading = m_meter.lastReading();
    reply(quoted(reading ? reading->sub.toLatin1() : QByteArray()));
    return Outcome::Done;
}

Instrument::Outcome Instrument::key(const Command& c) {
    const int code = keyCode(unquoted(c.params.front()));
    if (code == 0) {
        // Echoes at most 32 bytes of the parameter in the error detail.
        fail(kIllegalParameterValue, "no key " + c.params.front().left(32) + "; SYST:KEY:CAT? names them");
        return Outcome::Done;
    }
    // When the key press fails, the command adds -241 and does not wait for a frame.
    if (!m_meter.pressKey(code)) {
        fail(kHardwareMissing, "the meter is gone");
        return Outcome::Done;
    }
    // Done once the display shows the key's effect: the frame after the one that may have
    // been on its way when the key went out.
    m_waiting = true;
    // A stale frame only adds -230; resume is called with no text in either case, so SYST:KEY
    // never adds an answer.
    awaitFrames(2, [this](bool fresh) {
        if (!fresh) fail(kDataStale, "no display frame after the key");
        resume({});
    });
    return Outcome::Waiting;
}

Instrument::Outcome Instrument::keyCatalog(const Command&) {
    reply(keyNames());
    return Outcome::Done;
}

// Any error marks the line's limits refused, so settleLimits drops every limit set in that line.
// MIN is 0, MAX is kLargestLimit, and DEF takes the meter's own default, which may be unset and
// then clears that side.
Instrument::Outcome Instrument::setLimit(const Command& c, bool lower) {
    const Numeric n = parseNumeric(c.params.front(), "OHM", true);
    if (n.error) {
        m_limitsRefused = true;
        fail(n.error, n.error == kDataTypeError ? QByteArray("a resistance in ohms") : n.detail);
        return Outcome::Done;
    }
    std::optional<double> v;
    switch (n.kind) {
    case Numeric::Min:
        v = 0.0;
        break;
    case Numeric::Max:
        v = kLargestLimit;
        break;
    case Numeric::Def: {
        const LimitPair own = m_meter.defaultLimits();
        v = lower ? own.lower : own.upper;
        break;
    }
    case Numeric::Value:
        v = n.value;
        break;
    }
    // An unset value from DEF skips the range check.
    if (v && (*v < 0 || *v > kLargestLimit)) {
        m_limitsRefused = true;
        fail(kDataOutOfRange, "a resistance in ohms from 0");
        return Outcome::Done;
    }
    // Pending limits start from the meter's current pair, so setting one side keeps the other.
    if (!m_pendingLimits) m_pendingLimits = m_meter.limits();
    (lower ? m_pendingLimits->lower : m_pendingLimits->upper) = v;
    return Outcome::Done;
}

// Without a parameter, the pending pair wins, so a query later in the same line sees a limit set
// before it. With one parameter only MIN, MAX or DEF is allowed; a number gives -224. An unset
// limit answers "not a number".
Instrument::Outcome Instrument::limitQuery(const Command& c, bool lower) {
    std::optional<double> v;
    if (c.params.isEmpty()) {
        const LimitPair now = m_pendingLimits.value_or(m_meter.limits());
        v = lower ? now.lower : now.upper;
    } else if (c.params.size() > 1) {
        fail(kParameterNotAllowed);
        return Outcome::Done;
    } else {
        const Numeric n = parseNumeric(c.params.front(), nullptr, true);
        if (n.error || n.kind == Numeric::Value) {
            fail(n.error ? n.error : kIllegalParameterValue, "MIN, MAX or DEF");
            return Outcome::Done;
        }
        const LimitPair own = m_meter.defaultLimits();
        v = n.kind == Numeric::Min   ? std::optional<double>(0.0)
            : n.kind == Numeric::Max ? std::optional<double>(kLargestLimit)
                                     : (lower ? own.lower : own.upper);
    }
    reply(formatNr3(v ? *v : kNotANumber));
    return Outcome::Done;
}

void Instrument::settleLimits() {
    std::optional<LimitPair> limits;
    // The swap takes the pending limits and leaves none pending, whether they are then applied or
    // not.
    limits.swap(m_pendingLimits);
    const bool refused = std::exchange(m_limitsRefused, false);
    if (!limits || refused) return;
    // Equal limits are allowed. A lower limit above the upper gives -221 and leaves the meter
    // unchanged.
    if (limits->lower && limits->upper && *limits->lower > *limits->upper) {
        fail(kSettingsConflict, "the lower limit above the upper one");
        return;
    }
    m_meter.setLimits(*limits);
}

Instrument::Outcome Instrument::lowerLimit(const Command& c) {
    return setLimit(c, true);
}

Instrument::Outcome Instrument::upperLimit(const Command& c) {
    return setLimit(c, false);
}

Instrument::Outcome Instrument::lowerLimitQuery(const Command& c) {
    return limitQuery(c, true);
}

Instrument::Outcome Instrument::upperLimitQuery(const Command& c) {
    return limitQuery(c, false);
}

Instrument::Outcome Instrument::limitFail(const Command&) {
    // Without a known verdict the answer is "0".
    reply(m_meter.failed().value_or(false) ? "1" : "0");
    return Outcome::Done;
}

} // namespace km::scpi
