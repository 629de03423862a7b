// SPDX-License-Identifier: GPL-3.0-or-later
#include "xlsxexport.h"

#include "historyexport.h"

#include "logio.h"
#include "readingvalue.h"
#include "safefile.h"
#include "spcsummary.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <xlsxwriter.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <vector>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace km {

namespace {

// The Readings sheet's columns in order; Col values index both kHeaders and the width array in
// setColumnWidths, so kColumns must equal the enum's nine entries.
constexpr int kColumns = 9;
enum Col { cNo, cTime, cMain, cUnit, cSub, cOhms, cComparator, cLimits, cVerdict };
const std::array<const char*, kColumns> kHeaders = {
    "NO", "Time", "MainValue", "MainUnit", "SubValue", "Value (Ohm)", "Comparator", "Limits", "Verdict"};
// Progress goes out on rows 0, 4096, 8192 and so on; a table of 10000 rows reports at 0, 4096 and
// 8192, then once more with (rows, rows) when the save is done.
constexpr qsizetype kProgressEvery = 4096;

// Deleter for the workbook's unique_ptr: an early return after startWorkbook still closes the
// workbook, while the successful paths release() it to finishWorkbook so it is closed once.
struct WorkbookCloser {
    void operator()(lxw_workbook* wb) const {
        if (wb) workbook_close(wb);
    }
};

QString lxwReason(lxw_error e) {
    return QString::fromUtf8(lxw_strerror(e));
}

// libxlsxwriter prints its own lines on stderr when building the file fails; the save says
// why in one line of its own, so they are kept off the terminal while the workbook is closed.
class QuietStderr {
public:
    // stderr is flushed first so output already buffered reaches the real stream; then fd 2 is
    // saved, and the null device is put over it. If the dup or the open fails, fd 2 is left as it
    // was.
    QuietStderr() {
        std::fflush(stderr);
#ifdef _WIN32
        m_saved = _dup(2);
        const int null = _open("NUL", _O_WRONLY);
        if (m_saved >= 0 && null >= 0) _dup2(null, 2);
        if (null >= 0) _close(null);
#else
        m_saved = ::dup(2);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (m_saved >= 0 && null >= 0) ::dup2(null, 2);
        if (null >= 0) ::close(null);
#endif
    }
    // m_saved below zero means nothing was saved, so there is nothing to put back; otherwise the
    // saved descriptor returns to fd 2 and its spare copy is closed.
    ~QuietStderr() {
        if (m_saved < 0) return;
#ifdef _WIN32
        _dup2(m_saved, 2);
        _close(m_saved);
#else
        ::dup2(m_saved, 2);
        ::close(m_saved);
#endif
    }
    // A copy would restore and close the same saved descriptor twice.
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    // A duplicate of the original stderr, or -1 when dup failed.
    int m_saved = -1;
};

// Closing writes the zip into the temporary folder: a system error there is the reason.
lxw_error closeWorkbook(lxw_workbook* wb, int* systemError) {
    // The redirection covers the whole close; errno is cleared first so a nonzero value afterwards
    // comes from the close and not from earlier calls.
    const QuietStderr quiet;
    errno = 0;
    const lxw_error closed = workbook_close(wb);
    *systemError = errno;
    return closed;
}

// A workbook written a row at a time (a long log needs no sheet in memory) in work; null with
// *failed saying why.
// The names stay in built and tmpdir for the workbook's life.
lxw_workbook* startWorkbook(const QTemporaryDir& work, const QString& fileName, QByteArray* built,
                            QByteArray* tmpdir, FileResult* failed) {
    if (!work.isValid()) {
        *failed = logio::failure(fileName, QStringLiteral("no temporary folder: %1").arg(work.errorString()));
        return nullptr;
    }
    *built = QFile::encodeName(work.filePath(QStringLiteral("book.xlsx")));
    *tmpdir = QFile::encodeName(work.path());
    // constant_memory writes each row out as it goes, so rows must be written in ascending order;
    // both savers write the header on row 0 and then rows 1, 2, and so on.
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    // The library keeps this pointer into *tmpdir, which is why the caller must keep tmpdir alive
    // until the workbook is closed; the cast is needed only because the option field is non-const.
    options.tmpdir = const_cast<char*>(tmpdir->constData());
    lxw_workbook* wb = workbook_new_opt(built->constData(), &options);
    if (!wb) *failed = logio::failure(fileName, QStringLiteral("cannot start the workbook"));
    return wb;
}

// Closes the workbook built at `built` and copies its bytes to fileName through SafeFile; false
// with *failed saying why.
bool finishWorkbook(lxw_workbook* wb, const QByteArray& built, const QString& fileName, FileResult* failed) {
    // Records the failure for fileName and returns false, so each check below fits on one line.
    const auto fail = [&](const QString& why) {
        *failed = logio::failure(fileName, why);
        return false;
    };
    int systemError = 0;
    const lxw_error closed = closeWorkbook(wb, &systemError);
    // A nonzero errno means the operating system failed while the zip was written in the temporary
    // folder (a full disk, for instance); otherwise the library's own message is the reason.
    if (closed != LXW_NO_ERROR) {
        if (systemError == 0) return fail(lxwReason(closed));
        return fail(QStringLiteral("cannot build the workbook in the temporary folder %1: %2: "
                                   "not saved")
                        .arg(QDir::toNativeSeparators(QDir::tempPath()), errnoText(systemError)));
    }
    QFile in(QString::fromLocal8Bit(built));
    if (!in.open(QIODevice::ReadOnly)) return fail(in.errorString());
    SafeFile out(fileName);
    if (!out.open(QIODevice::WriteOnly)) return fail(out.errorString());
    // The built file is copied in pieces of 1 << 20 = 1048576 bytes, so the workbook never sits
    // whole in memory; an empty read before the end stops the copy.
    while (!in.atEnd()) {
        const QByteArray chunk = in.read(1 << 20);
        if (chunk.isEmpty() || out.write(chunk) != chunk.size()) return fail(out.errorString());
    }
    if (!out.commit()) return fail(out.errorString());
    return true;
}

// Empty text leaves the cell blank instead of holding an empty string; the UTF-8 temporary lives
// until the call returns.
void writeText(lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, const QString& text, lxw_format* f = nullptr) {
    if (!text.isEmpty()) worksheet_write_string(ws, r, c, text.toUtf8().constData(), f);
}

// A value that is absent leaves the cell blank.
void writeNumber(lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, std::optional<double> v,
                 lxw_format* f = nullptr) {
    if (v) worksheet_write_number(ws, r, c, *v, f);
}

// A display's text: a number where it is one, the text as shown otherwise ("OL", dashes).
void writeDisplay(lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, const QString& shown) {
    if (const auto v = parseDisplayNumber(shown))
        worksheet_write_number(ws, r, c, *v, nullptr);
    else
        writeText(ws, r, c, shown.trimmed());
}

// The second sheet: one label, value and unit row per figure in a fixed order, starting below the
// bold header. Counts become doubles, since a cell's number is a double; the unit cell is written
// only when the unit is not empty.
void writeStatistics(lxw_workbook* wb, const TReadingTable& table, lxw_format* bold, lxw_format* stamp) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Statistics");
    const SpcSnapshot s = spcSnapshot(table);
    const SpcFigures& f = s.figures;
    worksheet_write_string(ws, 0, 0, "Figure", bold);
    worksheet_write_string(ws, 0, 1, "Value", bold);
    worksheet_write_string(ws, 0, 2, "Unit", bold);
    lxw_row_t r = 1;
    auto row = [&](const char* label, std::optional<double> v, const char* unit) {
        worksheet_write_string(ws, r, 0, label, nullptr);
        writeNumber(ws, r, 1, v);
        if (unit[0]) worksheet_write_string(ws, r, 2, unit, nullptr);
        ++r;
    };
    auto count = [](std::int64_t n) { return std::optional<double>(double(n)); };
    row("Readings", count(f.rows), "");
    row("With a value (n)", count(f.n), "");
    row("Without a value", count(f.noValue), "");
    row("Mean", f.mean, "Ohm");
    row("Min", f.min, "Ohm");
    row("Max", f.max, "Ohm");
    row("Std dev (overall, n-1)", f.stdDev, "Ohm");
    row("MR-bar", f.mrBar, "Ohm");
    row("Sigma within (MR-bar/1.128)", f.sigmaWithin, "Ohm");
    row("LO limit", f.limits.lo, "Ohm");
    row("HI limit", f.limits.hi, "Ohm");
    row("Cp", f.cp, "");
    row("Cpk", f.cpk, "");
    row("Pp", f.pp, "");
    row("Ppk", f.ppk, "");
    // The below and above counts are shown only when that limit exists; without it the value cell
    // stays blank.
    row("Below LO", f.limits.lo ? count(f.below) : std::nullopt, "");
    row("Above HI", f.limits.hi ? count(f.above) : std::nullopt, "");
    row("Fraction below LO", f.fractionBelow, "");
    row("Fraction above HI", f.fractionAbove, "");
    row("PASS", count(f.pass), "");
    row("FAIL", count(f.fail), "");
    row("Not judged", count(f.unjudged), "");
    row("Yield", f.yield, "");
    row("I chart UCL (mean + 3 sigma within)", f.iUcl, "Ohm");
    row("I chart LCL (mean - 3 sigma within)", f.iLcl, "Ohm");
    row("MR chart UCL", f.mrUcl, "Ohm");
    // One row per run rule, each giving how many points broke it.
    for (int i = 0; i < kRunRuleCount; ++i)
        row(runRuleName(i), count(s.ruleCounts[std::size_t(i)]), "points");
    row("MR above UCL", count(s.mrAboveCount), "points");
    row("Display step", s.resolution, "Ohm");
    // A time stored as milliseconds becomes a local date-time with whole seconds; 12:00:05.750 is
    // written as 12:00:05.
    auto when = [&](const char* label, std::optional<qint64> ms) {
        worksheet_write_string(ws, r, 0, label, nullptr);
        if (ms) {
            const QDateTime t = QDateTime::fromMSecsSinceEpoch(*ms);
            lxw_datetime d{t.date().year(), t.date().month(),  t.date().day(),
                           t.time().hour(), t.time().minute(), double(t.time().second())};
            worksheet_write_datetime(ws, r, 1, &d, stamp);
        }
        ++r;
    };
    when("First reading", s.firstMsecs);
    when("Last reading", s.lastMsecs);
    worksheet_set_column(ws, 0, 0, 30, nullptr);
    worksheet_set_column(ws, 1, 1, 22, nullptr);
    worksheet_set_column(ws, 2, 2, 8, nullptr);
    // Freezes row 0, the header, and no columns.
    worksheet_freeze_panes(ws, 1, 0);
}

