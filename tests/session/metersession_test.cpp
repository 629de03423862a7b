// SPDX-License-Identifier: GPL-3.0-or-later
// The meter session on its own: over a real selector and a simulated bridge, and over a
// link the test plays by hand where the meter's answers matter to the byte.
#include "deviceselector.h"
#include "handoff.h"
#include "hidseam.h"
#include "metersession.h"
#include "readingtable.h"
#include "replyassembler.h"
#include "simbackend.h"
#include "simulation.h"

#include "links.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <thread>

using namespace km;
using km::test::HandLink;

namespace {

// A display frame reading "0.1234" with its checksum.
const QByteArray kDisplayFrame = "ABCD170034333231 2E30000000000001 0100000600000000";
const QByteArray kAck = "ABCD07FF001234";

TEST(MeterSession, MeterSilentIsSaidOnceUntilTheMeterAnswersAgain) {
    // Each case feeds one hand-written reply after silence has been reported. The answers field
    // says whether that reply should re-arm silence detection, so that a later run of unanswered
    // polls reports silence a second time.
    struct Case {
        const char* name;
        QByteArray reply;
        bool answers; // an acknowledgement or a display frame; noise is neither
    };
    const Case cases[] = {
        {"acknowledgement", kAck, true},
        {"display frame", QByteArray(kDisplayFrame).replace(' ', ""), true},
        {"noise", "0102", false},
        {"negative acknowledgement", "ABCD07FF011234", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh handoff, link and session for each case, so spy counts and the session's silence
        // state start from zero every time.
        Handoff handoff;
        HandLink link;
        // The option values are passed as they stand; the test then calls Poll by hand rather than
        // waiting on the sampling timer, so silence is counted poll by poll.
        MeterSession session(handoff, MeterSession::Options{std::chrono::milliseconds(1), false});
        session.Bind(&link);
        // Open must succeed before Poll means anything; the HandLink sends nothing back until
        // answer is called.
        ASSERT_TRUE(session.Open());
        QSignalSpy silent(&session, &MeterSession::meterSilent);
        QSignalSpy answered(&session, &MeterSession::meterAnswered);
        // Judged when the next poll goes out: the ones before it had their interval to answer.
        for (int i = 0; i < MeterSession::kSilentPolls; ++i)
            session.Poll();
        // After exactly kSilentPolls polls nothing is reported yet; only poll kSilentPolls + 1
        // finds that all earlier polls had their interval and got no answer.
        EXPECT_EQ(silent.count(), 0);
        session.Poll();
        EXPECT_EQ(silent.count(), 1);
        // Still silent, but the signal has already fired, so the count must stay at one.
        session.Poll();
        EXPECT_EQ(silent.count(), 1) << "said once, not at every poll";

        // answer delivers the bytes to the session at once, so meterAnswered can be checked on the
        // very next line without waiting.
        link.answer(c.reply);
        EXPECT_EQ(answered.count(), c.answers ? 1 : 0);
        // After a real answer, silence is counted afresh. For noise or a negative acknowledgement
        // the session never left its silent state, so the same polls bring no second report.
        for (int i = 0; i < MeterSession::kSilentPolls; ++i)
            session.Poll();
        EXPECT_EQ(silent.count(), 1);
        session.Poll();
        // A worked run: an acknowledgement leaves the count at 1 after kSilentPolls polls and
        // raises it to 2 on the next poll; noise keeps it at 1 throughout.
        EXPECT_EQ(silent.count(), c.answers ? 2 : 1);
        session.Close();
        // The session is closed and the test waits until its command manager is parked on the
        // handoff, before the loop body destroys session, link and handoff.
        handoff.waitServing([&] { return session.CommandManager().Parked(); });
    }
}

// An open session that goes out of scope must close the link itself, emit closed exactly once and
// detach every callback it set on the link.
TEST(MeterSession, DestroyingItClosesTheLinkAndLeavesItUnbound) {
    Handoff handoff;
    HandLink link;
    // Counted through a lambda connected before Open; the session is destroyed at the inner
    // closing brace, and the checks run after that.
    int closedSeen = 0;
    {
        MeterSession session(handoff);
        session.Bind(&link);
        QObject::connect(&session, &MeterSession::closed, [&] { ++closedSeen; });
        ASSERT_TRUE(session.Open());
        // Open starts the sampling timer; the timer type is checked because a coarse timer would
        // let the sampling drift.
        EXPECT_TRUE(session.SamplingTimer().isActive());
        // A coarse timer's lateness adds up over a long log (bench_fleet shows the rate).
        EXPECT_EQ(session.SamplingTimer().timerType(), Qt::PreciseTimer);
    }
    // The destructor, not an explicit Close, is what left the link inactive here.
    EXPECT_FALSE(link.active);
    EXPECT_EQ(closedSeen, 1);
    EXPECT_FALSE(link.opened || link.closed || link.readyRead) << "a link that outlives it calls nothing";
}

// A link that rejects its line settings still counts as open: Connected is true, LinkConfigured is
// false, and linkConfigFailed is emitted once per failed open.
TEST(MeterSession, ALinkThatRefusesTheLineSettingsIsOpenButSaysSo) {
    Handoff handoff;
    HandLink link;
    MeterSession session(handoff, MeterSession::Options{std::chrono::milliseconds(1), false});
    // The three values are handed to the link in this order; the link records them as an array,
    // checked below.
    session.SetLinkConfig({9600, 50, 70});
    session.Bind(&link);
    QSignalSpy failed(&session, &MeterSession::linkConfigFailed);

    // The HandLink reports the configuration as refused while its port still opens.
    link.configResult = false;
    ASSERT_TRUE(session.Open()) << "the link is open; only its settings are not";
    EXPECT_TRUE(session.Connected());
    EXPECT_FALSE(session.LinkConfigured());
    EXPECT_EQ(failed.count(), 1);
    EXPECT_EQ(link.config, (std::array<uint32_t, 3>{9600, 50, 70})) << "the settings asked for";
    session.Close();

    // The next open that takes them clears it.
    link.configResult = true;
    // Reopening the same session with settings that are accepted sets LinkConfigured again, so the
    // flag is worked out anew on each open and does not stay failed.
    ASSERT_TRUE(session.Open());
    EXPECT_TRUE(session.LinkConfigured());
    // The accepted open adds no further linkConfigFailed signal.
    EXPECT_EQ(failed.count(), 1);
    session.Close();
    handoff.waitServing([&] { return session.CommandManager().Parked(); });
}

// The fixture installs a simulated HID backend globally, builds the simulation on top of it and
// plugs one cp2110 bridge. TearDown goes in reverse order: the simulation first, then the global
// backend is unset before it is freed, so the global pointer never refers to a freed backend.
class SimulatedSession : public ::testing::Test {
protected:
    void SetUp() override {
        backend = std::make_unique<hid::SimulatedBackend>();
        hid::setBackend(backend.get());
        sim = std::make_unique<sim::Simulation>(*backend);
        ASSERT_TRUE(sim->plug(QStringLiteral("cp2110")));
    }
    void TearDown() override {
        sim.reset();
        hid::setBackend(nullptr);
        backend.reset();
    }
    Handoff handoff; // made first, gone last
    std::unique_ptr<hid::SimulatedBackend> backend;
    std::unique_ptr<sim::Simulation> sim;
};

TEST_F(SimulatedSession, LogsReadingsThenSaysClosedAndRemovedWhenPulledOutFromAnotherThread) {
    TDeviceSelector selector(handoff);
    MeterSession session(handoff);
    session.Bind(&selector);
    // A short sampling interval so that rows arrive well within the 5-second waits.
    session.SetInterval(20);
    QStringList events;
    QObject::connect(&session, &MeterSession::connected, [&] { events << "connected"; });
    QObject::connect(&session, &MeterSession::closed, [&] { events << "closed"; });
    QObject::connect(&session, &MeterSession::removed,
                     [&](const QString& path) { events << "removed " + path; });
    QSignalSpy rows(&session, &MeterSession::readingLogged);
    QSignalSpy removed(&session, &MeterSession::removed);

    ASSERT_TRUE(session.Open());
    ASSERT_TRUE(session.Connected());
    // Each wait allows up to 5 seconds for another row; a failed wait ends the test instead of
    // looping forever.
    while (rows.count() < 2)
        ASSERT_TRUE(rows.wait(5000));
    // The first argument of readingLogged is the row's index from zero, so the second row carries
    // 1.
    EXPECT_EQ(rows.at(1).at(0).value<qsizetype>(), 1);
    EXPECT_EQ(session.Table().recordCount(), 2);
    EXPECT_FALSE(session.Table().text(1, TReadingTable::aMValue).trimmed().isEmpty());
    // Panel().USB is true while the bridge is connected and goes false after removal, checked at
    // the end.
    EXPECT_TRUE(session.Panel().USB);

    const QString path = sim->path(0);
    // The bridge is pulled from a different thread. The session must still report connected,
    // closed and then removed with the path, in that order, and stop its timer.
    std::thread puller([&] { backend->unplug(path); });
    ASSERT_TRUE(removed.wait(5000));
    puller.join();
    sim->unplug(0); // the simulation learns what the other thread did
    EXPECT_EQ(events, (QStringList{"connected", "closed", "removed " + path}));
    EXPECT_FALSE(session.Connected());
    EXPECT_FALSE(session.SamplingTimer().isActive());
    EXPECT_FALSE(session.Panel().USB);
}

// Two selectors prefer the same bridge path. The first open wins. The second is refused with a
// Held failure naming the path, and it neither polls nor keeps a device.
TEST_F(SimulatedSession, ASecondSessionOnTheSameBridgeIsRefusedUntilTheFirstLetsGo) {
    const QString path = sim->path(0);
    TDeviceSelector first(handoff), second(handoff);
    first.SetPreferredPath(path);
    second.SetPreferredPath(path);
    MeterSession one(handoff), two(handoff);
    one.Bind(&first);
    two.Bind(&second);
    one.SetInterval(20);
    two.SetInterval(20);

    ASSERT_TRUE(one.Open());
    EXPECT_FALSE(two.Open());
    EXPECT_EQ(second.LastOpenFailure(), (TOpenFailure{TOpenFailure::Held, path}));
    EXPECT_FALSE(two.Connected());
    EXPECT_FALSE(two.SamplingTimer().isActive()) << "a refused session does not poll";
    EXPECT_EQ(second.Device(), nullptr);

    // The first goes on logging meanwhile: nothing of the second reached the bridge.
    QSignalSpy rowsOne(&one, &MeterSession::readingLogged);
    // The first session keeps logging rows while the second is refused.
    while (rowsOne.count() < 2)
        ASSERT_TRUE(rowsOne.wait(5000));

    // Once the first session closes, the second opens and its LastOpenFailure is reset to the
    // default value.
    one.Close();
    QSignalSpy rowsTwo(&two, &MeterSession::readingLogged);
    ASSERT_TRUE(two.Open());
    EXPECT_EQ(second.LastOpenFailure(), TOpenFailure{});
    // One logged row is enough to show that the second session now polls the bridge.
    ASSERT_TRUE(rowsTwo.wait(5000));
    // Roles are now reversed: the first session is refused with Held.
    EXPECT_FALSE(one.Open()) << "now the second holds it";
    EXPECT_EQ(first.LastOpenFailure().kind, TOpenFailure::Held);
    two.Close();
}

// One hand-off serves the sessions of several meters at once, as km305 log --all runs them: each
// logs its own meter's rows, and one pulled out mid-run leaves the others logging.
TEST_F(SimulatedSession, SeveralSessionsShareOneHandoffAndOutliveAPulledMeter) {
    // This adds three bridges to the cp2110 plugged by SetUp, hence four in all.
    ASSERT_TRUE(sim->plug(QStringLiteral("cp2110*2,ch9329")));
    ASSERT_EQ(sim->count(), 4u);
    // Each object sits behind a unique_ptr, so the vector can move Meter entries while the
    // sessions, selectors and spies, which point at one another, stay at fixed addresses.
    struct Meter {
        std::unique_ptr<TDeviceSelector> selector;
        std::unique_ptr<MeterSession> session;
        std::unique_ptr<QSignalSpy> rows, closed;
    };
    std::vector<Meter> meters(sim->count());
    for (size_t i = 0; i < meters.size(); ++i) {
        Meter& m = meters[i];
        m.selector = std::make_unique<TDeviceSelector>(handoff);
        m.selector->SetPreferredPath(sim->path(i));
        m.session = std::make_unique<MeterSession>(handoff);
        m.session->Bind(m.selector.get());
        m.session->SetInterval(20);
        m.rows = std::make_unique<QSignalSpy>(m.session.get(), &MeterSession::readingLogged);
        m.closed = std::make_unique<QSignalSpy>(m.session.get(), &MeterSession::closed);
    }
    // Pulled out by its own line's thread, as a cable goes while the others are busy.
    sim->meter(1).setUnplugAfterPolls(3);
    for (Meter& m : meters)
        ASSERT_TRUE(m.session->Open());

    // closed may already have fired before the spy waits, so the count is checked first and the
    // wait is only a fallback.
    ASSERT_TRUE(meters[1].closed->count() > 0 || meters[1].closed->wait(10000));
    const qsizetype rowsAtClose = meters[1].rows->count();
    // The meter is set to vanish after three polls, so at most three rows can have been logged by
    // then.
    EXPECT_LE(rowsAtClose, 3);
    for (size_t i : {0u, 2u, 3u}) {
        SCOPED_TRACE(i);
        Meter& m = meters[i];
        // Each remaining meter must log at least four rows beyond meter 1's final count, which
        // shows it carried on after meter 1 was gone.
        while (m.rows->count() < rowsAtClose + 4)
            ASSERT_TRUE(m.rows->wait(10000));
        EXPECT_TRUE(m.session->Connected());
        EXPECT_EQ(m.closed->count(), 0);
        // Each selector still holds its own preferred bridge, so no session took over another
        // session's path.
        EXPECT_EQ(m.selector->ActiveDevice().DevicePath, sim->path(i));
        EXPECT_FALSE(m.session->Table().text(0, TReadingTable::aMValue).trimmed().isEmpty());
    }
    EXPECT_EQ(meters[1].rows->count(), rowsAtClose) << "nothing logged after its close";
    EXPECT_FALSE(meters[1].session->Connected());
    for (Meter& m : meters)
        m.session->Close();
}

} // namespace

// A frame damaged on the wire once the meter has shown that its frames carry the checksum is
// dropped, counted and traced, never logged; a meter without the checksum is logged as before.
TEST_F(SimulatedSession, AFrameFailingItsChecksumIsNeverLoggedAndTheTraceCountsIt) {
    // Each case sets up meter 0 again and runs a whole open–log–close cycle with its own trace
    // file.
    const struct {
        const char* name;
        bool sendsChecksum;
        // Zero means no frame is damaged, as the "no damage" and no-checksum cases use it.
        uint64_t corruptEvery;
        bool dropped; // the damaged frames are dropped (else, without a checksum, they are read)
    } cases[] = {
        {"every third frame damaged", true, 3, true},
        {"no damage", true, 0, false},
        {"meter without the checksum", false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh temporary directory per case, so each case reads only its own trace notes.
        QTemporaryDir dir;
        const QString trace = dir.filePath(QStringLiteral("trace.txt"));
        ASSERT_TRUE(hid::setTraceFile(trace));
        sim::VirtualMeter& meter = sim->meter(0);
        meter.setDrift(0.0);
        // With no drift and a fixed 1.5, every logged row must read 1.5000; the loop below checks
        // this for every row, damaged case included.
        meter.setResistance(1.5);
        meter.setSendsChecksum(c.sendsChecksum);
        meter.setCorruptEvery(c.corruptEvery);
        // The same meter 0 is reused across cases, so its counters are reset to make
        // corruptedFrames count only this case's frames.
        meter.resetCounters();

        TDeviceSelector selector(handoff);
        MeterSession session(handoff);
        session.Bind(&selector);
        session.SetInterval(20);
        QSignalSpy rows(&session, &MeterSession::readingLogged);
        QSignalSpy failed(&session, &MeterSession::frameChecksumFailed);
        ASSERT_TRUE(session.Open());
        // Seven good rows with every third frame damaged let enough damaged frames go by for the
        // at-least-two failures checked below.
        while (rows.count() < 7)
            ASSERT_TRUE(rows.wait(5000));
        session.Close();
        ASSERT_TRUE(hid::setTraceFile(QString()));

        for (int row = 0; row < session.Table().recordCount(); ++row)
            EXPECT_EQ(session.Table().text(row, TReadingTable::aMValue).trimmed(), QStringLiteral("1.5000"))
                << "row " << row;
        const uint64_t damaged = meter.counters().corruptedFrames;
        // The assembler learns from the frames themselves whether they carry a checksum, so this
        // follows the meter's setting in every case.
        EXPECT_EQ(session.Assembler().ChecksumCarried(), c.sendsChecksum);
        if (c.dropped) {
            EXPECT_GE(session.ChecksumFailures(), 2u);
            EXPECT_LE(session.ChecksumFailures(), damaged); // one may still have been on its way
        } else {
            EXPECT_EQ(session.ChecksumFailures(), 0u);
        }
        // One frameChecksumFailed signal is emitted per counted failure, so the spy and the
        // counter agree exactly.
        EXPECT_EQ(uint64_t(failed.count()), session.ChecksumFailures());

        QFile f(trace);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        QList<QByteArray> notes;
        // Only lines starting "# " are notes; the trace's other lines are ignored here.
        for (const QByteArray& line : f.readAll().split('\n'))
            if (line.startsWith("# ")) notes << line;
        // Each note names the bridge, for a trace several meters share.
        const QByteArray head = "# " + sim->path(0).toUtf8() + ": ";
        QList<QByteArray> expected;
        // When the meter sends checksums there is one announcement note, then one note per dropped
        // frame, numbered from 1 up to ChecksumFailures.
        if (c.sendsChecksum) expected << head + "display frames carry a checksum: checked from here on";
        for (uint64_t k = 1; k <= session.ChecksumFailures(); ++k)
            expected << head + "display frame failed its checksum, dropped (" + QByteArray::number(k) +
                            " so far): AB CD 17";
        ASSERT_EQ(notes.size(), expected.size()) << f.fileName().toStdString();
        for (qsizetype k = 0; k < notes.size(); ++k)
            EXPECT_TRUE(notes[k].startsWith(expected[k])) << notes[k].constData();
    }
}
