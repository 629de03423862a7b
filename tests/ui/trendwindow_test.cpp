// The trend window over a model: batches, follow and zoom, thinning, axis units, saving the plot.
#include "trendwindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QDateTimeAxis>
#include <QImage>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QValueAxis>
#include <QWheelEvent>
#include <QXYSeries>

using km::TrendWindow;
using km::Verdict;

namespace {

void appendRow(QStandardItemModel& m, const QString& time, const QString& value, const QString& unit,
               const QString& sub = QStringLiteral("    ")) {
    QList<QStandardItem*> items;
    for (const QString& f : {QString::number(m.rowCount() + 1), time, value, unit, sub})
        items << new QStandardItem(f);
    m.appendRow(items);
}

QString timeAt(int second) {
    return QDateTime(QDate(2024, 3, 5), QTime(14, 0, 0)).addSecs(second).toString(u"yyyy-MM-dd hh:mm:ss");
}

// Waits for the batch to reach the plot (no fixed delay: returns on the signal).
void waitForBatch(TrendWindow& w) {
    QSignalSpy spy(&w, &TrendWindow::plotUpdated);
    ASSERT_TRUE(spy.wait(5000));
}

QValueAxis* indexAxis(TrendWindow& w) {
    const auto axes = w.chart()->axes(Qt::Horizontal);
    return axes.isEmpty() ? nullptr : qobject_cast<QValueAxis*>(axes.first());
}

TEST(TrendWindow, FillsFromTheModelThenFollowsAppendsInBatches) {
    QStandardItemModel model(0, 5);
    appendRow(model, timeAt(0), " 12.30", "mOhm");
    appendRow(model, timeAt(1), "    OL", "mOhm");
    appendRow(model, timeAt(2), " 12.50", "mOhm");

    TrendWindow w(&model);
    EXPECT_EQ(w.stats().count(), 2);
    EXPECT_EQ(w.stats().notNumberCount(), 1);
    EXPECT_EQ(w.plottedPoints(), 2);

    std::vector<int> asked;
    w.setVerdictSource([&](int row) {
        asked.push_back(row);
        return row % 2 ? Verdict::Pass : Verdict::Fail;
    });
    for (int i = 3; i < 103; ++i)
        appendRow(model, timeAt(i), QString::number(12.0 + i / 100.0, 'f', 2), "mOhm");
    // verdicts are taken at the append, the plot waits for the batch
    EXPECT_EQ(asked.size(), 100u);
    EXPECT_EQ(asked.front(), 3);
    EXPECT_EQ(w.plottedPoints(), 2);
    waitForBatch(w);

    EXPECT_EQ(w.plottedPoints(), 102);
    EXPECT_EQ(w.stats().count(), 102);
    EXPECT_EQ(w.stats().passCount(), 50);
    EXPECT_EQ(w.stats().failCount(), 50);
    EXPECT_DOUBLE_EQ(*w.stats().max(), 0.01302);
    EXPECT_DOUBLE_EQ(*w.stats().min(), 0.01203);
    EXPECT_DOUBLE_EQ(*w.stats().yield(), 0.5);
}

TEST(TrendWindow, ReadsARowFilledAfterItWasInserted) {
    QStandardItemModel model(0, 5);
    TrendWindow w(&model);
    model.insertRow(0);
    model.setData(model.index(0, 1), timeAt(0));
    model.setData(model.index(0, 2), " 1.000");
    model.setData(model.index(0, 3), "KOhm");
    waitForBatch(w);
    ASSERT_EQ(w.stats().count(), 1);
    EXPECT_EQ(*w.stats().mean(), 1000.0);
}

TEST(TrendWindow, ResetStartsAfreshAndClearingTheTableEmptiesIt) {
    QStandardItemModel model(0, 5);
    for (int i = 0; i < 5; ++i)
        appendRow(model, timeAt(i), "1.5", "Ohm");
    TrendWindow w(&model);
    ASSERT_EQ(w.stats().count(), 5);

    w.reset();
    EXPECT_EQ(w.stats().count(), 0);
    EXPECT_EQ(w.plottedPoints(), 0);
    appendRow(model, timeAt(5), "2.5", "Ohm");
    w.flushPending();
    EXPECT_EQ(w.stats().count(), 1);
    EXPECT_EQ(*w.stats().mean(), 2.5);

    // pending rows that vanish with the table are not read
    appendRow(model, timeAt(6), "3.5", "Ohm");
    model.removeRows(0, model.rowCount());
    w.flushPending();
    EXPECT_EQ(w.stats().count(), 0);
    EXPECT_EQ(w.plottedPoints(), 0);

    // a loaded file replaces the whole model: everything in it is shown
    appendRow(model, timeAt(0), "7", "Ohm");
    appendRow(model, timeAt(1), "9", "Ohm");
    w.flushPending();
    EXPECT_EQ(w.stats().count(), 2);
    EXPECT_DOUBLE_EQ(*w.stats().stdDev(), std::sqrt(2.0));
}

TEST(TrendWindow, TimeAxisLeavesOutRowsWithoutATimeReadingAxisShowsAll) {
    QStandardItemModel model(0, 5);
    appendRow(model, timeAt(0), "1", "Ohm");
    appendRow(model, "sometime", "2", "Ohm");
    appendRow(model, timeAt(2), "3", "Ohm");
    TrendWindow w(&model);
    EXPECT_EQ(w.xAxisMode(), TrendWindow::XAxis::Time);
    EXPECT_EQ(w.plottedPoints(), 2);
    EXPECT_EQ(w.stats().count(), 3);
    w.setXAxisMode(TrendWindow::XAxis::Reading);
    EXPECT_EQ(w.plottedPoints(), 3);
    ASSERT_TRUE(indexAxis(w));
}

TEST(TrendWindow, FollowKeepsTheNewestInViewUntilTheUserZooms) {
    QStandardItemModel model(0, 5);
    for (int i = 0; i < 50; ++i)
        appendRow(model, timeAt(i), QString::number(10 + i % 7), "Ohm");
    TrendWindow w(&model);
    w.setXAxisMode(TrendWindow::XAxis::Reading);
    w.resize(800, 500);
    w.show();
    ASSERT_TRUE(w.follow());
    QValueAxis* x = indexAxis(w);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->max(), 50.0);

