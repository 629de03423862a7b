// SPDX-License-Identifier: GPL-3.0-or-later
// The window's History view over a station database filled here: its filters, the newest rows
// when capped, Open in table, Export against `km305 history --output`, the errors it says, and
// Cancel of a read that is still going.
#include "handoff.h"
#include "historycommand.h"
#include "historymodel.h"
#include "historysearch.h"
#include "historystore.h"
#include "historyview.h"
#include "logfiles.h"
#include "mainwindow.h"
#include "readingtable.h"
#include "widgets.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace km;
using km::test::child;

namespace {

qint64 at(int day, int hour, int minute = 0) {
    return QDateTime(QDate(2026, 12, day), QTime(hour, minute)).toMSecsSinceEpoch();
}

QString isoOf(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms)
        .toOffsetFromUtc(QDateTime::fromMSecsSinceEpoch(ms).offsetFromUtc())
        .toString(Qt::ISODateWithMs);
}

history::ReadingRow reading(const char* id, const char* meter, qint64 seq, qint64 ms, const char* main,
                            double ohms, const char* comparator) {
    history::ReadingRow r;
    r.id = QLatin1String(id);
    r.runId = QStringLiteral("run-1");
    r.meterSerial = QLatin1String(meter);
    r.seq = seq;
    r.timeMs = ms;
    r.time = isoOf(ms);
    r.main = QLatin1String(main);
    r.unit = QStringLiteral("Ohm");
    r.ohms = ohms;
    r.comparator = r.verdict = QLatin1String(comparator);
    return r;
}

history::PartRecord part(const char* id, const char* meter, qint64 seq, qint64 ms, const char* partId,
                         const char* lot, std::optional<double> corrected, const char* verdict) {
    history::PartRecord p;
    p.id = QLatin1String(id);
    p.runId = QStringLiteral("run-2");
    p.meterSerial = QLatin1String(meter);
    p.seq = seq;
    p.timeMs = ms;
    p.time = isoOf(ms);
    p.partId = QLatin1String(partId);
    p.lot = QLatin1String(lot);
    p.operatorName = QStringLiteral("ann");
    p.rawOhms = corrected ? std::optional<double>(*corrected + 0.0002) : std::nullopt;
    p.rawDisplay =
        corrected ? QStringLiteral("%1").arg((*corrected + 0.0002) * 1000) : QStringLiteral("----");
    p.correctedOhms = corrected;
    p.unit = QStringLiteral("mOhm");
    p.limitLow = 0.05;
    p.limitHigh = 0.15;
    p.verdict = QLatin1String(verdict);
    return p;
}

bool fill(const QString& path, qsizetype extraReadings = 0) {
    history::StoreTarget target;
    target.kind = history::StoreTarget::Kind::Sqlite;
    target.path = path;
    QString why;
    auto store = history::HistoryStore::open(
        target, [](const QString&) {}, &why);
    if (!store) return false;
    bool ok = store->addReading(reading("r1", "M1", 1, at(13, 10), "1.000", 1.0, "PASS"), &why) &&
              store->addReading(reading("r2", "M2", 1, at(14, 8), "2.000", 2.0, "FAIL"), &why) &&
              store->addReading(reading("r3", "M1", 2, at(14, 12), "3.000", 3.0, "none"), &why) &&
              store->addRecord(part("p1", "M1", 1, at(14, 9), "A1", "L1", 0.1, "PASS"), &why) &&
              store->addRecord(part("p2", "M2", 2, at(14, 10), "B2", "L1", 0.2, "FAIL"), &why) &&
              store->addRecord(part("p3", "M1", 3, at(15, 9), "A1", "L2", std::nullopt, "unstable"), &why);
    for (qsizetype i = 0; ok && i < extraReadings; ++i) {
        const QByteArray id = "x" + QByteArray::number(i);
        ok = store->addReading(reading(id.constData(), "M9", 10 + i, at(16, 8) + i, "5.000", 5.0, "none"),
                               &why);
    }
    if (!ok) ADD_FAILURE() << why.toStdString();
    return ok;
}

