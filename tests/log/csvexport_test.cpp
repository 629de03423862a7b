// SPDX-License-Identifier: GPL-3.0-or-later
// CSV export and the CSV journal: quoting, timestamps, failures, and a reader we did not write.
#include "csvexport.h"
#include "readingtable.h"
#include "readingvalue.h"
#include "rowjournal.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

// Each case pairs a raw field with the text the export must write for it. Quoting is applied only
// where a field holds a comma, a quote, a line break (CRLF or a lone LF) or leading blanks, and an
// inner quote is doubled. So say "hi" comes out wrapped in quotes with each inner quote written
// twice. Plain numbers, the empty field and non-ASCII letters pass through unquoted.
TEST(CsvField, QuotesOnlyWhatNeedsIt) {
    const struct {
        QString in, out;
    } cases[] = {
        {"12.34", "12.34"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\r\nlines", "\"two\r\nlines\""},
        {"lf\nonly", "\"lf\nonly\""},
        {"  12.3", "\"  12.3\""}, // display alignment survives trimming readers
        {"Ω µ é", "Ω µ é"},
    };
    // The input is streamed after a failed check, so the report names the failing case.
    for (const auto& c : cases)
        EXPECT_EQ(km::csvField(c.in), c.out) << c.in.toStdString();
}

// A stored date and time, with ':' or '.' between the time parts, becomes ISO form with a 'T'. A
// time-only text takes the given date, and a text with its own date ignores the given one.
// Anything that does not parse is returned unchanged: an impossible day, mixed separators, a word,
// a time-only text with no date given, or the empty string.
TEST(IsoTimestamp, ReadsWhatIsKnownAndKeepsTheRest) {
    // The date passed to the cases that set one, so a time-only text can show it and a dated text
    // can be seen to ignore it.
    const QDate day(2024, 3, 5);
    const struct {
        QString stored;
        QDate date;
        QString iso;
    } cases[] = {
        {"2024-03-05 14:07:09", {}, "2024-03-05T14:07:09"},
        {"2024-03-05 14.07.09", {}, "2024-03-05T14:07:09"},  // locale time separator
        {"1999-12-31 23:59:59", day, "1999-12-31T23:59:59"}, // own date wins
        {"14:07:09", day, "2024-03-05T14:07:09"},
        {"14:07:09", {}, "14:07:09"},                       // no date given: kept
        {"2024-02-30 10:00:00", {}, "2024-02-30 10:00:00"}, // impossible date: kept
        {"2024-03-05 14:07.09", {}, "2024-03-05 14:07.09"}, // mixed separators: kept
        {"yesterday", day, "yesterday"},
        {"", day, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(km::isoTimestamp(c.stored, c.date), c.iso) << c.stored.toStdString();
}

// Awkward rows: separators, quotes, line breaks, non-ASCII, values that are not numbers.
const QList<QStringList> kRows = {
    {"1", "2024-03-05 14:07:09", " 12.34", "Ohm", "  1 "},
    {"2", "2024-03-05 14:07:10", "    OL", "KOhm", "FAIL"},
    {"3", "2024-03-05 14:07:11", "1.234", "mOhm", "a,b"},
    {"4", "08:15:00", "-0.5", "Ohm", "say \"hi\""},
    {"5", "2024-03-05 14:07:12", "", "", "line\r\nbreak"},
    {"-7", "Zürich µΩ", "5.", "KOhm", "€ ÿ"},
};

// Builds a five-column model holding the kRows strings as they stand. appendRow hands the new
// items to the model, which owns and deletes them.
std::unique_ptr<QStandardItemModel> makeModel() {
    auto m = std::make_unique<QStandardItemModel>(0, 5);
    for (const QStringList& r : kRows) {
        QList<QStandardItem*> items;
        for (const QString& f : r)
            items << new QStandardItem(f);
        m->appendRow(items);
    }
    return m;
}

// What the file should say, row by row, including the header.
QList<QStringList> expectedRecords(const QDate& date) {
    // The header comes first, then each kRows row with its time rewritten by isoTimestamp and a
    // sixth column in ohms appended.
    QList<QStringList> out{km::csvHeader()};
    // The ohms column follows from the main value and unit of each row. " 12.34" Ohm gives 12.34,
    // "    OL" KOhm gives nothing, 1.234 mOhm gives 0.001234, -0.5 Ohm gives -0.5, an empty value
    // gives nothing, and "5." KOhm gives 5000.
    const QStringList ohms = {"12.34", "", "0.001234", "-0.5", "", "5000"};
    for (qsizetype i = 0; i < kRows.size(); ++i) {
        QStringList r = kRows[i];
        // Only the fourth row holds a time without a date, so it alone takes the given date. The
        // other rows keep their own.
        r[1] = km::isoTimestamp(r[1], date);
        r << ohms[i];
        out << r;
    }
    return out;
}

// Reads a CSV file with Python's csv module and returns its records.
std::optional<QList<QStringList>> readWithPython(const QString& path) {
    // A missing python3 yields nullopt, so callers skip instead of failing.
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty()) return std::nullopt;
    QProcess p;
    // The script opens the file with newline='' as the csv module requires, and uses utf-8-sig so
    // a leading byte-order mark is dropped. strict=True makes malformed quoting raise, which gives
    // a nonzero exit. The records go to stdout as one JSON array of string arrays.
    p.start(python, {"-c",
                     "import csv, json, sys\n"
                     "with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:\n"
                     "    json.dump(list(csv.reader(f, strict=True)), sys.stdout)\n",
                     path});
    // A crash, an error or a run past 60 seconds adds a test failure but returns an empty list
    // rather than nullopt. The caller then compares and fails instead of skipping.
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        ADD_FAILURE() << "python3 failed: " << p.readAllStandardError().toStdString();
        return QList<QStringList>{};
    }
    QList<QStringList> out;
    for (const QJsonValue& rec : QJsonDocument::fromJson(p.readAllStandardOutput()).array()) {
        QStringList fields;
        for (const QJsonValue& f : rec.toArray())
            fields << f.toString();
        out << fields;
    }
    return out;
}

