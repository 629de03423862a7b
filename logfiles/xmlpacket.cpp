// SPDX-License-Identifier: GPL-3.0-or-later
#include "xmlpacket.h"

#include "cp1252.h"
#include "logio.h"
#include "xmltagcheck.h"

#include <QFile>

#include <libxml/parser.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

namespace km {

using namespace logio;

namespace {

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

// Bytes at the start of v below 0x80, eight at a time.
qsizetype asciiPrefix(QByteArrayView v) {
    const char* p = v.data();
    const qsizetype n = v.size();
    qsizetype i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ull) break;
    }
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80)
        ++i;
    return i;
}

// Code point of the UTF-8 sequence at p (well-formed: the parser checked it); advances p.
char32_t nextCodePoint(const unsigned char*& p) {
    const unsigned char b = *p++;
    if (b < 0x80) return b;
    int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
    char32_t c = b & (0x3F >> more);
    while (more-- > 0)
        c = (c << 6) | (*p++ & 0x3F);
    return c;
}

// One row's cells as the packet gives them: views into the parser's buffer or into storage
// of the reader's, valid while the row is handled.
struct Cells {
    std::uint8_t mask = 0;
    std::array<QByteArrayView, TReadingTable::ColumnCount> values;
    std::array<qint64, TReadingTable::ColumnCount> numbers{}; // integer fields, parsed
    std::array<std::uint8_t, TReadingTable::ColumnCount> unmapped{};
};

// A row kept beyond its tag (a change log's original), owning its bytes.
struct OwnedRow {
    Cells cells;
    std::array<QByteArray, TReadingTable::ColumnCount> storage;

    static OwnedRow from(const Cells& c) {
        OwnedRow r;
        r.cells = c;
        for (std::size_t i = 0; i < c.values.size(); ++i)
            if (c.mask & (1u << i)) {
                r.storage[i] = c.values[i].toByteArray();
                r.cells.values[i] = r.storage[i];
            }
        return r;
    }
};

// The packet's rows, held in a table of their own until the whole packet has been read.
struct Packet {
    struct Field {
        QString name;
        QByteArray utf8Name;
        QString type;
        std::optional<std::pair<qint64, qint64>> range; // integer types
        int column;                                     // the table's
    };
    Packet() { rows.beginBulk(); }
    std::vector<Field> fields;
    TReadingTable rows;
    qsizetype unmapped = 0; // characters of the rows' stored text the code page lacks
    QString storeFailure;   // the first row the table cannot hold; rows after it are not kept

    void add(const Cells& row) {
        if (!storeFailure.isEmpty()) return;
        std::optional<qint32> number;
        std::array<QByteArrayView, 4> texts;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!(row.mask & (1u << i))) continue;
            const int col = fields[i].column;
            if (col != TReadingTable::aNO) {
                texts[std::size_t(col - 1)] = row.values[i];
                continue;
            }
            if (fields[i].range) {
                if (row.numbers[i] >= INT32_MIN && row.numbers[i] <= INT32_MAX)
                    number = qint32(row.numbers[i]);
            } else {
                number = TReadingTable::parseNumber(row.values[i]);
            }
            if (!number) {
                storeFailure = QStringLiteral("row %1: %2 cannot be stored in %3")
                                   .arg(rows.recordCount() + 1)
                                   .arg(fields[i].name, TReadingTable::columnName(col));
                return;
            }
        }
        rows.appendRow(number, texts);
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (row.mask & (1u << i)) unmapped += row.unmapped[i];
    }
};

