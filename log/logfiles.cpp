#include "logfiles.h"

#include "cp1252.h"
#include "safefile.h"
#include "xmltagcheck.h"

#include <QFile>
#include <QStringDecoder>
#include <QXmlStreamReader>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

namespace km {

namespace {

constexpr qsizetype kChunk = 1 << 20;
// Rows between two progress reports: a few milliseconds of work.
constexpr qsizetype kProgressRows = 4096;

FileResult failure(const QString& fileName, const QString& reason) {
    FileResult r;
    r.fileName = fileName;
    r.reason = reason;
    return r;
}

FileResult saved(const QString& fileName, qsizetype rows) {
    FileResult r;
    r.ok = true;
    r.fileName = fileName;
    r.rows = rows;
    return r;
}

// Reasons may quote the file's bytes; a terminal gets no control characters from them.
QString printable(QString text) {
    for (QChar& c : text)
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() < 0xA0)) c = u'?';
    return text;
}

void appendNumber(QByteArray& out, qint64 v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr - buf);
}

// Values lose leading and trailing blanks and control characters (bytes up to 32).
QByteArrayView trimmed(QByteArrayView v) {
    qsizetype b = 0, e = v.size();
    while (b < e && static_cast<unsigned char>(v[b]) <= 32)
        ++b;
    while (e > b && static_cast<unsigned char>(v[e - 1]) <= 32)
        --e;
    return v.sliced(b, e - b);
}

// Writes through a temporary file beside the target; the target is replaced only on commit.
class Writer {
public:
    explicit Writer(const QString& name) : m_file(name) { m_buf.reserve(kChunk + 256); }
    bool open() { return m_file.open(QIODevice::WriteOnly); }
    QByteArray& buf() { return m_buf; }
    bool flushIfFull() { return m_buf.size() < kChunk || flush(); }
    bool flush() {
        if (m_file.write(m_buf) != m_buf.size()) return false;
        m_buf.clear();
        return true;
    }
    bool commit() { return flush() && m_file.commit(); }
    QString error() const { return m_file.errorString(); }

private:
    SafeFile m_file;
    QByteArray m_buf;
};

void reportRows(const FileProgress& progress, qsizetype row, qsizetype rows) {
    if (progress && (row % kProgressRows == 0 || row == rows)) progress(row, rows);
}

FileResult saveText(const TReadingTable& t, const QString& name, const QStringList& titles,
                    const FileProgress& progress) {
    Writer w(name);
    if (!w.open()) return failure(name, w.error());
    QByteArray& out = w.buf();
    out += TextLogHeader(titles);
    out += "\r\n";
    const qsizetype rows = t.recordCount();
    for (qsizetype row = 0; row < rows; ++row) {
        AppendTextLogRow(out, t, row);
        out += "\r\n";
        if (!w.flushIfFull()) return failure(name, w.error());
        reportRows(progress, row + 1, rows);
    }
    if (!w.commit()) return failure(name, w.error());
    return saved(name, rows);
}

void appendEscaped(QByteArray& out, QByteArrayView v) {
    for (char ch : v) {
        const auto b = static_cast<unsigned char>(ch);
        switch (b) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            // XML cannot carry the other C0 controls at all, not even as references.
            if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') {
                out += '?';
            } else if (b < 0x20 || b >= 0x7F) {
                // Tab and line breaks would be normalised away in an attribute; non-ASCII
                // goes as its Unicode character, so any XML reader gets it right.
                out += "&#";
                appendNumber(out, cp1252::toUnicode(b));
                out += ';';
            } else {
                out += ch;
            }
        }
    }
}

