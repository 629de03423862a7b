// SPDX-License-Identifier: GPL-3.0-or-later
// Saving under names outside ASCII and outside any ANSI code page, and replacing a file whole:
// the same cases on Linux and on Windows (where the wide calls and MoveFileExW do the work).
#include "safefile.h"

#include "files.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using km::test::readAll;

const char16_t* const kNames[] = {
    u"plain.txt",
    u"Meßwerte äöü.xls",      // Windows-1252 holds these
    u"Ω-測定-\U0001F50B.txt", // no ANSI code page does (one outside the BMP too)
    u"a 'quoted' name;.csv",
};

bool save(const QString& path, const QByteArray& bytes, QString* error = nullptr) {
    km::SafeFile f(path);
    const bool ok = f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.commit();
    if (error) *error = f.errorString();
    return ok;
}

TEST(SaveNames, RoundTripAndReplaceLeaveOnlyTheTarget) {
    for (const char16_t* n : kNames) {
        const QString name = QString::fromUtf16(n);
        SCOPED_TRACE(name.toStdString());
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = dir.filePath(name);
        QString why;
        ASSERT_TRUE(save(path, "first\r\n", &why)) << why.toStdString();
        EXPECT_EQ(readAll(path), "first\r\n");
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{name});
        km::FileId before;
        ASSERT_TRUE(km::fileIdOf(path, &before));

        // Until commit the old file is there, whole; after it the new one is, as a new file
        // (moved into place, not written over the old one).
        km::SafeFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write("second, longer\r\n"), 16);
        EXPECT_EQ(readAll(path), "first\r\n");
        ASSERT_TRUE(f.commit()) << f.errorString().toStdString();
        EXPECT_EQ(readAll(path), "second, longer\r\n");
        km::FileId after;
        ASSERT_TRUE(km::fileIdOf(path, &after));
        EXPECT_FALSE(after == before);
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{name});
    }
}

TEST(SaveNames, CancelledOrReadOnlyLeavesTheOldFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QString::fromUtf16(kNames[2]));
    ASSERT_TRUE(save(path, "old"));
    {
        km::SafeFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("new, never committed");
    } // dropped
    EXPECT_EQ(readAll(path), "old");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);

    // Read-only for everyone (on Windows: the read-only attribute) is refused before anything is made.
    ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    QString why;
    EXPECT_FALSE(save(path, "new", &why));
    EXPECT_TRUE(why.contains(QStringLiteral("read-only"))) << why.toStdString();
    EXPECT_EQ(readAll(path), "old");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
}

} // namespace
