// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Whole-file reads and writes for checking what a save left on disk.

#include <QByteArray>
#include <QFile>
#include <QString>

namespace km::test {

// The file's bytes; empty when it cannot be read.
inline QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces the file's bytes; false unless every byte reached the file.
inline bool writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size() && f.flush();
}

} // namespace km::test
