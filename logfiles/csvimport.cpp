// SPDX-License-Identifier: GPL-3.0-or-later
#include "csvimport.h"

#include "cp1252.h"
#include "logio.h"

#include <QFile>

#include <array>
#include <vector>

namespace km {

using namespace logio;

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "yyyy-MM-ddTHH:mm:ss", as isoTimestamp writes it.
bool isIsoTime(QByteArrayView v) {
    static constexpr char kPattern[] = "dddd-dd-ddTdd:dd:dd";
    if (v.size() != qsizetype(sizeof kPattern) - 1) return false;
    for (qsizetype i = 0; i < v.size(); ++i)
        if (kPattern[i] == 'd' ? !isDigit(v[i]) : v[i] != kPattern[i]) return false;
    return true;
}

void storedTimeInto(QByteArrayView v, char separator, QByteArray& out) {
    out.resize(0);
    out.append(v.data(), v.size());
    if (!isIsoTime(v)) return;
    out[10] = ' ';
    out[13] = out[16] = separator;
}

class CsvLoader {
public:
    CsvLoader(TReadingTable& t, char timeSeparator) : m_t(t), m_timeSeparator(timeSeparator) {}

    // False when a record failed. unmapped: indexes into in, ascending, of '?' that stand for
    // characters the code page lacks.
    bool feed(QByteArrayView in, const std::vector<qsizetype>* unmappedIn) {
        static const std::vector<qsizetype> kNone;
        const std::vector<qsizetype>& unmapped = unmappedIn ? *unmappedIn : kNone;
        const char* p = in.data();
        const qsizetype n = in.size();
        std::size_t next = 0;
        if (n > 0) m_sawBytes = true;
        for (qsizetype i = 0; i < n; ++i) {
            const char ch = p[i];
            const bool afterCR = m_afterCR;
            m_afterCR = ch == '\r';
            if (ch == '\r' || (ch == '\n' && !afterCR)) ++m_lines;
            if (m_state != State::Quoted) {
                if (ch == '\n' && afterCR && m_recordBytes == 0) continue; // the LF of a CR LF
                if (ch == '\r' || ch == '\n') {
                    if (!endRecord(false, false)) return false;
                    continue;
                }
            }
            if (m_recordBytes++ == 0) m_recordLine = m_lines + 1;
            if (m_recordBytes > kMaxCsvLine) return fail(QStringLiteral("line too long"));
            bool keep = false;
            switch (m_state) {
            case State::FieldStart:
                if (ch == '"') {
                    m_state = State::Quoted;
                    m_anyQuoted = true;
                } else if (ch == ',') {
                    endField();
                } else {
                    keep = true;
                    m_state = State::Plain;
                }
                break;
            case State::Plain:
                if (ch == ',')
                    endField();
                else
                    keep = true; // a quote inside an unquoted field is taken as it is
                break;
            case State::Quoted:
                if (ch == '"')
                    m_state = State::QuoteEnd;
                else
                    keep = true;
                break;
            case State::QuoteEnd:
                if (ch == ',') {
                    endField();
                } else {
                    // A doubled quote, or text after the closing one, taken as it is.
                    keep = true;
                    m_state = ch == '"' ? State::Quoted : State::Plain;
                }
                break;
            }
            if (keep) {
                while (next < unmapped.size() && unmapped[next] < i)
                    ++next;
                if (next < unmapped.size() && unmapped[next] == i)
                    m_recordUnmapped.push_back(m_record.size());
                m_record += ch;
            }
        }
        return true;
    }

    // cutCharacter: the input ended inside a character.
    bool finish(bool cutCharacter) {
        if ((m_recordBytes > 0 || cutCharacter) && !endRecord(true, cutCharacter)) return false;
        if (!m_sawBytes && !cutCharacter) return fail(QStringLiteral("empty file"));
        if (lost) notes << unmappedNote(lost);
        return true;
    }

    QString reason;
    QStringList notes;
    qsizetype rows = 0;
    qsizetype lost = 0; // characters the code page lacks, stored as '?'

private:
    enum class State : std::uint8_t { FieldStart, Plain, Quoted, QuoteEnd };

    bool fail(const QString& why) {
        const qsizetype line = m_recordBytes > 0 ? m_recordLine : m_lines;
        reason = line > 0 ? QStringLiteral("line %1: %2").arg(line).arg(why) : why;
        return false;
    }

    void endField() {
        m_ends.push_back(m_record.size());
        m_state = State::FieldStart;
    }

    QByteArrayView field(std::size_t i) const {
        const qsizetype begin = i == 0 ? 0 : m_ends[i - 1];
        return QByteArrayView(m_record).sliced(begin, m_ends[i] - begin);
    }

    // last: the file's last record, without a line end.
    bool endRecord(bool last, bool cutCharacter) {
        const bool inQuote = m_state == State::Quoted;
        m_ends.push_back(m_record.size());
        const bool ok = record(last, inQuote, cutCharacter);
        m_record.clear();
        m_ends.clear();
        m_recordUnmapped.clear();
        m_recordBytes = 0;
        m_anyQuoted = false;
        m_state = State::FieldStart;
        return ok;
    }

