// SPDX-License-Identifier: GPL-3.0-or-later
// km305 stats and the limits options on the command line; the figures themselves are checked
// against numpy by spc_oracle_test.py.
#include "commandline.h"
#include "files.h"
#include "statscommand.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTextStream>

#include <gtest/gtest.h>

using namespace km;
using Mode = TCommandLine::Mode;

namespace {

TEST(StatsCommandLine, ModesAndLimits) {
    // Each case gives arguments and the expected mode. When the mode is not Error, it also gives
    // whether each limit is set and its value. For example "--nominal 100m --tolerance 0.5%" gives
    // 0.1 × (1 ± 0.005) = 0.0995..0.1005, while "--tolerance 10" with nominal 1k gives 990..1010.
    const struct {
        QStringList args;
        Mode mode;
        std::optional<double> lo, hi;
    } cases[] = {
        {{"km305", "stats", "a.txt"}, Mode::Stats, {}, {}},
        {{"km305", "stats", "a.txt", "b.xml", "--json"}, Mode::Stats, {}, {}},
        {{"km305", "stats", "a.txt", "--limits", "99.5m:100.5m"}, Mode::Stats, 0.0995, 0.1005},
        {{"km305", "stats", "a.txt", "--limits=:1k"}, Mode::Stats, {}, 1000},
        {{"km305", "stats", "a.txt", "--nominal", "100m", "--tolerance", "0.5%"},
         Mode::Stats,
         0.0995,
         0.1005},
        {{"km305", "stats", "a.txt", "--nominal", "1k", "--tolerance", "10"}, Mode::Stats, 990, 1010},
        {{"km305", "log", "--simulate", "--limits", "1:2"}, Mode::Log, 1, 2},
        {{"km305", "stats"}, Mode::Error, {}, {}},                             // no file
        {{"km305", "stats", "a.txt", "--limits", "2:1"}, Mode::Error, {}, {}}, // LO above HI
        {{"km305", "stats", "a.txt", "--limits", "abc"}, Mode::Error, {}, {}},
        {{"km305", "stats", "a.txt", "--nominal", "100m"}, Mode::Error, {}, {}}, // no tolerance
        {{"km305", "stats", "a.txt", "--tolerance", "1%"}, Mode::Error, {}, {}}, // no nominal
        {{"km305", "stats", "a.txt", "--limits", "1:2", "--nominal", "1", "--tolerance", "1%"},
         Mode::Error,
         {},
         {}},
        {{"km305", "stats", "a.txt", "--simulate"}, Mode::Error, {}, {}}, // no bridge to simulate
        {{"km305", "stats", "a.txt", "--count", "3"}, Mode::Error, {}, {}},
        {{"km305", "convert", "a.txt", "b.txt", "--limits", "1:2"},
         Mode::Error,
         {},
         {}}, // convert judges nothing
        {{"km305", "convert", "a.txt", "b.csv", "--limits", "1:2"}, Mode::Convert, 1, 2}, // a Verdict column
        {{"km305", "convert", "a.txt", "b.XLSX", "--nominal", "1", "--tolerance", "1%"},
         Mode::Convert,
         0.99,
         1.01},
        {{"km305", "stats", "a.txt", "--limits", "1:2", "--limits", "1:3"}, Mode::Error, {}, {}},
        {{"km305", "log", "--simulate", "--tolerance", "1%", "--nominal", "1", "--tolerance", "2%"},
         Mode::Error,
         {},
         {}},
        {{"km305", "--limits", "1:2"}, Mode::Error, {}, {}},
        {{"km305", "list", "--json"}, Mode::Error, {}, {}},
    };
    // Each argument list is parsed on its own; the parser's error text is printed when the mode is
    // wrong.
    for (const auto& c : cases) {
        const TCommandLine cl = ParseCommandLine(c.args);
        EXPECT_EQ(cl.mode, c.mode) << c.args.join(' ').toStdString() << ": " << cl.error.toStdString();
        // Limits are skipped on a wrong mode, so one mistake gives one failure, and skipped for
        // Error cases, which carry none.
        if (cl.mode != c.mode || c.mode == Mode::Error) continue;
        // Checked separately from the values, so the one-sided "--limits=:1k" must leave `lo`
        // unset.
        EXPECT_EQ(cl.cli.limits.lo.has_value(), c.lo.has_value()) << c.args.join(' ').toStdString();
        EXPECT_EQ(cl.cli.limits.hi.has_value(), c.hi.has_value()) << c.args.join(' ').toStdString();
        // A near comparison is used because values such as 0.0995 have no exact binary form.
        if (c.lo && cl.cli.limits.lo) {
            EXPECT_NEAR(*cl.cli.limits.lo, *c.lo, 1e-12);
        }
        if (c.hi && cl.cli.limits.hi) {
            EXPECT_NEAR(*cl.cli.limits.hi, *c.hi, 1e-12);
        }
    }
    // Files after the command are kept as positional arguments, in the order given.
    EXPECT_EQ(ParseCommandLine({"km305", "stats", "a.txt", "b.txt"}).cli.positional,
              QStringList({"a.txt", "b.txt"}));
}

// Writes the header and then the rows; the path is returned even if the write failed, and the
// expectation records that failure.
QString writeLog(const QTemporaryDir& dir, const char* name, const QByteArray& rows) {
    const QString path = dir.filePath(QString::fromLatin1(name));
    EXPECT_TRUE(km::test::writeAll(path, "NO\tTime\tMainValue\tMainUnit\tSubValue\r\n" + rows));
    return path;
}

// File a holds 1 and 2, file b holds OL and 4. The limits are 0.5..3.0.
TEST(StatsCommand, OneBlockPerFileAndTheFilesTogether) {
    QTemporaryDir dir;
    const QString a = writeLog(
        dir, "a.txt", "1\t2024-03-05 10:00:00\t1.00\tOhm\t\r\n2\t2024-03-05 10:00:01\t2.00\tOhm\t\r\n");
    const QString b = writeLog(
        dir, "b.txt", "1\t2024-03-05 11:00:00\t   OL\tOhm\t\r\n2\t2024-03-05 11:00:01\t4.00\tOhm\t\r\n");
    QString outText, errText;
    QTextStream out(&outText), err(&errText);
    EXPECT_EQ(RunStats({a, b}, Limits{0.5, 3.0}, false, out, err), 0);
    EXPECT_TRUE(errText.isEmpty()) << errText.toStdString();
    // Three blocks: one for each file and one for all files.
    EXPECT_EQ(outText.count(QStringLiteral("With a value (n)")), 3) << outText.toStdString();
    EXPECT_TRUE(outText.contains(QStringLiteral("All files")));
    // Blocks come in the order the files were given.
    EXPECT_LT(outText.indexOf(a), outText.indexOf(b));

    // Only outText is cleared; errText keeps collecting and is checked for the missing file at the
    // end.
    outText.clear();
    const QString missing = dir.filePath(QStringLiteral("missing.txt"));
    // A missing file makes the status 1, but the other files are still read, and the file list
    // keeps an error entry in its place.
    EXPECT_EQ(RunStats({a, missing, b}, Limits{0.5, 3.0}, true, out, err), 1);
    const QJsonObject doc = QJsonDocument::fromJson(outText.toUtf8()).object();
    const QJsonArray files = doc[u"files"].toArray();
    ASSERT_EQ(files.size(), 3);
    EXPECT_EQ(files[0].toObject()[u"n"].toInt(), 2);
    EXPECT_TRUE(files[1].toObject().contains(u"error"));
    EXPECT_EQ(files[2].toObject()[u"no_value"].toInt(), 1);
    const QJsonObject all = doc[u"all"].toObject();
    // `rows` counts the OL row and `n` does not, so the mean is (1 + 2 + 4) / 3.
    EXPECT_EQ(all[u"rows"].toInt(), 4);
    EXPECT_EQ(all[u"n"].toInt(), 3);
    EXPECT_DOUBLE_EQ(all[u"mean"].toDouble(), 7.0 / 3.0);
    EXPECT_EQ(all[u"above"].toInt(), 1);
    EXPECT_DOUBLE_EQ(all[u"yield"].toDouble(), 2.0 / 4.0); // 1 and 2 pass; 4 and the OL fail HI
    EXPECT_DOUBLE_EQ(all[u"mr_bar"].toDouble(), 1.5);      // 1 -> 2 -> 4, across the files
    EXPECT_TRUE(all[u"cp"].isDouble());
    EXPECT_TRUE(errText.contains(missing));

    // No files at all gives status 2.
    EXPECT_EQ(RunStats({}, Limits{}, false, out, err), 2);
}

} // namespace
