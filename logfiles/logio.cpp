// SPDX-License-Identifier: GPL-3.0-or-later
#include "logio.h"

#include "cp1252.h"
#include "readingtable.h"

#include <algorithm>
#include <charconv>

namespace km::logio {

// Resizes only when the size differs, so one buffer serves every call; the view points into it and
// is only good until the next call; a read of 0 bytes or a failed read gives an empty view.
QByteArrayView readChunk(QFile& f, QByteArray& buffer) {
    if (buffer.size() != kChunk) buffer.resize(kChunk);
    const qint64 got = f.read(buffer.data(), kChunk);
    return got > 0 ? QByteArrayView(buffer.constData(), got) : QByteArrayView();
}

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

void appendNumber(QByteArray& out, qint64 v) {
    char buf[24];
    // 24 bytes hold any qint64 (at most 19 digits and a sign), so to_chars always fits.
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr - buf);
}

ChunkWriter::ChunkWriter(const QString& name) : m_file(name) {
    // flushIfFull writes only after the buffer has reached kChunk, so it may run past kChunk by
    // the last row appended.
    m_buf.reserve(kChunk + 256);
}

bool ChunkWriter::flush() {
    // On a short write the buffer is kept and false is returned.
    if (m_file.write(m_buf) != m_buf.size()) return false;
    m_buf.clear();
    return true;
}

Transcoder::Transcoder(Encoding e) : m_enc(e) {
    switch (e) {
    case Encoding::Utf8:
        // ConvertInitialBom turns a leading mark into U+FEFF instead of dropping it; loadText has
        // already sliced off the mark it found.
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
        // m_dec stays default here; toUnicode uses cp1252::decode instead.
        break;
    }
}

QString Transcoder::toUnicode(QByteArrayView in) {
    m_total += in.size();
    // Keeps the last up to 4 bytes across chunks: chunks "ab\xE2" then "\x82" leave the tail
    // "ab\xE2\x82".
    if (!in.isEmpty()) m_tail = (m_tail + in.last(std::min<qsizetype>(4, in.size())).toByteArray()).right(4);
    if (m_enc == Encoding::Cp1252) return cp1252::decode(in);
    return m_dec.decode(in);
}

bool Transcoder::finishedCleanly() const {
    if (m_enc == Encoding::Cp1252 || m_enc == Encoding::Latin1) return true;
    if (m_dec.hasError()) return false;
    // An odd byte count ends inside a UTF-16 code unit.
    if (m_enc != Encoding::Utf8) return m_total % 2 == 0;
    // A UTF-8 lead byte near the end whose sequence runs past it.
    for (qsizetype k = 1; k <= m_tail.size(); ++k) {
        const auto b = static_cast<unsigned char>(m_tail[m_tail.size() - k]);
        // Walks back over continuation bytes; at the lead byte, k counts the bytes from it to the
        // end. For a tail ending "\xE2\x82", k is 2 and need is 3, so false.
        if ((b & 0xC0) == 0x80) continue;
        const int need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        return need <= k;
    }
    // A tail of continuation bytes only is false; no bytes at all is true.
    return m_tail.isEmpty();
}

int detectBom(QByteArrayView head, Encoding& e) {
    if (head.startsWith("\xEF\xBB\xBF")) {
        e = Encoding::Utf8;
        return 3;
    }
    // When none of the marks matches, e is left unchanged.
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

int columnOfName(QStringView name) {
    for (int c = 0; c < TReadingTable::ColumnCount; ++c)
        if (name.compare(TReadingTable::columnTitle(c), Qt::CaseInsensitive) == 0) return c;
    return TReadingTable::columnIndex(name);
}

QString cutLineNote(qsizetype line, qsizetype columns, qsizetype wholeRow) {
    return QStringLiteral("the last line (line %1) was cut short (%2 of %3 columns) and was left out")
        .arg(line)
        .arg(columns)
        .arg(wholeRow);
}

QString unmappedNote(qsizetype characters) {
    return characters == 1 ? QStringLiteral("1 character has no Windows-1252 form and was loaded as ?")
                           : QStringLiteral("%1 characters have no Windows-1252 form and were loaded as ?")
                                 .arg(characters);
}

} // namespace km::logio
