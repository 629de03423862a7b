// SPDX-License-Identifier: GPL-3.0-or-later
// Opening log files as they turn up after crashes, other programs and other locales: a row cut
// short while being written, blank lines, end-of-file marks, missing headers, fields in
// another order, characters the code page lacks, and the CSV export read back.
#include "cp1252.h"
#include "csvexport.h"
#include "csvimport.h"
#include "logfiles.h"
#include "readinglog.h"
#include "rowjournal.h"
#include "tablerows.h"

#include "files.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using km::TReadingTable;
using km::test::readAll;
using km::test::writeAll;

namespace {

// A row as "NO|Time|MainValue|MainUnit|SubValue" in the table's bytes, "-" for no number.
QByteArray rowBytes(const TReadingTable& t, qsizetype r) {
    // A row with no number shows "-" rather than an empty field, so a missing number can't be
    // mistaken for an empty one. Values are taken as the table's stored bytes, not decoded text,
    // so a '?' substitution or a raw byte shows exactly as stored. For example, number 1 with
    // texts t1, 0.1234, mOhm and 0.5 gives "1|t1|0.1234|mOhm|0.5".
    QByteArray out = t.number(r) ? QByteArray::number(*t.number(r)) : QByteArray("-");
    // Relies on the column indices from aTime to aSValue being contiguous, and on their order
    // being the order of the expected strings.
    for (int c = TReadingTable::aTime; c <= TReadingTable::aSValue; ++c)
        out += '|' + t.textBytes(r, c).toByteArray();
    return out;
}

// Keeps every record in table order, so one EXPECT_EQ on the vector checks the count and the order
// together, and gtest prints both sides when they differ.
std::vector<QByteArray> rowsOf(const TReadingTable& t) {
    std::vector<QByteArray> rows;
    for (qsizetype r = 0; r < t.recordCount(); ++r)
        rows.push_back(rowBytes(t, r));
    return rows;
}

// u8 literals are char8_t arrays, which QByteArray does not take directly. The constructor stops
// at the first zero byte.
QByteArray utf8(const char8_t* s) {
    return QByteArray(reinterpret_cast<const char*>(s));
}

// Writes the FF FE byte-order mark, then each UTF-16 code unit low byte first. A character outside
// the BMP is already two QChars (a surrogate pair), so it comes out as four bytes. For example, Ω
// (U+03A9) becomes A9 03.
QByteArray utf16le(const QString& s) {
    QByteArray out("\xFF\xFE");
    for (QChar c : s)
        out.append(char(c.unicode() & 0xFF)).append(char(c.unicode() >> 8));
    return out;
}

// A time as this machine logs it (the locale picks the separator).
QByteArray logged(const char* yyyyMmDdHhMmSs) {
    // Offsets 13 and 16 are the two separators in "yyyy-MM-dd HH:mm:ss": 10 date characters and a
    // blank, then HH at 11–12, a separator, and mm at 14–15. Both are replaced with the
    // Windows-1252 byte of this locale's separator. The argument must therefore be at least 17
    // characters long.
    QByteArray t(yyyyMmDdHhMmSs);
    t[13] = t[16] = char(km::cp1252::fromUnicode(km::localeTimeSeparator().unicode()));
    return t;
}

// One file's bytes and everything its load must give. With the default notes and failure, a case
// expects a load that succeeds with no notes.
struct LoadCase {
    const char* name;
    QByteArray bytes;
    std::vector<QByteArray> rows; // as rowBytes gives them
    QStringList notes = {};
    // When set, the load must fail with exactly this reason. The rows are still compared, because
    // rows read before the failing line stay in the table (row 1 in the too-long-line cases).
    const char* failure = nullptr; // the reason, when the load fails
};

// Loads each case straight into a table and, as the window does, through a table of its own
// (a progress callback); both give the same rows and notes.
void expectLoads(const char* ext, const std::vector<LoadCase>& cases) {
    // Every case overwrites the same file name with the given extension. One directory serves the
    // whole test.
    QTemporaryDir dir;
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = dir.filePath(QStringLiteral("f.") + QLatin1String(ext));
        ASSERT_TRUE(writeAll(name, c.bytes));
        // Both ways of loading must give the same result. The callback always returns true, so the
        // progress path is never asked to stop.
        for (bool withProgress : {false, true}) {
            SCOPED_TRACE(withProgress ? "with progress" : "without progress");
            TReadingTable t;
            const km::FileResult r = withProgress
                                         ? km::AnyToCds(name, t, false, [](qint64, qint64) { return true; })
                                         : km::AnyToCds(name, t);
            // On a mismatch the reason is printed, so an unexpected failure shows why it failed.
            EXPECT_EQ(r.ok, c.failure == nullptr) << r.reason.toStdString();
            if (c.failure) {
                EXPECT_EQ(r.reason, QString::fromUtf8(c.failure));
            }
            // Compared even when the load fails, which pins down exactly which rows a failing load
            // leaves behind.
            EXPECT_EQ(rowsOf(t), c.rows);
            if (r.ok) {
                // The reported row count is only meaningful on success, so it is checked only
                // then.
                EXPECT_EQ(r.rows, t.recordCount());
            }
            EXPECT_EQ(r.notes, c.notes);
            // Whether the load succeeds or fails, it must not leave a record half-posted.
            EXPECT_FALSE(t.isEditing());
            // Every message is one line.
            for (const QString& text : r.notes + QStringList{r.reason})
                EXPECT_FALSE(text.contains(u'\n') || text.contains(u'\r')) << text.toStdString();
        }
    }
}

