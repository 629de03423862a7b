// SPDX-License-Identifier: GPL-3.0-or-later
#include "parser.h"

#include "errorqueue.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace km::scpi {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Drops blanks from both ends by narrowing the view, without copying bytes; an all-blank text ends
// empty.
QByteArrayView trimmed(QByteArrayView text) {
    while (!text.isEmpty() && isBlank(text.front()))
        text = text.sliced(1);
    while (!text.isEmpty() && isBlank(text.back()))
        text.chop(1);
    return text;
}

// Splits at sep outside quoted strings; false when a quote is left open.
bool splitOutsideQuotes(QByteArrayView text, char sep, QList<QByteArrayView>* parts) {
    // quote holds the opening quote character, or 0 outside a string; the other kind of quote
    // inside a string is plain text, so a double quote within single quotes neither opens nor
    // closes anything.
    char quote = 0;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote) quote = 0; // a doubled quote closes and opens again
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == sep) {
            parts->append(text.sliced(start, i - start));
            start = i + 1;
        }
    }
    // The tail is always appended: text without sep gives one part, and "A;" gives "A" and an
    // empty part, which the callers either pass over or refuse.
    parts->append(text.sliced(start));
    return quote == 0;
}

Command syntaxError(const char* detail) {
    Command c;
    c.error = kSyntaxError;
    c.errorDetail = detail;
    return c;
}

// Keywords: a letter, then letters and digits; between them single colons.
bool readHeader(QByteArrayView header, Command* c) {
    // Only one of '*' or ':' is stripped, so '*:IDN' splits into an empty keyword and "IDN" and is
    // refused below.
    if (header.startsWith('*')) {
        c->common = true;
        header = header.sliced(1);
    } else if (header.startsWith(':')) {
        c->absolute = true;
        header = header.sliced(1);
    }
    if (header.endsWith('?')) {
        c->query = true;
        header.chop(1);
    }
    QList<QByteArrayView> nodes;
    splitOutsideQuotes(header, ':', &nodes);
    if (c->common && nodes.size() != 1) return false;
    for (QByteArrayView node : nodes) {
        if (node.isEmpty() || !isLetter(node.front())) return false;
        // Digits may follow the first letter only in a non-common keyword: 'CALC1' is read,
        // '*OPC1' is not; an empty keyword from '::' or a trailing ':' fails the check above.
        for (char ch : node)
            if (!isLetter(ch) && !(isDigit(ch) && !c->common)) return false;
        c->nodes.append(node.toByteArray().toUpper());
    }
    return true;
}

Command readCommand(QByteArrayView text) {
    qsizetype end = 0;
    // The header runs to the first blank and the rest is parameters: 'MEAS:RES? 10 KOHM' has the
    // header 'MEAS:RES?' and the one parameter '10 KOHM'.
    while (end < text.size() && !isBlank(text[end]))
        ++end;
    Command c;
    if (!readHeader(text.first(end), &c)) return syntaxError("not a header");
    const QByteArrayView rest = trimmed(text.sliced(end));
    if (rest.isEmpty()) return c;
    QList<QByteArrayView> params;
    if (!splitOutsideQuotes(rest, ',', &params)) return syntaxError("a string left open");
    for (QByteArrayView p : params) {
        p = trimmed(p);
        // '1,,2' and a trailing comma both end here; quotes stay in a parameter as typed.
        if (p.isEmpty()) return syntaxError("an empty parameter");
        c.params.append(p.toByteArray());
    }
    return c;
}

// The decimal number at the start of text: sign, digits with one point, an exponent.
struct NumberScan {
    qsizetype end = 0;          // where the number ends
    qsizetype digits = 0;       // of the mantissa
    bool emptyExponent = false; // an E with no digit after it
};

// Example '-1.5E3 OHM': sign, '1', point and '5' give digits 2, then E and '3' give end 6. An
// exponent is read only after a mantissa digit, so '.E3' has digits 0 and end 1.
NumberScan scanNumber(QByteArrayView text) {
    NumberScan scan;
    qsizetype i = 0;
    const qsizetype n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < n && isDigit(text[i]))
        ++i, ++scan.digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && isDigit(text[i]))
            ++i, ++scan.digits;
    }
    if (scan.digits > 0 && i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        qsizetype expDigits = 0;
        while (i < n && isDigit(text[i]))
            ++i, ++expDigits;
        scan.emptyExponent = expDigits == 0;
    }
    scan.end = i;
    return scan;
}

} // namespace