// Exports the awkward rows with a byte-order mark and a date for time-only texts. Python's reading
// must then equal expectedRecords built with that same date.
TEST(CsvExport, PythonReadsBackTheSameValues) {
    QTemporaryDir dir;
    const QString path = dir.filePath("table.csv");
    auto model = makeModel();
    km::CsvOptions opt;
    // This is a different day from the rows' own, so only the time-only row can show it.
    opt.dateForTimeOnly = QDate(2024, 3, 6);
    opt.byteOrderMark = true;
    QString error;
    ASSERT_TRUE(km::exportCsv(*model, path, opt, &error)) << error.toStdString();

    const auto records = readWithPython(path);
    // The skip comes after the export, so the export itself is still checked where python3 is
    // absent.
    if (!records) GTEST_SKIP() << "python3 not found";
    EXPECT_EQ(*records, expectedRecords(opt.dateForTimeOnly));

    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    // In the raw bytes, the byte-order mark comes directly before the header, whose first fields
    // are NO and Time.
    EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBF"
                                 "NO,Time,"));
    // Records end in CRLF. A value with leading blanks is quoted, and the appended ohms column
    // shows 12.34 for 12.34 Ohm.
    EXPECT_TRUE(bytes.contains("\r\n1,2024-03-05T14:07:09,\" 12.34\",Ohm,\"  1 \",12.34\r\n"));
}

// Parent directories are not created, so a path under a missing directory fails and fills in the
// error.
TEST(CsvExport, FailsOnAnUnwritablePath) {
    QTemporaryDir dir;
    auto model = makeModel();
    QString error;
    EXPECT_FALSE(km::exportCsv(*model, dir.filePath("missing/dir/x.csv"), {}, &error));
    EXPECT_FALSE(error.isEmpty());
}