FileResult saveXml(const TReadingTable& t, const QString& name, const FileProgress& progress) {
    Writer w(name);
    if (!w.open()) return failure(name, w.error());
    QByteArray& out = w.buf();
    out += "<?xml version=\"1.0\" standalone=\"yes\"?>\r\n<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>";
    for (int c = 0; c < TReadingTable::ColumnCount; ++c) {
        out += "<FIELD attrname=\"" + TReadingTable::columnName(c).toLatin1() + '"';
        out += TReadingTable::columnKind(c) == ColumnKind::Integer ? " fieldtype=\"i4\"/>"
                                                                   : " fieldtype=\"string\" WIDTH=\"20\"/>";
    }
    out += "</FIELDS><PARAMS/></METADATA><ROWDATA>";
    static const std::array<QByteArray, TReadingTable::ColumnCount> attr = [] {
        std::array<QByteArray, TReadingTable::ColumnCount> a;
        for (int c = 0; c < TReadingTable::ColumnCount; ++c)
            a[c] = ' ' + TReadingTable::columnName(c).toLatin1() + "=\"";
        return a;
    }();
    const qsizetype rows = t.recordCount();
    for (qsizetype row = 0; row < rows; ++row) {
        out += "<ROW";
        if (const auto n = t.number(row)) {
            out += attr[0];
            appendNumber(out, *n);
            out += '"';
        }
        for (int c = TReadingTable::aTime; c <= TReadingTable::aSValue; ++c) {
            const auto v = t.textBytes(row, c);
            if (v.isEmpty()) continue;
            out += attr[c];
            appendEscaped(out, v);
            out += '"';
        }
        out += "/>";
        if (!w.flushIfFull()) return failure(name, w.error());
        reportRows(progress, row + 1, rows);
    }
    out += "</ROWDATA></DATAPACKET>\r\n";
    if (!w.commit()) return failure(name, w.error());
    return saved(name, rows);
}

// ---- loading -------------------------------------------------------------

// Reading a file: reports the bytes read so far; false once the callback asked to stop.
class ReadProgress {
public:
    ReadProgress(const FileProgress& progress, qint64 total) : m_progress(progress), m_total(total) {}
    bool report(qint64 done) {
        if (!m_progress || m_stopped) return !m_stopped;
        m_stopped = !m_progress(std::clamp<qint64>(done, 0, m_total), m_total);
        return !m_stopped;
    }
    bool stopped() const { return m_stopped; }
    // Storing the rows read: the reading is done, the callback only keeps the window alive.
    void storing(qsizetype row) const {
        if (m_progress && row % (16 * kProgressRows) == 0) m_progress(m_total, m_total);
    }

private:
    const FileProgress& m_progress;
    qint64 m_total;
    bool m_stopped = false;
};

enum class Encoding { Cp1252, Latin1, Utf8, Utf16LE, Utf16BE };

// Turns the file's bytes into Windows-1252 bytes, chunk by chunk.
class Transcoder {
public:
    explicit Transcoder(Encoding e) : m_enc(e) {
        switch (e) {
        case Encoding::Utf8:
            m_dec = QStringDecoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
            break;
        case Encoding::Utf16LE:
            m_dec = QStringDecoder(QStringConverter::Utf16LE, QStringConverter::Flag::ConvertInitialBom);
            break;
        case Encoding::Utf16BE:
            m_dec = QStringDecoder(QStringConverter::Utf16BE, QStringConverter::Flag::ConvertInitialBom);
            break;
        case Encoding::Latin1:
            m_dec = QStringDecoder(QStringConverter::Latin1);
            break;
        case Encoding::Cp1252:
            break;
        }
    }
    bool passThrough() const { return m_enc == Encoding::Cp1252; }
    QString toUnicode(QByteArrayView in) {
        m_total += in.size();
        if (!in.isEmpty())
            m_tail = (m_tail + in.last(std::min<qsizetype>(4, in.size())).toByteArray()).right(4);
        if (m_enc == Encoding::Cp1252) return cp1252::decode(in);
        return m_dec.decode(in);
    }
    bool malformed() const { return m_enc != Encoding::Cp1252 && m_dec.hasError(); }
    // False for malformed input or input ending inside a character.
    bool finishedCleanly() const {
        if (m_enc == Encoding::Cp1252 || m_enc == Encoding::Latin1) return true;
        if (m_dec.hasError()) return false;
        if (m_enc != Encoding::Utf8) return m_total % 2 == 0;
        // A UTF-8 lead byte near the end whose sequence runs past it.
        for (qsizetype k = 1; k <= m_tail.size(); ++k) {
            const auto b = static_cast<unsigned char>(m_tail[m_tail.size() - k]);
            if ((b & 0xC0) == 0x80) continue;
            const int need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            return need <= k;
        }
        return m_tail.isEmpty();
    }

private:
    Encoding m_enc;
    QStringDecoder m_dec;
    QByteArray m_tail;
    qsizetype m_total = 0;
};