// The columns' widths from the contents, in characters, before any row is written.
void setColumnWidths(lxw_worksheet* ws, const TReadingTable& table, lxw_format* stamp) {
    std::array<double, kColumns> width{};
    for (int c = 0; c < kColumns; ++c)
        width[std::size_t(c)] = double(qstrlen(kHeaders[std::size_t(c)]));
    // The Time column is at least 19 wide, the length of the stamp format "yyyy-mm-dd hh:mm:ss",
    // and Value (Ohm) is at least 14 wide.
    width[cTime] = std::max(width[cTime], 19.0);
    width[cOhms] = std::max(width[cOhms], 14.0);
    for (qsizetype row = 0; row < table.recordCount(); ++row) {
        const auto texts = table.rowTexts(row);
        if (const auto n = table.number(row))
            width[cNo] = std::max(width[cNo], double(QByteArray::number(*n).size()));
        // The row's four stored texts fill sheet columns 1 to 4 (Time, MainValue, MainUnit,
        // SubValue); their widths are counted in bytes of the stored text.
        for (int c = 0; c < 4; ++c)
            width[std::size_t(c + 1)] =
                std::max(width[std::size_t(c + 1)], double(texts[std::size_t(c)].size()));
    }
    // Two characters of padding are added; the whole Time column gets the date-time format.
    for (int c = 0; c < kColumns; ++c)
        worksheet_set_column(ws, lxw_col_t(c), lxw_col_t(c), width[std::size_t(c)] + 2,
                             c == cTime ? stamp : nullptr);
}