// The packet read by libxml2's push parser (SAX2) a chunk at a time: nothing but the rows is
// kept, and the file never sits in memory whole. The parser gets UTF-8, made here from the
// encoding the file declares (or its byte-order mark), and its own idea of the encoding is
// switched off.
class PacketReader {
public:
    PacketReader() {
        static const bool ready = [] {
            xmlInitParser();
            return true;
        }();
        (void)ready;
        xmlSAXHandler sax{};
        sax.initialized = XML_SAX2_MAGIC;
        sax.startElementNs = &PacketReader::onStart;
        sax.endElementNs = &PacketReader::onEnd;
        sax.internalSubset = &PacketReader::onDoctype;
        sax.externalSubset = &PacketReader::onDoctype;
        sax.reference = &PacketReader::onReference;
        sax.serror = &PacketReader::onError;
        m_ctxt = xmlCreatePushParserCtxt(&sax, this, nullptr, 0, nullptr);
        // NOENT gives '&' for "&amp;" in a value (not "&#38;"); no other entity can exist, since a
        // document type declaration ends the read and no entity declaration is ever taken.
        if (m_ctxt)
            xmlCtxtUseOptions(m_ctxt, XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_NOENT |
                                          XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    }
    ~PacketReader() {
        if (m_ctxt) xmlFreeParserCtxt(m_ctxt);
    }
    PacketReader(const PacketReader&) = delete;
    PacketReader& operator=(const PacketReader&) = delete;

    bool read(QFile& f, Packet& packet, ReadProgress& progress) {
        if (!m_ctxt) return fail(QStringLiteral("out of memory"));
        m_packet = &packet;
        m_progress = &progress;
        m_file = &f;
        QByteArray buffer;
        QByteArrayView chunk = readChunk(f, buffer);
        Encoding enc = Encoding::Cp1252;
        const int skip = detectBom(chunk, enc);
        if (!skip && !declaredEncoding(chunk, enc)) return false;
        Transcoder tc(enc);
        QByteArrayView view = chunk.sliced(skip);
        QByteArray utf8;
        for (;;) {
            const bool last = f.atEnd();
            QByteArrayView text = view;
            if (enc == Encoding::Utf16LE || enc == Encoding::Utf16BE) {
                // A surrogate pair split between two chunks is made whole before it becomes UTF-8.
                QString unicode = m_highSurrogate + tc.toUnicode(view);
                m_highSurrogate.clear();
                if (!last && !unicode.isEmpty() && unicode.back().isHighSurrogate()) {
                    m_highSurrogate = unicode.back();
                    unicode.chop(1);
                }
                utf8 = unicode.toUtf8();
                text = utf8;
            } else if (enc == Encoding::Utf8) {
                tc.toUnicode(view); // checked here: the parser would take some bytes for another encoding
            } else {
                text = toUtf8(view, enc, utf8);
            }
            if (tc.malformed() || (last && !tc.finishedCleanly()))
                return fail(QStringLiteral("invalid text encoding"));
            if (!m_tagCheck.feed(text.data(), text.size()))
                return fail(QString::fromLatin1(kTooManyAttributes));
            const qint64 eventsBefore = m_events;
            // A chunk is at most kChunk bytes, three times that as UTF-8: within int.
            xmlParseChunk(m_ctxt, text.data(), int(text.size()), last ? 1 : 0);
            if (!reason.isEmpty()) return false;
            if (!m_ctxt->wellFormed) return fail(parserError());
            if (last) break;
            // The parser holds an unfinished tag in memory; a valid one is small.
            if (m_events != eventsBefore)
                m_pendingInput = 0;
            else if ((m_pendingInput += text.size()) > kMaxXmlToken)
                return fail(QStringLiteral("element too large"));
            if (!progress.report(f.pos())) return fail(QStringLiteral("cancelled"));
            chunk = readChunk(f, buffer);
            if (chunk.isEmpty() && f.error() != QFileDevice::NoError) return fail(f.errorString());
            view = chunk;
        }
        flushOriginal();
        if (!m_haveRoot || !m_haveFields) return fail(QStringLiteral("not a data packet"));
        return knownFields();
    }

    QString reason;

private:
    static PacketReader& self(void* ctx) { return *static_cast<PacketReader*>(ctx); }

    // Stops the parser with the reason; the first reason stays.
    bool fail(const QString& why) {
        if (reason.isEmpty()) reason = why;
        if (m_ctxt) xmlStopParser(m_ctxt);
        return false;
    }

    QString parserError() const {
        if (!m_error.isEmpty()) return m_error;
        return QStringLiteral("not well-formed XML");
    }

    static void onError(void* ctx, xmlErrorPtr error) {
        PacketReader& r = self(ctx);
        if (!error || error->level < XML_ERR_ERROR || !r.m_error.isEmpty()) return;
        r.m_error = QString::fromUtf8(error->message ? error->message : "not well-formed XML").trimmed();
        if (error->line > 0) r.m_error = QStringLiteral("line %1: %2").arg(error->line).arg(r.m_error);
    }

    static void onDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
        self(ctx).fail(QStringLiteral("document type declarations are not accepted"));
    }

    static void onReference(void* ctx, const xmlChar*) {
        self(ctx).fail(QStringLiteral("document type declarations are not accepted"));
    }