// A byte-order mark; returns its length and sets e, or 0.
int detectBom(QByteArrayView head, Encoding& e) {
    if (head.startsWith("\xEF\xBB\xBF")) {
        e = Encoding::Utf8;
        return 3;
    }
    if (head.startsWith("\xFF\xFE")) {
        e = Encoding::Utf16LE;
        return 2;
    }
    if (head.startsWith("\xFE\xFF")) {
        e = Encoding::Utf16BE;
        return 2;
    }
    return 0;
}

class TextLoader {
public:
    TextLoader(TReadingTable& t) : m_t(t) {}

    // False when a line failed.
    bool feed(QByteArrayView in) {
        const char* p = in.data();
        const qsizetype n = in.size();
        qsizetype i = 0;
        if (m_lastCR && n > 0) {
            if (p[0] == '\n') i = 1;
            m_lastCR = false;
        }
        qsizetype start = i;
        // Next CR and next LF, each found with memchr and kept until passed.
        const char* cr = nullptr;
        const char* lf = nullptr;
        auto next = [&](const char*& cached, char what) {
            if (!cached || cached < p + i) {
                cached = static_cast<const char*>(std::memchr(p + i, what, std::size_t(n - i)));
                if (!cached) cached = p + n;
            }
            return cached;
        };
        for (; i < n; ++i) {
            i = std::min(next(cr, '\r'), next(lf, '\n')) - p;
            if (i >= n) break;
            const char ch = p[i];
            if (!m_partial.isEmpty()) {
                m_partial.append(p + start, i - start);
                if (!line(m_partial)) return false;
                m_partial.clear();
            } else if (!line(QByteArrayView(p + start, i - start))) {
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
        }
        if (start < n) {
            m_partial.append(p + start, n - start);
            if (m_partial.size() > kMaxTextLine) return fail(QStringLiteral("line too long"));
        }
        return true;
    }

    bool finish() {
        if (!m_partial.isEmpty() && !line(m_partial)) return false;
        if (m_lines == 0) return fail(QStringLiteral("empty file"));
        return true;
    }

    QString reason;
    qsizetype rows = 0;

private:
    bool fail(const QString& why) {
        reason = m_lines > 0 ? QStringLiteral("line %1: %2").arg(m_lines).arg(why) : why;
        return false;
    }

    bool line(QByteArrayView l) {
        if (l.size() > kMaxTextLine) return fail(QStringLiteral("line too long"));
        if (m_lines++ == 0) return true; // the header, whatever it holds
        std::array<QByteArrayView, TReadingTable::ColumnCount> pieces;
        int count = 0;
        qsizetype from = 0;
        while (true) {
            const auto tab = l.indexOf('\t', from);
            const auto piece = l.sliced(from, (tab < 0 ? l.size() : tab) - from);
            if (count == TReadingTable::ColumnCount) return fail(QStringLiteral("more than five pieces"));
            pieces[count++] = piece;
            if (tab < 0) break;
            from = tab + 1;
        }
        m_t.append();
        if (!m_t.setFromBytes(TReadingTable::aNO, pieces[0])) {
            m_t.cancel();
            return fail(QStringLiteral("not a number: ") +
                        cp1252::decode(pieces[0].first(std::min<qsizetype>(32, pieces[0].size()))));
        }
        for (int c = 1; c < count; ++c)
            m_t.setTextBytes(c, pieces[c]);
        m_t.post();
        ++rows;
        return true;
    }

    TReadingTable& m_t;
    QByteArray m_partial;
    bool m_lastCR = false;
    qsizetype m_lines = 0;
};

FileResult loadText(QFile& f, TReadingTable& t, ReadProgress& progress) {
    QByteArray chunk = f.read(kChunk);
    Encoding enc = Encoding::Cp1252;
    const int bom = detectBom(chunk, enc);
    Transcoder tc(enc);
    TextLoader loader(t);
    TReadingTable::Bulk bulk(t);
    QByteArrayView view = QByteArrayView(chunk).sliced(bom);
    QByteArray converted;
    bool ok = true;
    while (ok) {
        if (tc.passThrough()) {
            ok = loader.feed(view);
        } else {
            converted.clear();
            cp1252::encodeInto(tc.toUnicode(view), converted);
            if (tc.malformed()) {
                loader.reason = QStringLiteral("invalid text encoding");
                ok = false;
                break;
            }
            ok = loader.feed(converted);
        }
        if (!ok || f.atEnd()) break;
        if (!progress.report(f.pos())) break;
        chunk = f.read(kChunk);
        if (chunk.isEmpty()) {
            if (f.error() != QFileDevice::NoError) return failure(f.fileName(), f.errorString());
            break;
        }
        view = chunk;
    }
    if (progress.stopped()) {
        FileResult r = failure(f.fileName(), QStringLiteral("cancelled"));
        r.cancelled = true;
        return r;
    }
    if (ok && !tc.finishedCleanly()) {
        ok = false;
        loader.reason = QStringLiteral("invalid text encoding");
    }
    if (ok) ok = loader.finish();
    FileResult r;
    r.ok = ok;
    r.fileName = f.fileName();
    r.reason = loader.reason;
    r.rows = loader.rows;
    return r;
}

// ---- data packet ---------------------------------------------------------

// The range a packet's integer type holds; nullopt for other types.
std::optional<std::pair<qint64, qint64>> integerRange(QStringView type) {
    if (type == u"i1") return std::pair<qint64, qint64>(INT8_MIN, INT8_MAX);
    if (type == u"i2") return std::pair<qint64, qint64>(INT16_MIN, INT16_MAX);
    if (type == u"i4") return std::pair<qint64, qint64>(INT32_MIN, INT32_MAX);
    if (type == u"i8") return std::pair<qint64, qint64>(INT64_MIN, INT64_MAX);
    if (type == u"ui1") return std::pair<qint64, qint64>(0, UINT8_MAX);
    if (type == u"ui2") return std::pair<qint64, qint64>(0, UINT16_MAX);
    if (type == u"ui4") return std::pair<qint64, qint64>(0, UINT32_MAX);
    if (type == u"ui8") return std::pair<qint64, qint64>(0, INT64_MAX);
    return std::nullopt;
}

std::optional<qint64> parseInt64(QByteArrayView v) {
    if (v.isEmpty()) return std::nullopt;
    qint64 out = 0;
    const char* b = v.data();
    if (*b == '+' && v.size() > 1) ++b;
    const auto res = std::from_chars(b, v.data() + v.size(), out);
    if (res.ec != std::errc() || res.ptr != v.data() + v.size()) return std::nullopt;
    return out;
}

// The packet's rows, held until the whole packet has been read.
struct Packet {
    struct Field {
        QString name;
        QString type;
        std::optional<std::pair<qint64, qint64>> range; // integer types
    };
    std::vector<Field> fields;
    QByteArray bytes;                // cell values in Windows-1252
    std::vector<std::uint64_t> ends; // per cell, end offset in bytes
    std::vector<std::uint8_t> present;