QString cutNote(int line, int columns, int whole) {
    return QStringLiteral("the last line (line %1) was cut short (%2 of %3 columns) and was left out")
        .arg(line)
        .arg(columns)
        .arg(whole);
}

// Five tab-separated columns ended by CR LF, matching the table's five columns.
const QByteArray kTextHeader = "NO\tTime\tMainValue\tMainUnit\tSubValue\r\n";

TEST(TextLogLoad, AwkwardFiles) {
    const QByteArray h = kTextHeader;
    // Fills a column to 20 characters, so a character placed after it lies past what the column
    // keeps and must not be counted.
    const QByteArray twenty(20, 'a');
    const std::vector<LoadCase> cases = {
        {"cut in the third column",
         h + "1\tt1\t0.1234\tmOhm\t0.5\r\n2\tt2\t0.12",
         {"1|t1|0.1234|mOhm|0.5"},
         {cutNote(3, 3, 5)}},
        {"cut in the number", h + "1\tt\ta\tb\tc\r\n12", {"1|t|a|b|c"}, {cutNote(3, 1, 5)}},
        {"cut right after a tab", h + "1\tt\ta\tb\tc\n2\tt\t", {"1|t|a|b|c"}, {cutNote(3, 3, 5)}},
        {"whole last row without a line end", h + "1\tt\ta\tb\tc", {"1|t|a|b|c"}},
        {"short last line ended by a lone CR", h + "1\tt\r", {"1|t|||"}},
        {"line feeds only, cut", "NO\n1\ta\tb\tc\td\n2\ta\tb\tc", {"1|a|b|c|d"}, {cutNote(3, 4, 5)}},
        {"blank lines anywhere", "\r\n" + h + "\r\n1\ta\r\n\r\n \t \r\n2\tb\r\n\r\n", {"1|a|||", "2|b|||"}},
        {"end-of-file mark after the last line", h + "1\ta\r\n\x1A", {"1|a|||"}},
        {"end-of-file marks as padding", h + "1\ta\r\n\x1A\x1A\x1A\r\n", {"1|a|||"}},
        {"rows after an end-of-file mark",
         h + "1\ta\r\n\x1A" + "2\tb\r\n",
         {"1|a|||"},
         {"an end-of-file mark (0x1A) on line 3 ends the file; the 5 bytes after it were left out"}},
        {"end-of-file mark ending a whole last row", h + "1\ta\tb\tc\td\x1A", {"1|a|b|c|d"}},
        {"end-of-file mark in a cut last line", h + "1\ta\r\n2\tb\x1A", {"1|a|||"}, {cutNote(3, 2, 5)}},
        {"no header", "1\ta\tb\tc\td\r\n-2\te\r\n", {"1|a|b|c|d", "-2|e|||"}},
        {"no header, a blank before the number", " 7\tx\r\n", {"7|x|||"}},
        {"no header, one cut row", "7\t2024", {}, {cutNote(1, 2, 5)}},
        {"utf-8 with characters the code page lacks",
         // Counted where the table keeps them: not in the header, not past 20 characters,
         // not in the cut line; a '?' of the file's own is no loss.
         "\xEF\xBB\xBF" + utf8(u8"NO Ω\tTime\r\n1\tΩ€\t?\r\n2\t") + twenty + utf8(u8"Ω\tΩ😀\r\n3\tΩ"),
         {"1|?\x80|?||", "2|" + twenty + "|??||"},
         {cutNote(4, 2, 5), "3 characters have no Windows-1252 form and were loaded as ?"}},
        {"a too-long line 3",
         h + "1\ta\r\n" + QByteArray(km::kMaxTextLine + 1, 'x') + "\r\n",
         {"1|a|||"},
         {},
         "line 3: line too long"},
        {"a too-long last line 3 without its line end",
         h + "1\ta\r\n" + QByteArray(km::kMaxTextLine + 1, 'x'),
         {"1|a|||"},
         {},
         "line 3: line too long"},
        {"utf-16 with one such character",
         utf16le(QStringLiteral("NO\r\n1\t\u03A9\r\n")),
         {"1|?|||"},
         {"1 character has no Windows-1252 form and was loaded as ?"}},
    };
    // The .txt extension is given for every case, including the UTF-16 one.
    expectLoads("txt", cases);
}

// The type defaults to "string"; the number field is given as "i4".
QByteArray field(const char* name, const char* type = "string") {
    return QByteArray("<FIELD attrname=\"") + name + "\" fieldtype=\"" + type + "\"/>";
}

