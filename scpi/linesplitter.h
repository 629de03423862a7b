// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Bytes from a client cut into lines: LF ends one, a CR before it is dropped. A line longer
// than the bound is never buffered: it is reported once as overrun and the rest of it, up to
// its LF, is dropped.

#include <QByteArray>
#include <QByteArrayView>

#include <functional>

namespace km::scpi {

class LineSplitter {
public:
    static constexpr qsizetype kDefaultMaxLine = 4096;

    // line: a whole line without its end; overrun: a line went past the bound.
    LineSplitter(std::function<void(const QByteArray& line)> line, std::function<void()> overrun,
                 qsizetype maxLine = kDefaultMaxLine);

    void feed(QByteArrayView bytes);
    // Bytes of the line not yet ended.
    qsizetype pending() const { return m_buffer.size(); }

private:
    std::function<void(const QByteArray&)> m_line;
    std::function<void()> m_overrun;
    qsizetype m_maxLine;
    QByteArray m_buffer;
    bool m_dropping = false; // the rest of an overlong line, up to its LF
};

} // namespace km::scpi
