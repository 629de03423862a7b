// SPDX-License-Identifier: GPL-3.0-or-later
// Saving and opening log files in both formats: exact bytes, encodings, hostile and broken files.
#include "cp1252.h"
#include "csvexport.h"
#include "logfiles.h"
#include "xmltagcheck.h"

#include "files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/resource.h>

using km::TReadingTable;
using km::test::readAll;
using km::test::writeAll;

namespace {

// Adds one complete row in a single append/post cycle. A nullopt number leaves the row's NO empty.
void addRow(TReadingTable& t, std::optional<qint32> no, QByteArray time, QByteArray m, QByteArray u,
            QByteArray s) {
    t.append();
    t.setNumber(no);
    t.setTextBytes(TReadingTable::aTime, time);
    t.setTextBytes(TReadingTable::aMValue, m);
    t.setTextBytes(TReadingTable::aMUnit, u);
    t.setTextBytes(TReadingTable::aSValue, s);
    t.post();
}

// Makes 0 to 20 bytes. With anyByte, each byte is from 1 to 255 other than tab, CR and LF, so NUL
// never occurs. Without it, each byte is printable ASCII from '!' to '~', with no blanks that a
// text save would trim.
QByteArray randomText(QRandomGenerator& rng, bool anyByte) {
    const int len = int(rng.bounded(0, 21));
    QByteArray b;
    for (int i = 0; i < len; ++i) {
        if (anyByte) {
            // Everything but the separators a text line cannot hold.
            char c;
            do
                c = char(rng.bounded(1, 256));
            while (c == '\t' || c == '\r' || c == '\n');
            b.append(c);
        } else {
            b.append(char(rng.bounded(0x21, 0x7F)));
        }
    }
    return b;
}

// Adds seeded rows, so a seed always gives the same table. With someWithoutNumber, about one row
// in ten has no number. Numbers span the full 32-bit range.
void fillRandom(TReadingTable& t, int rows, quint32 seed, bool anyByte, bool someWithoutNumber = false) {
    QRandomGenerator rng(seed);
    for (int i = 0; i < rows; ++i) {
        const bool hasNo = !someWithoutNumber || rng.bounded(10) != 0;
        addRow(t, hasNo ? std::optional<qint32>(qint32(rng.generate())) : std::nullopt,
               randomText(rng, anyByte), randomText(rng, anyByte), randomText(rng, anyByte),
               randomText(rng, anyByte));
    }
}

// Drops bytes up to 32 from both ends: space and every C0 control, tab included. High bytes stay
// because the compare is unsigned. Thus " a b " gives "a b" and a lone tab gives the empty string.
QByteArray trimmed(QByteArrayView v) {
    qsizetype b = 0, e = v.size();
    while (b < e && uchar(v[b]) <= 32)
        ++b;
    while (e > b && uchar(v[e - 1]) <= 32)
        --e;
    return v.sliced(b, e - b).toByteArray();
}

// What a data packet can carry: C0 controls other than tab and line breaks become '?'.
QByteArray xmlSafe(QByteArrayView v) {
    // XML 1.0 cannot hold the C0 controls other than tab, LF and CR, so those are expected to come
    // back as '?'.
    QByteArray out = v.toByteArray();
    for (char& c : out)
        if (uchar(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') c = '?';
    return out;
}

// Equal rows; text files keep values without outer blanks.
void expectSameRows(const TReadingTable& a, const TReadingTable& b, qsizetype offset, bool trimmedText) {
    // b must hold a's rows after offset rows it had before. Numbers are compared including
    // absence, and the four text columns are compared as stored bytes.
    ASSERT_EQ(b.recordCount(), a.recordCount() + offset);
    for (qsizetype r = 0; r < a.recordCount(); ++r) {
        ASSERT_EQ(a.number(r), b.number(r + offset)) << r;
        for (int c = 1; c < 5; ++c) {
            // Text files come back trimmed, and packets with their controls replaced.
            const QByteArray want = trimmedText ? trimmed(a.textBytes(r, c)) : xmlSafe(a.textBytes(r, c));
            ASSERT_EQ(b.textBytes(r + offset, c).toByteArray(), want) << "row " << r << " col " << c;
        }
    }
}

// File size limit for the process: writes past it fail (EFBIG), even for root.
class FileSizeLimit {
public:
    // Lowers only the soft file-size limit, keeping the hard one. SIGXFSZ is ignored first, so a
    // write past the limit fails with EFBIG instead of ending the process.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit l = m_old;
        l.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &l);
    }
    // Restores the old limit and the old handler, so later tests write freely.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int);
};

} // namespace

// A name keeps its extension only when it is .txt, .xls or .xml in any case; any other name gets
// ".xls" and the text format. Only .xml selects the packet format. Only the last path component
// counts, with either separator, so a dotted directory does not. Thus "run1.csv" becomes
// "run1.csv.xls", and "x.xml.txt" stays text.
TEST(LogFiles, SaveTargetFromExtension) {
    struct Case {
        const char* in;
        const char* out;
        km::LogFormat format;
    };
    const Case cases[] = {
        {"run1.csv", "run1.csv.xls", km::LogFormat::Text},
        {"run1", "run1.xls", km::LogFormat::Text},
        {"a.TXT", "a.TXT", km::LogFormat::Text},
        {"a.Xls", "a.Xls", km::LogFormat::Text},
        {"b.XML", "b.XML", km::LogFormat::Xml},
        {"/d.xml/run", "/d.xml/run.xls", km::LogFormat::Text},
        {"C:\\logs.v2\\run", "C:\\logs.v2\\run.xls", km::LogFormat::Text},
        {"x.xml.txt", "x.xml.txt", km::LogFormat::Text},
        {".xml", ".xml", km::LogFormat::Xml},
    };
    for (const Case& c : cases) {
        const auto t = km::resolveSaveTarget(QString::fromLatin1(c.in));
        EXPECT_EQ(t.fileName, QString::fromLatin1(c.out)) << c.in;
        EXPECT_EQ(t.format, c.format) << c.in;
    }
}