// The declaration can be replaced so that a case can name another encoding, such as ISO-8859-1.
QByteArray packet(const QByteArray& fields, const QByteArray& rows,
                  const QByteArray& declaration = "<?xml version=\"1.0\" standalone=\"yes\"?>") {
    return declaration + "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>" + fields +
           "</FIELDS><PARAMS/></METADATA><ROWDATA>" + rows + "</ROWDATA></DATAPACKET>";
}

// Fields are matched by attrname without regard to case, and grid titles such as MainValue work
// too. Fields that are not columns are ignored. When two fields name one column, the first one
// wins: aTime gives "x" and ATIME is dropped.
TEST(PacketLoad, FieldsGoByName) {
    // Twenty characters fill the Time column, so the Ω after them is cut off and not counted.
    const QByteArray twenty(20, 'a');
    // The count of 2 comes from Ω in aTime and 😀 in aMValue; the second '?' there is the file's
    // own. Comment is not a column, and the RowState row is not loaded, so neither Ω counts. In
    // ISO-8859-1, 0x80 is U+0080, which has no Windows-1252 form. U+0081 comes back as byte 0x81
    // and is not counted.
    const std::vector<LoadCase> cases = {
        {"unit before value",
         packet(field("aNO", "i4") + field("aTime") + field("aMUnit") + field("aMValue") + field("aSValue"),
                "<ROW aNO=\"1\" aTime=\"t\" aMUnit=\"mOhm\" aMValue=\"0.1234\" aSValue=\"s\"/>"),
         {"1|t|0.1234|mOhm|s"}},
        {"names in another case, and grid titles",
         packet(field("ano", "i4") + field("TIME") + field("MainValue"),
                "<ROW ano=\"2\" TIME=\"t\" MainValue=\"v\"/>"),
         {"2|t|v||"}},
        {"more than five fields",
         packet(field("Comment") + field("aNO", "i4") + field("aTime") + field("Operator") +
                    field("aMValue") + field("aMUnit") + field("aSValue") + field("Extra", "i4"),
                "<ROW Comment=\"c\" aNO=\"3\" aTime=\"t\" Operator=\"o\" aMValue=\"v\" aMUnit=\"u\" "
                "aSValue=\"s\" "
                "Extra=\"9\"/>"),
         {"3|t|v|u|s"}},
        {"missing columns stay empty",
         packet(field("aNO", "i4") + field("aSValue"), "<ROW aNO=\"4\" aSValue=\"s\"/><ROW aSValue=\"x\"/>"),
         {"4||||s", "-||||x"}},
        {"a second field for a column",
         packet(field("aTime") + field("ATIME"), "<ROW aTime=\"x\" ATIME=\"y\"/>"),
         {"-|x|||"}},
        {"characters the code page lacks",
         // Counted in rows the table keeps and as far as a column keeps them.
         packet(field("aNO", "i4") + field("aTime") + field("aMValue") + field("Comment"),
                "<ROW aNO=\"1\" aTime=\"&#937;&#8364;\" aMValue=\"&#128512;?\" Comment=\"&#937;\"/>"
                "<ROW aNO=\"2\" aTime=\"" +
                    twenty +
                    "&#937;\"/>"
                    "<ROW RowState=\"2\" aNO=\"3\" aTime=\"&#937;\"/>"),
         {"1|?\x80|??||", "2|" + twenty + "|||"},
         {"2 characters have no Windows-1252 form and were loaded as ?"}},
        {"latin-1 control characters",
         packet(field("aTime"), "<ROW aTime=\"\x80\x81\"/>",
                "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"),
         {"-|?\x81|||"},
         {"1 character has no Windows-1252 form and was loaded as ?"}},
        {"only fields the table lacks",
         packet(field("a") + field("b"), "<ROW a=\"1\" b=\"2\"/>"),
         {},
         {},
         "no field is a column of the table"},
    };
    // The .xml extension is given for every case.
    expectLoads("xml", cases);
}

// The second row has no aNO, so it must load with no number.
TEST(PacketLoad, WhatThisProgramWritesLoadsAsBefore) {
    // The exact bytes Save writes, so a change in the writer cannot hide a change in the reader.
    const QByteArray saved =
        "<?xml version=\"1.0\" standalone=\"yes\"?>\r\n<DATAPACKET Version=\"2.0\"><METADATA>"
        "<FIELDS><FIELD attrname=\"aNO\" fieldtype=\"i4\"/>"
        "<FIELD attrname=\"aTime\" fieldtype=\"string\" WIDTH=\"20\"/>"
        "<FIELD attrname=\"aMValue\" fieldtype=\"string\" WIDTH=\"20\"/>"
        "<FIELD attrname=\"aMUnit\" fieldtype=\"string\" WIDTH=\"20\"/>"
        "<FIELD attrname=\"aSValue\" fieldtype=\"string\" WIDTH=\"20\"/>"
        "</FIELDS><PARAMS/></METADATA><ROWDATA>"
        "<ROW aNO=\"1\" aTime=\"2024-03-05 14:07:09\" aMValue=\" 0.1234\" aMUnit=\"mOhm\" "
        "aSValue=\"&#181;&#8364;?\"/><ROW aTime=\"x\"/>"
        "</ROWDATA></DATAPACKET>\r\n";
    // The leading blank of " 0.1234" survives. The µ and € references come back as Windows-1252
    // bytes. The file's own '?' is not a loss, so there are no notes.
    expectLoads("xml", {{"saved packet", saved, {"1|2024-03-05 14:07:09| 0.1234|mOhm|\xB5\x80?", "-|x|||"}}});
}