// The journal writes each row as the export writes it: the file read while it is open holds every
// row appended so far, and the whole of it is the export's file.
TEST(CsvJournal, EachRowIsOnDiskAsSoonAsAppendedAsTheExportWritesIt) {
    // Fills the program's table from kRows. Each row is one append/post cycle, and the number goes
    // through setFromText. The loop indexes kRows by the column constant, so the row strings must
    // be in the table's column order.
    km::TReadingTable table;
    for (const QStringList& r : kRows) {
        table.append();
        table.setFromText(km::TReadingTable::aNO, r[0]);
        for (int c = km::TReadingTable::aTime; c <= km::TReadingTable::aSValue; ++c)
            table.setText(c, r[c]);
        table.post();
    }
    QTemporaryDir dir;
    const QString exported = dir.filePath("export.csv"), path = dir.filePath("journal.csv");
    // The export made from the same table is the reference that the journal must match.
    ASSERT_TRUE(km::exportCsv(table, exported));
    const auto all = readWithPython(exported);
    if (!all) GTEST_SKIP() << "python3 not found";
    // The reference holds the header plus one record per row.
    ASSERT_EQ(all->size(), kRows.size() + 1);
    km::TRowJournal journal;
    km::JournalOpenOptions options;
    options.syncEveryMs = 0;
    QString error;
    ASSERT_TRUE(journal.open(path, {}, options, &error)) << error.toStdString();
    // After row i is appended, another process must already read the header and rows 0 to i, which
    // is i + 2 records.
    for (qsizetype i = 0; i < kRows.size(); ++i) {
        ASSERT_TRUE(journal.append(table, i, &error)) << error.toStdString();
        // read by another process while the journal is still open
        EXPECT_EQ(*readWithPython(path), all->mid(0, i + 2));
    }
    // Once closed, the journal file must equal the export byte for byte: quoting, line ends and
    // the sixth column alike.
    EXPECT_TRUE(journal.close());
    QFile a(exported), b(path);
    ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    EXPECT_EQ(b.readAll(), a.readAll());
}