// Rows are tab-separated and end in CRLF, and an empty table writes the header alone. Values lose
// their outer bytes up to 32, so a leading 0x01 and a lone tab vanish, while 0x7F and high bytes
// stay. A missing number leaves the first field empty.
TEST(LogFiles, TextSaveExactBytes) {
    QTemporaryDir dir;
    TReadingTable t;
    const QString empty = dir.filePath("empty.txt");
    ASSERT_TRUE(km::DBToFiles(t, empty).ok);
    EXPECT_EQ(readAll(empty), QByteArray("NO\tTime\tMainValue\tMainUnit\tSubValue\r\n"));

    addRow(t, 1, "2024-03-05 14:07:09", "  0.1234", "mOhm", "0.000 ");
    addRow(t, std::nullopt, "", "\x01\xB5x\x7F", "", "");
    addRow(t, -3, " a b ", "\xA0", "Ohm", "\t");
    const QString name = dir.filePath("run1.csv");
    const auto r = km::DBToFiles(t, name);
    ASSERT_TRUE(r.ok) << r.reason.toStdString();
    // A name with an extension other than the three is saved under it with ".xls" added, and the
    // result reports the name it used.
    EXPECT_EQ(r.fileName, name + ".xls");
    EXPECT_EQ(km::saveMessage(r), "Save table to specified file: " + name + ".xls Scuss!");
    EXPECT_EQ(readAll(name + ".xls"), QByteArray("NO\tTime\tMainValue\tMainUnit\tSubValue\r\n"
                                                 "1\t2024-03-05 14:07:09\t0.1234\tmOhm\t0.000\r\n"
                                                 "\t\t\xB5x\x7F\t\t\r\n"
                                                 "-3\ta b\t\xA0\tOhm\t\r\n"));
    // The header follows the grid's titles as given.
    ASSERT_TRUE(km::DBToFiles(t, dir.filePath("h.txt"), {"Time", "NO"}).ok);
    // Two titles given in another order form the header line as given, while the row data keeps
    // its fixed column order.
    EXPECT_TRUE(readAll(dir.filePath("h.txt")).startsWith("Time\tNO\r\n1\t"));
}

// A packet may carry a tab or a line break inside a value (&#9;, &#10;); the text format
// cannot, so they go as spaces and every row stays one line of five pieces.
TEST(LogFiles, TextSaveNeverSplitsARow) {
    // The packet carries a tab, an LF and a CR LF inside values. The text save writes each of
    // these characters as one space, so "x&#13;&#10;y" becomes "x  y". A row missing attributes
    // gets empty fields.
    QTemporaryDir dir;
    ASSERT_TRUE(writeAll(
        dir.filePath("p.xml"),
        "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
        "<FIELD attrname=\"NO\" fieldtype=\"i4\"/><FIELD attrname=\"Time\" fieldtype=\"string\" "
        "WIDTH=\"20\"/>"
        "<FIELD attrname=\"MainValue\" fieldtype=\"string\" WIDTH=\"20\"/>"
        "<FIELD attrname=\"MainUnit\" fieldtype=\"string\" WIDTH=\"20\"/>"
        "<FIELD attrname=\"SubValue\" fieldtype=\"string\" WIDTH=\"20\"/>"
        "</FIELDS><PARAMS/></METADATA><ROWDATA>"
        "<ROW NO=\"1\" Time=\"a&#9;b\" MainValue=\"1&#10;2\" MainUnit=\"x&#13;&#10;y\" SubValue=\"s\"/>"
        "<ROW NO=\"2\" Time=\"t\"/></ROWDATA></DATAPACKET>"));
    const auto r = km::convertFile(dir.filePath("p.xml"), dir.filePath("p.txt"));
    ASSERT_TRUE(r.ok) << r.reason.toStdString();
    EXPECT_EQ(readAll(dir.filePath("p.txt")), QByteArray("NO\tTime\tMainValue\tMainUnit\tSubValue\r\n"
                                                         "1\ta b\t1 2\tx  y\ts\r\n"
                                                         "2\tt\t\t\t\r\n"));
    TReadingTable back;
    // Loading the text back keeps the inner spaces.
    ASSERT_TRUE(km::AnyToCds(dir.filePath("p.txt"), back).ok);
    ASSERT_EQ(back.recordCount(), 2);
    EXPECT_EQ(back.text(0, TReadingTable::aMUnit), "x  y");
}

