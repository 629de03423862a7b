// SPDX-License-Identifier: GPL-3.0-or-later
// The instrument's command set over a fake meter: what a client sends, byte for byte, and the
// lines it gets back, including the answers that wait for the meter.

#include "instrument.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace km::scpi {
namespace {

// A meter the test drives: frames come when the test says (or at once), keys are recorded.
class FakeMeter : public InstrumentMeter {
public:
    enum class Answer { AtOnce, Held, Never };
    Answer answer = Answer::AtOnce;
    std::optional<MeterReading> reading;
    std::optional<MeterReading> nextReading; // what the next frame shows (AtOnce, deliver)
    std::vector<std::function<void(bool)>> waiting;
    std::vector<int> keys;
    int requests = 0;
    bool gone = false;
    LimitPair limitPair, runLimits;
    std::optional<bool> verdict;

    QString model() const override { return QStringLiteral("CP2110"); }
    QString serial() const override { return QStringLiteral("SIM0001"); }
    std::optional<MeterReading> lastReading() const override { return reading; }
    void requestReading(std::function<void(bool)> done) override {
        ++requests;
        if (answer == Answer::Held) {
            waiting.push_back(std::move(done));
            return;
        }
        if (answer == Answer::AtOnce && nextReading) reading = nextReading;
        done(answer == Answer::AtOnce);
    }
    bool present() const override { return !gone; }
    bool pressKey(int code) override {
        if (gone) return false;
        keys.push_back(code);
        return true;
    }
    LimitPair limits() const override { return limitPair; }
    void setLimits(const LimitPair& l) override { limitPair = l; }
    void resetLimits() override { limitPair = runLimits; }
    LimitPair defaultLimits() const override { return runLimits; }
    std::optional<bool> failed() const override { return verdict; }
    bool canInspect = true;
    bool inspectingNow = false;
    std::optional<PartResult> part;
    bool startInspect() override { return canInspect && (inspectingNow = true); }
    void stopInspect() override { inspectingNow = false; }
    bool inspecting() const override { return inspectingNow; }
    std::optional<PartResult> lastPart() const override { return part; }

