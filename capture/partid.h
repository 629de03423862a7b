// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Part IDs made from a pattern (--part-id): "{n}" is the part's number, "{n:0000}" the same
// with at least as many digits as zeros (A{n:0000} gives A0001, A0002, ...). Any other
// text is kept as it is; a brace that opens no {n} is refused, so a typing mistake never
// names a whole lot of parts wrongly.

#include <QString>
#include <QStringView>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace km::capture {

class PartIdPattern {
public:
    static std::optional<PartIdPattern> parse(QStringView pattern, QString* why = nullptr);
    PartIdPattern() : m_pieces{{QString(), 0, true}} {} // {n}
    QString make(qint64 n) const;

private:
    struct Piece {
        QString text; // literal text, or empty for the number
        int width = 0;
        bool number = false;
    };
    std::vector<Piece> m_pieces;
};

} // namespace km::capture
