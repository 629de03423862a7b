#pragma once
// Log files of the reading table: tab-separated text (.xls, .txt and any other
// name) and the in-memory table's XML data packet (.xml). Pure functions: the
// caller shows the messages.

#include "fileprogress.h"
#include "readingtable.h"

#include <QString>
#include <QStringList>

namespace km {

enum class LogFormat { Text, Xml };

struct SaveTarget {
    QString fileName; // ".xls" appended when the extension is not one of ours
    LogFormat format;
};

// Save's choice of format and name: run1.csv -> run1.csv.xls (text), a.XML -> a.XML (packet).
SaveTarget resolveSaveTarget(const QString& fileName);

// The lower-case extension with its dot, from the last dot of the last path element; empty when none.
QString lowerExtension(const QString& fileName);

struct FileResult {
    bool ok = false;
    QString fileName; // the file actually written or read
    QString reason;   // why it failed, for logs and the command line
    qsizetype rows = 0;
    bool cancelled = false; // the progress callback asked to stop; nothing changed
};

// Save. titles: the grid's column titles in its order (the header line of text files).
FileResult DBToFiles(const TReadingTable& dbsource, const QString& targetFile,
                     const QStringList& titles = TReadingTable::columnTitles(),
                     const FileProgress& progress = {});

// Open: appends the file's rows, keeping their numbers. On failure the rows added
// before it stay and the row being filled is discarded. A load the progress callback
// stops while the file is being read leaves cds as it was (not cleared either); once
// the file is read, the rows go in without stopping.
FileResult AnyToCds(const QString& fileName, TReadingTable& cds, bool clearCds = false,
                    const FileProgress& progress = {});

// Load as Open, save as Save. Writes nothing when the load fails.
FileResult convertFile(const QString& in, const QString& out);

void SplitText(QStringView line, QChar delimiter, QStringList& list);

// A text log's header line and one of its rows, without the line end, as Save writes them
// (journals that write a row at a time produce the same file).
QByteArray TextLogHeader(const QStringList& titles = TReadingTable::columnTitles());
void AppendTextLogRow(QByteArray& out, const TReadingTable& t, qsizetype row);

// The messages the window shows.
QString saveMessage(const FileResult& result);
inline constexpr const char* kLoadFailedText = "Failed to Load File!";
inline constexpr const char* kLoadFailedCaption = "Error";

// A line of a text log longer than this fails the load (a valid line is far shorter).
inline constexpr qsizetype kMaxTextLine = 64 * 1024;
// Element nesting a data packet may use.
inline constexpr int kMaxXmlDepth = 16;
// Input a single packet token (element with its attributes, text run) may span.
inline constexpr qsizetype kMaxXmlToken = 16 * 1024 * 1024;

} // namespace km