// The same 700 random rows go through each extension, and .xls is the text format too. Only
// packets may hold rows without a number, and only text trims outer blanks.
TEST(LogFiles, RoundTripsInEveryFormat) {
    QTemporaryDir dir;
    for (const char* ext : {"xls", "txt", "xml"}) {
        // Text has no way to write a row without a number and drops outer blanks.
        const bool xml = QByteArray(ext) == "xml";
        TReadingTable a;
        fillRandom(a, 700, 17, true, xml);
        const QString name = dir.filePath(QStringLiteral("round.") + ext);
        ASSERT_TRUE(km::DBToFiles(a, name).ok) << ext;
        TReadingTable b;
        // A row already present shows that loading appends after it.
        addRow(b, 1, "kept", "", "", "");
        const auto r = km::AnyToCds(name, b);
        ASSERT_TRUE(r.ok) << ext << ": " << r.reason.toStdString();
        // The loaded-row count excludes the row that was there before.
        EXPECT_EQ(r.rows, a.recordCount());
        expectSameRows(a, b, 1, !xml);
    }
}

// The header line is skipped. LF, CRLF and a lone CR all end lines, and fewer than five pieces
// leave the rest empty. The three rows before "last" load and the two earlier rows stay, five in
// all, after which "last" fails as a number.
TEST(LogFiles, LoadingAppendsAndKeepsTheFileNumbers) {
    QTemporaryDir dir;
    const QString name = dir.filePath("n.txt");
    ASSERT_TRUE(writeAll(name, "header ignored\n5\tt\tm\n5\r\n-1\ta\tb\tc\td\rlast\n"));
    TReadingTable t;
    addRow(t, 1, "x", "", "", "");
    addRow(t, 2, "y", "", "", "");
    // "last" is not a number: the rows before stay, nothing half-filled is left.
    auto r = km::AnyToCds(name, t);
    EXPECT_FALSE(r.ok);
    ASSERT_EQ(t.recordCount(), 5);
    // A failure leaves no row in the middle of an edit.
    EXPECT_FALSE(t.isEditing());
    EXPECT_EQ(t.number(2), 5);
    EXPECT_EQ(t.text(2, TReadingTable::aMValue), "m");
    EXPECT_EQ(t.text(2, TReadingTable::aSValue), ""); // fewer pieces leave columns empty
    EXPECT_EQ(t.number(3), 5);
    EXPECT_EQ(t.number(4), -1);
    EXPECT_EQ(t.text(4, TReadingTable::aSValue), "d");

    ASSERT_TRUE(writeAll(name, "NO\n10\t\t123456789012345678901234\n"));
    // With true as the third argument the earlier rows are gone, leaving one row. The 24-digit
    // value keeps only its first 20 bytes.
    r = km::AnyToCds(name, t, true);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(t.recordCount(), 1);
    EXPECT_EQ(t.text(0, TReadingTable::aMValue), "12345678901234567890");
}

// The file's first bytes choose its decoding: the UTF-8 mark, a UTF-16 mark of either byte order,
// or, with no mark, the code page. Every case must store the same bytes, and a character the code
// page lacks is stored as '?'.
TEST(LogFiles, TextByteOrderMarksSelectTheEncoding) {
    QTemporaryDir dir;
    const QString text = QString::fromUtf8("NO\tTime\r\n1\t€µ\tΩ\r\n");
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // The UTF-16 files are built by hand after their mark: each code unit is written low byte
    // first for le and high byte first for be.
    QByteArray le("\xFF\xFE"), be("\xFE\xFF");
    for (QChar c : text) {
        le.append(char(c.unicode() & 0xFF)).append(char(c.unicode() >> 8));
        be.append(char(c.unicode() >> 8)).append(char(c.unicode() & 0xFF));
    }
    const Case cases[] = {{"utf8", "\xEF\xBB\xBF" + text.toUtf8()},
                          {"le", le},
                          {"be", be},
                          {"cp1252", km::cp1252::encode(text)}};
    for (const Case& c : cases) {
        const QString name = dir.filePath(QString::fromLatin1(c.name) + ".txt");
        ASSERT_TRUE(writeAll(name, c.bytes));
        TReadingTable t;
        const auto r = km::AnyToCds(name, t);
        ASSERT_TRUE(r.ok) << c.name << r.reason.toStdString();
        ASSERT_EQ(t.recordCount(), 1);
        EXPECT_EQ(t.textBytes(0, TReadingTable::aTime).toByteArray(), QByteArray("\x80\xB5")) << c.name;
        EXPECT_EQ(t.text(0, TReadingTable::aMValue), "?"); // no omega in the code page
    }
}