QStringList idsOf(const HistoryModel& m) {
    QStringList ids;
    for (const history::HistoryRow& r : m.rows())
        ids << r.id;
    return ids;
}

class HistoryViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_store = m_dir.filePath(QStringLiteral("station.sqlite"));
        ASSERT_TRUE(fill(m_store));
        m_view = std::make_unique<HistoryView>(
            m_handoff, [this](auto rows) { m_opened.assign(rows.begin(), rows.end()); }, nullptr);
        m_view->setStoreText(m_store);
    }
    void setFilter(const char* lot, const char* part, const char* meter, const char* since,
                   const char* until) {
        child<QLineEdit>(*m_view, "edtLot")->setText(QLatin1String(lot));
        child<QLineEdit>(*m_view, "edtPart")->setText(QLatin1String(part));
        child<QLineEdit>(*m_view, "edtMeter")->setText(QLatin1String(meter));
        child<QLineEdit>(*m_view, "edtSince")->setText(QLatin1String(since));
        child<QLineEdit>(*m_view, "edtUntil")->setText(QLatin1String(until));
    }
    // Presses Search and waits for its end.
    bool searchAndWait() {
        QSignalSpy ended(m_view.get(), &HistoryView::searchEnded);
        child<QPushButton>(*m_view, "btnSearch")->click();
        if (!m_view->searching()) return false;
        return ended.wait(20000);
    }

    QTemporaryDir m_dir;
    QString m_store;
    Handoff m_handoff;
    std::vector<history::HistoryRow> m_opened;
    std::unique_ptr<HistoryView> m_view;
};

TEST_F(HistoryViewTest, FiltersSelectExactlyTheirRows) {
    const struct {
        const char *lot, *part, *meter, *since, *until;
        QStringList ids;
    } cases[] = {
        {"", "", "", "", "", {"r1", "r2", "p1", "p2", "r3", "p3"}},
        {"L1", "", "", "", "", {"p1", "p2"}},
        {"", "A1", "", "", "", {"p1", "p3"}},
        {"", "", "M1", "", "", {"r1", "p1", "r3", "p3"}},
        {"", "", "", "2026-12-14", "", {"r2", "p1", "p2", "r3", "p3"}},
        {"", "", "", "", "2026-12-14", {"r1", "r2", "p1", "p2", "r3"}},
        {"", "", "", "2026-12-14 09:30", "2026-12-14T12:00", {"p2", "r3"}},
        {"L1", "", "M2", "", "", {"p2"}},
        {" L2 ", "A1", "", "", "", {"p3"}},
        {"nope", "", "", "", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.lot << '|' << c.part << '|' << c.meter << '|' << c.since << '|' << c.until);
        setFilter(c.lot, c.part, c.meter, c.since, c.until);
        ASSERT_TRUE(searchAndWait()) << m_view->statusText().toStdString();
        EXPECT_EQ(idsOf(m_view->model()), c.ids);
        const QString said = c.ids.isEmpty()     ? QStringLiteral("No rows match")
                             : c.ids.size() == 1 ? QStringLiteral("1 row")
                                                 : QStringLiteral("%1 rows").arg(c.ids.size());
        EXPECT_EQ(m_view->statusText(), said);
    }
    // The columns as the command prints them, the value as the meter displayed it.
    setFilter("L1", "", "M2", "", "");
    ASSERT_TRUE(searchAndWait());
    const HistoryModel& m = m_view->model();
    const QStringList expected{isoOf(at(14, 10)), "record", "M2", "B2", "L1", "ann", "200.2", "mOhm", "FAIL"};
    for (int c = 0; c < HistoryModel::ColumnCount; ++c)
        EXPECT_EQ(m.index(0, c).data().toString(), expected[c]) << c;
}

