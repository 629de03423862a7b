#include "instrument.h"

#include <QPointer>

#include <array>

namespace km::scpi {

namespace {

// SCPI's "not a number" and overload values.
constexpr double kNotANumber = 9.91e37;
constexpr double kOverload = 9.9e37;
// A limit is a resistance: anything from zero to below the overload value.
constexpr double kLargestLimit = 1e37;

constexpr std::array<const char*, 15> kKeys{"LEFT",  "DOWN", "UP",   "RIGHT", "SETUP", "OHM", "START", "ZERO",
                                            "CLEAR", "READ", "SAVE", "COMP",  "FT",    "IND", "LIGHT"};

QByteArray valueOf(const std::optional<MeterReading>& reading) {
    if (reading && reading->overload) return formatNr3(kOverload);
    if (reading && reading->ohms) return formatNr3(*reading->ohms);
    return formatNr3(kNotANumber);
}

QByteArray unquoted(const QByteArray& param) {
    if (param.size() >= 2 && (param.front() == '"' || param.front() == '\'') && param.back() == param.front())
        return param.mid(1, param.size() - 2);
    return param;
}

// Fields of *IDN? are comma-separated: none of ours may hold one.
QByteArray idnField(const QString& text, const char* empty) {
    QByteArray out = text.toLatin1().trimmed();
    for (char& c : out)
        if (c == ',' || c == ';' || c == '"' || c == '\n' || c == '\r') c = '_';
    return out.isEmpty() ? QByteArray(empty) : out;
}

} // namespace

int keyCode(QByteArrayView name) {
    const QByteArray upper = name.toByteArray().toUpper();
    for (size_t i = 0; i < kKeys.size(); ++i)
        if (upper == kKeys[i]) return int(i) + 1;
    return 0;
}

QByteArray keyNames() {
    QByteArrayList names;
    for (const char* k : kKeys)
        names.append(k);
    return names.join(',');
}

Instrument::Instrument(InstrumentMeter& meter, QByteArray version, QObject* parent)
    : QObject(parent), m_meter(meter), m_version(std::move(version)),
      m_splitter([this](const QByteArray& line) { queueLine(line, false); },
                 [this] { queueLine({}, true); }) {}

Instrument::~Instrument() = default;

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
        {HeaderPattern("DISPlay:MAIN?"), &Instrument::displayMain, 0},
        {HeaderPattern("DISPlay:SUB?"), &Instrument::displaySub, 0},
        {HeaderPattern("CALCulate:LIMit:LOWer[:DATA]"), &Instrument::lowerLimit, 1},
        {HeaderPattern("CALCulate:LIMit:LOWer[:DATA]?"), &Instrument::lowerLimitQuery, 0},
        {HeaderPattern("CALCulate:LIMit:UPPer[:DATA]"), &Instrument::upperLimit, 1},
        {HeaderPattern("CALCulate:LIMit:UPPer[:DATA]?"), &Instrument::upperLimitQuery, 0},
        {HeaderPattern("CALCulate:LIMit:FAIL?"), &Instrument::limitFail, 0},
    };
    return kTable;
}

void Instrument::receive(QByteArrayView bytes) {
    m_splitter.feed(bytes);
}

void Instrument::queueLine(QByteArray line, bool overrun) {
    // A client sending faster than the meter answers is told so, not buffered without end.
    if (m_lines.size() >= size_t(kMaxWaitingLines)) {
        fail(kInputBufferOverrun, "too many lines waiting");
        return;
    }
    m_lines.push_back({std::move(line), overrun});
    pump();
}

void Instrument::pump() {
    while (!m_running && !m_lines.empty()) {
        Line line = std::move(m_lines.front());
        m_lines.pop_front();
        if (line.overrun) {
            fail(kInputBufferOverrun, "line longer than 4096 bytes");
            continue;
        }
        m_commands = parseLine(line.text);
        m_next = 0;
        m_path.clear(); // every line starts at the root
        m_running = true;
        step();
    }
}

void Instrument::step() {
    m_stepping = true;
    while (m_next < m_commands.size()) {
        const Command& c = m_commands[m_next++];
        if (c.error != 0) {
            fail(c.error, c.errorDetail);
            break; // a command the parser could not read ends the line
        }
        run(c);
        if (m_waiting) {
            m_stepping = false;
            return;
        }
    }
    m_stepping = false;
    m_commands.clear();
    m_next = 0;
    m_running = false;
    if (!m_answers.isEmpty()) {
        const QByteArray line = m_answers.join(';') + '\n';
        m_answers.clear();
        emit answer(line);
    }
}

void Instrument::resume(const QByteArray& text) {
    if (!text.isEmpty()) reply(text);
    m_waiting = false;
    if (m_stepping) return; // answered before the request returned: step() goes on
    step();
    pump();
}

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
    const Entry* e = resolve(c);
    // A command error ends the line: what follows may depend on it.
    if (!e) {
        fail(kUndefinedHeader, (c.common ? "*" : "") + c.nodes.join(':') + (c.query ? "?" : ""));
        m_next = m_commands.size();
        return;
    }
    if (e->params >= 0 && c.params.size() != e->params) {
        fail(c.params.size() > e->params ? kParameterNotAllowed : kMissingParameter);
        m_next = m_commands.size();
        return;
    }
    (this->*(e->handler))(c);
}