// Every case is loaded into a table holding one row. The load must fail with a reason, keep that
// row first, add exactly the goodRows rows the case expects before the failure, and leave no edit
// open.
TEST(LogFiles, EveryFailureKeepsEarlierRowsAndNoPartialRow) {
    QTemporaryDir dir;
    // A valid packet start with two fields, which the cases finish with their own rows or faults.
    const QByteArray packetHead =
        "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA>"
        "<FIELDS><FIELD attrname=\"aNO\" fieldtype=\"i4\"/>"
        "<FIELD attrname=\"aTime\" fieldtype=\"string\" WIDTH=\"20\"/></FIELDS>"
        "<PARAMS/></METADATA><ROWDATA>";
    // 100000 nested elements that are never closed.
    QByteArray deep = "<DATAPACKET>";
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    // The entities nest three deep: a is 10 characters, b is ten a's (100 characters) and c is
    // eight b's (800 characters). The packet must still be refused.
    const QByteArray bomb =
        "<?xml version=\"1.0\"?><!DOCTYPE DATAPACKET [<!ENTITY a \"aaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>" +
        packetHead + "<ROW aNO=\"1\" aTime=\"&c;\"/></ROWDATA></DATAPACKET>";
    // Well-formed, but the XML reader's time grows with the square of a tag's attributes.
    QByteArray manyAttributes = packetHead + "<ROW aNO=\"1\"/><ROW aNO=\"2\"";
    // 100000 empty attributes on one ROW tag.
    for (int i = 0; i < 100000; ++i)
        manyAttributes += " x" + QByteArray::number(i) + "=\"\"";
    manyAttributes += "/></ROWDATA></DATAPACKET>";
    struct Case {
        const char* name;
        const char* ext;
        QByteArray bytes; // empty with missing: no file at all
        int goodRows;
        bool missing = false;
    };
    // A trailing tab on a full line makes six pieces. 2147483648 is one past the largest 32-bit
    // signed number, and 4294967296 is 2 to the 32nd. The odd UTF-16 file has an odd byte count,
    // and the endless attribute runs past kMaxXmlToken with no closing quote.
    const std::vector<Case> cases = {
        {"missing file", "txt", {}, 0, true},
        {"zero bytes", "txt", "", 0},
        {"bom only", "txt", "\xEF\xBB\xBF", 0},
        {"tab at the end of a full line", "txt", "h\n1\ta\tb\tc\td\t\n2\n", 0},
        {"more than five pieces", "txt", "h\n1\n2\ta\tb\tc\td\te\n", 1},
        {"empty number", "txt", "h\n1\n\ta\n", 1},
        {"number not a number", "txt", "h\n1\nx1\ta\n", 1},
        {"number out of range", "txt", "h\n1\n2147483648\n", 1},
        {"huge line", "txt", "h\n1\n" + QByteArray(km::kMaxTextLine + 10, '7') + "\n", 1},
        {"huge header", "txt", QByteArray(km::kMaxTextLine * 3, 'h'), 0},
        {"invalid utf-8", "txt", "\xEF\xBB\xBFh\n1\n2\t\xC3\x28\n", 0},
        {"truncated utf-8", "txt", "\xEF\xBB\xBFh\n1\t\xE2\x82", 0},
        {"odd utf-16", "txt", QByteArray("\xFF\xFEh\0\n\0", 6) + "1", 0},
        {"not a data packet", "xml", "h\n1\n", 0},
        {"wrong root", "xml", "<?xml version=\"1.0\"?><TABLE/>", 0},
        {"no metadata", "xml", "<DATAPACKET><ROWDATA><ROW aNO=\"1\"/></ROWDATA></DATAPACKET>", 0},
        {"no field names a column", "xml",
         "<DATAPACKET><METADATA><FIELDS><FIELD attrname=\"a\" fieldtype=\"i4\"/><FIELD attrname=\"b\"/>"
         "<FIELD attrname=\"c\"/><FIELD attrname=\"d\"/><FIELD attrname=\"e\"/><FIELD attrname=\"f\"/>"
         "</FIELDS></METADATA><ROWDATA><ROW a=\"1\"/></ROWDATA></DATAPACKET>",
         0},
        {"i4 not a number", "xml", packetHead + "<ROW aNO=\"1\"/><ROW aNO=\"x\"/></ROWDATA></DATAPACKET>", 0},
        {"string into the number", "xml",
         "<DATAPACKET><METADATA><FIELDS><FIELD attrname=\"aNO\" fieldtype=\"string\"/></FIELDS></METADATA>"
         "<ROWDATA><ROW aNO=\"1\"/><ROW aNO=\"2\"/><ROW aNO=\"two\"/></ROWDATA></DATAPACKET>",
         2},
        {"number out of range in a packet", "xml",
         packetHead + "<ROW aNO=\"1\"/><ROW aNO=\"4294967296\"/></ROWDATA></DATAPACKET>", 0},
        {"truncated packet", "xml", packetHead + "<ROW aNO=\"1\"/><ROW aN", 0},
        {"entity expansion", "xml", bomb, 0},
        {"external entity", "xml",
         "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" + packetHead +
             "<ROW aNO=\"1\" aTime=\"&x;\"/></ROWDATA></DATAPACKET>",
         0},
        {"undeclared entity", "xml", packetHead + "<ROW aNO=\"1\" aTime=\"&nope;\"/></ROWDATA></DATAPACKET>",
         0},
        {"deep nesting", "xml", deep, 0},
        {"endless attribute", "xml",
         packetHead + "<ROW aNO=\"1\"/><ROW aTime=\"" + QByteArray(km::kMaxXmlToken + 3000000, 'x'), 0},
        {"a hundred thousand attributes in one tag", "xml", manyAttributes, 0},
        {"unknown encoding", "xml", "<?xml version=\"1.0\" encoding=\"EBCDIC\"?><DATAPACKET/>", 0},
        {"invalid utf-8 packet", "xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + packetHead +
             "<ROW aNO=\"1\" aTime=\"\xFF\"/></ROWDATA></DATAPACKET>",
         0},
    };
    for (const Case& c : cases) {
        const QString name = dir.filePath(QString::fromLatin1(c.name) + "." + c.ext);
        // The missing case writes nothing, so the path does not exist.
        if (!c.missing) {
            ASSERT_TRUE(writeAll(name, c.bytes));
        }
        TReadingTable t;
        addRow(t, 100, "before", "", "", "");
        const auto r = km::AnyToCds(name, t);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_FALSE(r.reason.isEmpty()) << c.name;
        // The reason is streamed to help when the row count is wrong.
        EXPECT_EQ(t.recordCount(), 1 + c.goodRows) << c.name << ": " << r.reason.toStdString();
        EXPECT_EQ(t.number(0), 100) << c.name;
        EXPECT_FALSE(t.isEditing()) << c.name;
    }
}