// Appending to a journal that was never opened fails with a message.
TEST(CsvJournal, ReportsFailures) {
    km::TReadingTable table;
    km::TRowJournal journal;
    QString error;
    EXPECT_FALSE(journal.append(table, 0, &error));
    EXPECT_FALSE(error.isEmpty());
    QTemporaryDir dir;
    // The message is cleared so the open failure must supply its own.
    error.clear();
    // A path under a missing directory fails, and the journal stays closed.
    EXPECT_FALSE(journal.open(dir.filePath("no/such/dir.csv"), {}, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(journal.isOpen());
}

} // namespace

#include "readinglog.h"
#include "readingtable.h"

namespace {

// Rows come through TReadingLog as the program makes them. The expected units show that with the
// third argument true the fourth picks the unit shown (1 gave mOhm, 2 KOhm). With it false the
// unit column is empty, and so is the ohms column.
TEST(CsvExport, TheProgramsOwnTable) {
    km::TReadingTable table;
    km::TReadingLog log(table);
    // The readings' times are stored with '.' between the parts, yet the export must still turn
    // them into ISO form with ':'.
    log.setTimeSeparator(u'.'); // a locale with another time separator
    const QDateTime when(QDate(2024, 3, 5), QTime(14, 7, 9));
    // The second text holds a comma and a quote and must survive quoting. 12.34 in mOhm gives
    // 0.01234 ohms.
    log.AppendReading(" 12.34", "µ,é\"", true, 1, true, when);
    log.AppendReading("    OL", "    ", true, 2, true, when.addSecs(1));
    log.AppendReading("  1.05", "    ", false, 0, true, when.addSecs(2));

    QTemporaryDir dir;
    const QString path = dir.filePath("table.csv");
    ASSERT_TRUE(km::exportCsv(table, path));
    const auto records = readWithPython(path);
    if (!records) GTEST_SKIP() << "python3 not found";
    const QList<QStringList> expected = {
        km::csvHeader(),
        {"1", "2024-03-05T14:07:09", " 12.34", "mOhm", "µ,é\"", "0.01234"},
        {"2", "2024-03-05T14:07:10", "    OL", "KOhm", "    ", ""},
        {"3", "2024-03-05T14:07:11", "  1.05", "", "    ", ""}, // ohm sign off: no value in ohms
    };
    EXPECT_EQ(*records, expected);
}

} // namespace

#include <random>

namespace {

// The seed is fixed, so the 300 rows are the same on every run. The alphabet mixes CSV separators,
// quotes, CR, LF and tab with non-ASCII letters.
TEST(CsvExport, RandomAwkwardTextsSurviveARoundTrip) {
    std::mt19937 rng(2024);
    const QString alphabet = QStringLiteral("ab 01.,\"\r\n\t;-OLµé€ÿ'=");
    auto randomText = [&] {
        QString s;
        // Each field is 0 to 20 characters long.
        const int len = static_cast<int>(rng() % 21);
        for (int i = 0; i < len; ++i)
            s += alphabet[static_cast<qsizetype>(rng() % alphabet.size())];
        return s;
    };
    QStandardItemModel model(0, 5);
    QList<QStringList> expected{km::csvHeader()};
    for (int r = 0; r < 300; ++r) {
        QStringList fields;
        QList<QStandardItem*> items;
        for (int c = 0; c < 5; ++c) {
            fields << randomText();
            items << new QStandardItem(fields.back());
        }
        model.appendRow(items);
        // The ohms are taken from the original main value and unit, before the time column is
        // rewritten. Printed with 17 significant digits, the number keeps the double's full value.
        const auto ohms = km::ohmsOf(fields[2], fields[3]);
        // Random text seldom parses as a time. Whatever isoTimestamp returns is what the export
        // must write.
        fields[1] = km::isoTimestamp(fields[1]);
        fields << (ohms ? QString::number(*ohms, 'g', 17) : QString());
        expected << fields;
    }
    QTemporaryDir dir;
    const QString path = dir.filePath("random.csv");
    ASSERT_TRUE(km::exportCsv(model, path));
    const auto records = readWithPython(path);
    if (!records) GTEST_SKIP() << "python3 not found";
    ASSERT_EQ(records->size(), expected.size());
    for (qsizetype r = 0; r < expected.size(); ++r) {
        QStringList got = (*records)[r];
        // the value column is compared as a number: the file holds the shortest form
        if (r > 0 && !got[5].isEmpty()) {
            EXPECT_EQ(got[5].toDouble(), expected[r][5].toDouble()) << r;
            got[5] = expected[r][5];
        }
        EXPECT_EQ(got, expected[r]) << "row " << r;
    }
}

} // namespace

namespace {

// The reading table is written from its stored bytes; any other model through its strings.
// Both must give the same file, byte for byte.
TEST(CsvExport, TheTableGivesTheSameBytesAsItsStrings) {
    // The alphabet adds single high bytes to the ASCII separators. The byte path and the string
    // path must therefore agree on how such bytes become text.
    std::mt19937 rng(7);
    const QByteArray alphabet = QByteArray("ab 01.,\"\r\n\t;-:OL=T") + "\xB5\xE9\x80\xFF\xA0\x81\x96";
    // Picks one element of a list, uniformly.
    auto pick = [&](const std::vector<QByteArray>& from) { return from[rng() % from.size()]; };
    // Random bytes from the alphabet, from 0 to most long.
    auto randomBytes = [&](int most) {
        QByteArray s;
        const int len = static_cast<int>(rng() % (most + 1));
        for (int i = 0; i < len; ++i)
            s += alphabet[static_cast<qsizetype>(rng() % alphabet.size())];
        return s;
    };
    // Accepted and rejected time forms. They include padded text, a '.' separator, an impossible
    // day, mixed separators, year zero, hour 24, month 13, minute 60, time-only text, a time with
    // high-byte separators and the empty text.
    const std::vector<QByteArray> times = {"2024-03-05 14:07:09",
                                           " 2024-03-05T14.07.09 ",
                                           "2024-02-30 10:00:00",
                                           "2024-03-05 14:07.09",
                                           "0000-01-01 00:00:00",
                                           "0999-12-31 23:59:59",
                                           "14:07:09",
                                           "24:00:00",
                                           "14\xB7"
                                           "07\xB7"
                                           "09",
                                           "2024-13-01 10:00:00",
                                           "2024-03-05 10:60:00",
                                           ""};
    // Main values whose reading as a number is doubtful. They include trailing and leading dots,
    // two dots, a plus sign, blanks of a high byte, leading zeros, negative zero, digit strings
    // longer than a double holds, a tiny fraction, OL and the empty text.
    const std::vector<QByteArray> mains = {" 12.34",
                                           "-0.1233",
                                           "0.1233",
                                           "    OL",
                                           "5.",
                                           ".5",
                                           "1.2.3",
                                           "+7",
                                           "\xA0"
                                           "1.5\xA0",
                                           "00012",
                                           "0.000",
                                           "-0",
                                           "1000000",
                                           "0.0001",
                                           "100",
                                           "123456789012345",
                                           "1234567890123456789",
                                           ".00000000000000000001",
                                           ""};
    // Units in different cases, padded, unknown, empty and as a single high byte.
    const std::vector<QByteArray> units = {"Ohm", "mOhm", "KOhm", "kOhm", " mOhm ", "MOhm", "", "\xB5"};
    km::TReadingTable table;
    for (int r = 0; r < 2000; ++r) {
        table.append();
        // About nine rows in ten get a number between -1000000 and 999999; the others get none.
        if (rng() % 10) table.setNumber(qint32(rng() % 2000000) - 1000000);
        // In three rows of four a field comes from the lists above; otherwise it is random bytes.
        table.setTextBytes(km::TReadingTable::aTime, rng() % 4 ? pick(times) : randomBytes(20));
        table.setTextBytes(km::TReadingTable::aMValue, rng() % 4 ? pick(mains) : randomBytes(20));
        table.setTextBytes(km::TReadingTable::aMUnit, rng() % 4 ? pick(units) : randomBytes(6));
        table.setTextBytes(km::TReadingTable::aSValue, randomBytes(20));
        table.post();
    }
    // The second model holds the strings the table shows through data(), so its export takes the
    // string path.
    QStandardItemModel model(0, 5);
    for (int r = 0; r < table.rowCount(); ++r) {
        QList<QStandardItem*> items;
        for (int c = 0; c < 5; ++c)
            items << new QStandardItem(table.data(table.index(r, c)).toString());
        model.appendRow(items);
    }
    QTemporaryDir dir;
    // The first case uses default options. The second adds a date for time-only texts, a
    // byte-order mark and a device text holding a comma and a quote.
    const struct {
        const char* name;
        km::CsvOptions options;
    } cases[] = {
        {"plain", {}},
        {"time-only texts dated, a byte-order mark, a device",
         {QDate(2024, 3, 5), true, QStringLiteral("/dev/x,\"1")}},
    };
    for (const auto& c : cases) {
        const QString fromTable = dir.filePath("table.csv"), fromModel = dir.filePath("model.csv");
        ASSERT_TRUE(km::exportCsv(table, fromTable, c.options)) << c.name;
        ASSERT_TRUE(km::exportCsv(model, fromModel, c.options)) << c.name;
        QFile a(fromTable), b(fromModel);
        ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        // Both files are split on LF so a failure names the first line that differs. CRs stay at
        // the line ends and are compared too.
        const QList<QByteArray> got = a.readAll().split('\n'), want = b.readAll().split('\n');
        ASSERT_EQ(got.size(), want.size()) << c.name;
        for (qsizetype i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i].toStdString(), want[i].toStdString()) << c.name << ", line " << i;
    }
}

// A value in milliohms is the decimal moved three places, so it prints as it was shown.
TEST(CsvExport, OhmsPrintAsTheyWereShown) {
    // Each unit moves the decimal point of the shown digits. 0.1233 mOhm gives 0.0001233 and
    // 19.999 KOhm gives 19999. A small result may print in exponent form: 0.001 mOhm gives 1e-06.
    km::TReadingTable table;
    const struct {
        const char* main;
        const char* unit;
        const char* ohms;
    } cases[] = {{"0.1233", "mOhm", "0.0001233"},
                 {"1.234", "mOhm", "0.001234"},
                 {"19.999", "KOhm", "19999"},
                 {"0.001", "mOhm", "1e-06"},
                 {"-5.5", "Ohm", "-5.5"}};
    for (const auto& c : cases) {
        table.append();
        table.setTextBytes(km::TReadingTable::aMValue, c.main);
        table.setTextBytes(km::TReadingTable::aMUnit, c.unit);
        table.post();
    }
    QTemporaryDir dir;
    ASSERT_TRUE(km::exportCsv(table, dir.filePath("o.csv")));
    QFile f(dir.filePath("o.csv"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(lines[qsizetype(i) + 1].split(',').value(5).trimmed(), QByteArray(cases[i].ohms))
            << cases[i].main;
}

} // namespace