TEST_F(HistoryViewTest, RefusedFieldsAndStoresAreSaidInWords) {
    // Rows of an earlier search go: they would pass for the refused one's.
    ASSERT_TRUE(searchAndWait());
    ASSERT_EQ(m_view->model().rowCount(), 6);
    setFilter("", "", "", "yesterday", "");
    EXPECT_FALSE(m_view->search());
    EXPECT_TRUE(m_view->statusText().startsWith(QStringLiteral("Since: ")))
        << m_view->statusText().toStdString();
    setFilter("", "", "", "2026-12-15", "2026-12-14");
    EXPECT_FALSE(m_view->search());
    EXPECT_EQ(m_view->statusText(), QStringLiteral("Since is after Until"));
    setFilter("", "", "", "", "");

    const QString absent = m_dir.filePath(QStringLiteral("sub/none.sqlite"));
    m_view->setStoreText(absent);
    EXPECT_FALSE(m_view->search());
    EXPECT_EQ(m_view->statusText(),
              QStringLiteral("No station database yet at %1").arg(QDir::toNativeSeparators(absent)));
    EXPECT_EQ(m_view->model().rowCount(), 0);
    EXPECT_FALSE(child<QPushButton>(*m_view, "btnExport")->isEnabled());
    EXPECT_FALSE(QFileInfo::exists(absent)) << "a search made the file";

    m_view->setStoreText(QStringLiteral("postgresql://qc:secret@db.plant/line3"));
    EXPECT_FALSE(m_view->search());
    EXPECT_TRUE(m_view->statusText().startsWith(QStringLiteral("Store: ")))
        << m_view->statusText().toStdString();

    // A file made by a newer program is refused as the command refuses it.
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"),
                 {QStringLiteral("-batch"), m_store, QStringLiteral("PRAGMA user_version = 999")});
    ASSERT_TRUE(sqlite.waitForFinished(30000) && sqlite.exitCode() == 0)
        << "sqlite3 (scripts/install-deps.sh installs it)";
    m_view->setStoreText(m_store);
    ASSERT_TRUE(searchAndWait());
    EXPECT_TRUE(m_view->statusText().contains(QStringLiteral("newer km305")))
        << m_view->statusText().toStdString();
    EXPECT_EQ(m_view->model().rowCount(), 0);
}

TEST_F(HistoryViewTest, ShowsTheNewestRowsWhenCapped) {
    m_view->setRowCap(2);
    ASSERT_TRUE(searchAndWait());
    EXPECT_EQ(idsOf(m_view->model()), (QStringList{"r3", "p3"}));
    EXPECT_EQ(m_view->statusText(), QStringLiteral("Showing the newest 2 of 6 rows"));
}

TEST_F(HistoryViewTest, ExportWritesWhatTheCommandWrites) {
    for (const char* lot : {"", "L1"}) {
        for (const char* suffix : {"csv", "jsonl", "txt"}) {
            SCOPED_TRACE(::testing::Message() << lot << ' ' << suffix);
            setFilter(lot, "", "", "", "");
            ASSERT_TRUE(searchAndWait());
            const QString mine = m_dir.filePath(QStringLiteral("view.%1").arg(QLatin1String(suffix)));
            ASSERT_TRUE(m_view->exportTo(mine)) << m_view->statusText().toStdString();

            TCliOptions o;
            o.store.kind = history::StoreTarget::Kind::Sqlite;
            o.store.path = m_store;
            o.filter.lot = QLatin1String(lot);
            o.csv = QLatin1String(suffix) == QLatin1String("csv");
            o.jsonl = QLatin1String(suffix) == QLatin1String("jsonl");
            o.output = m_dir.filePath(QStringLiteral("command.%1").arg(QLatin1String(suffix)));
            QString out, err;
            QTextStream os(&out), es(&err);
            ASSERT_EQ(RunHistory(o, os, es), 0) << err.toStdString();
            QFile a(mine), b(o.output);
            ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
            const QByteArray bytes = a.readAll();
            EXPECT_EQ(bytes, b.readAll());
            EXPECT_EQ(bytes.count('\n'), qsizetype(m_view->model().rowCount()) + (o.jsonl ? 0 : 1));
        }
    }
    // A workbook: a zip, written whole.
    const QString book = m_dir.filePath(QStringLiteral("view.xlsx"));
    ASSERT_TRUE(m_view->exportTo(book)) << m_view->statusText().toStdString();
    QFile f(book);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.read(2) == "PK");
    // Read back by openpyxl: the command's columns, typed cells, every shown row.
    const char* script = R"(