// A directory whose name looks like a text file can be neither loaded nor saved, and the table
// stays empty.
TEST(LogFiles, DirectoriesNeitherLoadNorSave) {
    QTemporaryDir dir;
    QDir(dir.path()).mkdir("d.txt");
    TReadingTable t;
    EXPECT_FALSE(km::AnyToCds(dir.filePath("d.txt"), t).ok);
    EXPECT_FALSE(km::DBToFiles(t, dir.filePath("d.txt")).ok);
    EXPECT_EQ(t.recordCount(), 0);
}

TEST(LogFiles, NothingButAHeaderLoadsNothing) {
    QTemporaryDir dir;
    // A header alone, with or without a line end, or a lone line break loads no rows and succeeds.
    // By contrast, zero bytes or a byte-order mark alone fail, as the earlier cases show.
    for (const char* bytes : {"NO\tTime", "NO\r\n", "\n", "\r"}) {
        ASSERT_TRUE(writeAll(dir.filePath("h.txt"), bytes));
        TReadingTable t;
        const auto r = km::AnyToCds(dir.filePath("h.txt"), t);
        EXPECT_TRUE(r.ok) << bytes;
        EXPECT_EQ(t.recordCount(), 0);
    }
}

// Attributes and FIELD settings come in any order, and entities and numeric character references
// are decoded. RowState 1 followed by RowState 8 merges into one row that keeps the first one's
// other fields. A RowState 2 row is dropped, and CDATA content is ignored. Seven ROW elements thus
// give five rows, numbered 1, 2, 3, 4 and 7.
TEST(LogFiles, HandWrittenPacketWithChangeLogAndEscapes) {
    QTemporaryDir dir;
    const QString name = dir.filePath("hand.XML");
    ASSERT_TRUE(writeAll(name, R"(<?xml version="1.0" standalone="yes"?>
<DATAPACKET Version="2.0">
  <METADATA>
    <FIELDS>
      <FIELD fieldtype="i4" attrname="aNO"/>
      <FIELD WIDTH="20" attrname="aTime" fieldtype="string"/>
      <FIELD attrname="aMValue" fieldtype="string" WIDTH="20"/>
      <FIELD attrname="aMUnit" fieldtype="string" WIDTH="20"/>
      <FIELD attrname="aSValue" fieldtype="string" WIDTH="20"/>
    </FIELDS>
    <PARAMS CHANGE_LOG="1 0 4 2 0 4 3 0 4 4 0 1 5 4 8 6 0 2"/>
  </METADATA>
  <ROWDATA>
    <ROW RowState="4" aNO="1" aTime="2024-03-05 14:07:09" aMValue="&lt;1&amp;2&gt;" aMUnit="Ohm" aSValue="&quot;q&apos;"/>
    <ROW aSValue="&#233;&#x20AC;&#937;" aMUnit="mOhm" aNO="2" RowState="4"/>
    <ROW aNO="3" aMValue="a&#9;b&#13;&#10;"/>
    <ROW RowState="1" aNO="4" aTime="old" aMValue="old" aMUnit="KOhm"/>
    <ROW RowState="8" aTime="new"/>
    <ROW RowState="2" aNO="6" aTime="deleted"/>
    <ROW RowState="4" aNO="7"><![CDATA[ignored]]></ROW>
  </ROWDATA>
</DATAPACKET>
)"));
    TReadingTable t;
    const auto r = km::AnyToCds(name, t);
    ASSERT_TRUE(r.ok) << r.reason.toStdString();
    ASSERT_EQ(t.recordCount(), 5);
    EXPECT_EQ(t.text(0, TReadingTable::aMValue), "<1&2>");
    EXPECT_EQ(t.text(0, TReadingTable::aSValue), "\"q'");
    EXPECT_EQ(t.text(0, TReadingTable::aTime), "2024-03-05 14:07:09");
    // Characters from the references are stored in the code page, and the one it lacks becomes
    // '?'.
    EXPECT_EQ(t.textBytes(1, TReadingTable::aSValue).toByteArray(), QByteArray("\xE9\x80?"));
    EXPECT_EQ(t.text(1, TReadingTable::aTime), "");
    // In a packet, a tab, CR and LF inside a value come in as raw bytes.
    EXPECT_EQ(t.textBytes(2, TReadingTable::aMValue).toByteArray(), QByteArray("a\tb\r\n"));
    EXPECT_EQ(t.number(3), 4); // the modification keeps the original's other fields
    EXPECT_EQ(t.text(3, TReadingTable::aTime), "new");
    EXPECT_EQ(t.text(3, TReadingTable::aMUnit), "KOhm");
    EXPECT_EQ(t.number(4), 7);

    // Written back and read again, the rows come out the same, controls included.
    const QString out = dir.filePath("again.xml");
    // Saved back as a packet, the file starts with the declaration, a CRLF and the packet's root
    // tag.
    ASSERT_TRUE(km::DBToFiles(t, out).ok);
    EXPECT_TRUE(readAll(out).startsWith(
        "<?xml version=\"1.0\" standalone=\"yes\"?>\r\n<DATAPACKET Version=\"2.0\">"));
    TReadingTable back;
    ASSERT_TRUE(km::AnyToCds(out, back).ok);
    // Controls such as the tab, CR and LF of row 2 survive the round trip through a packet.
    expectSameRows(t, back, 0, false);
}

TEST(LogFiles, PacketColumnsMatchByNameAndConvert) {
    QTemporaryDir dir;
    const QString name = dir.filePath("pos.xml");
    // Columns match by attrname, not by position. An i8 value lands in the text column as its
    // digits, a string value lands in the number column as a number, and an empty ROW leaves the
    // number absent.
    ASSERT_TRUE(writeAll(name, "<DATAPACKET><METADATA><FIELDS><FIELD attrname=\"aTime\" fieldtype=\"i8\"/>"
                               "<FIELD attrname=\"aNO\" fieldtype=\"string\"/></FIELDS></METADATA><ROWDATA>"
                               "<ROW aNO=\"12\" aTime=\"-9000000000\"/><ROW/></ROWDATA></DATAPACKET>"));
    TReadingTable t;
    ASSERT_TRUE(km::AnyToCds(name, t).ok);
    ASSERT_EQ(t.recordCount(), 2);
    EXPECT_EQ(t.number(0), 12);
    EXPECT_EQ(t.text(0, TReadingTable::aTime), "-9000000000");
    EXPECT_EQ(t.number(1), std::nullopt);
}

// 5000 rows pass the 8192-byte limit, so the save fails partway. The old contents must stay, and
// exactly two files may remain in the directory, so nothing written on the way is left behind.
TEST(LogFiles, FailedSaveLeavesTheOldFileAndNoLeftovers) {
    QTemporaryDir dir;
    TReadingTable t;
    fillRandom(t, 5000, 3, false);
    for (const char* file : {"old.txt", "old.xml"}) {
        const QString name = dir.filePath(file);
        ASSERT_TRUE(writeAll(name, "old contents"));
        // r is declared outside the block so it outlives the limit, and the checks then run with
        // the limit lifted.
        km::FileResult r;
        {
            FileSizeLimit limit(8192);
            r = km::DBToFiles(t, name);
        }
        EXPECT_FALSE(r.ok) << file;
        EXPECT_EQ(km::saveMessage(r), "Could not save table to specified file: " + name);
        EXPECT_EQ(readAll(name), QByteArray("old contents")) << file;
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2);
    // A missing parent directory fails as well.
    const auto r = km::DBToFiles(t, dir.filePath("no/such/dir/x.txt"));
    EXPECT_FALSE(r.ok);
}

// "out" has no extension, so it gets .xls and the result reports that name. The .xls file then
// converts to a packet, and reading it gives the trimmed "1.5".
TEST(LogFiles, ConvertLoadsAsOpenAndSavesAsSave) {
    QTemporaryDir dir;
    ASSERT_TRUE(writeAll(dir.filePath("in.txt"),
                         "NO\tTime\tMainValue\tMainUnit\tSubValue\r\n3\tt\t 1.5 \tOhm\t\r\n"));
    auto r = km::convertFile(dir.filePath("in.txt"), dir.filePath("out"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.fileName, dir.filePath("out.xls"));
    r = km::convertFile(dir.filePath("out.xls"), dir.filePath("out.xml"));
    ASSERT_TRUE(r.ok);
    TReadingTable t;
    ASSERT_TRUE(km::AnyToCds(dir.filePath("out.xml"), t).ok);
    ASSERT_EQ(t.recordCount(), 1);
    EXPECT_EQ(t.number(0), 3);
    EXPECT_EQ(t.text(0, TReadingTable::aMValue), "1.5");
    ASSERT_TRUE(writeAll(dir.filePath("bad.txt"), "h\nx\n"));
    // A load that fails creates no output file.
    EXPECT_FALSE(km::convertFile(dir.filePath("bad.txt"), dir.filePath("never.txt")).ok);
    EXPECT_FALSE(QFile::exists(dir.filePath("never.txt")));
}

// Seeded files in both formats are changed at 1 to 7 random bytes, and one file in four is also
// cut short. Each of 300 loads per format must either succeed or give a reason, and must never
// leave an edit open.
TEST(LogFiles, RandomBytesNeverCrash) {
    QTemporaryDir dir;
    TReadingTable good;
    fillRandom(good, 20, 9, true, true);
    ASSERT_TRUE(km::DBToFiles(good, dir.filePath("seed.xml")).ok);
    ASSERT_TRUE(km::DBToFiles(good, dir.filePath("seed.txt")).ok);
    QRandomGenerator rng(77);
    for (const char* ext : {"xml", "txt"}) {
        const QByteArray seed = readAll(dir.filePath(QStringLiteral("seed.") + ext));
        for (int i = 0; i < 300; ++i) {
            QByteArray b = seed;
            for (int k = int(rng.bounded(1, 8)); k > 0; --k)
                b[int(rng.bounded(b.size()))] = char(rng.bounded(256));
            if (rng.bounded(4) == 0) b.truncate(int(rng.bounded(b.size())));
            const QString name = dir.filePath(QStringLiteral("m.") + ext);
            ASSERT_TRUE(writeAll(name, b));
            TReadingTable t;
            const auto r = km::AnyToCds(name, t);
            EXPECT_TRUE(r.ok || !r.reason.isEmpty());
            EXPECT_FALSE(t.isEditing());
        }
    }
}

// n separators give n + 1 pieces, and empty pieces are kept.
TEST(LogFiles, SplitText) {
    struct Case {
        const char* line;
        QStringList pieces;
    };
    const Case cases[] = {{"", {""}},
                          {"a", {"a"}},
                          {"a\tb", {"a", "b"}},
                          {"\t", {"", ""}},
                          {"a\t\tb", {"a", "", "b"}},
                          {"a\t", {"a", ""}},
                          {"\ta", {"", "a"}}};
    // The stale entry shows that SplitText replaces the list's contents rather than adding to
    // them.
    QStringList list{"stale"};
    for (const Case& c : cases) {
        km::SplitText(QString::fromLatin1(c.line), u'\t', list);
        EXPECT_EQ(list, c.pieces) << c.line;
    }
}

// A tag may hold at most kMaxXmlAttributes attributes, counted by '=' outside quoted values. An
// '=' or '>' inside single or double quotes, or in text between tags, does not count, and the
// count starts again at each tag. The state carries over between feed calls, so a tag split across
// reads is still counted whole.
TEST(LogFiles, TagCheckCountsAttributesOutsideQuotesAcrossPieces) {
    auto tag = [](int attributes, const QString& value) {
        QString t = QStringLiteral("<ROW");
        for (int i = 0; i < attributes; ++i)
            t += QStringLiteral(" a%1=\"%2\"").arg(i).arg(value);
        return t + QStringLiteral("/>");
    };
    struct Case {
        const char* name;
        QString text;
        bool accepted;
    };
    // Ten times the limit of '=' characters. These may appear only inside quotes or in text, where
    // they must not count.
    const QString many = QString(u'=').repeated(10 * km::kMaxXmlAttributes);
    const std::vector<Case> cases = {
        {"widest allowed tag", tag(km::kMaxXmlAttributes, {}), true},
        {"one attribute more", tag(km::kMaxXmlAttributes + 1, {}), false},
        {"'=' and '>' inside values", tag(3, QStringLiteral("=>=") + many) + tag(3, {}), true},
        {"single-quoted values", QStringLiteral("<R a='") + many + QStringLiteral("'/>"), true},
        {"'=' in text between tags", QStringLiteral("<a>") + many + QStringLiteral("</a>"), true},
        {"many small tags", tag(km::kMaxXmlAttributes, {}).repeated(20), true},
    };
    for (const Case& c : cases) {
        // Fed whole, and in pieces of 7 characters (a tag spans several reads of a file).
        km::XmlTagCheck whole;
        EXPECT_EQ(whole.feed(c.text), c.accepted) << c.name;
        km::XmlTagCheck pieces;
        bool ok = true;
        for (qsizetype i = 0; i < c.text.size() && ok; i += 7)
            ok = pieces.feed(QStringView(c.text).mid(i, 7));
        EXPECT_EQ(ok, c.accepted) << c.name;
        // The same over 8-bit text, whole and in pieces of every size up to 40 bytes.
        const QByteArray bytes = c.text.toUtf8();
        // Every piece size from 1 to 40 makes the piece edges fall inside names, quotes and
        // values.
        for (qsizetype size = 1; size <= 40; ++size) {
            km::XmlTagCheck check;
            bool fine = true;
            for (qsizetype i = 0; i < bytes.size() && fine; i += size)
                fine = check.feed(bytes.constData() + i, std::min(size, bytes.size() - i));
            EXPECT_EQ(fine, c.accepted) << c.name << ", pieces of " << size;
        }
    }
}

namespace {

// Every stored byte of every row, to see a table unchanged.
QByteArray dump(const TReadingTable& t) {
    // Writes each row as its number (or '-' when it has none) and the four text columns as raw
    // bytes, tab-joined and one row per line. Equal dumps mean equal stored data.
    QByteArray out;
    for (qsizetype r = 0; r < t.recordCount(); ++r) {
        out += t.number(r) ? QByteArray::number(*t.number(r)) : QByteArray("-");
        for (int c = TReadingTable::aTime; c <= TReadingTable::aSValue; ++c)
            out += '\t' + t.textBytes(r, c).toByteArray();
        out += '\n';
    }
    return out;
}

// record() returns a progress callback that logs each call. It answers false on the stopAt-th
// call, counting from 1, and true otherwise, so the default -1 never stops. The callback captures
// this, so the Calls object must outlive the operation.
struct Calls {
    std::vector<std::pair<qint64, qint64>> seen;
    km::FileProgress record(int stopAt = -1) {
        return [this, stopAt](qint64 done, qint64 total) {
            seen.emplace_back(done, total);
            return int(seen.size()) != stopAt;
        };
    }
    // Values never go back, the total never changes, and the last report is the total.
    void expectGrowingToTotal(qint64 total) const {
        ASSERT_FALSE(seen.empty());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].second, total) << i;
            EXPECT_GE(seen[i].first, 0) << i;
            EXPECT_LE(seen[i].first, total) << i;
            if (i) {
                EXPECT_GE(seen[i].first, seen[i - 1].first) << i;
            }
        }
        EXPECT_EQ(seen.back().first, total);
    }
};

} // namespace

