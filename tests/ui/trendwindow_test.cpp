// SPDX-License-Identifier: GPL-3.0-or-later
// The trend window over the reading table: batches, follow and zoom, thinning, axis units, saving the plot.
#include "trendwindow.h"

#include "readinglog.h"
#include "readingtable.h"
#include "readingvalue.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QDateTimeAxis>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QValueAxis>
#include <QWheelEvent>
#include <QXYSeries>

using km::TrendWindow;
using km::Verdict;

namespace {

using km::TReadingTable;

void appendRow(TReadingTable& t, const QString& time, const QString& value, const QString& unit,
               Verdict comparator = Verdict::None) {
    t.append();
    t.setNumber(qint32(t.rowCount() + 1));
    t.setText(TReadingTable::aTime, time);
    t.setText(TReadingTable::aMValue, value);
    t.setText(TReadingTable::aMUnit, unit);
    t.setText(TReadingTable::aSValue, u"    ");
    t.setComparator(comparator);
    t.post();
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
    TReadingTable model;
    appendRow(model, timeAt(0), " 12.30", "mOhm");
    appendRow(model, timeAt(1), "    OL", "mOhm");
    appendRow(model, timeAt(2), " 12.50", "mOhm");

    TrendWindow w(&model);
    EXPECT_EQ(w.stats().count(), 2);
    EXPECT_EQ(w.stats().notNumberCount(), 1);
    EXPECT_EQ(w.plottedPoints(), 2);

    // Each row keeps the comparator's verdict it was logged with; the plot waits for the batch.
    for (int i = 3; i < 103; ++i)
        appendRow(model, timeAt(i), QString::number(12.0 + i / 100.0, 'f', 2), "mOhm",
                  i % 2 ? Verdict::Pass : Verdict::Fail);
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

// A row is read once it is posted whole; an open or cancelled one is never read.
TEST(TrendWindow, ReadsARowOnceItIsPosted) {
    TReadingTable model;
    TrendWindow w(&model);
    model.append();
    model.setText(TReadingTable::aMValue, u"9.000");
    model.setText(TReadingTable::aMUnit, u"Ohm");
    model.cancel();
    model.append();
    model.setText(TReadingTable::aTime, timeAt(0));
    model.setText(TReadingTable::aMValue, u" 1.000");
    w.flushPending();
    EXPECT_EQ(w.stats().count(), 0);
    model.setText(TReadingTable::aMUnit, u"KOhm");
    model.post();
    waitForBatch(w);
    ASSERT_EQ(w.stats().count(), 1);
    EXPECT_EQ(*w.stats().mean(), 1000.0);
}

TEST(TrendWindow, ResetStartsAfreshAndClearingTheTableEmptiesIt) {
    TReadingTable model;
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
    model.clear();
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
    TReadingTable model;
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
    TReadingTable model;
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
    TReadingTable model;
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
    TReadingTable model;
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
    TReadingTable model;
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

namespace {

// Live readings keep the comparator's verdict their panel showed; a bulk load's rows have none.
TEST(TrendWindow, WithTheReadingLog) {
    km::TReadingTable table;
    km::TReadingLog log(table);
    TrendWindow w(&table);

    const bool comp = true;
    auto reading = [&](const QString& main, bool p, bool f) {
        log.AppendReading(main, "    ", true, 1, true, QDateTime(QDate(2024, 3, 5), QTime(9, 0)),
                          km::verdictFromPanel(comp, p, f));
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
    TReadingTable model;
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

#include "limitsbox.h"
#include "readinglimits.h"
#include "spccharts.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

namespace {

QString stat(TrendWindow& w, const char* name) {
    auto* l = w.findChild<QLabel*>(QString::fromLatin1(name));
    return l ? l->text() : QStringLiteral("<no %1>").arg(QString::fromLatin1(name));
}

void logReadings(km::TReadingTable& t, const QStringList& mOhms, Verdict comparator = Verdict::None) {
    km::TReadingLog log(t);
    for (const QString& v : mOhms)
        log.AppendReading(v, "    ", true, 1, true, QDateTime(QDate(2024, 3, 5), QTime(9, 0)), comparator);
}

// The yield counts every row the meter judged, also those logged before the window opened.
TEST(TrendWindowSpc, YieldCountsEveryJudgedRowWhetherOrNotTheWindowWasOpen) {
    km::TReadingTable table;
    QStringList pass;
    for (int i = 0; i < 440; ++i)
        pass << QString::number(100 + i % 3);
    logReadings(table, pass, Verdict::Pass);
    TrendWindow w(&table);
    EXPECT_EQ(stat(w, "StatCount"), "440");
    EXPECT_EQ(stat(w, "StatPass"), "440");
    EXPECT_EQ(stat(w, "StatYield"), "100.0 %");
    logReadings(table, {"150", "    OL"}, Verdict::Fail);
    waitForBatch(w);
    EXPECT_EQ(stat(w, "StatPass"), "440");
    EXPECT_EQ(stat(w, "StatFail"), "2");
    EXPECT_EQ(stat(w, "StatNoValue"), "1");
    EXPECT_EQ(stat(w, "StatYield"), "99.5 %");
    // Reset starts the plot afresh; the table's figures stay.
    w.reset();
    EXPECT_EQ(stat(w, "StatPass"), "440");
}

TEST(TrendWindowSpc, LimitsFromTheWindowJudgeTheTableAndAreDrawn) {
    km::TReadingTable table;
    logReadings(table, {" 99.80", "100.10", "100.70", " 99.40", "100.00"});
    TrendWindow w(&table);
    auto* box = w.findChild<km::LimitsBox*>();
    ASSERT_TRUE(box);
    auto field = [&](const char* name) { return w.findChild<QLineEdit*>(QString::fromLatin1(name)); };
    auto apply = w.findChild<QPushButton*>(QStringLiteral("LimitsApply"));
    auto* mode = w.findChild<QComboBox*>(QStringLiteral("LimitsMode"));

    struct Case {
        int mode;
        const char *a, *b;
        int unit; // index in the unit box beside the fields: mOhm, Ohm, KOhm (the tolerance: %, ...)
        std::optional<double> lo, hi;
    };
    const Case cases[] = {
        {0, "99.5", "100.5", 0, 0.0995, 0.1005},    // in the unit chosen
        {0, "0.0995", "0.1005", 1, 0.0995, 0.1005}, // in ohms
        {0, "99.5m", "", 2, 0.0995, std::nullopt},  // a typed prefix wins; one side only
        {1, "100", "0.5", 0, 0.0995, 0.1005},       // nominal in mOhm, tolerance in %
        {1, "100", "0.5", 1, 0.0995, 0.1005},       // ... tolerance in mOhm
    };
    for (const Case& c : cases) {
        mode->setCurrentIndex(c.mode);
        field(c.mode == 0 ? "LimitLo" : "LimitNominal")->setText(QString::fromLatin1(c.a));
        field(c.mode == 0 ? "LimitHi" : "LimitTolerance")->setText(QString::fromLatin1(c.b));
        w.findChild<QComboBox*>(c.mode == 0 ? QStringLiteral("LimitRangeUnit")
                                            : QStringLiteral("LimitToleranceUnit"))
            ->setCurrentIndex(c.unit);
        apply->click();
        const km::Limits l = table.limits();
        ASSERT_EQ(l.lo.has_value(), c.lo.has_value()) << c.a;
        ASSERT_EQ(l.hi.has_value(), c.hi.has_value()) << c.b;
        if (c.lo) {
            EXPECT_NEAR(*l.lo, *c.lo, 1e-12) << c.a;
        }
        if (c.hi) {
            EXPECT_NEAR(*l.hi, *c.hi, 1e-12) << c.b;
        }
    }
    // Both limits set: the table's verdicts and the figures follow.
    table.setLimits(km::Limits{0.0995, 0.1005});
    EXPECT_EQ(stat(w, "StatOutside"), "1 / 1");
    EXPECT_EQ(stat(w, "StatFail"), "2");
    EXPECT_EQ(stat(w, "StatYield"), "60.0 %");
    // Drawn across the trend, in the axis unit (mOhm).
    int lines = 0;
    for (QAbstractSeries* s : w.chart()->series()) {
        auto* xy = qobject_cast<QXYSeries*>(s);
        if (!xy || (s->name() != "LO" && s->name() != "HI")) continue;
        ASSERT_EQ(xy->count(), 2);
        EXPECT_DOUBLE_EQ(xy->at(0).y(), s->name() == "LO" ? 99.5 : 100.5);
        ++lines;
    }
    EXPECT_EQ(lines, 2);
    // ... and the histogram gets them with the readings.
    w.tabs()->setCurrentWidget(w.histogram());
    EXPECT_EQ(w.histogram()->snapshot().figures.limits, table.limits());
    EXPECT_EQ(w.histogram()->snapshot().values.size(), 5u);

    // A mistake is shown and changes nothing.
    mode->setCurrentIndex(0);
    field("LimitLo")->setText("abc");
    apply->click();
    EXPECT_FALSE(w.findChild<QLabel*>(QStringLiteral("LimitsError"))->isHidden());
    EXPECT_EQ(table.limits(), (km::Limits{0.0995, 0.1005}));
    w.findChild<QPushButton*>(QStringLiteral("LimitsClear"))->click();
    EXPECT_FALSE(table.limits().isSet());
}

// After Clear the next readings are in view at once, whatever zoom there was.
TEST(TrendWindowSpc, ClearingTheTableResetsZoomAndFollow) {
    km::TReadingTable table;
    QStringList first;
    for (int i = 0; i < 50; ++i)
        first << QString::number(100 + i % 5);
    logReadings(table, first);
    TrendWindow w(&table);
    w.setXAxisMode(TrendWindow::XAxis::Reading);
    indexAxis(w)->setRange(10, 20);
    w.setFollow(false);
    table.clear();
    QStringList later;
    for (int i = 0; i < 650; ++i)
        later << QString::number(200 + i % 9);
    logReadings(table, later);
    waitForBatch(w);
    EXPECT_TRUE(w.follow());
    EXPECT_EQ(w.plottedPoints(), 650);
    EXPECT_EQ(indexAxis(w)->min(), 1.0);
    EXPECT_EQ(indexAxis(w)->max(), 650.0);
    EXPECT_GE(w.valueAxis()->min(), 190.0);
    EXPECT_LE(w.valueAxis()->max(), 220.0);
}

// Ticks at 1, 2, 5 x 10^n, the value axis not below zero for readings that are not.
TEST(TrendWindowSpc, ValueAxisStepsRoundAndStaysAboveZero) {
    struct Case {
        QStringList values; // mOhm
        bool mayGoNegative;
    };
    const Case cases[] = {{{"0.13736", "0.11027", "0.12000"}, false},
                          {{"0.001", "0.002"}, false},
                          {{"5000", "5001"}, false},
                          {{"-0.5", "0.3"}, true}};
    for (const Case& c : cases) {
        km::TReadingTable table;
        logReadings(table, c.values);
        TrendWindow w(&table);
        QValueAxis* y = w.valueAxis();
        if (c.mayGoNegative) {
            EXPECT_LT(y->min(), 0.0);
        } else {
            EXPECT_GE(y->min(), 0.0) << c.values.join(' ').toStdString();
        }
        EXPECT_EQ(y->tickType(), QValueAxis::TicksDynamic);
        const double step = y->tickInterval();
        const double mantissa = step / std::pow(10.0, std::floor(std::log10(step)));
        EXPECT_TRUE(std::abs(mantissa - 1) < 1e-9 || std::abs(mantissa - 2) < 1e-9 ||
                    std::abs(mantissa - 5) < 1e-9)
            << step;
        EXPECT_LE((y->max() - y->min()) / step, 12.0) << step;
        // Enough decimals that neighbouring ticks read differently.
        const QString a = QString::asprintf(y->labelFormat().toLatin1().constData(), y->min());
        const QString b = QString::asprintf(y->labelFormat().toLatin1().constData(), y->min() + step);
        EXPECT_NE(a, b) << y->labelFormat().toStdString();
        // The figures read in the axis's unit.
        EXPECT_TRUE(stat(w, "StatMin").endsWith(y->titleText())) << stat(w, "StatMin").toStdString();
        EXPECT_TRUE(stat(w, "StatMax").endsWith(y->titleText())) << stat(w, "StatMax").toStdString();
    }
}

TEST(TrendWindowSpc, SavedPlotCarriesTitleLimitsAndFigures) {
    km::TReadingTable table;
    km::TReadingLog log(table);
    const QDateTime start(QDate(2024, 3, 5), QTime(9, 0, 0));
    for (int i = 0; i < 28; ++i) // mean 100.15
        log.AppendReading(QString::number(100.0 + (i % 4) * 0.1, 'f', 2), "", true, 1, true,
                          start.addSecs(i));
    table.setLimits(km::Limits{0.0995, 0.1005});
    TrendWindow w(&table);
    w.setSourceTitle(QStringLiteral("KM305 SIM0042"));
    w.resize(900, 500);
    QTemporaryDir dir;
    for (int tab = 0; tab < 3; ++tab) {
        w.tabs()->setCurrentIndex(tab);
        const QString file = dir.filePath(QStringLiteral("plot%1.svg").arg(tab));
        ASSERT_TRUE(w.savePlot(file));
        QFile svg(file);
        ASSERT_TRUE(svg.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(svg.readAll());
        for (const QString& want :
             {QStringLiteral("KM305 SIM0042"), QStringLiteral("2024-03-05 09:00:00 .. 2024-03-05 09:00:27"),
              QStringLiteral("99.5 mOhm .. 100.5 mOhm"), QStringLiteral("Cpk"), QStringLiteral("Yield"),
              QStringLiteral("100.15 mOhm")})
            EXPECT_TRUE(text.contains(want)) << tab << ": " << want.toStdString();
    }
    EXPECT_FALSE(QImage(dir.filePath("plot0.svg")).isNull());
}

// A chart in view follows the table when it is cleared, not only when rows come.
TEST(TrendWindowSpc, ChartInViewEmptiesWithTheTable) {
    km::TReadingTable table;
    logReadings(table, {"100.1", "100.3", "99.9"});
    TrendWindow w(&table);
    for (km::SpcChartWidget* chart : {w.histogram(), w.imrChart()}) {
        w.tabs()->setCurrentWidget(chart);
        EXPECT_EQ(chart->snapshot().values.size(), 3u);
    }
    table.clear();
    EXPECT_TRUE(w.imrChart()->snapshot().values.empty());
    logReadings(table, {"100.2"});
    waitForBatch(w);
    EXPECT_EQ(w.imrChart()->snapshot().values.size(), 1u);
}

// The I-MR chart is drawn from the same snapshot: its marks are the run rules'.
TEST(TrendWindowSpc, ImrChartMarksTheRunRulesPoints) {
    km::TReadingTable table;
    QStringList v;
    for (int i = 0; i < 20; ++i)
        v << QString::number(100.0 + (i % 2) * 0.2, 'f', 1);
    v << "104.0"; // far beyond 3 sigma within
    logReadings(table, v);
    TrendWindow w(&table);
    w.tabs()->setCurrentWidget(w.imrChart());
    const km::SpcSnapshot& s = w.imrChart()->snapshot();
    ASSERT_EQ(s.flags.size(), 21u);
    EXPECT_TRUE(s.flags[20] & km::RuleBeyond3Sigma);
    EXPECT_EQ(s.ruleCounts[0], 1);
}

} // namespace

namespace {

// The most dynamic ticks an axis was asked to lay out at any moment: after every change of
// its range or its step, the span over the step (what Qt Charts then lays out, one by one).
struct TickWatch {
    explicit TickWatch(QValueAxis* axis) : axis(axis) {
        const auto look = [this] {
            if (this->axis->tickType() != QValueAxis::TicksDynamic || !(this->axis->tickInterval() > 0))
                return;
            most = std::max(most, (this->axis->max() - this->axis->min()) / this->axis->tickInterval());
        };
        QObject::connect(axis, &QValueAxis::rangeChanged, axis, look);
        QObject::connect(axis, &QValueAxis::tickIntervalChanged, axis, look);
    }
    QValueAxis* axis;
    double most = 0;
};

// Range jumps of many orders of magnitude, each way: no state on the way lays out more ticks
// than the old or the new range does.
TEST(TrendAxis, RangeJumpsNeverLayOutMoreTicksThanEitherEnd) {
    const struct {
        double lo0, hi0, step0, lo1, hi1, step1;
    } cases[] = {
        {0.1233, 0.1235, 0.00005, 0, 120, 20}, {0, 120, 20, 0.1233, 0.1235, 0.00005},
        {0, 1e-6, 1e-7, 0, 1e9, 1e8},          {0, 1e9, 1e8, 0, 1e-6, 1e-7},
        {-5e-6, 5e-6, 1e-6, -1e7, 1e7, 5e6},   {1e6, 1e6 + 1e-3, 1e-4, 0, 2e6, 5e5},
        {0, 10, 1, 1e8, 1e8 + 10, 2},
    };
    for (const auto& c : cases) {
        QChart chart;
        auto* axis = new QValueAxis(&chart);
        chart.addAxis(axis, Qt::AlignLeft);
        km::setAxisRange(*axis, c.lo0, c.hi0, c.step0);
        TickWatch watch(axis);
        km::setAxisRange(*axis, c.lo1, c.hi1, c.step1);
        const double bound = std::max((c.hi0 - c.lo0) / c.step0, (c.hi1 - c.lo1) / c.step1) * (1 + 1e-9);
        EXPECT_LE(watch.most, bound) << c.lo0 << ".." << c.hi0 << " -> " << c.lo1 << ".." << c.hi1;
        EXPECT_DOUBLE_EQ(axis->min(), c.lo1);
        EXPECT_DOUBLE_EQ(axis->max(), c.hi1);
        EXPECT_DOUBLE_EQ(axis->tickInterval(), c.step1);
    }
}

// A 0.1234 mOhm log, then a 100-106 mOhm one in the same window: the value axis and the
// reading axis go there without a state of millions of ticks on the way.
TEST(TrendAxis, ATinyLogThenAWideOneKeepsTheTicksFew) {
    const struct {
        QStringList first, second;
        int rowsFirst, rowsSecond;
    } cases[] = {
        {{"0.1234"}, {"100", "103", "106"}, 5, 2000},
        {{"100", "106"}, {"0.1234", "0.1235"}, 2000, 5},
        {{"0.0001", "0.0002"}, {"5000", "9000"}, 3, 300},
    };
    for (const auto& c : cases) {
        km::TReadingTable table;
        QStringList rows;
        for (int i = 0; i < c.rowsFirst; ++i)
            rows << c.first[i % c.first.size()];
        logReadings(table, rows);
        TrendWindow w(&table);
        w.setXAxisMode(TrendWindow::XAxis::Reading);
        TickWatch y(w.valueAxis());
        TickWatch x(indexAxis(w));
        table.clear(); // what Open does before the other log's rows
        rows.clear();
        for (int i = 0; i < c.rowsSecond; ++i)
            rows << c.second[i % c.second.size()];
        logReadings(table, rows);
        waitForBatch(w);
        EXPECT_LE(y.most, 20) << c.second.join(' ').toStdString();
        EXPECT_LE(x.most, 20) << c.second.join(' ').toStdString();
        EXPECT_EQ(w.plottedPoints() > 0, true);
    }
}

} // namespace