    struct Row {
        std::uint8_t mask = 0;
        std::array<QByteArray, TReadingTable::ColumnCount> values;
    };
    void add(const Row& row) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (row.mask & (1u << i)) bytes += row.values[i];
            ends.push_back(std::uint64_t(bytes.size()));
        }
        present.push_back(row.mask);
    }
    qsizetype rowCount() const { return qsizetype(present.size()); }
    std::optional<QByteArrayView> cell(qsizetype row, std::size_t i) const {
        if (!(present[row] & (1u << i))) return std::nullopt;
        const std::size_t k = std::size_t(row) * fields.size() + i;
        const std::uint64_t begin = k == 0 ? 0 : ends[k - 1];
        return QByteArrayView(bytes.constData() + begin, qsizetype(ends[k] - begin));
    }
};

class PacketReader {
public:
    bool read(QFile& f, Packet& packet, ReadProgress& progress) {
        QByteArray chunk = f.read(kChunk);
        Encoding enc = Encoding::Cp1252;
        int skip = detectBom(chunk, enc);
        if (!skip && !declaredEncoding(chunk, enc)) return false;
        Transcoder tc(enc);
        if (!feed(tc.toUnicode(QByteArrayView(chunk).sliced(skip)))) return fail(kTooManyAttributes);
        bool more = !f.atEnd();
        if (tc.malformed() || (!more && !tc.finishedCleanly()))
            return fail(QStringLiteral("invalid text encoding"));
        while (true) {
            const auto token = m_xml.readNext();
            if (m_xml.hasError()) {
                if (m_xml.error() == QXmlStreamReader::PrematureEndOfDocumentError && more) {
                    // The reader holds a whole token in memory; a valid one is small.
                    if ((m_pendingInput += chunk.size()) > kMaxXmlToken)
                        return fail(QStringLiteral("element too large"));
                    if (!progress.report(f.pos())) return fail(QStringLiteral("cancelled"));
                    chunk = f.read(kChunk);
                    if (chunk.isEmpty() && f.error() != QFileDevice::NoError) return fail(f.errorString());
                    more = !chunk.isEmpty() && !f.atEnd();
                    if (!feed(tc.toUnicode(chunk))) return fail(kTooManyAttributes);
                    if (tc.malformed() || (!more && !tc.finishedCleanly()))
                        return fail(QStringLiteral("invalid text encoding"));
                    continue;
                }
                return fail(m_xml.errorString());
            }
            m_pendingInput = 0;
            switch (token) {
            case QXmlStreamReader::DTD:
            case QXmlStreamReader::EntityReference:
                return fail(QStringLiteral("document type declarations are not accepted"));
            case QXmlStreamReader::StartElement:
                if (!startElement(packet)) return false;
                if (packet.rowCount() % 1024 == 1023 && !progress.report(f.pos()))
                    return fail(QStringLiteral("cancelled"));
                break;
            case QXmlStreamReader::EndElement:
                endElement();
                break;
            case QXmlStreamReader::EndDocument:
                flushOriginal(packet);
                if (!m_haveRoot || !m_haveFields) return fail(QStringLiteral("not a data packet"));
                return true;
            default:
                break;
            }
        }
    }