// One reading on sheet row r: typed cells where the text is a time or a number.
void writeReading(lxw_worksheet* ws, lxw_row_t r, const TReadingTable& table, qsizetype row,
                  const QDate& today, lxw_format* stamp, lxw_format* ohmsFormat) {
    // NO is written only when the row has a number; a time that readingTime accepts becomes a
    // date-time cell, and any other time stays as text.
    if (const auto n = table.number(row)) worksheet_write_number(ws, r, cNo, *n, nullptr);
    const QString time = table.text(row, TReadingTable::aTime);
    if (const auto t = readingTime(time, today)) {
        lxw_datetime d{t->date().year(), t->date().month(),  t->date().day(),
                       t->time().hour(), t->time().minute(), double(t->time().second())};
        worksheet_write_datetime(ws, r, cTime, &d, stamp);
    } else {
        writeText(ws, r, cTime, time);
    }
    writeDisplay(ws, r, cMain, table.text(row, TReadingTable::aMValue));
    writeText(ws, r, cUnit, table.text(row, TReadingTable::aMUnit));
    writeDisplay(ws, r, cSub, table.text(row, TReadingTable::aSValue));
    writeNumber(ws, r, cOhms, table.ohms(row), ohmsFormat);
    // Verdict labels are written as text; an empty label leaves the cell blank.
    writeText(ws, r, cComparator, QString::fromLatin1(verdictLabel(table.comparatorVerdict(row))));
    writeText(ws, r, cLimits, QString::fromLatin1(verdictLabel(table.limitsVerdict(row))));
    writeText(ws, r, cVerdict, QString::fromLatin1(verdictLabel(table.verdict(row))));
}