// ValueOhm is not a column of the table, but a whole row still has six fields.
const QByteArray kCsvHeader = "NO,Time,MainValue,MainUnit,SubValue,ValueOhm\r\n";

// "as exported" shows the ISO time turned back into this machine's logged form. "its ohms cut"
// keeps the row, because a cut last field that the table ignores cannot be told from a whole one.
// The quote case reads "a"b" as ab". A lone "N" loads with no rows and no notes. In the encoding
// case, the header's Ω and the ValueOhm Ω are not counted, but Ω, 😀 and Ω in the table columns
// make 3.
TEST(CsvLoad, AwkwardFiles) {
    const QByteArray h = kCsvHeader;
    const std::vector<LoadCase> cases = {
        {"as exported",
         h + "1,2024-03-05T14:07:09,\" 0.1234\",mOhm,0.000,0.0001234\r\n",
         {"1|" + logged("2024-03-05 14:07:09") + "| 0.1234|mOhm|0.000"}},
        {"byte-order mark and a Device column",
         "\xEF\xBB\xBFNO,Time,MainValue,MainUnit,SubValue,ValueOhm,Device\r\n2,x,1.5,Ohm,,1.5,\"bench, "
         "left\"\r\n",
         {"2|x|1.5|Ohm|"}},
        {"quoted separators, quotes and line breaks",
         h + "3,t,\"a,b\",\"say \"\"hi\"\"\",\"two\r\nlines\",\r\n4,t,\"lf\nonly\",,\"\",\r\n",
         {"3|t|a,b|say \"hi\"|two\r\nlines", "4|t|lf\nonly||"}},
        {"columns by name in any order and case",
         "subvalue,DEVICE,mainunit,no,MAINVALUE,time\r\ns,d,Ohm,5,1.0,t\r\n",
         {"5|t|1.0|Ohm|s"}},
        {"the table's column names", "aNO,aTime\r\n6,t\r\n", {"6|t|||"}},
        {"missing columns stay empty", "NO,SubValue\r\n7,s\r\n", {"7||||s"}},
        {"more fields than the header", "NO,Time\r\n8,t,extra,more\r\n", {"8|t|||"}},
        {"blank lines and line feeds only", "\nNO,Time\n\n8,t\n\r\n9,u\n", {"8|t|||", "9|u|||"}},
        {"empty number", h + ",t,,,,\r\n", {"-|t|||"}},
        {"text after a closing quote is kept", "NO,Time\r\n1,\"a\"b\"\r\n", {"1|ab\"|||"}},
        {"times the export did not write are kept",
         h + "1,2024-03-05 14.07.09\r\n2,14:07:09\r\n3,2024-03-05T14:07:09Z\r\n4,2024-03-05T14:07\r\n",
         {"1|2024-03-05 14.07.09|||", "2|14:07:09|||", "3|2024-03-05T14:07:09Z|||", "4|2024-03-05T14:07|||"}},
        {"whole last record without a line end", h + "1,t,v,u,s,1", {"1|t|v|u|s"}},
        {"whole last record, its ohms cut", h + "1,t,v,u,s,0.00", {"1|t|v|u|s"}},
        {"cut short of columns", h + "1,t,v,u,s,1\r\n2,t,0.12", {"1|t|v|u|s"}, {cutNote(3, 3, 6)}},
        {"cut after a separator", h + "1,t,v,u,s,1\r\n2,t,v,u,", {"1|t|v|u|s"}, {cutNote(3, 5, 6)}},
        {"cut inside a quoted field",
         h + "1,t,v,u,s,\r\n2,t,\"0.1,u,s,1",
         {"1|t|v|u|s"},
         {"the last line (line 3) was cut inside a quoted field and was left out"}},
        {"cut inside a quoted line break",
         h + "1,t,\"a\r\nb",
         {},
         {"the last line (line 2) was cut inside a quoted field and was left out"}},
        {"cut inside a character",
         h + "1,t,v,u,s,\r\n2,t,v,u,s,1,\xC2",
         {"1|t|v|u|s"},
         {"the last line (line 3) was cut short inside a character and was left out"}},
        {"characters the code page lacks",
         utf8(u8"NO,Time,MainValue,MainUnit,SubValue,ValueOhm Ω\r\n1,Ω,€,😀Ω,?,Ω\r\n"),
         {"1|?|\x80|??|?"},
         {"3 characters have no Windows-1252 form and were loaded as ?"}},
        {"no header",
         "1,2024-03-05T14:07:09,v,u,s,1\r\n2,t\r\n",
         {"1|" + logged("2024-03-05 14:07:09") + "|v|u|s", "2|t|||"}},
        {"a header naming no column",
         "a,b\r\n1,2\r\n",
         {},
         {},
         "line 1: the header line names none of the table's columns"},
        {"a header cut short", "N", {}},
        {"not a number", h + "1,t\r\nx,t\r\n", {"1|t|||"}, {}, "line 3: not a number: x"},
        {"record too long",
         h + "1,\"" + QByteArray(km::kMaxCsvLine, 'x') + "\"\r\n",
         {},
         {},
         "line 2: line too long"},
        {"endless quote",
         h + "1,t\r\n2,\"" + QByteArray(3 << 20, 'x'),
         {"1|t|||"},
         {},
         "line 3: line too long"},
        {"zero bytes", "", {}, {}, "empty file"},
        {"byte-order mark only", "\xEF\xBB\xBF", {}, {}, "empty file"},
        {"invalid utf-8", h + "1,\xFF\r\n", {}, {}, "invalid text encoding"},
    };
    // The .csv extension is given for every case.
    expectLoads("csv", cases);
}