import sys, datetime, openpyxl
ws = openpyxl.load_workbook(sys.argv[1])["History"]
rows = list(ws.iter_rows(values_only=True))
print("|".join(str(c) for c in rows[0]))
print(len(rows) - 1)
r = rows[1]
print(isinstance(r[0], datetime.datetime), r[0].strftime("%Y-%m-%d %H:%M"), r[1], r[3], r[4], r[6], r[8], r[12])
)";
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), QString::fromLatin1(script), book});
    ASSERT_TRUE(python.waitForFinished(60000)) << "python3";
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    const QStringList lines = QString::fromUtf8(python.readAllStandardOutput()).split(u'\n');
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0],
              QStringLiteral("time|kind|meter|part|lot|operator|display|unit|ohms|raw_ohms|limit_low|"
                             "limit_high|verdict|run|id"));
    EXPECT_EQ(lines[1], QString::number(m_view->model().rowCount()));
    // The last search was lot L1: p1 first.
    EXPECT_EQ(lines[2], QStringLiteral("True 2026-12-14 09:00 record A1 L1 100.2 0.1 PASS"));
    // A folder in the file's place: refused in words, nothing changed.
    const QString folder = m_dir.filePath(QStringLiteral("folder.csv"));
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_FALSE(m_view->exportTo(folder));
    EXPECT_TRUE(m_view->statusText().startsWith(QStringLiteral("Could not export to")))
        << m_view->statusText().toStdString();
}

// Search then Cancel before anything came: the view says so and shows nothing.
TEST_F(HistoryViewTest, CancelEndsTheSearchAtOnce) {
    ASSERT_TRUE(m_view->search());
    child<QPushButton>(*m_view, "btnCancel")->click();
    EXPECT_FALSE(m_view->searching());
    EXPECT_EQ(m_view->statusText(), QStringLiteral("Search cancelled after 0 rows"));
    EXPECT_EQ(m_view->model().rowCount(), 0);
    EXPECT_TRUE(child<QPushButton>(*m_view, "btnSearch")->isEnabled());
    // A new search after it runs to its end.
    ASSERT_TRUE(searchAndWait());
    EXPECT_EQ(m_view->model().rowCount(), 6);
}

// The worker stops reading at the row after a cancel, not at the end of the rows.
TEST(HistorySearchTest, CancelStopsTheRead) {
    QTemporaryDir dir;
    history::StoreTarget target;
    target.kind = history::StoreTarget::Kind::Sqlite;
    target.path = dir.filePath(QStringLiteral("long.sqlite"));
    ASSERT_TRUE(fill(target.path, 300));
    Handoff handoff;
    HistorySearch search(handoff);
    bool done = false, cancelled = false;
    search.start(
        target, {}, 1000, [&](qint64) { search.cancel(); },
        [&](HistorySearch::Result& r) {
            done = true;
            cancelled = r.cancelled;
        });
    EXPECT_TRUE(QTest::qWaitFor([&] { return search.workers() == 0; }, 20000));
    EXPECT_TRUE(done);
    EXPECT_TRUE(cancelled);
    EXPECT_LE(search.lastWorkerRows(), 2);
    // Uncancelled, the same read gives every row.
    HistorySearch::Result all;
    search.start(target, {}, 1000, {}, [&](HistorySearch::Result& r) { all = std::move(r); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return search.workers() == 0; }, 20000));
    EXPECT_TRUE(all.ok) << all.why.toStdString();
    EXPECT_EQ(all.matched, 306);
    EXPECT_EQ(all.rows.size(), 306u);
}