std::vector<Command> parseLine(QByteArrayView line) {
    std::vector<Command> out;
    QList<QByteArrayView> units;
    // A string left open makes the whole line a single error command, with none of its other
    // commands returned.
    if (!splitOutsideQuotes(line, ';', &units)) {
        out.push_back(syntaxError("a string left open"));
        return out;
    }
    for (QByteArrayView unit : units) {
        unit = trimmed(unit);
        if (unit.isEmpty()) continue;
        out.push_back(readCommand(unit));
    }
    return out;
}

// Example 'SYSTem:ERRor[:NEXT]?' gives the keywords SYST/SYSTEM, ERR/ERROR and an optional
// NEXT/NEXT, and marks the pattern a query.
HeaderPattern::HeaderPattern(const char* pattern) {
    QByteArrayView p(pattern);
    if (p.startsWith('*')) {
        m_common = true;
        p = p.sliced(1);
    }
    if (p.endsWith('?')) {
        m_query = true;
        p.chop(1);
    }
    Node node;
    bool inBrackets = false;
    // A node with no characters is dropped, so a ':' right after '[' adds nothing; the fresh node
    // is optional while still inside brackets.
    auto close = [&] {
        if (!node.longForm.isEmpty()) m_nodes.push_back(node);
        node = Node();
        node.optional = inBrackets;
    };
    for (char c : p) {
        if (c == '[') {
            close();
            inBrackets = true;
            node.optional = true;
        } else if (c == ']') {
            close();
            inBrackets = false;
            node.optional = false;
        } else if (c == ':') {
            close();
        } else if (c == '#') {
            node.suffix = true;
        } else {
            // Capitals and digits go to the short form, lower-case letters only to the long form,
            // which holds every character upper-cased.
            if (!(c >= 'a' && c <= 'z')) node.shortForm.append(c);
            node.longForm.append(QByteArray(1, c).toUpper());
        }
    }
    close();
}

// With '#' in the pattern, 'CALC1' also matches: the '1' is chopped and 'CALC' is compared with
// both forms; any other number fails.
bool HeaderPattern::nodeMatches(const Node& n, const QByteArray& typed) const {
    if (typed == n.shortForm || typed == n.longForm) return true;
    if (!n.suffix || !typed.endsWith('1')) return false;
    const QByteArray base = typed.chopped(1);
    return base == n.shortForm || base == n.longForm;
}

// Backtracks: node first takes typed[at], and if the rest then fails, an optional node is skipped.
// For ['SYST','ERR'] against 'SYSTem:ERRor[:NEXT]?', NEXT finds no keyword left, is skipped, and
// both lists end together: true.
bool HeaderPattern::matchFrom(qsizetype node, const QList<QByteArray>& typed, qsizetype at) const {
    if (node == qsizetype(m_nodes.size())) return at == typed.size();
    const Node& n = m_nodes[size_t(node)];
    if (at < typed.size() && nodeMatches(n, typed[at]) && matchFrom(node + 1, typed, at + 1)) return true;
    return n.optional && matchFrom(node + 1, typed, at);
}

bool HeaderPattern::matches(const QList<QByteArray>& nodes, bool query) const {
    // The '?' must agree, so 'SYST:ERR' without it does not match a query pattern.
    return query == m_query && matchFrom(0, nodes, 0);
}

std::optional<double> parseNumber(QByteArrayView text) {
    const qsizetype n = text.size();
    const NumberScan scan = scanNumber(text);
    // The scan must cover the whole text: a blank, a unit or '1E' gives nothing.
    if (scan.digits == 0 || scan.emptyExponent || scan.end != n) return std::nullopt;
    bool ok = false;
    const double v = QByteArray(text.data(), n).toDouble(&ok);
    if (!ok || !std::isfinite(v)) return std::nullopt;
    return v;
}

namespace {

Numeric refused(int code, const char* detail) {
    Numeric n;
    n.error = code;
    n.detail = detail;
    return n;
}

// SCPI's suffix multipliers; M is milli, and MOHM, like MHZ, is the exception: mega.
std::optional<double> unitMultiplier(const QByteArray& suffix, const QByteArray& unit) {
    // Past MOHM, the suffix is the unit after a prefix: 'KOHM' leaves 'K', 1e3; 'MAOHM' leaves
    // 'MA', 1e6; 'KHZ' with unit OHM gives nothing.
    if (suffix == "M" + unit && unit == "OHM") return 1e6;
    if (!suffix.endsWith(unit)) return std::nullopt;
    const QByteArray prefix = suffix.chopped(unit.size());
    static const std::pair<const char*, double> kPrefixes[] = {
        {"", 1},     {"EX", 1e18}, {"PE", 1e15}, {"T", 1e12},  {"G", 1e9},   {"MA", 1e6}, {"K", 1e3},
        {"M", 1e-3}, {"U", 1e-6},  {"N", 1e-9},  {"P", 1e-12}, {"F", 1e-15}, {"A", 1e-18}};
    for (const auto& [p, factor] : kPrefixes)
        if (prefix == p) return factor;
    return std::nullopt;
}

} // namespace