    appendRow(model, timeAt(50), "11", "Ohm");
    w.flushPending();
    EXPECT_EQ(x->max(), 51.0);
    EXPECT_EQ(x->min(), 1.0) << "not zoomed: everything stays in view";

    // a wheel notch over the plot zooms in and ends following
    auto* view = w.findChild<QChartView*>();
    ASSERT_TRUE(view);
    const QPointF at = view->viewport()->rect().center();
    QWheelEvent wheel(at, view->viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view->viewport(), &wheel);
    EXPECT_FALSE(w.follow());
    EXPECT_FALSE(w.findChild<QCheckBox*>()->isChecked());
    const double lo = x->min(), hi = x->max();
    EXPECT_LT(hi - lo, 50.0);
    appendRow(model, timeAt(51), "12", "Ohm");
    w.flushPending();
    EXPECT_EQ(x->min(), lo);
    EXPECT_EQ(x->max(), hi);

    // following again keeps the zoomed width and jumps to the newest reading
    w.setFollow(true);
    EXPECT_DOUBLE_EQ(x->max(), 52.0);
    EXPECT_DOUBLE_EQ(x->max() - x->min(), hi - lo);

    w.fitAll();
    EXPECT_EQ(x->min(), 1.0);
    EXPECT_EQ(x->max(), 52.0);
}

