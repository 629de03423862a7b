// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Writes each logged row to a file as it comes, so a crash or power cut loses at most
// the row being written: .csv as the CSV export writes it, anything else as a tab-separated
// text log exactly as Save writes it. Each row is handed to the disk within syncEveryMs
// (fdatasync: at once when the last one is older, else by a timer on the owner's thread, so a
// burst costs one sync and its last row waits no longer) and a new file's folder entry is synced too. The
// file is held with an advisory lock (flock) while open, so a second writer is refused.
// After a failed write the file is cut back to its last whole row and the journal closes;
// so it does when its file was replaced or removed.

#include "csvexport.h"
#include "readingtable.h"
#include "safefile.h"
#include "signalguard.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

namespace km {

struct JournalOpenOptions {
    bool createNew = false; // the file must not exist yet (O_EXCL): never reuse another run's file
    CsvOptions csv;         // a CSV journal's columns
    // A row within this many ms of the last sync is synced by a timer when they have passed
    // (0: every row at once). Rows a second or more apart are each synced as they come; a burst
    // is not synced row by row, yet none of its rows waits longer.
    int syncEveryMs = 500;
};

class TRowJournal {
public:
    enum class Failure { None, Exists, Locked, Io };

    TRowJournal();
    ~TRowJournal();
    TRowJournal(const TRowJournal&) = delete;
    TRowJournal& operator=(const TRowJournal&) = delete;

    // Creates (or, unless createNew, truncates) path and writes the header; titles head a
    // text journal. Only a regular file (or a new one) is journalled into. Names that
    // Save would turn into a data packet (.xml) are refused: a packet cannot grow a row at a time.
    bool open(const QString& path, const QStringList& titles, QString* error, const CsvOptions& csv = {});
    bool open(const QString& path, const QStringList& titles, const JournalOpenOptions& options,
              QString* error);
    bool append(const TReadingTable& t, qsizetype row, QString* error);
    bool close(); // false when the last bytes could not be written or synced

    // The file's whole lines as written (header first), a block at a time to fn, read through a
    // descriptor of its own: also after a failed write, and when the file was removed or replaced
    // (until close). False (*error) when it cannot be read, or fn said stop.
    bool readBack(const std::function<bool(QByteArrayView block)>& fn, QString* error) const;
    // Lets go of readBack's descriptor (a file open for reading cannot be replaced on Windows).
    void closeReader();
    // Bytes of whole lines written.
    qint64 bytes() const { return m_good; }

    bool isOpen() const { return m_fd >= 0; }
    QString fileName() const { return m_fileName; }
    // Why the last open failed.
    Failure lastFailure() const { return m_failure; }
    // Rows written whole since open.
    qsizetype rows() const { return m_rows; }
    // Whether the file at fileName() is still the one this journal wrote (not replaced or removed).
    bool stillAtItsName() const;
    // Removes the file when it is still this journal's own, then closes.
    void removeAndClose();

    // A row as the journal writes it, line end included: a CSV record, or a text log's line.
    static QByteArray line(const TReadingTable& t, qsizetype row, bool csv, const CsvOptions& options);

    // Whether another process holds path's journal lock.
    static bool lockedElsewhere(const QString& path);
    // "NAME is being written by another km305 run", naming the file as that run has it when
    // it reached file by another name.
    static QString inUseMessage(const QString& name, const QString& file);

private:
    bool writeLine(const QByteArray& line, QString* error);
    void syncPending();
    bool stillOurs(QString* error);
    bool refuse(Failure why, const QString& text, QString* error);
    void shut();

    QString m_fileName;
    bool m_csvFormat = false;
    CsvOptions m_csvOptions;
    int m_fd = -1;
    int m_reader = -1; // reads what m_fd wrote, to the end (readBack)
    qint64 m_good = 0; // bytes of whole lines
    qsizetype m_rows = 0;
    FileId m_id; // the file opened, to notice it replaced or removed
    Failure m_failure = Failure::None;
    QElapsedTimer m_sinceSync;
    qint64 m_syncEveryMs = 500;
    bool m_unsynced = false;
    int m_syncError = 0;                  // a timed sync that failed, told by the next append or close
    QTimer m_syncTimer;                   // syncs the rows a burst left waiting
    std::unique_ptr<SignalGuard> m_guard; // while open: a file-size limit fails a write, not the process
};

} // namespace km
