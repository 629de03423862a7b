#include "rowjournal.h"

#include "csvexport.h"
#include "logfiles.h"
#include "safefile.h"

namespace km {

TRowJournal::TRowJournal() = default;
TRowJournal::~TRowJournal() {
    close();
}

bool TRowJournal::isOpen() const {
    return m_csv != nullptr || m_file.isOpen();
}

bool TRowJournal::open(const QString& path, const QStringList& titles, QString* error,
                       const CsvOptions& csv) {
    close();
    if (lowerExtension(path) == QLatin1String(".csv")) {
        m_fileName = path;
        m_csv = std::make_unique<CsvStreamWriter>(csv);
        if (!m_csv->open(path) || !m_csv->writeHeader()) {
            *error = m_csv->errorString();
            const bool opened = m_csv->isOpen();
            m_csv.reset();
            if (opened) QFile::resize(m_fileName, 0); // no header cut short
            return false;
        }
        m_good = m_csv->size();
        fileIdOf(m_fileName, &m_id);
        return true;
    }
    const SaveTarget target = resolveSaveTarget(path);
    m_fileName = target.fileName;
    if (target.format == LogFormat::Xml) {
        *error = QStringLiteral("a journal writes .csv, .xls or .txt files");
        return false;
    }
    m_file.setFileName(m_fileName);
    // Unbuffered: a row is on disk when write returns, and nothing is left to retry later.
    if (!openRegular(m_file, QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered, error))
        return false;
    m_good = 0;
    fileIdOf(m_file.handle(), &m_id);
    return writeLine(TextLogHeader(titles), error);
}

bool TRowJournal::stillOurs(QString* error) {
    FileId now;
    if (fileIdOf(m_fileName, &now) && now == m_id) return true;
    // Rows written now would go to a file no one can open: stop and say so.
    *error = QStringLiteral("%1 was replaced or removed; no more rows are written to it").arg(m_fileName);
    if (m_csv) {
        m_csv->close();
        m_csv.reset();
    }
    if (m_file.isOpen()) m_file.close();
    return false;
}

bool TRowJournal::append(const TReadingTable& t, qsizetype row, QString* error) {
    if (isOpen() && !stillOurs(error)) return false;
    if (m_csv) {
        if (m_csv->appendRow(csvRowFromModel(t, int(row)))) {
            m_good = m_csv->size(); // no stat per row
            return true;
        }
        *error = m_csv->errorString();
        m_csv->close();
        QFile::resize(m_fileName, m_good);
        m_csv.reset();
        return false;
    }
    if (!m_file.isOpen()) {
        *error = QStringLiteral("the journal is closed");
        return false;
    }
    QByteArray line;
    AppendTextLogRow(line, t, row);
    return writeLine(line, error);
}

bool TRowJournal::close() {
    bool ok = true;
    if (m_csv) {
        ok = m_csv->close();
        m_csv.reset();
    }
    if (m_file.isOpen()) m_file.close();
    return ok;
}

bool TRowJournal::writeLine(const QByteArray& line, QString* error) {
    const QByteArray bytes = line + "\r\n";
    if (writeFully(m_file, bytes, m_fileName, error)) {
        m_good += bytes.size();
        return true;
    }
    m_file.resize(m_good);
    m_file.close();
    return false;
}

} // namespace km