// The cell formats both sheets' writers use.
struct Formats {
    lxw_format* bold;
    lxw_format* stamp; // a date-time
    lxw_format* ohms;
};

// The formats belong to the workbook. The ohms format shows six to nine decimals: 1.5 appears as
// 1.500000, and 0.0012345678 as 0.001234568.
Formats addFormats(lxw_workbook* wb) {
    Formats f{workbook_add_format(wb), workbook_add_format(wb), workbook_add_format(wb)};
    format_set_bold(f.bold);
    format_set_num_format(f.stamp, "yyyy-mm-dd hh:mm:ss");
    format_set_num_format(f.ohms, "0.000000###");
    return f;
}

FileResult tooManyRows(const QString& fileName, qsizetype rows) {
    return logio::failure(
        fileName, QStringLiteral("%1 rows do not fit one sheet (at most %2)").arg(rows).arg(kXlsxMaxRows));
}

} // namespace

FileResult saveXlsx(const TReadingTable& table, const QString& fileName, const FileProgress& progress) {
    const qsizetype rows = table.recordCount();
    // The limit is checked before any work begins: 1048575 rows plus the header row make up one
    // full sheet.
    if (rows > kXlsxMaxRows) return tooManyRows(fileName, rows);
    // work is declared before wb, so the workbook is closed before the temporary folder is removed
    // on any early return.
    QTemporaryDir work;
    QByteArray built, tmpdir;
    FileResult failed;
    std::unique_ptr<lxw_workbook, WorkbookCloser> wb(startWorkbook(work, fileName, &built, &tmpdir, &failed));
    if (!wb) return failed;

    const Formats formats = addFormats(wb.get());
    lxw_format *bold = formats.bold, *stamp = formats.stamp, *ohmsFormat = formats.ohms;

    lxw_worksheet* ws = workbook_add_worksheet(wb.get(), "Readings");
    setColumnWidths(ws, table, stamp);
    worksheet_freeze_panes(ws, 1, 0);
    for (int c = 0; c < kColumns; ++c)
        worksheet_write_string(ws, 0, lxw_col_t(c), kHeaders[std::size_t(c)], bold);

    // The date is taken once, so every row's time is read against the same day even if the save
    // runs past midnight.
    const QDate today = QDate::currentDate();
    for (qsizetype row = 0; row < rows; ++row) {
        writeReading(ws, lxw_row_t(row + 1), table, row, today, stamp, ohmsFormat);
        if (progress && row % kProgressEvery == 0) progress(row, rows);
    }
    // The filter spans the header and every data row across all nine columns; an empty table gets
    // none.
    if (rows > 0) worksheet_autofilter(ws, 0, 0, lxw_row_t(rows), kColumns - 1);
    writeStatistics(wb.get(), table, bold, stamp);

    // release() hands the workbook to finishWorkbook, which closes it; without it the unique_ptr
    // would close it a second time.
    if (FileResult failed; !finishWorkbook(wb.release(), built, fileName, &failed)) return failed;
    if (progress) progress(rows, rows);
    return logio::saved(fileName, rows);
}