// Only the exact form yyyy-MM-ddTHH:mm:ss is rewritten, with a blank for the T and the given
// separator for the colons. A blank instead of a T, a trailing Z, missing seconds, a non-digit, a
// bare time or an empty string all come back unchanged.
TEST(CsvLoad, StoredTimeUndoesTheExportsTimestamp) {
    struct Case {
        const char* csv;
        char16_t separator;
        const char* stored;
    };
    const Case cases[] = {
        {"2024-03-05T14:07:09", u':', "2024-03-05 14:07:09"},
        {"2024-03-05T14:07:09", u'.', "2024-03-05 14.07.09"},
        {"2024-03-05 14:07:09", u'.', "2024-03-05 14:07:09"},
        {"2024-03-05T14:07:09Z", u':', "2024-03-05T14:07:09Z"},
        {"2024-03-05T14:07", u':', "2024-03-05T14:07"},
        {"2024-03-0xT14:07:09", u':', "2024-03-0xT14:07:09"},
        {"14:07:09", u'.', "14:07:09"},
        {"", u':', ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(km::storedTime(QString::fromLatin1(c.csv), QChar(c.separator)),
                  QString::fromLatin1(c.stored))
            << c.csv;
    // Every time this program logs, in every separator a locale may pick, comes back.
    QRandomGenerator rng(5);
    // The separators include a letter and a non-ASCII character, not only punctuation.
    for (char16_t sep : {u':', u'.', u'h', u'\u00B7'}) {
        for (int i = 0; i < 200; ++i) {
            const QDateTime when(QDate(1990, 1, 1).addDays(rng.bounded(20000)),
                                 QTime(0, 0).addSecs(int(rng.bounded(86400))));
            const QString text = km::timeText(when, QChar(sep));
            // isoTimestamp followed by storedTime must give back exactly what timeText wrote.
            ASSERT_EQ(km::storedTime(km::isoTimestamp(text), QChar(sep)), text);
        }
    }
}

// Rows as the table holds them, awkward for CSV: separators, quotes, line breaks, outer
// blanks, bytes that are C1 controls in Unicode, numbers at the ends of the range, no number.
using km::test::TableRow;

// Both ends of the int32 range, a row with no number, a date that does not exist, time text that
// is not a time, and a formula-like "=1+1". All must pass through CSV unchanged.
std::vector<TableRow> awkwardRows() {
    return {
        {1, logged("2024-03-05 14:07:09"), "  0.1234", "mOhm", "0.000 "},
        {2, logged("2024-03-05 14:07:10"), "    OL", "KOhm", "a,b"},
        {3, logged("2024-03-05 14:07:11"), "say \"hi\"", "\"", "\"\""},
        {4, logged("2024-03-05 14:07:12"), "two\r\nlines", "lf\n", "\r"},
        {-5, "14:07:13", "\xB5\x80\xFF", "\x81\x8D\x8F\x90\x9D", "\xA0"},
        {INT32_MIN, "", "", "", ""},
        {INT32_MAX, "yesterday", ",", "'", "=1+1"},
        {std::nullopt, logged("2024-03-05 14:07:14"), "12345678901234567890", "\t", " "},
        {7, "2024-02-30 10:00:00", "\x01\x1A\x7F", ";", "#"},
    };
}

// fillTable asks for each row by its index.
void fill(TReadingTable& t, const std::vector<TableRow>& rows) {
    km::test::fillTable(t, int(rows.size()), [&rows](int i) { return rows[std::size_t(i)]; });
}

// Random rows: any byte in the values; times as this machine logs them or random text.
void fillRandom(TReadingTable& t, int rows, quint32 seed) {
    // Seeded, so the same rows come back on every run.
    QRandomGenerator rng(seed);
    auto text = [&] {
        QByteArray b;
        // bounded(0, 21) gives a length from 0 to 20, and each byte can be any value from 0 to
        // 255.
        for (int i = int(rng.bounded(0, 21)); i > 0; --i)
            b.append(char(rng.bounded(0, 256)));
        return b;
    };
    for (int i = 0; i < rows; ++i) {
        t.append();
        // bounded(8) is zero one time in eight, so about one row in eight has no number.
        if (rng.bounded(8)) t.setNumber(qint32(rng.generate()));
        const QDateTime when(QDate(2024, 1, 1).addDays(rng.bounded(900)),
                             QTime(0, 0).addSecs(rng.bounded(86400)));
        // Half the rows get a logged time. The rest get random bytes, decoded from Windows-1252
        // and stored as text.
        t.setText(TReadingTable::aTime, rng.bounded(2) ? km::timeText(when) : km::cp1252::decode(text()));
        // Value columns take raw bytes, so any byte value reaches the CSV writer.
        for (int c = TReadingTable::aMValue; c <= TReadingTable::aSValue; ++c)
            t.setTextBytes(c, text());
        // Posting commits the appended row before the next append.
        t.post();
    }
}

// Each variant writes the same table and must read back every row byte for byte, with no notes.
TEST(CsvLoad, WhatTheExportWritesComesBackByteForByte) {
    TReadingTable table;
    fill(table, awkwardRows());
    // Rows as the log forms them from the meter's panel.
    km::TReadingLog log(table);
    const QDateTime when(QDate(2024, 3, 5), QTime(23, 59, 58));
    log.AppendReading(QStringLiteral(" 12.34"), QString::fromUtf8("µ,é\""), true, 1, true, when);
    log.AppendReading(QStringLiteral("    OL"), QStringLiteral("    "), true, 2, true, when.addSecs(1));
    log.AppendReading(QStringLiteral("  1.05"), QStringLiteral("PASS"), false, 0, true, when.addSecs(2));
    fillRandom(table, 500, 11);
    // Taken before writing, so each variant is compared with the table as it was filled.
    const std::vector<QByteArray> want = rowsOf(table);

    struct Variant {
        const char* name;
        km::CsvOptions options;
        bool journal; // written a row at a time, as a run logging to .csv
    };
    km::CsvOptions bom;
    bom.byteOrderMark = true;
    km::CsvOptions device;
    device.device = QString::fromUtf8("bench, Zürich \"2\"");
    const Variant variants[] = {{"export", {}, false},
                                {"export, BOM", bom, false},
                                {"journal", {}, true},
                                {"journal, device", device, true}};
    QTemporaryDir dir;
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        // The upper-case extension must still be loaded as CSV.
        const QString name = dir.filePath(QStringLiteral("round.CSV"));
        if (v.journal) {
            km::TRowJournal journal;
            km::JournalOpenOptions open;
            open.csv = v.options;
            QString error;
            // A journal adds rows one at a time after its header, as a logging run does.
            ASSERT_TRUE(journal.open(name, {}, open, &error)) << error.toStdString();
            for (qsizetype r = 0; r < table.recordCount(); ++r)
                ASSERT_TRUE(journal.append(table, r, &error)) << error.toStdString();
            ASSERT_TRUE(journal.close());
        } else {
            ASSERT_TRUE(km::exportCsv(table, name, v.options));
        }
        TReadingTable back;
        const km::FileResult r = km::AnyToCds(name, back);
        ASSERT_TRUE(r.ok) << r.reason.toStdString();
        // No notes means no value lost a character and no record looked cut.
        EXPECT_TRUE(r.notes.isEmpty()) << r.notes.join(u'\n').toStdString();
        EXPECT_EQ(r.rows, table.recordCount());
        const std::vector<QByteArray> got = rowsOf(back);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(got[i], want[i]) << "row " << i;
    }
}

// Text log to table to CSV to text log must give identical bytes, so the CSV path adds or loses
// nothing a text log holds.
TEST(CsvLoad, TextToCsvToTextIsTheSameFile) {
    TReadingTable logged;
    km::TReadingLog log(logged);
    const QDateTime start(QDate(2024, 12, 31), QTime(23, 59, 50));
    // The values cycle every 5 rows, including blanks, OL and characters that need quoting in CSV.
    const char* mains[] = {" 12.34", "    OL", "-0.0001", "  1.05", "   .  "};
    const char* subs[] = {"PASS", "FAIL", "    ", "0.5 %", "µ\"é,"};
    for (int i = 0; i < 40; ++i)
        log.AppendReading(QString::fromLatin1(mains[i % 5]), QString::fromUtf8(subs[i % 5]), i % 3 != 0,
                          i % 3, true, start.addSecs(i));
    QTemporaryDir dir;
    const QString text = dir.filePath("a.txt"), csv = dir.filePath("b.csv"), again = dir.filePath("c.txt");
    ASSERT_TRUE(km::DBToFiles(logged, text).ok);
    TReadingTable fromText;
    ASSERT_TRUE(km::AnyToCds(text, fromText).ok);
    ASSERT_TRUE(km::exportCsv(fromText, csv));
    // The conversion picks its formats from the two file names.
    const km::FileResult r = km::convertFile(csv, again);
    ASSERT_TRUE(r.ok) << r.reason.toStdString();
    EXPECT_TRUE(r.notes.isEmpty());
    EXPECT_EQ(readAll(again), readAll(text));
}

// A run killed while writing: whatever prefix of the file is left, every row loaded is a row
// that was written, whole.
TEST(CsvLoad, AJournalCutAnywhereNeverGivesACutRow) {
    TReadingTable table;
    fill(table, awkwardRows());
    km::CsvOptions options;
    options.byteOrderMark = true;
    options.device = QString::fromUtf8("Zürich");
    QTemporaryDir dir;
    const QString full = dir.filePath("full.csv");
    km::TRowJournal journal;
    km::JournalOpenOptions open;
    open.csv = options;
    QString error;
    ASSERT_TRUE(journal.open(full, {}, open, &error)) << error.toStdString();
    // Everything before this size is the header (and the byte-order mark), written by open.
    const qint64 headerEnd = QFileInfo(full).size();
    // Sizes grow with each row, so the vector is sorted and upper_bound can search it.
    std::vector<qint64> rowEnds; // file size after each whole row
    for (qsizetype r = 0; r < table.recordCount(); ++r) {
        ASSERT_TRUE(journal.append(table, r, &error)) << error.toStdString();
        rowEnds.push_back(QFileInfo(full).size());
    }
    ASSERT_TRUE(journal.close());
    const QByteArray bytes = readAll(full);
    const std::vector<QByteArray> want = rowsOf(table);
    const QString cut = dir.filePath("cut.csv");
    // Every prefix is tried, from a single byte up to the whole file.
    for (qsizetype size = 1; size <= bytes.size(); ++size) {
        SCOPED_TRACE(testing::Message() << "cut at " << size);
        ASSERT_TRUE(writeAll(cut, bytes.first(size)));
        TReadingTable back;
        const km::FileResult r = km::AnyToCds(cut, back);
        // A prefix of exactly the three byte-order mark bytes fails, as "empty file" did above.
        if (size == 3) { // the byte-order mark alone
            EXPECT_FALSE(r.ok);
            continue;
        }
        ASSERT_TRUE(r.ok) << r.reason.toStdString();
        // The count of rows that end at or before the cut. For example, with rowEnds {100, 150}, a
        // size of 150 gives 2 and a size of 149 gives 1.
        const auto whole =
            qsizetype(std::upper_bound(rowEnds.begin(), rowEnds.end(), size) - rowEnds.begin());
        const std::vector<QByteArray> got = rowsOf(back);
        // One extra row may load when only its trailing fields that the table ignores are cut. The
        // loop below still requires that row to be exact.
        ASSERT_GE(got.size(), std::size_t(whole));
        ASSERT_LE(got.size(), std::size_t(whole) + 1);
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], want[i]) << "row " << i;
        EXPECT_LE(r.notes.size(), 1);
        // A row begun and not loaded is told of.
        if (got.size() == std::size_t(whole) && size > headerEnd && !bytes.first(size).endsWith("\r\n")) {
            ASSERT_EQ(r.notes.size(), 1);
            EXPECT_TRUE(r.notes[0].startsWith(QStringLiteral("the last line (line ")))
                << r.notes[0].toStdString();
        }
    }
}

