// SPDX-License-Identifier: GPL-3.0-or-later
// The station's contract with its sinks, over simulated bridges: the order of the calls, all or
// none at start, a refused reading ending one meter, a stop from another thread.

#include "readingtable.h"
#include "simulationfixture.h"
#include "station.h"

#include <QFile>

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

namespace km {
namespace {

// Records every call; what it answers is set per test.
struct Recorder : StationSink {
    explicit Recorder(std::vector<std::string>* calls, std::string name)
        : calls(calls), name(std::move(name)) {}
    int prepare(Station&, QString* why) override {
        calls->push_back(name + " prepare");
        *why = QStringLiteral("refused by ") + QString::fromStdString(name);
        return prepareStatus;
    }
    int start(Station&, QString* why) override {
        calls->push_back(name + " start");
        *why = QStringLiteral("refused by ") + QString::fromStdString(name);
        return startStatus;
    }
    bool reading(StationMeter& meter, qsizetype row, QString* why) override {
        ++readings[meter.device().DevicePath];
        lastRow[meter.device().DevicePath] = row;
        if (onReading) onReading(meter);
        if (meter.device().DevicePath == refuseFrom) {
            *why = QStringLiteral("disk full");
            return false;
        }
        return true;
    }
    void meterEnded(StationMeter& meter) override { ended.push_back(meter.device().DevicePath); }
    void abandon() override { calls->push_back(name + " abandon"); }
    int finish(Station&) override {
        calls->push_back(name + " finish");
        return 0;
    }

    std::vector<std::string>* calls;
    std::string name;
    int prepareStatus = 0;
    int startStatus = 0;
    QString refuseFrom;
    std::function<void(StationMeter&)> onReading;
    std::map<QString, int> readings;
    std::map<QString, qsizetype> lastRow;
    std::vector<QString> ended;
};

constexpr int kStartKey = 7; // START/HOLD

class StationRunner : public test::SimulatedBridgesTest {
protected:
    StationOptions options(qint64 count, bool all = true) {
        StationOptions o;
        o.all = all;
        o.intervalMs = 100;
        o.count = count;
        return o;
    }
    std::vector<std::string> calls;
};

TEST_F(StationRunner, EveryMeterGetsItsCountThenEverySinkFinishesInOrder) {
    ASSERT_TRUE(sim->plug(QStringLiteral("cp2110,ch9329")));
    Station station(handoff, options(3));
    ASSERT_TRUE(station.choose());
    auto first = std::make_unique<Recorder>(&calls, "a");
    auto second = std::make_unique<Recorder>(&calls, "b");
    Recorder* a = first.get();
    Recorder* b = second.get();
    station.addSink(std::move(first));
    station.addSink(std::move(second));
    EXPECT_EQ(station.run(), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"a prepare", "b prepare", "a start", "b start", "a finish",
                                               "b finish"}));
    for (Recorder* r : {a, b}) {
        ASSERT_EQ(r->readings.size(), 2u);
        for (const auto& [path, n] : r->readings)
            EXPECT_EQ(n, 3) << path.toStdString();
    }
    // Both meters ended by their count, each told once.
    EXPECT_EQ(a->ended.size(), 2u);
    for (const auto& meter : station.meters())
        EXPECT_FALSE(meter->session().Connected());
}

TEST_F(StationRunner, ASinkThatCannotStartUndoesTheOthersBeforeAnyReading) {
    ASSERT_TRUE(sim->plug(QStringLiteral("cp2110")));
    Station station(handoff, options(0, false));
    ASSERT_TRUE(station.choose());
    auto first = std::make_unique<Recorder>(&calls, "a");
    auto second = std::make_unique<Recorder>(&calls, "b");
    second->startStatus = 2;
    Recorder* a = first.get();
    station.addSink(std::move(first));
    station.addSink(std::move(second));
    EXPECT_EQ(station.run(), 2);
    EXPECT_EQ(calls, (std::vector<std::string>{"a prepare", "b prepare", "a start", "b start", "a abandon",
                                               "b abandon"}));
    EXPECT_TRUE(a->readings.empty());
    EXPECT_FALSE(station.meters().front()->session().Connected());
}

TEST_F(StationRunner, ARefusalBeforeOpeningTouchesNoBridge) {
    ASSERT_TRUE(sim->plug(QStringLiteral("cp2110")));
    Station station(handoff, options(0, false));
    ASSERT_TRUE(station.choose());
    auto sink = std::make_unique<Recorder>(&calls, "a");
    sink->prepareStatus = 2;
    station.addSink(std::move(sink));
    EXPECT_EQ(station.run(), 2);
    EXPECT_EQ(calls, (std::vector<std::string>{"a prepare"}));
    EXPECT_EQ(sim->meter(0).counters().polls, 0u);
}

// One meter's file failing ends that meter's stream with a failure; the other meter goes on to
// its count, and the refused reading still reaches the later sink (printed, published).
TEST_F(StationRunner, AReadingRefusedEndsThatMeterOnly) {
    ASSERT_TRUE(sim->plug(QStringLiteral("cp2110*2")));
    Station station(handoff, options(4));
    ASSERT_TRUE(station.choose());
    auto first = std::make_unique<Recorder>(&calls, "a");
    auto second = std::make_unique<Recorder>(&calls, "b");
    first->refuseFrom = sim->path(1);
    Recorder* a = first.get();
    Recorder* b = second.get();
    station.addSink(std::move(first));
    station.addSink(std::move(second));
    EXPECT_EQ(station.run(), 1);
    EXPECT_EQ(a->readings[sim->path(1)], 1);
    EXPECT_EQ(b->readings[sim->path(1)], 1);
    EXPECT_EQ(a->readings[sim->path(0)], 4);
    EXPECT_EQ(b->readings[sim->path(0)], 4);
}