// Enough rows that a file spans several read chunks, so the reading is reported on the way.
constexpr int kProgressRows = 60000;

// Save progress counts rows, so its total is kProgressRows. Load progress counts bytes, so its
// total is the file size. Printable random text round-trips exactly through every format.
TEST(LogFiles, ProgressGrowsToTheTotalOnLoadAndSave) {
    QTemporaryDir dir;
    TReadingTable t;
    fillRandom(t, kProgressRows, 21, false);
    for (const char* ext : {".xml", ".txt"}) {
        SCOPED_TRACE(ext);
        const QString name = dir.filePath(QStringLiteral("p") + QLatin1String(ext));
        Calls save;
        ASSERT_TRUE(km::DBToFiles(t, name, TReadingTable::columnTitles(), save.record()).ok);
        save.expectGrowingToTotal(kProgressRows);
        // More than four save reports show that progress comes row by row along the way, not only
        // at the end.
        EXPECT_GT(save.seen.size(), 4u);

        Calls load;
        TReadingTable back;
        const auto r = km::AnyToCds(name, back, false, load.record());
        ASSERT_TRUE(r.ok) << r.reason.toStdString();
        EXPECT_FALSE(r.cancelled);
        load.expectGrowingToTotal(QFileInfo(name).size());
        // Reports come while the file is still being read, not only at the end.
        EXPECT_TRUE(std::any_of(load.seen.begin(), load.seen.end(),
                                [&](const auto& s) { return s.first > 0 && s.first < s.second; }));
        EXPECT_EQ(dump(back), dump(t));
    }
    // The CSV export reports rows as well, and loading the CSV reports bytes and restores the same
    // table.
    Calls csv;
    ASSERT_TRUE(km::exportCsv(t, dir.filePath("p.csv"), {}, nullptr, csv.record()));
    csv.expectGrowingToTotal(kProgressRows);

    Calls csvLoad;
    TReadingTable back;
    const auto r = km::AnyToCds(dir.filePath("p.csv"), back, false, csvLoad.record());
    ASSERT_TRUE(r.ok) << r.reason.toStdString();
    csvLoad.expectGrowingToTotal(QFileInfo(dir.filePath("p.csv")).size());
    EXPECT_TRUE(std::any_of(csvLoad.seen.begin(), csvLoad.seen.end(),
                            [&](const auto& s) { return s.first > 0 && s.first < s.second; }));
    EXPECT_EQ(dump(back), dump(t));
}