    // The frames the instrument waits for arrive, showing `shown`.
    void deliver(const MeterReading& shown, bool fresh = true) {
        auto pending = std::move(waiting);
        waiting.clear();
        reading = shown;
        for (auto& done : pending)
            done(fresh);
    }
};

MeterReading shows(const char* main, std::optional<double> ohms, const char* sub = "2m") {
    return {QString::fromLatin1(main), QString::fromLatin1(sub), ohms, QByteArray(main).trimmed() == "OL"};
}

struct Client {
    FakeMeter meter;
    Instrument instrument{meter, "2.01"};
    QByteArray received;
    Client() {
        meter.nextReading = shows("0.1234", 1.234e-4);
        QObject::connect(&instrument, &Instrument::answer,
                         [this](const QByteArray& line) { received += line; });
    }
    QByteArray send(const QByteArray& bytes) {
        received.clear();
        instrument.receive(bytes);
        return received;
    }
};

struct Case {
    const char* sent;
    const char* answered;
};

TEST(ScpiInstrument, AnswersWhatItIsSent) {
    const Case cases[] = {
        {"*IDN?\n", "km305,KM305,SIM0001,2.01\n"},
        {"*idn?\r\n", "km305,KM305,SIM0001,2.01\n"},
        {"MEAS:RES?\n", "+1.234000E-04\n"},
        {"measure:resistance?\n", "+1.234000E-04\n"},
        {"MEASure:SCALar:RESistance?\n", "+1.234000E-04\n"},
        {"READ?\n", "+1.234000E-04\n"},
        {"FETC?\n", "+9.910000E+37\n"}, // nothing read yet
        {"READ?;FETCH?\n", "+1.234000E-04;+1.234000E-04\n"},
        {"READ?;DISP:MAIN?;DISPLAY:SUB?\n", "+1.234000E-04;\"0.1234\";\"2m\"\n"},
        {"*IDN?;SYST:VERS?\n", "km305,KM305,SIM0001,2.01;1999.0\n"},
        {"SYST:ERR?\n", "0,\"No error\"\n"},
        {"BOGUS\nSYST:ERR?\n", "-113,\"Undefined header;BOGUS\"\n"},
        {"bogus?;*IDN?\nSYST:ERR?;ERR?\n", "-113,\"Undefined header;BOGUS?\";0,\"No error\"\n"},
        {"*IDN?;MEASU:RES?;*IDN?\n", "km305,KM305,SIM0001,2.01\n"}, // a command error ends the line
        {"MEAS:RES?x\nSYST:ERR?\n", "-102,\"Syntax error;not a header\"\n"},
        {"*IDN? 1\n:SYST:ERR?\n", "-108,\"Parameter not allowed\"\n"},
        {"SYST:KEY\nSYST:ERR?\n", "-109,\"Missing parameter\"\n"},
        {"SYST:KEY SIDEWAYS\nSYST:ERR?\n",
         "-224,\"Illegal parameter value;no key SIDEWAYS; SYST:KEY:CAT? names them\"\n"},
        {"SYST:KEY:CAT?\n", "LEFT,DOWN,UP,RIGHT,SETUP,OHM,START,ZERO,CLEAR,READ,SAVE,COMP,FT,IND,LIGHT\n"},
        {"CALC:LIM:LOW 0.1;UPP 2E-1;LOW?;UPP?\n", "+1.000000E-01;+2.000000E-01\n"},
        {"CALC:LIM:UPP 0.1;LOW 0.2\nSYST:ERR?\n",
         "-221,\"Settings conflict;the lower limit above the upper one\"\n"},
        {"CALC:LIM:LOW -1\nSYST:ERR?\n", "-222,\"Data out of range;a resistance in ohms from 0\"\n"},
        {"CALC:LIM:LOW abc\nSYST:ERR?\n", "-104,\"Data type error;a resistance in ohms\"\n"},
        {"CALC:LIM:LOW?\n", "+9.910000E+37\n"},
        {"CALC:LIM:FAIL?\n", "0\n"},
        {"*OPC?\n", "1\n"},
        {"*WAI;*OPC?\n", "1\n"},
        {"*ESR?;*ESR?\n", "128;0\n"}, // power-on, once
        {"*CLS;*ESR?\n", "0\n"},
        {"BOGUS\n*ESR?;*ESR?\n", "160;0\n"},
        {"*ESE 32;*ESE?;BOGUS\n*STB?\n", "32\n36\n"}, // the line's answers end with its command error
        {"*ESE 32\nBOGUS\n*STB?\n", "36\n"},
        {"*ESE 128\n*STB?\n", "32\n"}, // power-on is an event too
        {"*ESE 300\nSYST:ERR?\n", "-222,\"Data out of range;a number from 0 to 255\"\n"},
        {"BOGUS\n*CLS\nSYST:ERR:COUN?\n", "0\n"},
        {"BOGUS\nBOGUS\nSYST:ERR:COUN?\n", "2\n"},
        {"*TST?\n", "0\n"},
        {"*RST;*OPC?\n", "1\n"},
        {"*IDN?;;\n", "km305,KM305,SIM0001,2.01\n"},
        {"\n\r\n;\n", ""},
        {"*IDN?", ""}, // no line end yet
    };
    for (const Case& c : cases) {
        Client client;
        EXPECT_EQ(client.send(c.sent), QByteArray(c.answered)) << c.sent;
    }
}

// *CLS empties the event status register whatever set its bits (power-on, operation complete,
// command and execution errors), and with it the status byte's summaries of it and of the queue.
TEST(ScpiInstrument, ClearStatusEmptiesEveryEventBit) {
    const Case cases[] = {
        {"*CLS;*ESR?\n", "0\n"},                              // power-on
        {"*ESR?\n*OPC\n*CLS;*ESR?\n", "128\n0\n"},            // operation complete
        {"*ESR?\nBOGUS\n*CLS;*ESR?\n", "128\n0\n"},           // command error
        {"*ESR?\nCALC:LIM:LOW -1\n*CLS;*ESR?\n", "128\n0\n"}, // execution error
        {"*OPC\nBOGUS\nCALC:LIM:LOW -1\n*CLS;*ESR?;*ESR?\n", "0;0\n"},
        {"*ESE 255\n*OPC\nBOGUS\n*STB?\n*CLS;*STB?\n", "36\n0\n"},
    };
    for (const Case& c : cases) {
        Client client;
        EXPECT_EQ(client.send(c.sent), QByteArray(c.answered)) << c.sent;
    }
}

// Numeric parameters as SCPI-1999 reads them (units with multipliers, MIN/MAX/DEF), the error
// code of each refusal, keyword suffixes and the IEEE 488.2 common queries added to the set.
TEST(ScpiInstrument, NumericParametersUnitsAndTheirErrors) {
    const Case cases[] = {
        {"CALC:LIM:UPP 10 KOHM;UPP?\n", "+1.000000E+04\n"},
        {"CALC:LIM:UPP 10kohm;UPP?\n", "+1.000000E+04\n"},
        {"CALC:LIM:UPP 120 UOHM;UPP?\n", "+1.200000E-04\n"},
        {"CALC:LIM:UPP 2 OHM;UPP?\n", "+2.000000E+00\n"},
        {"CALC:LIM:UPP 2 MAOHM;UPP?\n", "+2.000000E+06\n"},
        {"CALC:LIM:UPP 2 mOhm;UPP?\n", "+2.000000E+06\n"}, // SCPI: MOHM is megohm
        {"CALC:LIM:UPP 0.5E+3 OHM;UPP?\n", "+5.000000E+02\n"},
        {"CALC:LIM:UPP 1e-400;UPP?\n", "+0.000000E+00\n"},
        {"CALC:LIM:UPP MAX;UPP?\n", "+1.000000E+36\n"},
        {"CALC:LIM:LOW minimum;LOW?\n", "+0.000000E+00\n"},
        {"CALC:LIM:LOW? MIN;UPP? MAX;UPP? DEF\n", "+0.000000E+00;+1.000000E+36;+9.910000E+37\n"},
        {"CALC1:LIM1:UPP 2;CALC1:LIM1:UPP?;:CALC:LIM1:FAIL?\n", "+2.000000E+00;0\n"},
        {"CALC2:LIM:UPP?\nSYST:ERR?\n", "-113,\"Undefined header;CALC2:LIM:UPP?\"\n"},
        {"CALC:LIM:UPP 10 V\nSYST:ERR?\n", "-131,\"Invalid suffix;not a unit of resistance\"\n"},
        {"CALC:LIM:UPP 10 OHMS2\nSYST:ERR?\n", "-131,\"Invalid suffix;not a unit\"\n"},
        {"CALC:LIM:UPP 10 KILOOHMSXYZWV\nSYST:ERR?\n",
         "-134,\"Suffix too long;longer than 12 characters\"\n"},
        {"*ESE 5 OHM\nSYST:ERR?\n", "-138,\"Suffix not allowed;a plain number\"\n"},
        {"CALC:LIM:UPP 1e400\nSYST:ERR?\n", "-123,\"Exponent too large;past the range of a number\"\n"},
        {"CALC:LIM:UPP 1.2.3\nSYST:ERR?\n", "-121,\"Invalid character in number;not a number\"\n"},
        {"CALC:LIM:UPP 1E\nSYST:ERR?\n", "-121,\"Invalid character in number;an exponent without digits\"\n"},
        {"CALC:LIM:UPP 2E36\nSYST:ERR?\n", "-222,\"Data out of range;a resistance in ohms from 0\"\n"},
        {"CALC:LIM:LOW? 5\nSYST:ERR?\n", "-224,\"Illegal parameter value;MIN, MAX or DEF\"\n"},
        // A command error ends its line, data errors included.
        {"CALC:LIM:UPP abc;*IDN?\n", ""},
        {"*ESE x;*OPC?\nSYST:ERR?\n", "-104,\"Data type error;a number\"\n"},
        {"*OPT?\n", "0\n"},
    };
    for (const Case& c : cases) {
        Client client;
        EXPECT_EQ(client.send(c.sent), QByteArray(c.answered)) << c.sent;
    }
}

TEST(ScpiInstrument, DefaultLimitsAreTheRunsOwn) {
    Client client;
    client.meter.runLimits = {0.1e-3, 0.2e-3};
    EXPECT_EQ(client.send("CALC:LIM:LOW 1;UPP 2;LOW DEF;LOW?;UPP?;UPP? DEF\n"),
              "+1.000000E-04;+2.000000E+00;+2.000000E-04\n");
}

// The STATus subsystem: OPERation's measuring bit, QUEStionable's overload and limit bits,
// events read once, conditions as they are, enables and their summaries in *STB?.
TEST(ScpiInstrument, StatusRegistersAndTheirSummaries) {
    Client client;
    client.meter.answer = FakeMeter::Answer::Held;
    client.send("STAT:OPER:ENAB 16;*SRE 128\nMEAS:RES?\n");
    client.meter.answer = FakeMeter::Answer::AtOnce;
    client.meter.deliver(shows("OL", std::nullopt));
    EXPECT_EQ(client.received, "+9.900000E+37\n");
    EXPECT_EQ(client.send("STAT:OPER:COND?;STAT:OPER:EVEN?;STAT:OPER?\n"), "0;16;0\n");
    EXPECT_EQ(client.send("STAT:QUES:COND?;STAT:QUES?;STAT:QUES?\n"), "512;512;0\n");
    // Limits: the reading (0.1234 mOhm) below LOW is a lower fail.
    client.meter.reading = shows("0.1234", 1.234e-4);
    client.meter.limitPair = {0.2e-3, 0.3e-3};
    client.meter.verdict = true;
    EXPECT_EQ(client.send("STAT:QUES:ENAB 2048;*SRE 8;*STB?\n"),
              "72\n"); // QUES summary, and the request it enables
    EXPECT_EQ(client.send("STATus:QUEStionable:EVENt?;:STAT:QUES:COND?;ENAB?\n"), "2048;2048;2048\n");
    client.meter.reading = shows("0.4000", 4e-4);
    EXPECT_EQ(client.send("STAT:QUES:COND?\n"), "4096\n");
    EXPECT_EQ(client.send("STAT:PRES;STAT:QUES:ENAB?;STAT:OPER:ENAB?\n"), "0;0\n");
    EXPECT_EQ(client.send("STAT:QUES:ENAB 65535;ENAB?\n"), "32767\n");
    client.send("STAT:QUES:ENAB 70000\n");
    EXPECT_EQ(client.send("SYST:ERR?\n"), "-222,\"Data out of range;a number from 0 to 65535\"\n");
    EXPECT_EQ(client.send("*CLS;STAT:QUES?\n"), "0\n");
}

TEST(ScpiInstrument, OverloadIsSentAs9point9E37) {
    Client client;
    client.meter.nextReading = shows("   OL ", std::nullopt);
    EXPECT_EQ(client.send("MEAS:RES?\n"), "+9.900000E+37\n");
    EXPECT_EQ(client.send("SYST:ERR?\n"), "0,\"No error\"\n");
    // Dashes or no ohm sign: a value that is not a number, not an overload.
    client.meter.nextReading = shows("------", std::nullopt);
    EXPECT_EQ(client.send("READ?\n"), "+9.910000E+37\n");
}

TEST(ScpiInstrument, ANoAnswerInTimeIsAClearReplyAndAnError) {
    Client client;
    client.meter.answer = FakeMeter::Answer::Never;
    EXPECT_EQ(client.send("MEAS:RES?;*OPC?\n"), "+9.910000E+37;1\n");
    EXPECT_EQ(client.send("SYST:ERR?\n"),
              "-230,\"Data corrupt or stale;no reading from the meter in time\"\n");
}

TEST(ScpiInstrument, LaterCommandsWaitInOrderBehindAWaitingCommand) {
    Client client;
    client.meter.answer = FakeMeter::Answer::Held;
    EXPECT_EQ(client.send("SYST:KEY ZERO\n*IDN?\nFETC?\n"), "");
    EXPECT_TRUE(client.instrument.waiting());
    ASSERT_EQ(client.meter.waiting.size(), 1u);
    client.received.clear();
    client.meter.deliver(shows("0.1250", 1.25e-4));
    client.meter.deliver(shows("0.1250", 1.25e-4));
    EXPECT_EQ(client.received, "km305,KM305,SIM0001,2.01\n+1.250000E-04\n");
    EXPECT_FALSE(client.instrument.waiting());
    EXPECT_EQ(client.send("SYST:ERR?\n"), "0,\"No error\"\n");
}

// IEEE 488.2's query interrupted: a client that gave up on an answer and sent on must not get
// the late answer for its next query (every answer after it would be off by one).
TEST(ScpiInstrument, ANewLineBeforeAWaitingAnswerInterruptsTheQuery) {
    Client client;
    client.meter.answer = FakeMeter::Answer::Held;
    EXPECT_EQ(client.send("MEAS:RES?;*OPC?\n"), "");
    EXPECT_EQ(client.send("*IDN?\n"), "");
    client.meter.deliver(shows("0.1250", 1.25e-4));
    EXPECT_EQ(client.received, "km305,KM305,SIM0001,2.01\n");
    EXPECT_EQ(client.send("SYST:ERR?\n"),
              "-410,\"Query INTERRUPTED;a new command came before the answer was read\"\n");
    EXPECT_EQ(client.send("*ESR?\n"), QByteArray::number(0x80 | 0x04) + "\n");
    // Answered before the next line came: nothing interrupted.
    EXPECT_EQ(client.send("MEAS:RES?\n"), "");
    client.meter.deliver(shows("0.1250", 1.25e-4));
    EXPECT_EQ(client.send("*IDN?\n"), "km305,KM305,SIM0001,2.01\n");
    EXPECT_EQ(client.send("SYST:ERR?\n"), "0,\"No error\"\n");
}

TEST(ScpiInstrument, AKeyIsDoneOnceAFrameAfterItCame) {
    Client client;
    client.meter.answer = FakeMeter::Answer::Held;
    EXPECT_EQ(client.send("SYST:KEY zero;:DISP:MAIN?\n"), "");
    EXPECT_EQ(client.meter.keys, std::vector<int>{8});
    // The first frame may have been on its way before the key: not yet.
    client.meter.deliver(shows("0.1234", 1.234e-4));
    EXPECT_EQ(client.received, "");
    client.meter.deliver(shows("0.0000", 0.0));
    EXPECT_EQ(client.received, "\"0.0000\"\n");
    EXPECT_EQ(client.meter.requests, 2);
}

TEST(ScpiInstrument, KeysByNameInAnyCase) {
    const std::pair<const char*, int> cases[] = {{"LEFT", 1},  {"down", 2},  {"Up", 3},     {"RIGHT", 4},
                                                 {"SETUP", 5}, {"OHM", 6},   {"START", 7},  {"ZERO", 8},
                                                 {"CLEAR", 9}, {"READ", 10}, {"SAVE", 11},  {"COMP", 12},
                                                 {"FT", 13},   {"IND", 14},  {"light", 15}, {"\"OHM\"", 6}};
    for (const auto& [name, code] : cases) {
        Client client;
        client.send(QByteArray("SYST:KEY ") + name + "\n");
        EXPECT_EQ(client.meter.keys, std::vector<int>{code}) << name;
        EXPECT_EQ(client.send("SYST:ERR?\n"), "0,\"No error\"\n") << name;
    }
}

TEST(ScpiInstrument, AKeyToAMeterGoneIsAnError) {
    Client client;
    client.meter.gone = true;
    EXPECT_EQ(client.send("SYST:KEY OHM;*OPC?\n"), "1\n");
    EXPECT_EQ(client.send("SYST:ERR?\n"), "-241,\"Hardware missing;the meter is gone\"\n");
    client.meter.answer = FakeMeter::Answer::Never;
    client.meter.reading = shows("0.1234", 1.234e-4);
    EXPECT_EQ(client.send("MEAS:RES?;FETC?\n"), "+9.910000E+37;+9.910000E+37\n");
    EXPECT_EQ(client.send("SYST:ERR?;ERR?\n"),
              "-241,\"Hardware missing;the meter is gone\";-241,\"Hardware missing;the meter is gone\"\n");
}

TEST(ScpiInstrument, LimitsGoToTheMeterAndResetRestoresTheRunsOwn) {
    Client client;
    client.meter.runLimits = {0.05, std::nullopt};
    client.send("CALC:LIMIT:LOWER 0.1;UPPER 0.2\n");
    ASSERT_TRUE(client.meter.limitPair.lower && client.meter.limitPair.upper);
    EXPECT_DOUBLE_EQ(*client.meter.limitPair.lower, 0.1);
    EXPECT_DOUBLE_EQ(*client.meter.limitPair.upper, 0.2);
    client.meter.verdict = true;
    EXPECT_EQ(client.send("CALC:LIM:FAIL?\n"), "1\n");
    client.send("*RST\n");
    EXPECT_EQ(client.send("CALC:LIM:LOW?;UPP?\n"), "+5.000000E-02;+9.910000E+37\n");
}

// Limits are coupled: a message's limits are checked together at its end, in whichever order
// they came; the result is the window asked for, or an error and the old window, never a mix.
TEST(ScpiInstrument, LimitsOfOneMessageAreCheckedTogetherAtItsEnd) {
    struct LimitCase {
        const char* sent;
        double lower, upper; // the window afterwards, in mOhm
        const char* error;   // SYST:ERR? afterwards
    };
    const LimitCase cases[] = {
        {"CALC:LIM:LOW 0.2E-3;UPP 0.3E-3\n", 0.2, 0.3, "0,\"No error\""},
        {"CALC:LIM:UPP 0.3E-3;LOW 0.2E-3\n", 0.2, 0.3, "0,\"No error\""},
        {"CALC:LIM:UPP 0.05E-3;LOW 0.01E-3\n", 0.01, 0.05, "0,\"No error\""},
        {"CALC:LIM:LOW 0.2E-3;UPP 0.15E-3\n", 0.1, 0.12,
         "-221,\"Settings conflict;the lower limit above the upper one\""},
        {"CALC:LIM:LOW 0.2E-3;UPP abc\n", 0.1, 0.12, "-104,\"Data type error;a resistance in ohms\""},
        {"CALC:LIM:LOW 0.2E-3;UPP -1\n", 0.1, 0.12, "-222,\"Data out of range;a resistance in ohms from 0\""},
        {"CALC:LIM:LOW 0.05E-3;UPP 0.3E-3;LOW 0.4E-3\n", 0.1, 0.12,
         "-221,\"Settings conflict;the lower limit above the upper one\""},
        {"CALC:LIM:LOW 0.2E-3;*RST\n", 0.1, 0.12, "0,\"No error\""},
        // Two messages: each is checked on its own.
        {"CALC:LIM:LOW 0.2E-3\nCALC:LIM:UPP 0.3E-3\n", 0.1, 0.3,
         "-221,\"Settings conflict;the lower limit above the upper one\""},
    };
    for (const LimitCase& c : cases) {
        Client client;
        client.meter.runLimits = client.meter.limitPair = {0.1e-3, 0.12e-3};
        client.send(c.sent);
        ASSERT_TRUE(client.meter.limitPair.lower && client.meter.limitPair.upper) << c.sent;
        EXPECT_NEAR(*client.meter.limitPair.lower, c.lower * 1e-3, 1e-12) << c.sent;
        EXPECT_NEAR(*client.meter.limitPair.upper, c.upper * 1e-3, 1e-12) << c.sent;
        EXPECT_EQ(client.send("SYST:ERR?\n"), QByteArray(c.error) + "\n") << c.sent;
    }
    // Within the message its queries see what it set so far.
    Client client;
    EXPECT_EQ(client.send("CALC:LIM:LOW 2;LOW?\n"), "+2.000000E+00\n");
}

TEST(ScpiInstrument, AnOverlongLineIsRefusedAndTheRestOfItDropped) {
    Client client;
    QByteArray longLine = "*IDN?;" + QByteArray(5000, 'A');
    // Sent in pieces, as TCP may deliver it; the tail after the bound is not a command either.
    EXPECT_EQ(client.send(longLine.left(3000)), "");
    EXPECT_EQ(client.send(longLine.mid(3000) + ";*IDN?\n*OPC?\n"), "1\n");
    EXPECT_EQ(client.send("SYST:ERR?;ERR?\n"),
              "-363,\"Input buffer overrun;line longer than 4096 bytes\";0,\"No error\"\n");
    // A line of exactly the bound is taken, with or without CR.
    const QByteArray exact = "*OPC?" + QByteArray(4096 - 5, ' ');
    EXPECT_EQ(client.send(exact + "\r\n" + exact + "\n"), "1\n1\n");
}

// Bytes behind a waiting command stay bytes, taken apart one line at a time as each is run, so
// what a client's input costs is what the caller let it send (ScpiServer stops reading).
TEST(ScpiInstrument, InputBehindAWaitingCommandIsKeptAsBytes) {
    Client client;
    client.meter.answer = FakeMeter::Answer::Held;
    QByteArray flood = "SYST:KEY ZERO\n";
    for (int i = 0; i < 200; ++i)
        flood += "*OPC?\n";
    client.send(flood);
    EXPECT_EQ(client.instrument.buffered(), 200 * 6);
    client.meter.deliver(shows("0.1234", 1.234e-4));
    client.meter.deliver(shows("0.1234", 1.234e-4));
    EXPECT_EQ(client.received.count("1\n"), 200);
    EXPECT_EQ(client.instrument.buffered(), 0);
    EXPECT_FALSE(client.instrument.busy());
}

TEST(ScpiInstrument, APausedInstrumentStartsNoLineAndTheEndOfInputEndsTheLastOne) {
    Client client;
    client.instrument.setPaused(true);
    EXPECT_EQ(client.send("*OPC?\n*IDN?"), "");
    EXPECT_TRUE(client.instrument.busy());
    client.instrument.setPaused(false);
    EXPECT_EQ(client.received, "1\n");
    client.received.clear();
    client.instrument.endOfInput(); // the client half-closed after a line without its LF
    EXPECT_EQ(client.received, "km305,KM305,SIM0001,2.01\n");
    EXPECT_FALSE(client.instrument.busy());
}

TEST(ScpiInstrument, TheErrorQueueIsBounded) {
    Client client;
    QByteArray many;
    for (int i = 0; i < 40; ++i)
        many += "BOGUS\n";
    client.send(many);
    QByteArray all;
    for (int i = 0; i < ErrorQueue::kDefaultCapacity + 1; ++i)
        all += client.send("SYST:ERR?\n");
    EXPECT_EQ(all.count("-113,"), ErrorQueue::kDefaultCapacity - 1);
    EXPECT_EQ(all.count("-350,\"Queue overflow\""), 1);
    EXPECT_TRUE(all.endsWith("0,\"No error\"\n"));
}

TEST(ScpiInstrument, AnswersForAClientGoneAreDropped) {
    FakeMeter meter;
    meter.answer = FakeMeter::Answer::Held;
    {
        Instrument instrument(meter, "2.01");
        instrument.receive("READ?\n");
    }
    meter.deliver(shows("0.1234", 1.234e-4)); // no instrument left to answer: nothing happens
    SUCCEED();
}

// INITiate starts inspecting (once: again is -213), ABORt and *RST stop it, OPER:COND shows it
// under way; FETCh:PART? gives the last part's sequence, judged value, verdict, ID and settle time.
TEST(ScpiInstrument, InitiateAbortAndTheLastPart) {
    Client c;
    EXPECT_EQ(
        c.send("FETC:PART?\nSYST:ERR?\n"),
        "0,+9.910000E+37,\"\",\"\",+9.910000E+37\n-230,\"Data corrupt or stale;no part captured yet\"\n");
    EXPECT_EQ(c.send("INIT;STAT:OPER:COND?\nSYST:ERR?\n"), "16\n0,\"No error\"\n");
    EXPECT_TRUE(c.meter.inspectingNow);
    EXPECT_EQ(c.send("INITiate:IMMediate\nSYST:ERR?\n"), "-213,\"Init ignored;already inspecting\"\n");
    c.meter.part = PartResult{7, QStringLiteral("A-7"), 0.1002, QStringLiteral("PASS"), 0.25};
    EXPECT_EQ(c.send("fetch:part?\n"), "7,+1.002000E-01,\"PASS\",\"A-7\",+2.500000E-01\n");
    EXPECT_EQ(c.send("ABOR;STAT:OPER:COND?\n"), "0\n");
    EXPECT_FALSE(c.meter.inspectingNow);
    EXPECT_EQ(c.send("ABOR\nSYST:ERR?\n"), "0,\"No error\"\n"); // idle: nothing to stop
    c.send("INIT\n");
    c.send("*RST\n");
    EXPECT_FALSE(c.meter.inspectingNow) << "*RST leaves the trigger system idle";
    c.meter.canInspect = false;
    EXPECT_EQ(c.send("INIT\nSYST:ERR?\n"), "-213,\"Init ignored;this meter cannot inspect\"\n");
    c.meter.gone = true;
    EXPECT_EQ(c.send("INIT\nSYST:ERR?\n"), "-241,\"Hardware missing;the meter is gone\"\n");
}

} // namespace
} // namespace km::scpi
