#include "parser.h"

#include "errorqueue.h"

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

QByteArrayView trimmed(QByteArrayView text) {
    while (!text.isEmpty() && isBlank(text.front()))
        text = text.sliced(1);
    while (!text.isEmpty() && isBlank(text.back()))
        text.chop(1);
    return text;
}

// Splits at sep outside quoted strings; false when a quote is left open.
bool splitOutsideQuotes(QByteArrayView text, char sep, QList<QByteArrayView>* parts) {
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
        for (char ch : node)
            if (!isLetter(ch) && !(isDigit(ch) && !c->common)) return false;
        c->nodes.append(node.toByteArray().toUpper());
    }
    return true;
}

Command readCommand(QByteArrayView text) {
    qsizetype end = 0;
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
        if (p.isEmpty()) return syntaxError("an empty parameter");
        c.params.append(p.toByteArray());
    }
    return c;
}

} // namespace

std::vector<Command> parseLine(QByteArrayView line) {
    std::vector<Command> out;
    QList<QByteArrayView> units;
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
        } else {
            if (!(c >= 'a' && c <= 'z')) node.shortForm.append(c);
            node.longForm.append(QByteArray(1, c).toUpper());
        }
    }
    close();
}

bool HeaderPattern::matchFrom(qsizetype node, const QList<QByteArray>& typed, qsizetype at) const {
    if (node == qsizetype(m_nodes.size())) return at == typed.size();
    const Node& n = m_nodes[size_t(node)];
    if (at < typed.size() && (typed[at] == n.shortForm || typed[at] == n.longForm) &&
        matchFrom(node + 1, typed, at + 1))
        return true;
    return n.optional && matchFrom(node + 1, typed, at);
}

bool HeaderPattern::matches(const QList<QByteArray>& nodes, bool query) const {
    return query == m_query && matchFrom(0, nodes, 0);
}

std::optional<double> parseNumber(QByteArrayView text) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    qsizetype digits = 0;
    while (i < n && isDigit(text[i]))
        ++i, ++digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && isDigit(text[i]))
            ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        qsizetype expDigits = 0;
        while (i < n && isDigit(text[i]))
            ++i, ++expDigits;
        if (expDigits == 0) return std::nullopt;
    }
    if (i != n) return std::nullopt;
    bool ok = false;
    const double v = QByteArray(text.data(), n).toDouble(&ok);
    if (!ok || !std::isfinite(v)) return std::nullopt;
    return v;
}

QByteArray formatNr3(double value) {
    char buffer[40];
    // The meter shows "-0.000" around a zero; the value is still zero.
    std::snprintf(buffer, sizeof buffer, "%+.6E", value == 0 ? 0.0 : value);
    return QByteArray(buffer);
}

QByteArray quoted(QByteArrayView text) {
    QByteArray out("\"");
    for (char c : text) {
        if (c == '"') out.append('"');
        out.append(c);
    }
    out.append('"');
    return out;
}

} // namespace km::scpi
