// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The inspect run's records in a CSV file, crash-safe as `log --output` is: the header and each
// record reach the disk (fdatasync) as they are written, the file is held with the journal's
// advisory lock (a second run is refused), a failed write cuts the file back to its last whole
// record. An existing non-empty file is refused: records of another run are never written over.
// A run that captured no part removes the file it made.

#include <QByteArray>
#include <QString>

namespace km {

class PartJournal {
public:
    PartJournal() = default;
    ~PartJournal();
    PartJournal(const PartJournal&) = delete;
    PartJournal& operator=(const PartJournal&) = delete;

    // Checks the name (.csv only) and the file there; writes nothing. False with *why.
    static bool check(const QString& path, QString* why);
    // Creates the file and writes the header.
    bool open(const QString& path, QString* why);
    bool append(const QByteArray& line, QString* why);
    // The end: synced and closed; a file with no record is removed (*removed says so).
    bool close(bool* removed = nullptr);

    bool isOpen() const { return m_fd >= 0; }
    QString fileName() const { return m_path; }
    qint64 records() const { return m_records; }
    qint64 bytes() const { return m_good; }

private:
    bool write(const QByteArray& bytes, QString* why);
    QString m_path;
    int m_fd = -1;
    qint64 m_good = 0;
    qint64 m_records = 0;
};

} // namespace km
