// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Pieces the log file formats share: the chunked safe writer, decoding of the
// file's bytes into the code page, byte-order marks, column names and the loads'
// notes. Internal to log/.

#include "cp1252.h"
#include "fileprogress.h"
#include "fileresult.h"
#include "safefile.h"
#include "smallcopy.h"

#include <QByteArray>
#include <QFile>
#include <QStringDecoder>

#include <algorithm>
#include <cstring>
#include <vector>

namespace km::logio {

// Reads and writes go in pieces this size, so a large log never sits in memory twice.
inline constexpr qsizetype kChunk = 1 << 20;

// Rows between two progress reports: a few milliseconds of work.
inline constexpr qsizetype kProgressRows = 4096;

// A save's progress, in rows.
// A value without its leading and trailing blanks and control characters (bytes up to 32).
inline QByteArrayView trimmed(QByteArrayView v) {
    qsizetype b = 0, e = v.size();
    while (b < e && static_cast<unsigned char>(v[b]) <= 32)
        ++b;
    while (e > b && static_cast<unsigned char>(v[e - 1]) <= 32)
        --e;
    return v.sliced(b, e - b);
}

inline void reportRows(const FileProgress& progress, qsizetype row, qsizetype rows) {
    if (progress && (row % kProgressRows == 0 || row == rows)) progress(row, rows);
}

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

// The next piece of f, up to kChunk bytes, read into buffer (made once and kept: a fresh
// megabyte for every piece costs its page faults each time). Empty at the end or on an error.
QByteArrayView readChunk(QFile& f, QByteArray& buffer);

FileResult failure(const QString& fileName, const QString& reason);
FileResult saved(const QString& fileName, qsizetype rows);

void appendNumber(QByteArray& out, qint64 v);

// Writes through a temporary file beside the target; the target is replaced only on commit.
class ChunkWriter {
public:
    explicit ChunkWriter(const QString& name);
    bool open() { return m_file.open(QIODevice::WriteOnly); }
    QByteArray& buf() { return m_buf; }
    bool flushIfFull() { return m_buf.size() < kChunk || flush(); }
    bool flush();
    bool commit() { return flush() && m_file.commit(); }
    QString error() const { return m_file.errorString(); }

private:
    SafeFile m_file;
    QByteArray m_buf;
};

enum class Encoding { Cp1252, Latin1, Utf8, Utf16LE, Utf16BE };

// Turns the file's bytes into Unicode chunk by chunk, remembering enough to tell
// whether the input ended inside a character.
class Transcoder {
public:
    explicit Transcoder(Encoding e);
    bool passThrough() const { return m_enc == Encoding::Cp1252; }
    QString toUnicode(QByteArrayView in);
    bool malformed() const { return m_enc != Encoding::Cp1252 && m_dec.hasError(); }
    // False for malformed input or input ending inside a character.
    bool finishedCleanly() const;

private:
    Encoding m_enc;
    QStringDecoder m_dec;
    QByteArray m_tail;
    qsizetype m_total = 0;
};

// A byte-order mark; returns its length and sets e, or 0.
int detectBom(QByteArrayView head, Encoding& e);

// The table column a file's column name stands for: its name ("aMValue") or its grid title
// ("MainValue"), in any case; -1 when neither.
int columnOfName(QStringView name);

// The notes loads give (FileResult::notes).
QString cutLineNote(qsizetype line, qsizetype columns, qsizetype wholeRow);
QString unmappedNote(qsizetype characters);

// A text log read a chunk at a time: in the encoding its byte-order mark names (`encoding` without
// one), each piece handed to loader.feed(bytes, unmapped) in the code page (unmapped: where '?'
// stands for a character it lacks; null when the file is in the code page already), progress told
// between pieces, then loader.finish(cut) (cut: the input ended inside a character). The loader
// keeps reason, rows and notes; they are the result's.
template <typename Loader>
FileResult loadText(QFile& f, Encoding encoding, ReadProgress& progress, Loader& loader) {
    QByteArray buffer;
    QByteArrayView chunk = readChunk(f, buffer);
    const int bom = detectBom(chunk, encoding);
    Transcoder tc(encoding);
    QByteArrayView view = chunk.sliced(bom);
    QByteArray converted;
    std::vector<qsizetype> unmapped;
    bool ok = true;
    while (ok) {
        if (tc.passThrough()) {
            ok = loader.feed(view, nullptr);
        } else {
            converted.clear();
            unmapped.clear();
            cp1252::encodeInto(tc.toUnicode(view), converted, -1, unmapped);
            if (tc.malformed()) {
                loader.reason = QStringLiteral("invalid text encoding");
                ok = false;
                break;
            }
            ok = loader.feed(converted, &unmapped);
        }
        if (!ok || f.atEnd()) break;
        if (!progress.report(f.pos())) break;
        chunk = readChunk(f, buffer);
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
    if (ok) ok = loader.finish(!tc.finishedCleanly());
    FileResult r;
    r.ok = ok;
    r.fileName = f.fileName();
    r.reason = loader.reason;
    r.rows = loader.rows;
    r.notes = loader.notes;
    return r;
}

} // namespace km::logio
