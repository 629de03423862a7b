// SPDX-License-Identifier: GPL-3.0-or-later
#include "linesplitter.h"

namespace km::scpi {

LineSplitter::LineSplitter(std::function<void(const QByteArray&)> line, std::function<void()> overrun,
                           qsizetype maxLine)
    : m_line(std::move(line)), m_overrun(std::move(overrun)), m_maxLine(maxLine) {}

void LineSplitter::feed(QByteArrayView bytes) {
    while (!bytes.isEmpty()) {
        // Each pass takes the bytes up to the next LF; a chunk with no LF leaves its bytes
        // buffered and stops the loop.
        const qsizetype lf = bytes.indexOf('\n');
        const QByteArrayView part = lf < 0 ? bytes : bytes.first(lf);
        bytes = lf < 0 ? QByteArrayView() : bytes.sliced(lf + 1);
        if (!m_dropping) {
            // The CR of a CR LF is not part of the line, so it does not count against the bound.
            const qsizetype room = m_maxLine + 1 - m_buffer.size();
            // Once a part won't fit, the line is discarded, overrun is reported once, and its
            // later chunks are skipped until its LF.
            if (part.size() > room) {
                m_buffer.clear();
                m_dropping = true;
                m_overrun();
            } else {
                m_buffer.append(part);
            }
        }
        if (lf < 0) break;
        // The LF of a dropped line emits nothing and lets the next line be taken normally.
        if (m_dropping) {
            m_dropping = false;
            continue;
        }
        QByteArray line = std::move(m_buffer);
        m_buffer = QByteArray();
        if (line.endsWith('\r')) line.chop(1);
        // Room allowed one byte for a CR, so with maxLine 4096, 4096 bytes plus CR pass, but 4097
        // without CR fail here.
        if (line.size() > m_maxLine) {
            m_overrun();
            continue;
        }
        m_line(line);
    }
}

} // namespace km::scpi