    QString reason;

private:
    bool fail(const QString& why) {
        reason = why;
        return false;
    }

    bool declaredEncoding(QByteArrayView head, Encoding& enc) {
        // Only an XML declaration at the very start may name one; without it the
        // packet is 8-bit text in the code page.
        if (!head.startsWith("<?xml")) return true;
        const auto end = head.indexOf("?>");
        const QByteArray decl =
            head.first(end < 0 ? std::min<qsizetype>(head.size(), 256) : end).toByteArray();
        const auto at = decl.indexOf("encoding");
        if (at < 0) return true;
        qsizetype q = decl.indexOf('"', at);
        const qsizetype q2 = decl.indexOf('\'', at);
        if (q < 0 || (q2 >= 0 && q2 < q)) q = q2;
        if (q < 0) return fail(QStringLiteral("malformed XML declaration"));
        const auto close = decl.indexOf(decl[q], q + 1);
        if (close < 0) return fail(QStringLiteral("malformed XML declaration"));
        const QByteArray name = decl.mid(q + 1, close - q - 1).toLower();
        if (name == "utf-8" || name == "utf8")
            enc = Encoding::Utf8;
        else if (name == "windows-1252" || name == "cp1252" || name == "us-ascii" || name == "ascii")
            enc = Encoding::Cp1252;
        else if (name == "iso-8859-1" || name == "latin1" || name == "iso8859-1")
            enc = Encoding::Latin1;
        else
            return fail(QStringLiteral("unsupported encoding ") + QString::fromLatin1(name.left(40)));
        return true;
    }

    enum class Elem : std::uint8_t { DataPacket, Metadata, Fields, Field, RowData, Row, Other };

    Elem classify(QStringView name) const {
        const auto depth = m_path.size();
        const Elem parent = depth ? m_path.back() : Elem::Other;
        if (depth == 0 && name == u"DATAPACKET") return Elem::DataPacket;
        if (parent == Elem::DataPacket && name == u"METADATA") return Elem::Metadata;
        if (parent == Elem::DataPacket && name == u"ROWDATA") return Elem::RowData;
        if (parent == Elem::Metadata && name == u"FIELDS") return Elem::Fields;
        if (parent == Elem::Fields && name == u"FIELD") return Elem::Field;
        if (parent == Elem::RowData && name == u"ROW") return Elem::Row;
        return Elem::Other;
    }

