// SPDX-License-Identifier: GPL-3.0-or-later
#include "textlog.h"

#include "cp1252.h"
#include "logio.h"

#include <QFile>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <vector>

namespace km {

using namespace logio;

namespace {

// The first of the bytes a and b in [p, e), or e; sixteen bytes at a time where the CPU can.
const char* findEither(const char* p, const char* e, char a, char b) {
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b);
    for (; e - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int hit = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)));
        if (hit) return p + __builtin_ctz(unsigned(hit));
    }
#endif
    for (; p < e; ++p)
        if (*p == a || *p == b) return p;
    return e;
}

// A DOS end-of-file mark: at the start of a line, or in a last line without its line end, it
// and everything after it are the end of the file.
constexpr char kEndOfFile = '\x1A';

bool blank(QByteArrayView l) {
    return std::ranges::all_of(l, [](char ch) { return static_cast<unsigned char>(ch) <= 32; });
}

class TextLoader {
public:
    TextLoader(TReadingTable& t) : m_t(t) {}

    // False when a line failed. unmapped: indexes into in of '?' that stand for characters
    // the code page lacks.
    bool feed(QByteArrayView in, const std::vector<qsizetype>* unmapped = nullptr) {
        const char* p = in.data();
        const qsizetype n = in.size();
        const qint64 base = m_fed;
        m_fed += n;
        if (m_ended) {
            afterEnd(in);
            return true;
        }
        if (unmapped)
            for (const qsizetype at : *unmapped)
                m_unmapped.push_back(base + at);
        qsizetype i = 0;
        if (m_lastCR && n > 0) {
            if (p[0] == '\n') i = 1;
            m_lastCR = false;
        }
        qsizetype start = i;
        if (m_partial.isEmpty() && start < n && p[start] == kEndOfFile) return endMark(in.sliced(start + 1));
        for (; i < n; ++i) {
            i = findEither(p + i, p + n, '\r', '\n') - p;
            if (i >= n) break;
            const char ch = p[i];
            if (!m_partial.isEmpty()) {
                m_partial.append(p + start, i - start);
                if (!line(m_partial, m_partialStart)) return false;
                m_partial.clear();
            } else if (!line(QByteArrayView(p + start, i - start), base + start)) {
                return false;
            }
            if (ch == '\r') {
                if (i + 1 < n) {
                    if (p[i + 1] == '\n') ++i;
                } else {
                    m_lastCR = true;
                }
            }
            start = i + 1;
            if (start < n && p[start] == kEndOfFile) return endMark(in.sliced(start + 1));
        }
        if (start < n) {
            if (m_partial.isEmpty()) m_partialStart = base + start;
            m_partial.append(p + start, n - start);
            if (m_partial.size() > kMaxTextLine) return failOn(m_lines + 1, QStringLiteral("line too long"));
        }
        return true;
    }

    // cutCharacter: the input ended inside a character, refused as a bad encoding.
    bool finish(bool cutCharacter) {
        if (cutCharacter) {
            reason = QStringLiteral("invalid text encoding");
            return false;
        }
        if (!m_partial.isEmpty()) {
            // The last line has no line end: cut short by a crash or a full disk, unless whole.
            QByteArrayView last = m_partial;
            if (const auto eof = last.indexOf(kEndOfFile); eof >= 0) {
                endMark(last.sliced(eof + 1));
                last = last.first(eof);
            }
            if (!last.isEmpty() && !line(last, m_partialStart, true)) return false;
        }
        if (m_lines == 0) return fail(QStringLiteral("empty file"));
        if (m_afterEndContent)
            notes << QStringLiteral("an end-of-file mark (0x1A) on line %1 ends the file; the %2 bytes after "
                                    "it were left out")
                         .arg(m_endLine)
                         .arg(m_afterEnd);
        if (lost) notes << unmappedNote(lost);
        return true;
    }

    QString reason;
    QStringList notes;
    qsizetype rows = 0;
    qsizetype lost = 0; // characters the code page lacks, stored as '?'

private:
    bool fail(const QString& why) { return failOn(m_lines, why); }
    bool failOn(qsizetype line, const QString& why) {
        reason = line > 0 ? QStringLiteral("line %1: %2").arg(line).arg(why) : why;
        return false;
    }

    bool endMark(QByteArrayView after) {
        m_ended = true;
        m_endLine = m_lines + 1;
        m_unmapped.clear();
        afterEnd(after);
        return true;
    }

    void afterEnd(QByteArrayView v) {
        m_afterEnd += v.size();
        if (!m_afterEndContent) m_afterEndContent = !blank(v);
    }

