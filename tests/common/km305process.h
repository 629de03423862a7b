// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The km305 program (KM305_BIN) run in a child process as a user runs it, for the tests of
// the command line: its exit status and everything it printed.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace km::test {

struct Outcome {
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QByteArray out, err;
};

// inspect stores its records in the station's own database by default: every test program that
// runs km305 gets a data folder of its own, never the user's.
inline const bool kOwnDataFolder = [] {
    static QTemporaryDir dir;
    return dir.isValid() && qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path()));
}();

inline QString km305Program() {
    return qEnvironmentVariable("KM305_BIN");
}

// Runs km305 with args to its end (a minute at most: then it is killed and the test fails).
// prepare: anything more the process needs before it starts (a working folder, another user).
inline Outcome runKm305(const QStringList& args,
                        const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
                        const std::function<void(QProcess&)>& prepare = {}) {
    QProcess p;
    p.setProcessEnvironment(env);
    if (prepare) prepare(p);
    p.start(km305Program(), args);
    Outcome r;
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << "km305 " << args.join(' ').toStdString() << " did not end";
    }
    r.exitCode = p.exitCode();
    r.status = p.exitStatus();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// Lines ended by LF, or by CR LF when crlf (a lone LF then stays in its line).
inline QList<QByteArray> lines(const QByteArray& text, bool crlf = false) {
    QList<QByteArray> out;
    const QByteArray eol = crlf ? "\r\n" : "\n";
    qsizetype from = 0;
    for (qsizetype at; (at = text.indexOf(eol, from)) >= 0; from = at + eol.size())
        out << text.mid(from, at - from);
    if (from < text.size()) out << text.mid(from);
    return out;
}

} // namespace km::test