    bool startElement(Packet& packet) {
        if (m_path.size() >= std::size_t(kMaxXmlDepth))
            return fail(QStringLiteral("elements nested too deeply"));
        const Elem e = classify(m_xml.name());
        if (m_path.empty() && e != Elem::DataPacket) return fail(QStringLiteral("not a data packet"));
        m_path.push_back(e);
        switch (e) {
        case Elem::DataPacket:
            m_haveRoot = true;
            return true;
        case Elem::Field: {
            if (m_haveFields) return true;
            if (packet.fields.size() == TReadingTable::ColumnCount)
                return fail(QStringLiteral("more than five columns"));
            const auto attrs = m_xml.attributes();
            if (!attrs.hasAttribute(QStringLiteral("attrname")))
                return fail(QStringLiteral("a field without a name"));
            const QString type = attrs.value(QStringLiteral("fieldtype")).toString();
            packet.fields.push_back(
                {attrs.value(QStringLiteral("attrname")).toString(), type, integerRange(type)});
            return true;
        }
        case Elem::Row:
            return row(packet);
        default:
            return true;
        }
    }

    void endElement() {
        if (!m_path.empty() && m_path.back() == Elem::Fields) m_haveFields = true;
        if (!m_path.empty()) m_path.pop_back();
    }

    bool row(Packet& packet) {
        if (!m_haveFields) return fail(QStringLiteral("rows before the fields"));
        int state = 0;
        Packet::Row& values = m_scratch;
        values.mask = 0;
        // One pass over the attributes; field names are few, attributes in any order.
        for (const QXmlStreamAttribute& a : m_xml.attributes()) {
            const QStringView name = a.qualifiedName();
            if (name == u"RowState") {
                bool ok = false;
                state = a.value().toInt(&ok);
                if (!ok) return fail(QStringLiteral("bad RowState"));
                continue;
            }
            for (std::size_t i = 0; i < packet.fields.size(); ++i) {
                const auto& field = packet.fields[i];
                if (name != field.name || (values.mask & (1u << i))) continue;
                QByteArray& v = values.values[i];
                v.resize(0);
                cp1252::encodeInto(a.value(), v);
                if (field.range) {
                    const auto n = parseInt64(v);
                    if (!n || *n < field.range->first || *n > field.range->second)
                        return fail(QStringLiteral("not a %1 in field %2").arg(field.type, field.name));
                }
                values.mask |= std::uint8_t(1u << i);
                break;
            }
        }
        // Change log: 1 original (superseded by the modification that follows),
        // 2 deleted, 4 inserted, 8 modified (its absent fields keep the original's).
        constexpr int kOriginal = 1, kDeleted = 2, kModified = 8;
        if (state & kDeleted) {
            m_original.reset();
            return true;
        }
        if ((state & kModified) && m_original) {
            for (std::size_t i = 0; i < packet.fields.size(); ++i)
                if (!(values.mask & (1u << i)) && (m_original->mask & (1u << i))) {
                    values.values[i] = m_original->values[i];
                    values.mask |= std::uint8_t(1u << i);
                }
            m_original.reset();
        }
        flushOriginal(packet);
        if (state & kOriginal)
            m_original = values;
        else
            packet.add(values);
        return true;
    }

    void flushOriginal(Packet& packet) {
        if (m_original) packet.add(*m_original);
        m_original.reset();
    }

    // Text reaches the reader only through the tag check.
    bool feed(const QString& text) {
        if (!m_tagCheck.feed(text)) return false;
        m_xml.addData(text);
        return true;
    }
    static inline const QString kTooManyAttributes = QStringLiteral("a tag has too many attributes");

    QXmlStreamReader m_xml;
    XmlTagCheck m_tagCheck;
    qsizetype m_pendingInput = 0; // bytes fed since the last token
    std::vector<Elem> m_path;
    bool m_haveRoot = false;
    bool m_haveFields = false;
    Packet::Row m_scratch;
    std::optional<Packet::Row> m_original;
};

// Reads the whole packet, then (unless stopped) clears t when asked and stores the rows.
FileResult loadXml(QFile& f, TReadingTable& t, bool clear, ReadProgress& progress) {
    Packet packet;
    PacketReader reader;
    const bool read = reader.read(f, packet, progress);
    if (progress.stopped()) {
        FileResult r = failure(f.fileName(), reader.reason);
        r.cancelled = true;
        return r;
    }
    if (clear) t.clear();
    if (!read) return failure(f.fileName(), reader.reason);
    FileResult r;
    r.fileName = f.fileName();
    TReadingTable::Bulk bulk(t);
    for (qsizetype row = 0; row < packet.rowCount(); ++row) {
        progress.storing(row);
        t.append();
        for (std::size_t i = 0; i < packet.fields.size(); ++i) {
            const auto v = packet.cell(row, i);
            const int col = int(i);
            bool ok = true;
            if (!v)
                t.setNull(col);
            else if (TReadingTable::columnKind(col) == ColumnKind::Integer && packet.fields[i].range)
                ok = t.setInteger(col, *parseInt64(*v));
            else
                ok = t.setFromBytes(col, *v);
            if (!ok) {
                t.cancel();
                r.reason = QStringLiteral("row %1: %2 cannot be stored in %3")
                               .arg(row + 1)
                               .arg(packet.fields[i].name, TReadingTable::columnName(col));
                return r;
            }
        }
        t.post();
        ++r.rows;
    }
    r.ok = true;
    return r;
}

} // namespace