// The same for a text log: a line cut short is left out; one cut inside its last piece cannot
// be told from a whole one, but its other columns are whole.
TEST(TextLogLoad, AFileCutAnywhereNeverGivesACutRow) {
    TReadingTable table;
    km::TReadingLog log(table);
    const QDateTime start(QDate(2024, 3, 5), QTime(14, 7, 9));
    // Odd readings get a sub value and even ones get none, so the last column is sometimes empty.
    for (int i = 0; i < 6; ++i)
        log.AppendReading(QStringLiteral(" 0.1234"), i % 2 ? QStringLiteral("0.000") : QString(), true, 1,
                          true, start.addSecs(i));
    QTemporaryDir dir;
    const QString full = dir.filePath("full.txt");
    ASSERT_TRUE(km::DBToFiles(table, full).ok);
    const QByteArray bytes = readAll(full);
    TReadingTable whole;
    // The expected rows come from loading the whole file, so they are in the form the text loader
    // gives.
    ASSERT_TRUE(km::AnyToCds(full, whole).ok);
    const std::vector<QByteArray> want = rowsOf(whole);
    ASSERT_EQ(want.size(), 6u);
    const QString cut = dir.filePath("cut.txt");
    for (qsizetype size = 1; size <= bytes.size(); ++size) {
        SCOPED_TRACE(testing::Message() << "cut at " << size);
        const QByteArray prefix = bytes.first(size);
        ASSERT_TRUE(writeAll(cut, prefix));
        TReadingTable back;
        const km::FileResult r = km::AnyToCds(cut, back);
        ASSERT_TRUE(r.ok) << r.reason.toStdString();
        // Lines ended by CR or CR LF, less the header.
        const auto ended = std::size_t(std::max<qsizetype>(0, prefix.count('\r') - 1));
        const std::vector<QByteArray> got = rowsOf(back);
        ASSERT_GE(got.size(), ended);
        ASSERT_LE(got.size(), ended + 1);
        for (std::size_t i = 0; i < ended; ++i)
            ASSERT_EQ(got[i], want[i]) << "row " << i;
        if (got.size() > ended) {
            // All five pieces arrived: only the last can be short.
            const QByteArray& last = got.back();
            const QByteArray& full = want[got.size() - 1];
            const auto bar = last.lastIndexOf('|');
            EXPECT_EQ(last.first(bar), full.first(bar));
            EXPECT_TRUE(full.sliced(bar).startsWith(last.sliced(bar)));
            EXPECT_TRUE(r.notes.isEmpty());
        } else if (!prefix.endsWith('\r') && !prefix.endsWith('\n') && prefix.count('\r') > 0) {
            ASSERT_EQ(r.notes.size(), 1);
            EXPECT_TRUE(r.notes[0].startsWith(QStringLiteral("the last line (line ")))
                << r.notes[0].toStdString();
        }
    }
}