// Follows the same pipeline as saveXlsx, with columns taken from historyHeader and historyColumns
// in their order. Time is a date-time, Display goes through writeDisplay, the four ohm columns are
// numbers from the row itself, and every other column is text.
FileResult saveHistoryXlsx(std::span<const history::HistoryRow> rows, const QString& fileName,
                           const FileProgress& progress) {
    const auto total = qsizetype(rows.size());
    if (total > kXlsxMaxRows) return tooManyRows(fileName, total);
    QTemporaryDir work;
    QByteArray built, tmpdir;
    FileResult failed;
    std::unique_ptr<lxw_workbook, WorkbookCloser> wb(startWorkbook(work, fileName, &built, &tmpdir, &failed));
    if (!wb) return failed;
    const Formats formats = addFormats(wb.get());
    lxw_format *bold = formats.bold, *stamp = formats.stamp, *ohmsFormat = formats.ohms;

    // The command's columns; time as a date-time, the display and the values as numbers.
    enum {
        ColTime,
        ColKind,
        ColMeter,
        ColPart,
        ColLot,
        ColOperator,
        ColDisplay,
        ColUnit,
        ColOhms,
        ColRaw,
        ColLow,
        ColHigh
    };
    const QStringList& header = historyHeader();
    const auto columns = qsizetype(header.size());
    std::vector<double> width(std::size_t(columns), 0.0);
    for (qsizetype c = 0; c < columns; ++c)
        width[std::size_t(c)] = double(header[c].size());
    // Time is fixed at 19 characters, the width of the stamp format, since its cells are
    // date-times and not field text.
    width[ColTime] = 19;
    for (const history::HistoryRow& r : rows) {
        const QStringList fields = historyColumns(r);
        // A field's width counts at most 60 characters: a 200-character field gives a column 62
        // wide.
        for (qsizetype c = ColKind; c < columns; ++c)
            width[std::size_t(c)] =
                std::max(width[std::size_t(c)], double(std::min<qsizetype>(fields[c].size(), 60)));
    }
    lxw_worksheet* ws = workbook_add_worksheet(wb.get(), "History");
    for (qsizetype c = 0; c < columns; ++c)
        worksheet_set_column(ws, lxw_col_t(c), lxw_col_t(c), width[std::size_t(c)] + 2,
                             c == ColTime ? stamp : nullptr);
    worksheet_freeze_panes(ws, 1, 0);
    for (qsizetype c = 0; c < columns; ++c)
        worksheet_write_string(ws, 0, lxw_col_t(c), header[c].toUtf8().constData(), bold);
    for (qsizetype i = 0; i < total; ++i) {
        const history::HistoryRow& r = rows[std::size_t(i)];
        const auto sheetRow = lxw_row_t(i + 1);
        const QStringList fields = historyColumns(r);
        const QDateTime t = QDateTime::fromMSecsSinceEpoch(r.timeMs);
        lxw_datetime d{t.date().year(), t.date().month(),  t.date().day(),
                       t.time().hour(), t.time().minute(), t.time().second() + t.time().msec() / 1000.0};
        worksheet_write_datetime(ws, sheetRow, ColTime, &d, stamp);
        // Columns ColOhms to ColHigh are skipped here, because they are written as numbers just
        // below.
        for (qsizetype c = ColKind; c < columns; ++c) {
            if (c == ColDisplay)
                writeDisplay(ws, sheetRow, lxw_col_t(c), fields[c]);
            else if (c < ColOhms || c > ColHigh)
                writeText(ws, sheetRow, lxw_col_t(c), fields[c]);
        }
        writeNumber(ws, sheetRow, ColOhms, r.ohms, ohmsFormat);
        writeNumber(ws, sheetRow, ColRaw, r.rawOhms, ohmsFormat);
        writeNumber(ws, sheetRow, ColLow, r.limitLow, ohmsFormat);
        writeNumber(ws, sheetRow, ColHigh, r.limitHigh, ohmsFormat);
        // A progress callback that returns false stops the save as cancelled; the unique_ptr then
        // closes the unfinished workbook inside the temporary folder.
        if (progress && i % kProgressEvery == 0 && !progress(i, total)) {
            FileResult stopped = logio::failure(fileName, QStringLiteral("cancelled"));
            stopped.cancelled = true;
            return stopped;
        }
    }
    if (total > 0) worksheet_autofilter(ws, 0, 0, lxw_row_t(total), lxw_col_t(columns - 1));
    if (!finishWorkbook(wb.release(), built, fileName, &failed)) return failed;
    if (progress) progress(total, total);
    return logio::saved(fileName, total);
}

} // namespace km