void Instrument::fail(int code, const QByteArray& detail) {
    m_errors.push(code, detail);
    m_esr |= eventBitOf(code);
}

Instrument::Outcome Instrument::idn(const Command&) {
    reply("km305,KM305," + idnField(m_meter.serial(), "0") + ',' +
          idnField(QString::fromLatin1(m_version), "0"));
    return Outcome::Done;
}

Instrument::Outcome Instrument::rst(const Command&) {
    m_meter.resetLimits();
    return Outcome::Done;
}

Instrument::Outcome Instrument::cls(const Command&) {
    m_errors.clear();
    m_esr = 0;
    return Outcome::Done;
}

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

Instrument::Outcome Instrument::esrQuery(const Command&) {
    reply(QByteArray::number(m_esr));
    m_esr = 0;
    return Outcome::Done;
}

bool Instrument::registerValue(const Command& c, int* value) {
    const std::optional<double> v = parseNumber(c.params.front());
    if (!v) {
        fail(kDataTypeError, "a number from 0 to 255");
        return false;
    }
    if (*v < 0 || *v > 255) {
        fail(kDataOutOfRange, "a number from 0 to 255");
        return false;
    }
    *value = int(*v + 0.5);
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
    m_sre &= ~0x40; // bit 6 is the summary itself
    return Outcome::Done;
}

Instrument::Outcome Instrument::sreQuery(const Command&) {
    reply(QByteArray::number(m_sre));
    return Outcome::Done;
}

Instrument::Outcome Instrument::stbQuery(const Command&) {
    int stb = (m_errors.count() > 0 ? 0x04 : 0) | ((m_esr & m_ese) ? 0x20 : 0);
    if (stb & m_sre) stb |= 0x40;
    reply(QByteArray::number(stb));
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

Instrument::Outcome Instrument::measure(const Command&) {
    m_waiting = true;
    awaitFrames(1, [this](bool fresh) {
        if (!fresh) {
            fail(kDataStale, "no reading from the meter in time");
            resume(formatNr3(kNotANumber));
            return;
        }
        resume(valueOf(m_meter.lastReading()));
    });
    return Outcome::Waiting;
}

Instrument::Outcome Instrument::fetch(const Command&) {
    const std::optional<MeterReading> reading = m_meter.lastReading();
    if (!reading) fail(kDataStale, "no reading yet");
    reply(valueOf(reading));
    return Outcome::Done;
}

Instrument::Outcome Instrument::displayMain(const Command&) {
    const std::optional<MeterReading> reading = m_meter.lastReading();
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
        fail(kIllegalParameterValue, "no key " + c.params.front().left(32) + "; SYST:KEY:CAT? names them");
        return Outcome::Done;
    }
    if (!m_meter.pressKey(code)) {
        fail(kDataStale, "the meter is gone");
        return Outcome::Done;
    }
    // Done once the display shows the key's effect: the frame after the one that may have
    // been on its way when the key went out.
    m_waiting = true;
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

Instrument::Outcome Instrument::setLimit(const Command& c, bool lower) {
    const std::optional<double> v = parseNumber(c.params.front());
    if (!v) {
        fail(kDataTypeError, "a resistance in ohms");
        return Outcome::Done;
    }
    if (*v < 0 || *v >= kLargestLimit) {
        fail(kDataOutOfRange, "a resistance in ohms from 0");
        return Outcome::Done;
    }
    LimitPair limits = m_meter.limits();
    (lower ? limits.lower : limits.upper) = *v;
    if (limits.lower && limits.upper && *limits.lower > *limits.upper) {
        fail(kSettingsConflict, "the lower limit above the upper one");
        return Outcome::Done;
    }
    m_meter.setLimits(limits);
    return Outcome::Done;
}

Instrument::Outcome Instrument::lowerLimit(const Command& c) {
    return setLimit(c, true);
}

Instrument::Outcome Instrument::upperLimit(const Command& c) {
    return setLimit(c, false);
}

Instrument::Outcome Instrument::lowerLimitQuery(const Command&) {
    const std::optional<double> v = m_meter.limits().lower;
    reply(formatNr3(v ? *v : kNotANumber));
    return Outcome::Done;
}

Instrument::Outcome Instrument::upperLimitQuery(const Command&) {
    const std::optional<double> v = m_meter.limits().upper;
    reply(formatNr3(v ? *v : kNotANumber));
    return Outcome::Done;
}

Instrument::Outcome Instrument::limitFail(const Command&) {
    reply(m_meter.failed().value_or(false) ? "1" : "0");
    return Outcome::Done;
}

} // namespace km::scpi