    // last: the file's last line, without a line end.
    bool line(QByteArrayView l, qint64 at, bool last = false) {
        ++m_lines;
        if (l.size() > kMaxTextLine) return fail(QStringLiteral("line too long"));
        const qint64 end = at + l.size();
        if (blank(l)) return skip(end);
        // The first line is the header, whatever it holds, unless it is a row of a file
        // written without one.
        if (!m_headerSeen) {
            m_headerSeen = true;
            const auto tab = l.indexOf('\t');
            if (!TReadingTable::parseNumber(tab < 0 ? l : l.first(tab))) return skip(end);
        }
        std::array<QByteArrayView, TReadingTable::ColumnCount> pieces;
        int count = 0;
        const char* from = l.data();
        const char* const lineEnd = from + l.size();
        while (true) {
            const char* tab = findEither(from, lineEnd, '\t', '\t');
            if (count == TReadingTable::ColumnCount) return fail(QStringLiteral("more than five pieces"));
            pieces[count++] = QByteArrayView(from, tab - from);
            if (tab == lineEnd) break;
            from = tab + 1;
        }
        if (last && count < TReadingTable::ColumnCount) {
            const qsizetype columns = count;
            notes << cutLineNote(m_lines, columns, TReadingTable::ColumnCount);
            return skip(end);
        }
        const auto number = TReadingTable::parseNumber(pieces[0]);
        if (!number)
            return fail(QStringLiteral("not a number: ") +
                        cp1252::decode(pieces[0].first(std::min<qsizetype>(32, pieces[0].size()))));
        for (int c = 1; c < count; ++c) {
            if (!m_unmapped.empty()) {
                // What the column keeps of the piece.
                const qint64 from = at + (pieces[c].data() - l.data());
                const qint64 to = from + std::min<qsizetype>(pieces[c].size(), TReadingTable::MaxTextLength);
                for (const qint64 u : m_unmapped) {
                    if (u >= to) break;
                    if (u >= from) ++lost;
                }
            }
        }
        m_t.appendRow(number, {pieces[1], pieces[2], pieces[3], pieces[4]});
        ++rows;
        return skip(end);
    }

    // Forgets the replaced characters before end.
    bool skip(qint64 end) {
        while (!m_unmapped.empty() && m_unmapped.front() < end)
            m_unmapped.pop_front();
        return true;
    }

    TReadingTable& m_t;
    QByteArray m_partial;
    qint64 m_partialStart = 0; // where m_partial starts in the (converted) input
    qint64 m_fed = 0;
    std::deque<qint64> m_unmapped; // where '?' stand for missing characters, ascending
    bool m_lastCR = false;
    bool m_headerSeen = false;
    bool m_ended = false; // past an end-of-file mark
    qsizetype m_endLine = 0;
    qint64 m_afterEnd = 0; // bytes after the mark
    bool m_afterEndContent = false;
    qsizetype m_lines = 0;
};

} // namespace

QByteArray TextLogHeader(const QStringList& titles) {
    return cp1252::encode(titles.join(u'\t'));
}

namespace {

// The longest row line: a number and four values of at most 20 bytes, with their tabs.
constexpr qsizetype kMaxRowLine = 11 + 4 * (1 + TReadingTable::MaxTextLength) + 2;

// Writes row's text line (no line end) at out, returning its end. A tab or line break inside
// a value would split the row: it goes as a space.
char* writeRow(char* out, const TReadingTable& t, qsizetype row) {
    if (const auto n = t.number(row)) out = std::to_chars(out, out + 11, *n).ptr;
    for (const QByteArrayView text : t.rowTexts(row)) {
        *out++ = '\t';
        const QByteArrayView v = trimmed(text);
        for (const char ch : v)
            *out++ = (ch == '\t' || ch == '\r' || ch == '\n') ? ' ' : ch;
    }
    return out;
}

} // namespace

void AppendTextLogRow(QByteArray& out, const TReadingTable& t, qsizetype row) {
    const qsizetype at = out.size();
    out.resize(at + kMaxRowLine);
    out.resize(writeRow(out.data() + at, t, row) - out.constData());
}

void SplitText(QStringView line, QChar delimiter, QStringList& list) {
    list.clear();
    qsizetype from = 0;
    while (true) {
        const auto at = line.indexOf(delimiter, from);
        if (at < 0) {
            list.append(line.mid(from).toString());
            return;
        }
        list.append(line.mid(from, at - from).toString());
        from = at + 1;
    }
}

FileResult saveTextLog(const TReadingTable& t, const QString& name, const QStringList& titles,
                       const FileProgress& progress) {
    SafeFile file(name);
    if (!file.open(QIODevice::WriteOnly)) return failure(name, file.errorString());
    // Rows go straight from the table into a block written whole when full.
    const QByteArray header = TextLogHeader(titles) + "\r\n";
    QByteArray block(std::max(kChunk, header.size()) + kMaxRowLine, Qt::Uninitialized);
    char* const start = block.data();
    std::memcpy(start, header.constData(), std::size_t(header.size()));
    char* out = start + header.size();
    const qsizetype rows = t.recordCount();
    for (qsizetype row = 0; row < rows; ++row) {
        out = writeRow(out, t, row);
        *out++ = '\r';
        *out++ = '\n';
        if (out - start >= kChunk) {
            if (file.write(start, out - start) != out - start) return failure(name, file.errorString());
            out = start;
        }
        reportRows(progress, row + 1, rows);
    }
    if (out > start && file.write(start, out - start) != out - start)
        return failure(name, file.errorString());
    if (!file.commit()) return failure(name, file.errorString());
    return saved(name, rows);
}

FileResult loadTextLog(QFile& f, TReadingTable& t, ReadProgress& progress) {
    TextLoader loader(t);
    TReadingTable::Bulk bulk(t);
    return loadText(f, Encoding::Cp1252, progress, loader);
}
} // namespace km