// Counting and cutting go on across the loaders' 1 MiB reads.
TEST(LogLoad, LargeFilesCountAcrossReads) {
    // At more than 1 MiB, the lines, counts and cut last line cross read boundaries.
    constexpr int kRows = 80000;
    QTemporaryDir dir;
    QByteArray text = "\xEF\xBB\xBF" + kTextHeader;
    QByteArray csv = kCsvHeader;
    for (int i = 1; i <= kRows; ++i) {
        // Each row carries one Ω, so the count must equal kRows. Each CSV record is quoted across
        // a line break, so it spans two lines.
        text += QByteArray::number(i) + utf8(u8"\tt\tΩ\tOhm\t\r\n");
        csv += QByteArray::number(i) + utf8(u8",t,\"Ω\r\nx\",Ohm,,\r\n");
    }
    text += "0\tt";
    csv += "0,t,\"Ω";
    struct Case {
        const char* file;
        QByteArray bytes;
        QStringList notes;
    };
    const QString count =
        QStringLiteral("%1 characters have no Windows-1252 form and were loaded as ?").arg(kRows);
    const Case cases[] = {
        {"big.txt", text, {cutNote(kRows + 2, 2, 5), count}},
        {"big.csv",
         csv,
         {QStringLiteral("the last line (line %1) was cut inside a quoted field and was left out")
              .arg(2 * kRows + 2),
          count}},
    };
    for (const Case& c : cases) {
        ASSERT_GT(c.bytes.size(), 1 << 20);
        ASSERT_TRUE(writeAll(dir.filePath(c.file), c.bytes));
        TReadingTable t;
        const km::FileResult r = km::AnyToCds(dir.filePath(c.file), t);
        ASSERT_TRUE(r.ok) << c.file << ": " << r.reason.toStdString();
        EXPECT_EQ(t.recordCount(), kRows) << c.file;
        EXPECT_EQ(r.notes, c.notes) << c.file;
    }
}

