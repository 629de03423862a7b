// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The table's XML data packet (.xml): writing it, and reading one back with its
// change log applied, safely against hostile files.

#include "fileprogress.h"
#include "fileresult.h"
#include "readingtable.h"

#include <memory>

class QFile;

namespace km {

namespace logio {
class ChunkWriter;
class ReadProgress;
} // namespace logio

// Element nesting a data packet may use.
inline constexpr int kMaxXmlDepth = 16;
// Input a single packet token (element with its attributes, text run) may span.
inline constexpr qsizetype kMaxXmlToken = 16 * 1024 * 1024;

FileResult saveXmlPacket(const TReadingTable& t, const QString& fileName, const FileProgress& progress = {});

// A packet written a table at a time, so a run of any length is saved in bounded memory:
// open, add each part of the rows in order, commit (the file appears whole at its name then).
class XmlPacketWriter {
public:
    explicit XmlPacketWriter(const QString& fileName);
    ~XmlPacketWriter();
    XmlPacketWriter(const XmlPacketWriter&) = delete;
    XmlPacketWriter& operator=(const XmlPacketWriter&) = delete;

    bool open();
    // Every row of t after those added before; total (for progress) is the whole run's, if known.
    bool add(const TReadingTable& t, const FileProgress& progress = {}, qsizetype total = 0);
    FileResult commit();
    // What a false open() or add() was, as a save's result.
    FileResult failed() const;

private:
    QString m_name;
    std::unique_ptr<logio::ChunkWriter> m_out;
    qsizetype m_rows = 0;
};
// Reads the whole packet from f (open for reading), then, unless the read was stopped,
// clears t when asked and appends the rows: a malformed or stopped file adds nothing.
// Fields are matched to the table's columns by attrname (a column's name or title, in any
// case), whatever their order; others are passed over, and columns no field names stay empty.
// Characters the code page lacks load as '?', counted in a note.
FileResult loadXmlPacket(QFile& f, TReadingTable& t, bool clear, logio::ReadProgress& progress);

} // namespace km
