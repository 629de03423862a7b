// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A logger run's output file: every row on disk as it comes (TRowJournal), and at the clean
// end the file as Save (or the CSV export) writes it. The rules keep every reading:
// - an existing non-empty file is refused unless the run was told to add to it (Append: a
//   text log or CSV keeps every byte, the run's rows after them in its encoding and columns; a
//   data packet is loaded and saved whole) or to replace it (Overwrite); it stays as it was
//   until the end, and the run's rows go to FILE.journal.txt (.csv) meanwhile; what the end
//   could not do (a file nobody may write, columns that cannot take the rows) is refused first;
// - one run per file, whatever name reaches it: the existing file itself is locked for the run,
//   and the journal sits beside the file with its links followed;
// - a new file is its own journal; an XML packet or an .xlsx workbook, which cannot grow a
//   row at a time, always has one beside it;
// - a journal left by a killed run, or held by a live one (flock), is never written over;
// - a run that logged no row writes nothing and removes the journal it made;
// - a journal replaced or removed under the run: the rows still reach the file (read back
//   through the journal's own descriptor, with the row it could not take), or a new file beside
//   it when the file itself was the journal.
// The end save of a text log or CSV streams from the journal, so a run of any length needs the
// same memory. A data packet or workbook is made from the caller's table, which then holds every
// row: a text journal cannot carry their values exactly (outer blanks, tabs, the meter's verdict).
// Nothing is created before open(), which the logger calls once its bridge is open.

#include "csvexport.h"
#include "readingtable.h"
#include "rowjournal.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace km {

enum class ExistingOutput { Refuse, Append, Overwrite };

class OutputJournal {
public:
    // Exit status of a refusal: the user's choice of name, or trouble with the disk.
    enum class Status { Ok = 0, Failed = 1, Refused = 2 };

    OutputJournal() = default;
    ~OutputJournal();
    OutputJournal(const OutputJournal&) = delete;
    OutputJournal& operator=(const OutputJournal&) = delete;

    // Checks the name, the existing file and any journal beside it; writes nothing. An existing
    // file is held (its lock) from here to the end of the run.
    Status prepare(const QString& path, ExistingOutput existing, const CsvOptions& csv, QString* error);
    // Logging starts: the journal is created, locked and its header synced.
    Status open(QString* error);
    // Logging never started: the journal made here, holding no row, goes.
    void abandon();
    bool isOpen() const { return m_opened; }
    bool append(const TReadingTable& t, qsizetype row, QString* error);
    // Rows and bytes the journal holds; what a row would add to it.
    qsizetype rows() const { return m_rows.rows(); }
    qint64 bytes() const { return m_rows.bytes(); }
    qint64 rowBytes(const TReadingTable& t, qsizetype row) const {
        return TRowJournal::line(t, row, m_csv, m_csvOptions).size();
    }

    // The clean end: the file as Save writes it, from the rows the journal took and those of `t`
    // numbered after them (the rows a failed write left out). `t` may hold the run's latest rows
    // only, unless needsEveryRow(). *message: what the user must know (one line), also on success.
    Status finish(const TReadingTable& t, QString* message);
    // Whether finish needs every row of the run in `t` (a packet, a workbook), not only the latest.
    bool needsEveryRow() const { return m_everyRow; }

    // What prepare found worth telling that refuses nothing: a save's temporary left beside the
    // file by a run that was killed (with the command that removes it).
    QStringList notes() const { return m_notes; }
    QString target() const { return m_target; }
    QString journal() const { return m_journalName; }

private:
    struct AppendLayout;
    // Why the log at real cannot take a run's rows with --append (after its name), or empty.
    static QString appendRefusal(const QString& real, bool xml, bool csv, bool device);
    // prepare's steps. The file the rows go to: the name given, or the name a save gives it; true
    // for a packet or workbook, which is written whole.
    bool resolveTarget(const QString& path);
    // The file itself held for this run; false (*error) when another run holds it.
    bool holdTarget(const QString& real, QString* error);
    // Beside the file itself, so that every name of one file finds one journal.
    QString journalNameFor(const QString& real) const;
    // Why a journal already there keeps this run from starting.
    QString leftoverJournalRefusal() const;
    // Why the file there (real, of size bytes) cannot be written as `existing` says, or empty.
    QString existingRefusal(const QString& real, qint64 size, bool xml) const;
    bool saveTable(const QString& file, const TReadingTable& rows, QString* why) const;
    // The run's rows (the journal's, then t's from `from` on) as Save writes them.
    bool saveRun(const QString& file, const TReadingTable& t, qsizetype from, QString* why);
    // The file's own bytes, then the run's rows in its layout; false (why) when it cannot be.
    bool appendTo(const QString& real, const TReadingTable& t, qsizetype from, QString* why) const;
    // Each whole record of the journal after its header (its line end included), in order.
    bool forEachJournalRow(const std::function<bool(QByteArrayView)>& fn, QString* why) const;
    // The run's rows in a table: t when it holds them all, else the journal's read back (as a
    // text log has them).
    bool runRows(const TReadingTable& t, qsizetype from, TReadingTable& into, bool* fromT,
                 QString* why) const;
    // Whether t holds every row of the run (nothing to read back from the journal).
    bool holdsWholeRun(const TReadingTable& t, qsizetype from) const;
    // The run's rows handed to take in order, a bounded part at a time (t itself when it holds
    // them all); false when the journal cannot be read (why) or take said so.
    bool forEachRunPart(const TReadingTable& t, qsizetype from,
                        const std::function<bool(const TReadingTable&)>& take, QString* why) const;
    // The first row of t the journal did not take.
    qsizetype firstUnjournalled(const TReadingTable& t) const;
    QString besideName() const;
    void releaseTarget();

    QString m_target;
    QString m_journalName;
    ExistingOutput m_existing = ExistingOutput::Refuse;
    bool m_csv = false;
    CsvOptions m_csvOptions;
    bool m_inPlace = false; // the file is its own journal
    bool m_existed = false; // a file was there when the run started
    bool m_opened = false;
    bool m_broken = false;                             // a write failed or the journal went
    bool m_everyRow = false;                           // a packet or workbook: made from the caller's table
    std::optional<qint32> m_firstNumber, m_lastNumber; // of the rows the journal took
    std::optional<qint32> m_firstOffered;              // of the first row append() was given
    bool m_offered = false;
    TRowJournal m_rows;
    QStringList m_notes;
    int m_targetLock = -1; // the existing file's lock, while the run may replace it
};

} // namespace km