// Reads what another program's CSV writer wrote: Python's csv module, every field quoted or
// only where needed, CR LF or LF line ends.
TEST(CsvLoad, ReadsWhatPythonWrites) {
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    // Skipped, not failed, on machines without python3.
    if (python.isEmpty()) GTEST_SKIP() << "python3 not found";
    const QList<QStringList> records = {
        {"NO", "Time", "MainValue", "MainUnit", "SubValue"},
        {"1", "t", " 0.5 ", "Ohm", "a,b"},
        {"2", "say \"hi\"", "two\r\nlines", "lf\nonly", "\""},
        {"3", QString::fromUtf8("µ€ÿ"), "", ",", "'"},
    };
    QJsonArray json;
    for (const QStringList& r : records)
        json.append(QJsonArray::fromStringList(r));
    QTemporaryDir dir;
    for (const char* style : {"QUOTE_ALL", "QUOTE_MINIMAL"}) {
        // The backslashes are escaped so that the Python source holds the escapes inside its
        // string literal.
        for (const char* end : {"\\r\\n", "\\n"}) {
            SCOPED_TRACE(testing::Message() << style << " " << end);
            const QString name = dir.filePath("py.csv");
            QProcess p;
            // Python reads the rows as JSON from stdin and writes them to the file named by its
            // argument. newline='' keeps Python from changing the chosen line ends.
            p.start(python,
                    {"-c",
                     QStringLiteral("import csv, json, sys\n"
                                    "with open(sys.argv[1], 'w', newline='', encoding='utf-8') as f:\n"
                                    "    csv.writer(f, quoting=csv.%1, lineterminator='%2')"
                                    ".writerows(json.loads(sys.stdin.read()))\n")
                         .arg(QLatin1String(style), QLatin1String(end)),
                     name});
            p.write(QJsonDocument(json).toJson());
            // Closing the write channel ends stdin, so json.loads gets the whole document.
            p.closeWriteChannel();
            ASSERT_TRUE(p.waitForFinished(60000));
            // Python's stderr is printed when it fails.
            ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
            TReadingTable t;
            const km::FileResult r = km::AnyToCds(name, t);
            ASSERT_TRUE(r.ok) << r.reason.toStdString();
            ASSERT_EQ(t.recordCount(), records.size() - 1);
            // Column c is compared with field c, so the records list the table's columns in index
            // order. µ, € and ÿ all have Windows-1252 forms, so they come back unchanged.
            for (qsizetype row = 1; row < records.size(); ++row)
                for (int c = 0; c < TReadingTable::ColumnCount; ++c)
                    EXPECT_EQ(t.text(row - 1, c), records[row][c]) << row << " " << c;
        }
    }
}

} // namespace