    static void onStart(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*, int,
                        const xmlChar**, int attributeCount, int, const xmlChar** attributes) {
        PacketReader& r = self(ctx);
        ++r.m_events;
        if (!r.reason.isEmpty()) return;
        r.startElement(reinterpret_cast<const char*>(localname), attributeCount, attributes);
    }

    static void onEnd(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
        PacketReader& r = self(ctx);
        ++r.m_events;
        r.endElement();
    }

    // 8-bit text as UTF-8: unchanged when it is ASCII, as saved packets are.
    static QByteArrayView toUtf8(QByteArrayView in, Encoding enc, QByteArray& out) {
        const auto* p = reinterpret_cast<const unsigned char*>(in.data());
        const qsizetype n = in.size();
        qsizetype i = asciiPrefix(in);
        if (i == n) return in;
        out.resize(0);
        out.reserve(n + n / 2);
        out.append(in.first(i));
        for (; i < n; ++i) {
            const unsigned char b = p[i];
            if (b < 0x80) {
                out += char(b);
                continue;
            }
            const char32_t c = enc == Encoding::Latin1 ? char32_t(b) : char32_t(cp1252::toUnicode(b));
            if (c < 0x800) {
                out += char(0xC0 | (c >> 6));
            } else {
                out += char(0xE0 | (c >> 12));
                out += char(0x80 | ((c >> 6) & 0x3F));
            }
            out += char(0x80 | (c & 0x3F));
        }
        return out;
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

    Elem classify(const char* name) const {
        const auto depth = m_path.size();
        const Elem parent = depth ? m_path.back() : Elem::Other;
        auto is = [name](const char* what) { return std::strcmp(name, what) == 0; };
        if (depth == 0 && is("DATAPACKET")) return Elem::DataPacket;
        if (parent == Elem::DataPacket && is("METADATA")) return Elem::Metadata;
        if (parent == Elem::DataPacket && is("ROWDATA")) return Elem::RowData;
        if (parent == Elem::Metadata && is("FIELDS")) return Elem::Fields;
        if (parent == Elem::Fields && is("FIELD")) return Elem::Field;
        if (parent == Elem::RowData && is("ROW")) return Elem::Row;
        return Elem::Other;
    }

    // An attribute as SAX2 gives it: local name, prefix, namespace, value begin, value end.
    struct Attribute {
        const xmlChar* const* a;
        QByteArrayView name() const { return QByteArrayView(reinterpret_cast<const char*>(a[0])); }
        bool prefixed() const { return a[1] != nullptr; }
        QByteArray qualifiedName() const {
            QByteArray q = prefixed() ? QByteArray(reinterpret_cast<const char*>(a[1])) + ':' : QByteArray();
            return q + name().toByteArray();
        }
        QByteArrayView value() const {
            return QByteArrayView(reinterpret_cast<const char*>(a[3]), a[4] - a[3]);
        }
    };

    static const xmlChar* const* findAttribute(int count, const xmlChar** attributes, const char* name) {
        for (int i = 0; i < count; ++i) {
            const Attribute a{attributes + 5 * i};
            if (!a.prefixed() && a.name() == QByteArrayView(name)) return a.a;
        }
        return nullptr;
    }

    void startElement(const char* localname, int count, const xmlChar** attributes) {
        if (m_path.size() >= std::size_t(kMaxXmlDepth)) {
            fail(QStringLiteral("elements nested too deeply"));
            return;
        }
        const Elem e = classify(localname);
        if (m_path.empty() && e != Elem::DataPacket) {
            fail(QStringLiteral("not a data packet"));
            return;
        }
        m_path.push_back(e);
        switch (e) {
        case Elem::DataPacket:
            m_haveRoot = true;
            return;
        case Elem::Field: {
            if (m_haveFields) return;
            const auto* attrname = findAttribute(count, attributes, "attrname");
            if (!attrname) {
                fail(QStringLiteral("a field without a name"));
                return;
            }
            ++m_declaredFields;
            // Columns go by name, in any order; a field the table has no column for, or a
            // second one for the same column, is passed over.
            const QByteArrayView utf8Name = Attribute{attrname}.value();
            const QString name = QString::fromUtf8(utf8Name);
            const int column = columnOfName(name);
            if (column < 0 || std::any_of(m_packet->fields.begin(), m_packet->fields.end(),
                                          [column](const Packet::Field& f) { return f.column == column; }))
                return;
            const auto* typeAttr = findAttribute(count, attributes, "fieldtype");
            const QString type = typeAttr ? QString::fromUtf8(Attribute{typeAttr}.value()) : QString();
            m_packet->fields.push_back({name, utf8Name.toByteArray(), type, integerRange(type), column});
            return;
        }
        case Elem::Row:
            row(count, attributes);
            if (++m_rowsSeen % 1024 == 0 && !m_progress->report(m_file->pos()))
                fail(QStringLiteral("cancelled"));
            return;
        default:
            return;
        }
    }

    void endElement() {
        if (!m_path.empty() && m_path.back() == Elem::Fields) m_haveFields = true;
        if (!m_path.empty()) m_path.pop_back();
    }

    // A packet that declares fields names at least one of the table's columns.
    bool knownFields() {
        if (m_declaredFields > 0 && m_packet->fields.empty())
            return fail(QStringLiteral("no field is a column of the table"));
        return true;
    }

    // The field an attribute fills, kRowState, or -1. Names are interned by the parser, so
    // one seen before is found by its address.
    static constexpr int kRowState = -2;
    int fieldOf(const Attribute& a) {
        const xmlChar* key = a.a[0];
        if (!a.prefixed())
            for (const auto& [seen, index] : m_fieldOfName)
                if (seen == key) return index;
        const QByteArray qualified = a.qualifiedName();
        int index = qualified == "RowState" ? kRowState : -1;
        for (std::size_t i = 0; index == -1 && i < m_packet->fields.size(); ++i)
            if (m_packet->fields[i].utf8Name == qualified) index = int(i);
        if (!a.prefixed() && m_fieldOfName.size() < 64) m_fieldOfName.emplace_back(key, index);
        return index;
    }

    // A value in the code page: the parser's own bytes when they are ASCII, else converted into
    // scratch. Counts the characters among those the column keeps that the code page lacks.
    static QByteArrayView toCodePage(QByteArrayView utf8, QByteArray& scratch, std::uint8_t& lost) {
        lost = 0;
        const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
        const auto* end = p + utf8.size();
        unsigned char high = 0;
        for (const auto* q = p; q < end; ++q)
            high |= *q;
        if (high < 0x80) return utf8;
        scratch.resize(0);
        scratch.reserve(utf8.size());
        qsizetype chars = 0;
        while (p < end) {
            const char32_t c = nextCodePoint(p);
            const unsigned char b = cp1252::fromUnicode(c);
            if (b == '?' && c != U'?' && chars < TReadingTable::MaxTextLength) ++lost;
            scratch += char(b);
            ++chars;
        }
        return scratch;
    }

    void row(int count, const xmlChar** attributes) {
        if (!m_haveFields) {
            fail(QStringLiteral("rows before the fields"));
            return;
        }
        if (!knownFields()) return;
        Packet& packet = *m_packet;
        int state = 0;
        Cells values;
        // One pass over the attributes; field names are few, attributes in any order.
        for (int k = 0; k < count; ++k) {
            const Attribute a{attributes + 5 * k};
            const int i = fieldOf(a);
            if (i == kRowState) {
                bool ok = false;
                state = QString::fromUtf8(a.value()).toInt(&ok);
                if (!ok) {
                    fail(QStringLiteral("bad RowState"));
                    return;
                }
                continue;
            }
            if (i < 0 || (values.mask & (1u << i))) continue;
            const auto& field = packet.fields[std::size_t(i)];
            std::uint8_t lost = 0;
            const QByteArrayView v = toCodePage(a.value(), m_scratch[std::size_t(i)], lost);
            values.values[std::size_t(i)] = v;
            // Counted as far as the column keeps the text.
            values.unmapped[std::size_t(i)] = field.column != TReadingTable::aNO ? lost : 0;
            if (field.range) {
                const auto n = parseInt64(v);
                if (!n || *n < field.range->first || *n > field.range->second) {
                    fail(QStringLiteral("not a %1 in field %2").arg(field.type, field.name));
                    return;
                }
                values.numbers[std::size_t(i)] = *n;
            }
            values.mask |= std::uint8_t(1u << i);
        }
        // Change log: 1 original (superseded by the modification that follows),
        // 2 deleted, 4 inserted, 8 modified (its absent fields keep the original's).
        constexpr int kOriginal = 1, kDeleted = 2, kModified = 8;
        if (state & kDeleted) {
            m_original.reset();
            return;
        }
        const bool merged = (state & kModified) && m_original;
        if (merged) {
            const Cells& o = m_original->cells;
            for (std::size_t i = 0; i < packet.fields.size(); ++i)
                if (!(values.mask & (1u << i)) && (o.mask & (1u << i))) {
                    values.values[i] = o.values[i];
                    values.numbers[i] = o.numbers[i];
                    values.unmapped[i] = o.unmapped[i];
                    values.mask |= std::uint8_t(1u << i);
                }
        } else {
            flushOriginal();
        }
        if (state & kOriginal) {
            OwnedRow owned = OwnedRow::from(values);
            m_original = std::move(owned);
            return;
        }
        packet.add(values);
        m_original.reset();
    }

    void flushOriginal() {
        if (m_original) m_packet->add(m_original->cells);
        m_original.reset();
    }

    static constexpr const char* kTooManyAttributes = "a tag has too many attributes";

    xmlParserCtxtPtr m_ctxt = nullptr;
    Packet* m_packet = nullptr;
    ReadProgress* m_progress = nullptr;
    QFile* m_file = nullptr;
    qint64 m_rowsSeen = 0;
    XmlTagCheck m_tagCheck;
    QString m_error;              // the parser's first error
    QString m_highSurrogate;      // UTF-16 input: the first half of a pair the next chunk ends
    qint64 m_events = 0;          // elements started or ended so far
    qsizetype m_pendingInput = 0; // bytes fed since the last element
    std::vector<Elem> m_path;
    bool m_haveRoot = false;
    bool m_haveFields = false;
    qsizetype m_declaredFields = 0;
    std::vector<std::pair<const xmlChar*, int>> m_fieldOfName;
    std::array<QByteArray, TReadingTable::ColumnCount> m_scratch; // values converted to the code page
    std::optional<OwnedRow> m_original;
};

} // namespace