// The load is stopped at the first report, before any row, and at the second, after rows were
// read. Whether or not the table was to be cleared first, it must be left byte for byte as it was,
// and no row-insert or reset signal may reach views. The callback must also not be asked again.
TEST(LogFiles, StoppedLoadLeavesTheTableAsItWas) {
    QTemporaryDir dir;
    TReadingTable source;
    fillRandom(source, kProgressRows, 22, false);
    for (const char* ext : {".xml", ".txt", ".csv"}) {
        const QString name = dir.filePath(QStringLiteral("s") + QLatin1String(ext));
        ASSERT_TRUE(QByteArray(ext) == ".csv" ? km::exportCsv(source, name) : km::DBToFiles(source, name).ok);
        // Stopped at the first report, and in the middle of the reading (rows already read).
        for (int stopAt : {1, 2}) {
            for (bool clear : {false, true}) {
                SCOPED_TRACE(testing::Message() << ext << " stop at " << stopAt << " clear " << clear);
                TReadingTable t;
                addRow(t, 7, "12:00:00", "1.5", "mOhm", "PASS");
                addRow(t, std::nullopt, "12:00:01", "", "", "");
                const QByteArray before = dump(t);
                QSignalSpy inserted(&t, &QAbstractItemModel::rowsInserted);
                QSignalSpy reset(&t, &QAbstractItemModel::modelReset);
                Calls calls;
                const auto r = km::AnyToCds(name, t, clear, calls.record(stopAt));
                EXPECT_FALSE(r.ok);
                EXPECT_TRUE(r.cancelled);
                EXPECT_EQ(int(calls.seen.size()), stopAt);
                EXPECT_EQ(dump(t), before);
                EXPECT_EQ(t.rowCount(), 2);
                EXPECT_EQ(inserted.count(), 0);
                EXPECT_EQ(reset.count(), 0);
                // The table takes rows again as usual.
                addRow(t, 8, "", "", "", "");
                EXPECT_EQ(t.rowCount(), 3);
            }
        }
    }
}

// The save goes on whatever the progress callback answers. Answering false each time still
// replaces the old contents with exactly what a normal save writes, and the result is not marked
// cancelled.
TEST(LogFiles, SaveCompletesWhateverTheProgressAnswers) {
    QTemporaryDir dir;
    TReadingTable t;
    fillRandom(t, kProgressRows, 23, false);
    for (const char* ext : {".xml", ".txt"}) {
        SCOPED_TRACE(ext);
        const QString name = dir.filePath(QStringLiteral("n") + QLatin1String(ext));
        ASSERT_TRUE(km::DBToFiles(t, name).ok);
        const QByteArray reference = readAll(name);
        ASSERT_TRUE(writeAll(name, "old"));
        const auto r =
            km::DBToFiles(t, name, TReadingTable::columnTitles(), [](qint64, qint64) { return false; });
        EXPECT_TRUE(r.ok);
        EXPECT_FALSE(r.cancelled);
        EXPECT_EQ(readAll(name), reference);
    }
}