QByteArray TextLogHeader(const QStringList& titles) {
    return cp1252::encode(titles.join(u'\t'));
}

void AppendTextLogRow(QByteArray& out, const TReadingTable& t, qsizetype row) {
    if (const auto n = t.number(row)) appendNumber(out, *n);
    for (int c = TReadingTable::aTime; c <= TReadingTable::aSValue; ++c) {
        out += '\t';
        const qsizetype from = out.size();
        out += trimmed(t.textBytes(row, c));
        // A tab or line break inside a value would split the row: it goes as a space.
        for (qsizetype i = from; i < out.size(); ++i)
            if (out[i] == '\t' || out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
}

QString lowerExtension(const QString& fileName) {
    const auto slash = std::max(fileName.lastIndexOf(u'/'), fileName.lastIndexOf(u'\\'));
    const auto dot = fileName.lastIndexOf(u'.');
    if (dot <= slash) return {};
    return fileName.mid(dot).toLower();
}

SaveTarget resolveSaveTarget(const QString& fileName) {
    const QString ext = lowerExtension(fileName);
    if (ext == u".xml") return {fileName, LogFormat::Xml};
    if (ext == u".xls" || ext == u".txt") return {fileName, LogFormat::Text};
    return {fileName + QStringLiteral(".xls"), LogFormat::Text};
}

FileResult DBToFiles(const TReadingTable& dbsource, const QString& targetFile, const QStringList& titles,
                     const FileProgress& progress) {
    const SaveTarget target = resolveSaveTarget(targetFile);
    return target.format == LogFormat::Xml ? saveXml(dbsource, target.fileName, progress)
                                           : saveText(dbsource, target.fileName, titles, progress);
}

FileResult AnyToCds(const QString& fileName, TReadingTable& cds, bool clearCds,
                    const FileProgress& progress) {
    QFile f(fileName);
    QString error;
    if (!openRegular(f, QIODevice::ReadOnly, &error)) {
        if (clearCds) cds.clear();
        return failure(fileName, error);
    }
    ReadProgress reading(progress, f.size());
    FileResult r;
    if (lowerExtension(fileName) == u".xml") {
        r = loadXml(f, cds, clearCds, reading);
    } else if (!progress) {
        // Nothing can stop this load: the rows go straight in.
        if (clearCds) cds.clear();
        r = loadText(f, cds, reading);
    } else {
        // Rows go to a table of their own first, so a stopped load leaves cds untouched (and
        // rows the window logs meanwhile stay in their order).
        TReadingTable read;
        r = loadText(f, read, reading);
        if (!r.cancelled) {
            if (clearCds) cds.clear();
            TReadingTable::Bulk bulk(cds);
            for (qsizetype row = 0; row < read.recordCount(); ++row) {
                reading.storing(row);
                cds.append();
                cds.setNumber(read.number(row));
                for (int c = TReadingTable::aTime; c <= TReadingTable::aSValue; ++c)
                    cds.setTextBytes(c, read.textBytes(row, c));
                cds.post();
            }
        }
    }
    r.fileName = fileName;
    r.reason = printable(r.reason);
    return r;
}

FileResult convertFile(const QString& in, const QString& out) {
    TReadingTable table;
    const FileResult loaded = AnyToCds(in, table);
    if (!loaded.ok) return loaded;
    return DBToFiles(table, out);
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

QString saveMessage(const FileResult& result) {
    if (result.ok)
        return QStringLiteral("Save table to specified file: ") + result.fileName + QStringLiteral(" Scuss!");
    return QStringLiteral("Could not save table to specified file: ") + result.fileName;
}

} // namespace km