XmlPacketWriter::XmlPacketWriter(const QString& fileName)
    : m_name(fileName), m_out(std::make_unique<ChunkWriter>(fileName)) {}

XmlPacketWriter::~XmlPacketWriter() = default;

bool XmlPacketWriter::open() {
    if (!m_out->open()) return false;
    QByteArray& out = m_out->buf();
    out += "<?xml version=\"1.0\" standalone=\"yes\"?>\r\n<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>";
    for (int c = 0; c < TReadingTable::ColumnCount; ++c) {
        out += "<FIELD attrname=\"" + TReadingTable::columnName(c).toLatin1() + '"';
        out += TReadingTable::columnKind(c) == ColumnKind::Integer ? R"( fieldtype="i4"/>)"
                                                                   : R"( fieldtype="string" WIDTH="20"/>)";
    }
    out += "</FIELDS><PARAMS/></METADATA><ROWDATA>";
    return true;
}

bool XmlPacketWriter::add(const TReadingTable& t, const FileProgress& progress, qsizetype total) {
    static const std::array<QByteArray, TReadingTable::ColumnCount> attr = [] {
        std::array<QByteArray, TReadingTable::ColumnCount> a;
        for (int c = 0; c < TReadingTable::ColumnCount; ++c)
            a[c] = ' ' + TReadingTable::columnName(c).toLatin1() + "=\"";
        return a;
    }();
    QByteArray& out = m_out->buf();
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
        if (!m_out->flushIfFull()) return false;
        ++m_rows;
        reportRows(progress, m_rows, total);
    }
    return true;
}

FileResult XmlPacketWriter::commit() {
    m_out->buf() += "</ROWDATA></DATAPACKET>\r\n";
    if (!m_out->commit()) return failed();
    return saved(m_name, m_rows);
}

FileResult XmlPacketWriter::failed() const {
    return failure(m_name, m_out->error());
}

FileResult saveXmlPacket(const TReadingTable& t, const QString& name, const FileProgress& progress) {
    XmlPacketWriter w(name);
    if (!w.open() || !w.add(t, progress, t.recordCount())) return w.failed();
    return w.commit();
}

FileResult loadXmlPacket(QFile& f, TReadingTable& t, bool clear, ReadProgress& progress) {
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
    r.rows = packet.rows.recordCount();
    progress.storing(0);
    t.takeRows(packet.rows);
    if (!packet.storeFailure.isEmpty()) {
        r.reason = packet.storeFailure;
        return r;
    }
    if (packet.unmapped) r.notes << unmappedNote(packet.unmapped);
    r.ok = true;
    return r;
}

} // namespace km