TEST(TrendWindow, SavesThePlot) {
    QStandardItemModel model(0, 5);
    for (int i = 0; i < 20; ++i)
        appendRow(model, timeAt(i), QString::number(5 + i * 0.1), "Ohm");
    TrendWindow w(&model);
    w.resize(700, 400);
    QTemporaryDir dir;

    const struct {
        QString name;
        bool ok;
    } cases[] = {{"plot.png", true}, {"plot.SVG", true}, {"plot.bmp", false}, {"no/dir/plot.svg", false}};
    for (const auto& c : cases) {
        QString error;
        EXPECT_EQ(w.savePlot(dir.filePath(c.name), &error), c.ok) << c.name.toStdString();
        EXPECT_EQ(error.isEmpty(), c.ok) << error.toStdString();
    }
    const QImage png(dir.filePath("plot.png"));
    EXPECT_FALSE(png.isNull());
    QFile svg(dir.filePath("plot.SVG"));
    ASSERT_TRUE(svg.open(QIODevice::ReadOnly));
    const QByteArray text = svg.readAll();
    EXPECT_TRUE(text.contains("<svg"));
    EXPECT_TRUE(text.contains("Reading") || text.contains("Time"));
}

TEST(TrendWindow, FormatsResistanceWithTheMetersUnits) {
    EXPECT_EQ(km::formatResistance(0.0123), "12.3 mOhm");
    EXPECT_EQ(km::formatResistance(12.5), "12.5 Ohm");
    EXPECT_EQ(km::formatResistance(1500), "1.5 KOhm");
    EXPECT_EQ(km::formatResistance(0), "0 Ohm");
    EXPECT_EQ(km::formatResistance(-0.5), "-500 mOhm");
}

} // namespace

