#pragma once
// Writes each logged row to a file as it comes, so a crash or power cut loses at most
// the row being written: .csv through the CSV writer, anything else as a tab-separated
// text log exactly as Save writes it. After a failed write the file is cut back to its
// last whole row and the journal closes; so it does when its file was replaced or removed.

#include "csvexport.h"
#include "readingtable.h"
#include "safefile.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <memory>

namespace km {

class TRowJournal {
public:
    TRowJournal();
    ~TRowJournal();
    TRowJournal(const TRowJournal&) = delete;
    TRowJournal& operator=(const TRowJournal&) = delete;

    // Creates (truncates) path and writes the header; titles head a text journal. Only a
    // regular file (or a new one) is journalled into. Names that
    // Save would turn into a data packet (.xml) are refused: a packet cannot grow a row at a time.
    // A CSV journal is written with csv's columns.
    bool open(const QString& path, const QStringList& titles, QString* error, const CsvOptions& csv = {});
    bool append(const TReadingTable& t, qsizetype row, QString* error);
    bool close(); // false when the last bytes could not be written

    bool isOpen() const;
    QString fileName() const { return m_fileName; }

private:
    bool writeLine(const QByteArray& line, QString* error);
    bool stillOurs(QString* error);

    QString m_fileName;
    qint64 m_good = 0; // bytes of whole lines
    FileId m_id;       // the file opened, to notice it replaced or removed
    QFile m_file;
    std::unique_ptr<CsvStreamWriter> m_csv;
};

} // namespace km
