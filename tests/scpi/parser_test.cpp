// SPDX-License-Identifier: GPL-3.0-or-later
// The line parser, header patterns, numbers and the error queue, as tables of cases.

#include "errorqueue.h"
#include "parser.h"

#include <gtest/gtest.h>

namespace km::scpi {
namespace {

// A command as text: "*IDN?", ":MEAS:RES? [a|b]", "error -102".
std::string describe(const Command& c) {
    // An error command carries no header, so its code alone describes it; zero means the unit
    // parsed.
    if (c.error != 0) return "error " + std::to_string(c.error);
    // A common command is shown with '*' ahead of any absolute ':' check, since "*IDN?" has no
    // path to anchor.
    std::string s = c.common ? "*" : c.absolute ? ":" : "";
    s += c.nodes.join(':').toStdString();
    if (c.query) s += '?';
    // Parameters are bracketed and joined with '|' so a comma kept inside a quoted string stays
    // visible: "X \"a;b,c\"" gives X ["a;b,c"], one parameter.
    if (!c.params.isEmpty()) s += " [" + c.params.join('|').toStdString() + "]";
    return s;
}

// A line may hold several ';'-separated units, each described in order; the cases show empty units
// give nothing and a bad unit gives its own error.
std::vector<std::string> describeLine(const char* line) {
    std::vector<std::string> out;
    for (const Command& c : parseLine(line))
        out.push_back(describe(c));
    return out;
}

struct LineCase {
    const char* line;
    std::vector<std::string> commands;
};

// Headers come back upper-cased while parameters keep their case ("zero"), blanks around a line or
// parameter are dropped, and one bad unit yields -102 without spoiling its neighbours.
TEST(ScpiParser, LinesAsTheyAreRead) {
    const LineCase cases[] = {
        {"*IDN?", {"*IDN?"}},
        {"*idn?", {"*IDN?"}},
        {"  *RST  ", {"*RST"}},
        {"MEAS:RES?", {"MEAS:RES?"}},
        {"measure:resistance?", {"MEASURE:RESISTANCE?"}},
        {":SYST:ERR?", {":SYST:ERR?"}},
        {"*CLS;*IDN?;MEAS:RES?", {"*CLS", "*IDN?", "MEAS:RES?"}},
        {"CALC:LIM:LOW 0.1;UPP 2E-1", {"CALC:LIM:LOW [0.1]", "UPP [2E-1]"}},
        {"SYST:KEY   zero", {"SYST:KEY [zero]"}},
        {"SYST:KEY\tOHM", {"SYST:KEY [OHM]"}},
        {"X:Y a , b,c", {"X:Y [a|b|c]"}},
        {"X \"a;b,c\";*OPC?", {"X [\"a;b,c\"]", "*OPC?"}},
        {"X 'it''s'", {"X ['it''s']"}},
        {"*IDN?;;  ;", {"*IDN?"}},
        {"", {}},
        {"   ", {}},
        {"MEAS:RES?x", {"error -102"}},
        {"MEAS::RES?", {"error -102"}},
        {"MEAS:RES:", {"error -102"}},
        {"1MEAS?", {"error -102"}},
        {"*ID1?", {"error -102"}},
        {"*A:B", {"error -102"}},
        {"X a,,b", {"error -102"}},
        {"X a,", {"error -102"}},
        {"X \"open", {"error -102"}},
        {"*IDN?;MEAS,RES?;*OPC?", {"*IDN?", "error -102", "*OPC?"}},
        {"CH1:VOLT?", {"CH1:VOLT?"}},
        {"?", {"error -102"}},
        {":", {"error -102"}},
        {"*", {"error -102"}},
        {"\x01\xff", {"error -102"}},
    };
    // Streaming the line into the failure names which case broke.
    for (const LineCase& c : cases)
        EXPECT_EQ(describeLine(c.line), c.commands) << c.line;
}

struct PatternCase {
    const char* pattern;
    const char* typed; // upper case, as the parser gives it
    bool query;
    // Whether the pattern must accept this typed header with this query flag.
    bool matches;
};

// Lower-case letters mark the part of a keyword that only the long form has: "MEASure" accepts
// MEAS or MEASURE, not MEA or MEASU; bracketed nodes may be left out, and the '?' must agree with
// the query flag.
TEST(ScpiParser, HeaderPatternsTakeShortAndLongFormsAndOptionalKeywords) {
    const PatternCase cases[] = {
        {"MEASure:RESistance?", "MEAS:RES", true, true},
        {"MEASure:RESistance?", "MEASURE:RESISTANCE", true, true},
        {"MEASure:RESistance?", "MEAS:RESISTANCE", true, true},
        {"MEASure:RESistance?", "MEASU:RES", true, false},
        {"MEASure:RESistance?", "MEA:RES", true, false},
        {"MEASure:RESistance?", "MEAS:RES", false, false},
        {"MEASure:RESistance?", "MEAS", true, false},
        {"MEASure:RESistance?", "MEAS:RES:RES", true, false},
        {"MEASure[:SCALar]:RESistance?", "MEAS:SCAL:RES", true, true},
        {"MEASure[:SCALar]:RESistance?", "MEAS:RES", true, true},
        {"MEASure[:SCALar]:RESistance?", "MEAS:SCALAR:RES", true, true},
        {"SYSTem:ERRor[:NEXT]?", "SYST:ERR", true, true},
        {"SYSTem:ERRor[:NEXT]?", "SYST:ERR:NEXT", true, true},
        {"SYSTem:ERRor[:NEXT]?", "SYST:ERR:COUN", true, false},
        {"SYSTem:ERRor:COUNt?", "SYST:ERR:COUN", true, true},
        {"SYSTem:ERRor:COUNt?", "SYST:ERR", true, false},
        {"*IDN?", "IDN", true, true},
        {"*IDN?", "IDN", false, false},
        {"READ?", "READ", true, true},
    };
    for (const PatternCase& c : cases) {
        // Splitting on ':' gives nodes as the parser does, and "IDN" against "*IDN?" shows the
        // star is not among them.
        QList<QByteArray> nodes = QByteArray(c.typed).split(':');
        EXPECT_EQ(HeaderPattern(c.pattern).matches(nodes, c.query), c.matches)
            << c.pattern << " vs " << c.typed << (c.query ? "?" : "");
    }
}

// A number needs at least one digit around an optional point, an optional sign, and an exponent
// only with digits; non-finite results such as 1e999, inf or nan are refused.
TEST(ScpiParser, NumbersAsNrf) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"12", 12.0},
        {"-1.5", -1.5},
        {".5", 0.5},
        {"5.", 5.0},
        {"+4e+2", 400.0},
        {"1.2E-3", 1.2e-3},
        {"9.9E37", 9.9e37},
        {"", std::nullopt},
        {".", std::nullopt},
        {"e5", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"0x10", std::nullopt},
        {"1 2", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"1e999", std::nullopt},
        {"--1", std::nullopt},
        {"1.2.3", std::nullopt},
    };
    // nullopt marks text that must be rejected.
    for (const auto& [text, value] : cases)
        EXPECT_EQ(parseNumber(text), value) << text;
}