Numeric parseNumeric(QByteArrayView text, const char* unit, bool minMaxDef) {
    // A leading letter means a keyword, compared whole: 'MIN' and 'MINIMUM' are taken, 'MINI' is
    // not.
    if (!text.isEmpty() && isLetter(text.front())) {
        const QByteArray word = text.toByteArray().toUpper();
        if (minMaxDef) {
            Numeric n;
            if (word == "MIN" || word == "MINIMUM")
                n.kind = Numeric::Min;
            else if (word == "MAX" || word == "MAXIMUM")
                n.kind = Numeric::Max;
            else if (word == "DEF" || word == "DEFAULT")
                n.kind = Numeric::Def;
            else
                return refused(kDataTypeError, "a number, MIN, MAX or DEF");
            return n;
        }
        return refused(kDataTypeError, "a number");
    }
    const qsizetype n = text.size();
    const NumberScan scan = scanNumber(text);
    if (scan.digits == 0) return refused(kDataTypeError, "a number");
    if (scan.digits > 255) return refused(kTooManyDigits, "more than 255 digits");
    if (scan.emptyExponent) return refused(kInvalidCharacterInNumber, "an exponent without digits");
    const qsizetype numberEnd = scan.end;
    double v = 0;
    const char* first = text.data();
    if (*first == '+') ++first; // from_chars takes no plus sign
    const auto [end, ec] = std::from_chars(first, text.data() + numberEnd, v);
    if (ec == std::errc::result_out_of_range) {
        // Too small is zero; too large is refused.
        const qsizetype e = QByteArrayView(text.first(numberEnd)).toByteArray().toUpper().indexOf('E');
        // An E reached here always has a sign or digit after it, as empty exponents were refused
        // above; '1E-400' becomes 0 and '1E400' is refused.
        if (e < 0 || text[e + 1] != '-') return refused(kExponentTooLarge, "past the range of a number");
        v = 0;
    } else if (ec != std::errc() || end != text.data() + numberEnd) {
        return refused(kInvalidCharacterInNumber, "not a number");
    }
    qsizetype i = numberEnd;
    // Blanks between number and suffix are passed over: '10 KOHM' and '10KOHM' read the same.
    while (i < n && isBlank(text[i]))
        ++i;
    const QByteArrayView suffix = text.sliced(i);
    if (suffix.isEmpty()) {
        Numeric out;
        out.value = v;
        return out;
    }
    // Without a blank the next character must start a suffix, so '1.5.3' is not a number; with
    // one, '1.5 .3' has a bad suffix.
    if (i == numberEnd && !isLetter(suffix.front()))
        return refused(kInvalidCharacterInNumber, "not a number");
    for (char c : suffix)
        if (!isLetter(c)) return refused(kInvalidSuffix, "not a unit");
    if (!unit) return refused(kSuffixNotAllowed, "a plain number");
    if (suffix.size() > 12) return refused(kSuffixTooLong, "longer than 12 characters");
    const std::optional<double> factor = unitMultiplier(suffix.toByteArray().toUpper(), QByteArray(unit));
    if (!factor) return refused(kInvalidSuffix, "not a unit of resistance");
    Numeric out;
    out.value = v * *factor;
    if (!std::isfinite(out.value)) return refused(kExponentTooLarge, "past the range of a number");
    return out;
}

// %+.6E always prints a sign and six decimals; -0.0 compares equal to 0, so it is printed as
// '+0.000000E+00'.
QByteArray formatNr3(double value) {
    char buffer[40];
    // The meter shows "-0.000" around a zero; the value is still zero.
    std::snprintf(buffer, sizeof buffer, "%+.6E", value == 0 ? 0.0 : value);
    return QByteArray(buffer);
}

QByteArray quoted(QByteArrayView text) {
    QByteArray out("\"");
    for (char c : text) {
        // Each inner double quote is written twice: the text a"b becomes "a""b".
        if (c == '"') out.append('"');
        out.append(c);
    }
    out.append('"');
    return out;
}

} // namespace km::scpi
