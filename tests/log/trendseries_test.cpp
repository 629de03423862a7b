// SPDX-License-Identifier: GPL-3.0-or-later
// The trend plot's points over the reading table: batches, numbering, verdicts, start-overs.
#include "trendseries.h"

#include "readingtable.h"

#include <QDateTime>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using km::TReadingTable;
using km::TrendSeries;
using km::Verdict;

// Times are a whole number of seconds after a fixed moment, in the same text form that the test
// later parses back with fromString.
QString timeAt(int second) {
    return QDateTime(QDate(2024, 3, 5), QTime(14, 0, 0)).addSecs(second).toString(u"yyyy-MM-dd hh:mm:ss");
}

// Posts one row with the given time, value text, unit and comparator verdict.
void appendRow(TReadingTable& t, const QString& time, const QString& value, const QString& unit,
               Verdict comparator = Verdict::None) {
    t.append();
    t.setNumber(qint32(t.rowCount() + 1));
    t.setText(TReadingTable::aTime, time);
    t.setText(TReadingTable::aMValue, value);
    t.setText(TReadingTable::aMUnit, unit);
    t.setComparator(comparator);
    t.post();
}

// Lists each point's index so that a test can compare numbering.
std::vector<double> indexes(const TrendSeries& s) {
    std::vector<double> out;
    for (const km::trend::Point& p : s.points())
        out.push_back(p.index);
    return out;
}

// The rows the table held are taken at once; appends wait for one batch, then come together.
TEST(TrendSeries, TakesTheTableThenAppendsInOneBatch) {
    TReadingTable table;
    appendRow(table, timeAt(0), " 12.30", "mOhm", Verdict::Pass);
    appendRow(table, timeAt(1), "    OL", "mOhm", Verdict::Fail);
    TrendSeries series(&table);
    // The OL row counts as a reading without a number, yet its Fail verdict is still counted.
    EXPECT_EQ(series.stats().count(), 1);
    EXPECT_EQ(series.stats().notNumberCount(), 1);
    EXPECT_EQ(series.stats().passCount(), 1);
    EXPECT_EQ(series.stats().failCount(), 1);
    EXPECT_EQ(indexes(series), (std::vector<double>{1}));
    ASSERT_EQ(series.points().size(), 1u);
    // The value " 12.30" with the unit mOhm becomes 0.0123 ohms.
    EXPECT_DOUBLE_EQ(series.points()[0].ohms, 0.0123);

    QSignalSpy batches(&series, &TrendSeries::appended);
    // Appending 50 rows queues them without adding points. The batch goes out only when the event
    // loop runs, which wait() lets it do.
    for (int i = 2; i < 52; ++i)
        appendRow(table, timeAt(i), QStringLiteral("1.5"), QStringLiteral("KOhm"), Verdict::Pass);
    EXPECT_TRUE(series.pending());
    EXPECT_EQ(series.points().size(), 1u) << "taken before the batch";
    ASSERT_TRUE(batches.wait(5000));
    // A single appended signal covers all 50 rows.
    EXPECT_EQ(batches.count(), 1);
    EXPECT_FALSE(series.pending());
    EXPECT_EQ(series.points().size(), 51u);
    EXPECT_EQ(series.points().back().index, 52.0); // the OL row has a number, not a point
    EXPECT_DOUBLE_EQ(series.points().back().ohms, 1500.0);
    EXPECT_EQ(series.stats().passCount(), 51);
    EXPECT_EQ(series.indexExtent().lo, 1.0);
    EXPECT_EQ(series.indexExtent().hi, 52.0);
    // Every time in this test rises, so the series keeps its times sorted.
    EXPECT_TRUE(series.timeSorted());
    EXPECT_EQ(*series.points().back().msecs,
              QDateTime::fromString(timeAt(51), u"yyyy-MM-dd hh:mm:ss").toMSecsSinceEpoch());
}

// A time that cannot be read, or one earlier than the last, ends bisection over times.
TEST(TrendSeries, TimesOutOfOrderOrUnreadableAreNotSorted) {
    // An equal time keeps the order, but a time that goes back, or one that cannot be parsed,
    // clears it. Each row still becomes a point.
    const struct {
        QStringList times;
        bool sorted;
    } cases[] = {
        {{timeAt(0), timeAt(1), timeAt(1)}, true},
        {{timeAt(0), timeAt(2), timeAt(1)}, false},
        {{timeAt(0), QStringLiteral("sometime"), timeAt(2)}, false},
    };
    for (const auto& c : cases) {
        TReadingTable table;
        TrendSeries series(&table);
        for (const QString& t : c.times)
            appendRow(table, t, QStringLiteral("2"), QStringLiteral("Ohm"));
        // flush() takes the pending rows at once, so the test needs no event loop.
        series.flush();
        EXPECT_EQ(series.timeSorted(), c.sorted) << c.times.join(u' ').toStdString();
        EXPECT_EQ(series.points().size(), 3u);
    }
}

// Cleared or loaded, the table is taken again whole; rows gone before their batch are not read;
// a reset numbers from 1 again.
TEST(TrendSeries, StartsOverWithTheTable) {
    TReadingTable table;
    for (int i = 0; i < 5; ++i)
        appendRow(table, timeAt(i), QStringLiteral("7"), QStringLiteral("Ohm"), Verdict::Fail);
    TrendSeries series(&table);
    QSignalSpy retaken(&series, &TrendSeries::retaken);
    QSignalSpy appended(&series, &TrendSeries::appended);

    // This row is still waiting when clear() runs, so its batch must not be read afterwards.
    appendRow(table, timeAt(5), QStringLiteral("8"), QStringLiteral("Ohm"));
    table.clear();
    EXPECT_EQ(retaken.count(), 1);
    EXPECT_FALSE(series.pending());
    series.flush();
    EXPECT_EQ(appended.count(), 0);
    EXPECT_TRUE(series.points().empty());
    EXPECT_EQ(series.stats().failCount(), 0);

    {
        TReadingTable loaded;
        for (int i = 0; i < 3; ++i)
            appendRow(loaded, timeAt(i), QStringLiteral("9"), QStringLiteral("Ohm"), Verdict::Pass);
        // The rows of another table are moved in, and the series takes the table again whole.
        table.takeRows(loaded);
    }
    series.flush();
    EXPECT_EQ(series.points().size(), 3u);
    EXPECT_EQ(series.stats().passCount(), 3);

    // After reset() the next row posted is numbered from 1 again.
    series.reset();
    EXPECT_TRUE(series.points().empty());
    EXPECT_EQ(series.stats().count(), 0);
    appendRow(table, timeAt(9), QStringLiteral("4"), QStringLiteral("Ohm"));
    series.flush();
    EXPECT_EQ(indexes(series), (std::vector<double>{1}));
    EXPECT_EQ(series.indexExtent().lo, 1.0);
}

} // namespace