TEST(ScpiParser, Nr3AndStringAnswers) {
    // NR3 is a sign, one digit, six decimals and a two-digit exponent: 1.2345e-4 becomes
    // +1.234500E-04.
    EXPECT_EQ(formatNr3(1.2345e-4), "+1.234500E-04");
    EXPECT_EQ(formatNr3(9.9e37), "+9.900000E+37");
    EXPECT_EQ(formatNr3(-0.5), "-5.000000E-01");
    // Negative zero is answered with a plus sign.
    EXPECT_EQ(formatNr3(-0.0), "+0.000000E+00");
    EXPECT_EQ(quoted("0.1234"), "\"0.1234\"");
    // A double quote inside the text is doubled.
    EXPECT_EQ(quoted("a\"b"), "\"a\"\"b\"");
}

TEST(ScpiErrorQueue, OldestFirstThenNoError) {
    ErrorQueue q;
    // The optional second argument is appended after ';' in the message.
    q.push(kUndefinedHeader, "BOGUS");
    q.push(kDataOutOfRange);
    EXPECT_EQ(q.next(), "-113,\"Undefined header;BOGUS\"");
    EXPECT_EQ(q.next(), "-222,\"Data out of range\"");
    // An empty queue answers code 0 instead of failing.
    EXPECT_EQ(q.next(), "0,\"No error\"");
}

TEST(ScpiErrorQueue, AFullQueueEndsInOverflowAndKeepsTheOldest) {
    // With room for 4, three pushes are kept, the last slot becomes -350 overflow, and the
    // remaining six pushes are lost.
    ErrorQueue q(4);
    for (int i = 0; i < 10; ++i)
        q.push(i == 0 ? kSyntaxError : kUndefinedHeader);
    EXPECT_EQ(q.count(), 4);
    EXPECT_EQ(q.next(), "-102,\"Syntax error\"");
    EXPECT_EQ(q.next(), "-113,\"Undefined header\"");
    EXPECT_EQ(q.next(), "-113,\"Undefined header\"");
    EXPECT_EQ(q.next(), "-350,\"Queue overflow\"");
    EXPECT_EQ(q.next(), "0,\"No error\"");
}

TEST(ScpiErrorQueue, EveryCodeItReportsHasItsText) {
    // Each listed code must map to non-empty text.
    for (int code : {kCommandError, kSyntaxError, kDataTypeError, kParameterNotAllowed, kMissingParameter,
                     kUndefinedHeader, kSettingsConflict, kDataOutOfRange, kIllegalParameterValue, kDataStale,
                     kQueueOverflow, kInputBufferOverrun})
        EXPECT_STRNE(errorText(code), "") << code;
    // Each code maps to its event status bit: syntax to 0x20, out of range to 0x10, input overrun
    // to 0x08, as IEEE 488.2 groups command, execution and device errors.
    EXPECT_EQ(eventBitOf(kSyntaxError), 0x20);
    EXPECT_EQ(eventBitOf(kDataOutOfRange), 0x10);
    EXPECT_EQ(eventBitOf(kInputBufferOverrun), 0x08);
}

} // namespace
} // namespace km::scpi
