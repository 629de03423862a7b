// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One SCPI program line taken apart: `;`-separated commands, each a header (`*IDN?`,
// `:MEAS:RES?`, `syst:key`) and comma-separated parameters. It takes any bytes and answers with
// the commands it read and, for a command it could not read, the error to report; it never
// decides what a header means (that is the instrument's table, matched by `HeaderPattern`).

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>
#include <vector>

namespace km::scpi {

struct Command {
    bool common = false;     // *IDN?
    bool absolute = false;   // a leading ':' starts again from the root
    bool query = false;      // ends in '?'
    QList<QByteArray> nodes; // keywords in upper case, without colons (a common one without '*')
    QList<QByteArray> params;
    int error = 0;          // non-zero: this command could not be read; the line stops here
    QByteArray errorDetail; // what was wrong, for the error queue
};

// The commands of one line (without its LF). Blanks around commands and parameters are
// passed over; an empty command (a trailing `;`) is no command.
std::vector<Command> parseLine(QByteArrayView line);

// A header as the instrument declares it: long form with the short form in upper case,
// optional keywords in brackets, `?` for a query: "SYSTem:ERRor[:NEXT]?", "*IDN?".
class HeaderPattern {
public:
    explicit HeaderPattern(const char* pattern);
    bool common() const { return m_common; }
    bool query() const { return m_query; }
    // Whether the typed keywords (upper case) name this header; either form of each keyword,
    // nothing in between.
    bool matches(const QList<QByteArray>& nodes, bool query) const;

private:
    struct Node {
        QByteArray shortForm, longForm;
        bool optional = false;
        bool suffix = false; // takes a numeric suffix: only 1, as there is one of it ("CALC1")
    };
    bool nodeMatches(const Node& n, const QByteArray& typed) const;
    bool matchFrom(qsizetype node, const QList<QByteArray>& typed, qsizetype at) const;

    std::vector<Node> m_nodes;
    bool m_common = false;
    bool m_query = false;
};

// A numeric parameter as SCPI reads it: a decimal number with an optional suffix (a unit with
// its SI multiplier: "10 KOHM", "2.5mohm" is 2.5 megohm as SCPI has it, "120 UOHM"), or MIN, MAX,
// DEF (long forms too) where the command takes them. error is the SCPI code of a refusal.
struct Numeric {
    enum Kind { Value, Min, Max, Def };
    Kind kind = Value;
    double value = 0;
    int error = 0;
    QByteArray detail;
};
// unit: the suffix taken ("OHM"), or null for none; minMaxDef: whether MIN/MAX/DEF are taken.
Numeric parseNumeric(QByteArrayView text, const char* unit, bool minMaxDef);

// A decimal number as SCPI's NRf allows: "12", "-1.5", ".5", "1.2E-3", "+4e+2". Nothing for
// anything else, infinities included.
std::optional<double> parseNumber(QByteArrayView text);

// NR3: "+1.234500E-04".
QByteArray formatNr3(double value);

// A string answer, in double quotes, an inner quote doubled.
QByteArray quoted(QByteArrayView text);

} // namespace km::scpi