    bool record(bool last, bool inQuote, bool cutCharacter) {
        const qsizetype line = m_recordBytes > 0 ? m_recordLine : m_lines + 1;
        if (last && cutCharacter) {
            notes << QStringLiteral(
                         "the last line (line %1) was cut short inside a character and was left out")
                         .arg(line);
            return true;
        }
        const std::size_t fields = m_ends.size();
        if (fields == 1 && !m_anyQuoted && trimmed(m_record).isEmpty()) return true; // a blank line
        if (!m_haveHeader) {
            switch (header()) {
            case Header::Named:
                return true;
            case Header::Unknown:
                // A header without its line end may be one cut short: there are no rows either way.
                if (last) return true;
                return fail(QStringLiteral("the header line names none of the table's columns"));
            case Header::None:
                break; // a row
            }
        }
        if (last && inQuote) {
            notes << QStringLiteral("the last line (line %1) was cut inside a quoted field and was left out")
                         .arg(line);
            return true;
        }
        if (last && qsizetype(fields) < m_wholeRow) {
            notes << cutLineNote(line, qsizetype(fields), m_wholeRow);
            return true;
        }
        m_t.append();
        for (std::size_t i = 0; i < fields && i < m_columnOf.size(); ++i) {
            const int col = m_columnOf[i];
            if (col < 0) continue;
            const QByteArrayView v = field(i);
            if (col == TReadingTable::aNO) {
                const QByteArrayView number = trimmed(v);
                if (number.isEmpty()) {
                    m_t.setNull(col);
                } else if (!m_t.setFromBytes(col, number)) {
                    m_t.cancel();
                    return fail(QStringLiteral("not a number: ") +
                                cp1252::decode(number.first(std::min<qsizetype>(32, number.size()))));
                }
                continue;
            }
            if (col == TReadingTable::aTime) {
                storedTimeInto(v, m_timeSeparator, m_scratch);
                m_t.setTextBytes(col, m_scratch);
            } else {
                m_t.setTextBytes(col, v);
            }
            // Counted as far as the column keeps the text.
            const qsizetype from = v.data() - m_record.constData();
            const qsizetype to = from + std::min<qsizetype>(v.size(), TReadingTable::MaxTextLength);
            for (const qsizetype at : m_recordUnmapped)
                if (at >= from && at < to) ++lost;
        }
        m_t.post();
        ++rows;
        return true;
    }

    enum class Header : std::uint8_t { Named, Unknown, None };

    // The first record names the columns, unless it is a row of a file without a header.
    Header header() {
        m_haveHeader = true;
        const std::size_t fields = m_ends.size();
        m_columnOf.assign(fields, -1);
        std::array<bool, TReadingTable::ColumnCount> named{};
        bool any = false;
        for (std::size_t i = 0; i < fields; ++i) {
            const int col = columnOfName(cp1252::decode(trimmed(field(i))));
            if (col < 0 || named[col]) continue;
            named[col] = true;
            m_columnOf[i] = col;
            any = true;
        }
        m_wholeRow = qsizetype(fields);
        if (any) return Header::Named;
        if (!TReadingTable::parseNumber(trimmed(field(0)))) return Header::Unknown;
        // The export's order.
        m_columnOf.clear();
        for (int c = 0; c < TReadingTable::ColumnCount; ++c)
            m_columnOf.push_back(c);
        m_wholeRow = TReadingTable::ColumnCount;
        return Header::None;
    }

    TReadingTable& m_t;
    const char m_timeSeparator;
    State m_state = State::FieldStart;
    QByteArray m_record;                     // the record's field values, quotes undone
    std::vector<qsizetype> m_ends;           // per field, its end in m_record
    std::vector<qsizetype> m_recordUnmapped; // where in m_record '?' stand for missing characters
    qsizetype m_recordBytes = 0;             // input bytes of the record so far
    qsizetype m_recordLine = 0;              // the line it starts on
    qsizetype m_lines = 0;                   // line ends seen
    bool m_afterCR = false;
    bool m_anyQuoted = false;
    bool m_sawBytes = false;
    bool m_haveHeader = false;
    std::vector<int> m_columnOf; // per field of a record, the table's column or -1
    qsizetype m_wholeRow = 0;    // fields a whole record has
    QByteArray m_scratch;
};

} // namespace

QString storedTime(QStringView csvTime, QChar timeSeparator) {
    QByteArray out;
    storedTimeInto(cp1252::encode(csvTime), char(cp1252::fromUnicode(timeSeparator.unicode())), out);
    return cp1252::decode(out);
}

FileResult loadCsvLog(QFile& f, TReadingTable& t, ReadProgress& progress, QChar timeSeparator) {
    CsvLoader loader(t, char(cp1252::fromUnicode(timeSeparator.unicode())));
    TReadingTable::Bulk bulk(t);
    // The export writes UTF-8; a byte-order mark may say so, or name UTF-16.
    return loadText(f, Encoding::Utf8, progress, loader);
}

} // namespace km