namespace {

TEST(TrendWindow, ThinsLongLogsButKeepsTheExtremes) {
    QStandardItemModel model(0, 5);
    const int n = 20000;
    for (int i = 0; i < n; ++i)
        appendRow(model, timeAt(i), i == 12345 ? "99.000" : i == 777 ? "1.000" : "12.000", "Ohm");
    TrendWindow w(&model);
    EXPECT_EQ(w.stats().count(), n);
    EXPECT_LE(w.plottedPoints(), TrendWindow::kPlotBudget + 2);
    auto* series = qobject_cast<QXYSeries*>(w.chart()->series().first());
    ASSERT_TRUE(series);
    double lo = 1e9, hi = -1e9;
    for (const QPointF& p : series->points()) {
        lo = std::min(lo, p.y());
        hi = std::max(hi, p.y());
    }
    EXPECT_EQ(lo, 1.0);
    EXPECT_EQ(hi, 99.0);

    // zooming in shows every reading of the stretch again
    w.setXAxisMode(TrendWindow::XAxis::Reading);
    QValueAxis* x = indexAxis(w);
    x->setRange(100, 300);
    auto* view = w.findChild<QChartView*>();
    QKeyEvent left(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
    QApplication::sendEvent(view, &left); // a user move: the plot is redone for the new range
    EXPECT_GE(w.plottedPoints(), 200);
    EXPECT_LE(w.plottedPoints(), 220);
}

TEST(TrendWindow, AxisReadsInTheUnitOfTheReadings) {
    QStandardItemModel model(0, 5);
    appendRow(model, timeAt(0), "12.5", "mOhm");
    TrendWindow w(&model);
    auto* y = qobject_cast<QValueAxis*>(w.chart()->axes(Qt::Vertical).first());
    auto* series = qobject_cast<QXYSeries*>(w.chart()->series().first());
    EXPECT_EQ(y->titleText(), "mOhm");
    EXPECT_DOUBLE_EQ(series->at(0).y(), 12.5);
    appendRow(model, timeAt(1), "2.5", "KOhm");
    w.flushPending();
    EXPECT_EQ(y->titleText(), "KOhm");
    EXPECT_DOUBLE_EQ(series->at(1).y(), 2.5);
}

} // namespace

#include "readinglog.h"
#include "readingtable.h"

namespace {

// The window's wiring with the program's own table: the verdict source answers
// from the panel only while a live reading is being appended.
TEST(TrendWindow, WithTheReadingTable) {
    km::TReadingTable table;
    km::TReadingLog log(table);
    TrendWindow w(&table);

    bool appending = false;
    bool comp = true, pass = false, fail = false;
    w.setVerdictSource(
        [&](int) { return appending ? km::verdictFromPanel(comp, pass, fail) : Verdict::None; });
    auto reading = [&](const QString& main, bool p, bool f) {
        pass = p;
        fail = f;
        appending = true;
        log.AppendReading(main, "    ", true, 1, true, QDateTime(QDate(2024, 3, 5), QTime(9, 0)));
        appending = false;
    };
    reading(" 12.30", true, false);
    reading(" 12.90", false, true);
    reading("    OL", false, true);
    reading(" 12.40", true, false);
    waitForBatch(w);
    EXPECT_EQ(w.stats().count(), 3);
    EXPECT_EQ(w.stats().notNumberCount(), 1);
    EXPECT_EQ(w.stats().passCount(), 2);
    EXPECT_EQ(w.stats().failCount(), 2);
    EXPECT_DOUBLE_EQ(*w.stats().max(), 0.0129);

    table.clear();
    EXPECT_EQ(w.stats().count(), 0);
    EXPECT_EQ(w.plottedPoints(), 0);

    // a bulk load (as from a file) arrives as one insertion, without verdicts
    {
        km::TReadingTable::Bulk bulk(table);
        for (int i = 0; i < 1000; ++i) {
            table.append();
            table.setNumber(i + 1);
            table.setText(km::TReadingTable::aTime, timeAt(i));
            table.setText(km::TReadingTable::aMValue, QString::number(1 + i % 10));
            table.setText(km::TReadingTable::aMUnit, u"KOhm");
            table.post();
        }
    }
    waitForBatch(w);
    EXPECT_EQ(w.stats().count(), 1000);
    EXPECT_EQ(w.stats().passCount(), 0);
    EXPECT_DOUBLE_EQ(*w.stats().mean(), 5500.0);
}

} // namespace

#include <QTest>

namespace {

TEST(TrendWindow, MouseZoomAndPan) {
    QStandardItemModel model(0, 5);
    for (int i = 0; i < 100; ++i)
        appendRow(model, timeAt(i), QString::number(10 + i % 5), "Ohm");
    TrendWindow w(&model);
    w.setXAxisMode(TrendWindow::XAxis::Reading);
    w.resize(900, 500);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    auto* view = w.findChild<QChartView*>();
    QWidget* vp = view->viewport();
    QValueAxis* x = indexAxis(w);
    const QRectF area = w.chart()->plotArea();
    const QPoint a = view->mapFromScene(w.chart()->mapToScene(area.center() - QPointF(area.width() / 4, 40)));
    const QPoint b = view->mapFromScene(w.chart()->mapToScene(area.center() + QPointF(area.width() / 4, 40)));

    // rubber band: about the middle half of the readings
    QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, a);
    QTest::mouseMove(vp, b);
    QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, b);
    EXPECT_FALSE(w.follow());
    EXPECT_NEAR(x->min(), 25.75, 3);
    EXPECT_NEAR(x->max(), 75.25, 3);

    // Shift+drag to the right moves the view towards earlier readings
    const double lo = x->min(), hi = x->max();
    QTest::mousePress(vp, Qt::LeftButton, Qt::ShiftModifier, a);
    QTest::mouseMove(vp, a + QPoint(100, 0));
    QTest::mouseRelease(vp, Qt::LeftButton, Qt::ShiftModifier, a + QPoint(100, 0));
    EXPECT_LT(x->min(), lo - 1);
    EXPECT_NEAR(x->max() - x->min(), hi - lo, 1e-9);
}

} // namespace
