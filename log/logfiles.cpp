#include "logfiles.h"

#include "logio.h"
#include "safefile.h"

#include <QFile>

#include <algorithm>

namespace km {

namespace {

// Reasons may quote the file's bytes; a terminal gets no control characters from them.
QString printable(QString text) {
    for (QChar& c : text)
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() < 0xA0)) c = u'?';
    return text;
}

} // namespace

QString lowerExtension(const QString& fileName) {
    const auto slash = std::max(fileName.lastIndexOf(u'/'), fileName.lastIndexOf(u'\\'));
    const auto dot = fileName.lastIndexOf(u'.');
    if (dot <= slash) return {};
    return fileName.mid(dot).toLower();
}

SaveTarget resolveSaveTarget(const QString& fileName) {
    const QString ext = lowerExtension(fileName);
    if (ext == u".xml") return {fileName, LogFormat::Xml};
    if (ext == u".xls" || ext == u".txt") return {fileName, LogFormat::Text};
    return {fileName + QStringLiteral(".xls"), LogFormat::Text};
}

FileResult DBToFiles(const TReadingTable& dbsource, const QString& targetFile, const QStringList& titles) {
    const SaveTarget target = resolveSaveTarget(targetFile);
    return target.format == LogFormat::Xml ? saveXmlPacket(dbsource, target.fileName)
                                           : saveTextLog(dbsource, target.fileName, titles);
}

FileResult AnyToCds(const QString& fileName, TReadingTable& cds, bool clearCds) {
    if (clearCds) cds.clear();
    QFile f(fileName);
    QString error;
    if (!openRegular(f, QIODevice::ReadOnly, &error)) return logio::failure(fileName, error);
    FileResult r = lowerExtension(fileName) == u".xml" ? loadXmlPacket(f, cds) : loadTextLog(f, cds);
    r.fileName = fileName;
    r.reason = printable(r.reason);
    return r;
}

FileResult convertFile(const QString& in, const QString& out) {
    TReadingTable table;
    const FileResult loaded = AnyToCds(in, table);
    if (!loaded.ok) return loaded;
    return DBToFiles(table, out);
}

QString saveMessage(const FileResult& result) {
    if (result.ok)
        return QStringLiteral("Save table to specified file: ") + result.fileName + QStringLiteral(" Scuss!");
    return QStringLiteral("Could not save table to specified file: ") + result.fileName;
}

} // namespace km
