// SPDX-License-Identifier: GPL-3.0-or-later
#include "partid.h"

#include <algorithm>

namespace km::capture {

// Splits the pattern, in order, into literal pieces and number pieces. The default {n} piece is
// cleared first, so an empty pattern yields no pieces and make returns empty text.
std::optional<PartIdPattern> PartIdPattern::parse(QStringView pattern, QString* why) {
    PartIdPattern p;
    p.m_pieces.clear();
    auto fail = [&](const QString& reason) -> std::optional<PartIdPattern> {
        if (why) *why = reason;
        return std::nullopt;
    };
    QString literal;
    for (qsizetype i = 0; i < pattern.size();) {
        const QChar c = pattern[i];
        // A '}' is valid only as the end of a field found from its '{'.
        if (c == u'}') return fail(QStringLiteral("a '}' without its '{n' in \"%1\"").arg(pattern));
        if (c != u'{') {
            literal += c;
            ++i;
            continue;
        }
        // The field runs to the next '}', so "{{n}" gives the field "{n" and is refused.
        const qsizetype close = pattern.indexOf(u'}', i);
        if (close < 0) return fail(QStringLiteral("a '{' without its '}' in \"%1\"").arg(pattern));
        const QStringView field = pattern.mid(i + 1, close - i - 1);
        Piece number;
        number.number = true;
        if (field != u"n") {
            // Only "n:" followed by one or more zeros is accepted, with at most 18 zeros; the
            // number of zeros is the minimum width.
            const bool zeros = field.startsWith(u"n:") && field.size() > 2 &&
                               std::all_of(field.begin() + 2, field.end(), [](QChar z) { return z == u'0'; });
            if (!zeros || field.size() - 2 > 18)
                return fail(
                    QStringLiteral("{%1} in \"%2\": only {n} and {n:000} (zeros for the digits) are known")
                        .arg(field, pattern));
            number.width = int(field.size() - 2);
        }
        if (!literal.isEmpty()) p.m_pieces.push_back({literal, 0, false});
        literal.clear();
        p.m_pieces.push_back(number);
        i = close + 1;
    }
    if (!literal.isEmpty()) p.m_pieces.push_back({literal, 0, false});
    return p;
}

// Example: "A{n:0000}" gives A0001 for 1 and A12345 for 12345, because rightJustified pads but
// does not cut.
QString PartIdPattern::make(qint64 n) const {
    QString id;
    for (const Piece& piece : m_pieces)
        id += piece.number ? QString::number(n).rightJustified(piece.width, u'0') : piece.text;
    return id;
}

} // namespace km::capture
