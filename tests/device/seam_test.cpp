// SPDX-License-Identifier: GPL-3.0-or-later
// The seam itself: simulated handles, the trace, and the real backend on a machine
// without HID devices.
#include "enumerator.h"
#include "hidfixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

using namespace km;

namespace {

class Seam : public km::test::HidSeamTest {};

TEST_F(Seam, SimulatedHandlesCarryReportsBothWaysAndFailOnceUnplugged) {
    auto h = std::make_shared<km::test::RecordingHid>();
    const QString path = sim->plug(km::test::makeInfo({}, 0x10C4, 0xEA80), h);
    EXPECT_TRUE(path.startsWith("sim:hidraw"));
    EXPECT_TRUE(sim->plug(km::test::makeInfo(path, 1, 2), h).isEmpty()); // path taken

    hid::OpenError err = hid::OpenError::Other;
    EXPECT_EQ(hid::backend().open("sim:nothing", &err), nullptr);
    EXPECT_EQ(err, hid::OpenError::NotFound);
    auto a = hid::backend().open(path, &err);
    auto b = hid::backend().open(path);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(err, hid::OpenError::None);

    uint8_t buf[8] = {};
    EXPECT_EQ(a->read(buf, sizeof buf, 0), 0); // nothing yet: time-out
    h->send({0x02, 0x31, 0x32});
    EXPECT_EQ(a->read(buf, 2, 0), 2);          // truncated to the caller's buffer
    EXPECT_EQ(b->read(buf, sizeof buf, 0), 3); // every open handle gets every report
    const uint8_t out[] = {0x03, 0xAB, 0xCD, 0x07};
    EXPECT_EQ(a->write(out, sizeof out), 4);
    uint8_t feat[4] = {0x50};
    EXPECT_EQ(a->getFeature(feat, sizeof feat), 3);
    EXPECT_EQ(feat[1], 0x11);

    // A reader blocked without time-out is released by the unplug.
    int result = 0;
    std::thread reader([&] { result = b->read(buf, sizeof buf, -1); });
    sim->unplug(path);
    reader.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(a->read(buf, sizeof buf, 0), -1);
    EXPECT_EQ(a->write(out, sizeof out), -1);
    EXPECT_FALSE(a->lastError().isEmpty());
    EXPECT_TRUE(sim->enumerate().empty());
}

// A read may block for its whole time-out: a wake-up ends it at once, or the next one when
// none is waiting, and only that one.
TEST_F(Seam, AWakeUpEndsABlockedReadOrTheNextOne) {
    auto h = std::make_shared<km::test::RecordingHid>();
    const QString path = sim->plug(km::test::makeInfo({}, 0x10C4, 0xEA80), h);
    auto handle = hid::backend().open(path);
    ASSERT_TRUE(handle);
    uint8_t buf[8] = {};
    int result = -5;
    std::thread reader([&] { result = handle->read(buf, sizeof buf, -1); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return sim->readsWaiting(path) > 0; }, 10000));
    handle->wakeRead();
    reader.join();
    EXPECT_EQ(result, 0);

    handle->wakeRead();
    EXPECT_EQ(handle->read(buf, sizeof buf, -1), 0); // woken before it began
    h->send({0x02, 0x31, 0x32});
    EXPECT_EQ(handle->read(buf, sizeof buf, -1), 3); // the wake-up was used up: this one waits for data
}

TEST_F(Seam, TraceWritesOneLinePerReportInBothDirections) {
    QTemporaryDir dir;
    const QString file = dir.filePath("trace.txt");
    auto h = std::make_shared<km::test::RecordingHid>();
    const QString path = plug("/dev/hidraw0", 0x10C4, 0xEA80, h);
    auto handle = hid::backend().open(path); // opened before tracing starts: still traced
    ASSERT_TRUE(handle);

    ASSERT_TRUE(hid::setTraceFile(file));
    const uint8_t out[] = {0x07, 0xAB, 0xCD, 0x07, 0x31, 0x00, 0x01, 0xB0};
    handle->write(out, sizeof out);
    const uint8_t setf[] = {0x41, 0x01};
    handle->sendFeature(setf, sizeof setf);
    uint8_t getf[3] = {0x46};
    handle->getFeature(getf, sizeof getf);
    h->send({0x02, 0xab, 0x0c});
    uint8_t in[64];
    handle->read(in, sizeof in, 1000);
    handle->read(in, sizeof in, 0); // a time-out crosses nothing
    ASSERT_TRUE(hid::setTraceFile({}));
    handle->write(out, sizeof out); // not traced any more

    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromLatin1(f.readAll()), "> out 07 AB CD 07 31 00 01 B0\n"
                                                "> set-feature 41 01\n"
                                                "< get-feature 46 11 22\n"
                                                "< in 02 AB 0C\n");
    EXPECT_FALSE(hid::setTraceFile(dir.filePath("no/such/dir/trace.txt")));
}

// The real backend on this machine, whatever it has (HID devices or none, maybe no netlink in a
// sandbox, HID services that do not start under Wine).
TEST(RealBackend, EnumeratesAndWatchesWithoutError) {
    hid::setBackend(nullptr);
    hid::Backend& real = hid::backend();
    const auto list = real.enumerate();
    if (!real.unavailable().isEmpty()) {
        EXPECT_TRUE(list.empty()) << real.unavailable().toStdString();
    }
#ifdef _WIN32
    for (const auto& i : list)
        EXPECT_TRUE(i.path.startsWith(QStringLiteral("\\\\?\\"), Qt::CaseInsensitive))
            << i.path.toStdString();
    const QString missing =
        QStringLiteral("\\\\?\\hid#vid_0000&pid_0000#none#{4d1e55b2-f16f-11cf-88cb-001111000030}");
#else
    if (QDir("/sys/class/hidraw").entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty()) {
        EXPECT_TRUE(list.empty());
    }
    for (const auto& i : list)
        EXPECT_TRUE(i.path.startsWith("/dev/")) << i.path.toStdString();
    const QString missing = QStringLiteral("/dev/hidraw-none");
#endif

    hid::OpenError err = hid::OpenError::None;
    EXPECT_EQ(real.open(missing, &err), nullptr);
    EXPECT_EQ(err, hid::OpenError::NotFound);
    EXPECT_EQ(real.open("", &err), nullptr);

    const bool started = real.startMonitor(); // may be refused in a sandbox
    EXPECT_EQ(real.startMonitor(), started);  // idempotent
    QCoreApplication::processEvents();
    real.stopMonitor();
    real.stopMonitor();

    EXPECT_TRUE(TEnumerator::GetDevices({GUID_DEVINTERFACE_HID}).size() <= list.size());
}

} // namespace