// A consumer on another thread (a network client, a publisher) may end the run; the run then
// closes its meters and finishes every sink once.
TEST_F(StationRunner, AStopFromAnotherThreadEndsTheRunCleanly) {
    ASSERT_TRUE(sim->plug(QStringLiteral("cp2110")));
    Station station(handoff, options(0, false));
    ASSERT_TRUE(station.choose());
    auto sink = std::make_unique<Recorder>(&calls, "a");
    std::thread stopper;
    sink->onReading = [&](StationMeter&) {
        if (!stopper.joinable()) stopper = std::thread([&station] { station.stop(3); });
    };
    station.addSink(std::move(sink));
    EXPECT_EQ(station.run(), 3);
    stopper.join();
    EXPECT_EQ(calls.back(), "a finish");
    EXPECT_FALSE(station.meters().front()->session().Connected());
}

// A sink may drive its meter: a key pressed from a reading reaches the meter on the wire.
TEST_F(StationRunner, ASinkMayPressTheMetersKeys) {
    ASSERT_TRUE(sim->plug(QStringLiteral("cp2110")));
    Station station(handoff, options(4, false));
    ASSERT_TRUE(station.choose());
    auto sink = std::make_unique<Recorder>(&calls, "a");
    sink->onReading = [](StationMeter& meter) {
        if (meter.logged() == 0) meter.session().KeyClick(kStartKey);
    };
    station.addSink(std::move(sink));
    EXPECT_EQ(station.run(), 0);
    EXPECT_EQ(sim->meter(0).counters().keys, 1u);
}

// A meter showing one steady value: with repeat off (--no-repeat) only its first reading reaches
// the sinks, however many polls answer with it; with repeat on, every poll's reading does.
TEST_F(StationRunner, RepeatOffLogsASteadyReadingOnce) {
    constexpr uint64_t kPolls = 6;
    for (const bool repeat : {true, false}) {
        SCOPED_TRACE(repeat ? "repeat" : "no repeat");
        sim.reset();
        sim = std::make_unique<sim::Simulation>(*backend);
        ASSERT_TRUE(sim->plug(QStringLiteral("cp2110")));
        sim->meter(0).setDrift(0.0);
        // The bridge goes away after kPolls polls, which ends the run.
        sim->meter(0).setUnplugAfterPolls(kPolls);
        StationOptions o = options(0, false);
        o.repeat = repeat;
        Station station(handoff, o);
        ASSERT_TRUE(station.choose());
        auto sink = std::make_unique<Recorder>(&calls, "a");
        Recorder* a = sink.get();
        station.addSink(std::move(sink));
        station.run();
        EXPECT_EQ(sim->meter(0).counters().polls, kPolls);
        const int readings = a->readings[sim->path(0)];
        if (repeat)
            EXPECT_GE(readings, int(kPolls) - 1);
        else
            EXPECT_EQ(readings, 1);
    }
}

// A run of any length keeps a few rows only: the table is emptied once every sink handled its
// last row, the rows' numbers go on, and each reading's JSON is its own (none served from before).
TEST_F(StationRunner, TheTableKeepsTheLatestRowsOnlyAndTheNumbersGoOn) {
    ASSERT_TRUE(sim->plug(QStringLiteral("cp2110")));
    for (const qsizetype kept : {5, 1}) {
        SCOPED_TRACE(kept);
        StationOptions o = options(12, false);
        o.rowsKept = kept;
        Station station(handoff, o);
        ASSERT_TRUE(station.choose());
        auto sink = std::make_unique<Recorder>(&calls, "a");
        std::vector<qint32> numbers;
        std::vector<QByteArray> json;
        qsizetype most = 0;
        sink->onReading = [&](StationMeter& meter) {
            const TReadingTable& t = meter.session().Table();
            most = std::max(most, t.recordCount());
            numbers.push_back(t.number(t.recordCount() - 1).value_or(-1));
            json.push_back(meter.readingJson(t.recordCount() - 1));
        };
        station.addSink(std::move(sink));
        EXPECT_EQ(station.run(), 0);
        ASSERT_EQ(numbers.size(), 12u);
        for (size_t i = 0; i < numbers.size(); ++i)
            EXPECT_EQ(numbers[i], qint32(i + 1));
        EXPECT_EQ(most, kept);
        // Fewer handled rows than kept remain; a row after them was logged after the count ended
        // the meter (its session closes a moment later) and went to no sink.
        const TReadingTable& left = station.meters().front()->session().Table();
        qsizetype handled = 0;
        for (qsizetype r = 0; r < left.recordCount(); ++r)
            if (left.number(r).value_or(0) <= 12) ++handled;
        EXPECT_LT(handled, kept);
        for (size_t i = 1; i < json.size(); ++i)
            EXPECT_NE(json[i], json[i - 1]) << i;
    }
}

TEST_F(StationRunner, NoBridgeMeansNoRun) {
    Station station(handoff, options(0, false));
    EXPECT_FALSE(station.choose());
    EXPECT_TRUE(station.meters().empty());
}

} // namespace
} // namespace km