// History... in the main window, and the chosen rows in its reading table as an opened log's.
TEST(HistoryInWindow, OpenInTablePutsTheRowsInTheTable) {
    QTemporaryDir dir;
    const QString store = dir.filePath(QStringLiteral("station.sqlite"));
    ASSERT_TRUE(fill(store));
    Handoff handoff;
    TfrmMain w{handoff};
    w.show();
    QApplication::setActiveWindow(&w);
    QTest::keySequence(&w, QKeySequence(Qt::CTRL | Qt::Key_H));
    HistoryView* view = w.History();
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->isVisible());
    view->close();
    child<QToolButton>(w, "btnHistory")->click();
    EXPECT_EQ(w.History(), view); // the same window again, its fields as they were
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(view->parentWidget(), &w);
    view->setStoreText(store);
    QSignalSpy ended(view, &HistoryView::searchEnded);
    ASSERT_TRUE(view->search());
    ASSERT_TRUE(ended.wait(20000));
    ASSERT_EQ(view->model().rowCount(), 6);

    // Rows the log had stay; the chosen ones come after them.
    w.cds1->appendRow(7, {QByteArrayView("2026-12-01 10:00:00"), QByteArrayView("9.000"),
                          QByteArrayView("Ohm"), QByteArrayView()});
    auto* table = child<QTableView>(*view, "tblHistory");
    table->selectionModel()->select(view->model().index(2, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    table->selectionModel()->select(view->model().index(4, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    child<QPushButton>(*view, "btnOpenInTable")->click();
    ASSERT_EQ(w.cds1->recordCount(), 3);
    const struct {
        const char *no, *time, *main, *unit;
        double ohms;
    } expected[] = {{"1", "2026-12-14 09:00:00", "0.1", "Ohm", 0.1},
                    {"2", "2026-12-14 12:00:00", "3.000", "Ohm", 3.0}};
    for (int i = 0; i < 2; ++i) {
        const qsizetype row = i + 1;
        EXPECT_EQ(w.cds1->text(row, TReadingTable::aNO), QLatin1String(expected[i].no));
        EXPECT_EQ(w.cds1->text(row, TReadingTable::aTime), QLatin1String(expected[i].time));
        EXPECT_EQ(w.cds1->text(row, TReadingTable::aMValue), QLatin1String(expected[i].main));
        EXPECT_EQ(w.cds1->text(row, TReadingTable::aMUnit), QLatin1String(expected[i].unit));
        EXPECT_EQ(w.cds1->text(row, TReadingTable::aSValue), QString());
        ASSERT_TRUE(w.cds1->ohms(row));
        EXPECT_DOUBLE_EQ(*w.cds1->ohms(row), expected[i].ohms);
    }
    EXPECT_EQ(view->statusText(), QStringLiteral("2 rows put in the table"));

    // Nothing selected: every shown row; the meter's own verdict kept, a part that never settled said so.
    table->clearSelection();
    w.cds1->clear();
    child<QPushButton>(*view, "btnOpenInTable")->click();
    ASSERT_EQ(w.cds1->recordCount(), 6);
    EXPECT_EQ(w.cds1->comparatorVerdict(0), Verdict::Pass); // r1
    EXPECT_EQ(w.cds1->comparatorVerdict(1), Verdict::Fail); // r2
    EXPECT_EQ(w.cds1->text(5, TReadingTable::aMValue), QStringLiteral("unstable"));
    EXPECT_FALSE(w.cds1->ohms(5));

    // Save works afterwards: the text log reads back as the same rows.
    const QString saved = dir.filePath(QStringLiteral("saved.txt"));
    ASSERT_TRUE(km::DBToFiles(*w.cds1, saved).ok);
    TReadingTable back;
    ASSERT_TRUE(km::AnyToCds(saved, back).ok);
    ASSERT_EQ(back.recordCount(), 6);
    for (qsizetype r = 0; r < 6; ++r)
        for (int c = 0; c < TReadingTable::ColumnCount; ++c)
            EXPECT_EQ(back.text(r, c), w.cds1->text(r, c)) << r << ',' << c;
    w.cds1->clear();
}

} // namespace
