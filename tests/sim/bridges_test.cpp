// SPDX-License-Identifier: GPL-3.0-or-later
// The two bridge library layers and device classes against their chip emulators.

#include "ch9329.h"
#include "ch9329api.h"
#include "cp2110.h"
#include "cp2110api.h"
#include "deviceselector.h"
#include "framebuilders.h"
#include "hiddescriptor.h"
#include "recordinghid.h"
#include "simulationfixture.h"

#include <cstring>

using namespace km;
using namespace km::sim;
using km::test::RecordingHid;

namespace {

// Each plug helper puts an emulated chip behind a RecordingHid proxy. The proxy records writes and
// feature reports, and it can inject input reports and fail writes. The helper returns the path
// the simulated backend assigned, which the library layers are then opened with.
class BridgeTest : public km::test::SimulatedBridgesTest {
protected:
    // Shared pointers, because the backend keeps the proxy and the test keeps reaching both the
    // chip and the proxy.
    template <typename Chip> struct Plugged {
        std::shared_ptr<Chip> chip;
        std::shared_ptr<RecordingHid> proxy;
        QString path;
    };

    Plugged<CP2110Emulator> plugCP2110(const QString& serial) {
        Plugged<CP2110Emulator> p;
        p.chip = std::make_shared<CP2110Emulator>(nullptr, 7);
        p.proxy = std::make_shared<RecordingHid>(p.chip);
        // These IDs are the same ones HidUart_GetNumDevices and HidUart_Open are called with
        // below, so only chips plugged this way are enumerated.
        p.path = backend->plug(cp2110Interface(0x10C4, 0xEA80, serial), p.proxy);
        return p;
    }
    Plugged<CH9329Emulator> plugCH9329(const QString& serial) {
        Plugged<CH9329Emulator> p;
        p.chip = std::make_shared<CH9329Emulator>(nullptr, 7);
        p.proxy = std::make_shared<RecordingHid>(p.chip);
        p.path = backend->plug(ch9329Interface(0x1A86, 0xE429, serial), p.proxy);
        return p;
    }

    // Only the path is filled in; it is all the device classes' Open needs in these tests.
    static THIDDeviceInfo record(const QString& path) {
        THIDDeviceInfo info;
        info.DevicePath = path;
        return info;
    }
};

// Bytes 1..n (wrapping past 255), so in a report each byte's value shows its position: for 70
// bytes, values 1 to 70.
std::vector<uint8_t> sequence(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(i + 1);
    return v;
}

// ------------------------------------------------------------------ CP2110 library layer

TEST_F(BridgeTest, Cp2110ListsNamesOpensAndConfigures) {
    auto a = plugCP2110("A1");
    plugCH9329("C1");
    auto b = plugCP2110("B2");

    uint32_t n = 0;
    // The CH9329 plugged in between has other IDs and is not counted, so the index counts only the
    // two CP2110s in plugging order: index 1 is b.
    ASSERT_EQ(HidUart_GetNumDevices(&n, 0x10C4, 0xEA80), HID_UART_SUCCESS);
    EXPECT_EQ(n, 2u);

    struct {
        uint32_t option;
        QString expected;
    } const strings[] = {{HID_UART_GET_VID_STR, "10c4"},
                         {HID_UART_GET_PID_STR, "ea80"},
                         {HID_UART_GET_PATH_STR, b.path},
                         {HID_UART_GET_SERIAL_STR, "B2"},
                         {HID_UART_GET_PRODUCT_STR, "CP2110 HID USB-to-UART Bridge"}};
    for (const auto& s : strings) {
        // One byte more than HID_UART_DEVICE_STRLEN and zero-filled, so the returned string is
        // always terminated.
        char buf[HID_UART_DEVICE_STRLEN + 1] = {};
        ASSERT_EQ(HidUart_GetString(1, 0x10C4, 0xEA80, buf, s.option), HID_UART_SUCCESS) << s.option;
        EXPECT_EQ(QString::fromLatin1(buf), s.expected) << s.option;
    }
    char buf[HID_UART_DEVICE_STRLEN] = {};
    // Index 2 is past the two matching devices.
    EXPECT_EQ(HidUart_GetString(2, 0x10C4, 0xEA80, buf, HID_UART_GET_PATH_STR), HID_UART_DEVICE_NOT_FOUND);

    HID_UART_DEVICE dev = nullptr;
    // Index 0 is a, the first CP2110 plugged; opening it turns only a's UART on.
    ASSERT_EQ(HidUart_Open(&dev, 0, 0x10C4, 0xEA80), HID_UART_SUCCESS);
    EXPECT_TRUE(a.chip->config().uartEnabled); // opening turns the UART on
    EXPECT_FALSE(b.chip->config().uartEnabled);

    uint32_t baud = 0;
    // Seeded with 9 so that any field the call failed to write would stand out.
    uint8_t data = 9, parity = 9, stop = 9, flow = 9;
    ASSERT_EQ(HidUart_GetUartConfig(dev, &baud, &data, &parity, &stop, &flow), HID_UART_SUCCESS);
    EXPECT_EQ(baud, 115200u);
    EXPECT_EQ((std::vector<int>{data, parity, stop, flow}), (std::vector<int>{3, 0, 0, 0}));

    ASSERT_EQ(HidUart_SetUartConfig(dev, 19200, 2, 1, 1, 1), HID_UART_SUCCESS);
    // Report order: baud big-endian, parity, flow, data bits, stop bits.
    EXPECT_EQ(a.proxy->features().back(), km::test::bytes({0x50, 0x00, 0x00, 0x4B, 0x00, 1, 1, 2, 1}));
    ASSERT_EQ(HidUart_GetUartConfig(dev, &baud, &data, &parity, &stop, &flow), HID_UART_SUCCESS);
    EXPECT_EQ(baud, 19200u);
    EXPECT_EQ((std::vector<int>{data, parity, stop, flow}), (std::vector<int>{2, 1, 1, 1}));
    // A data-bits code of 4 and a baud of 100 are both rejected; the configuration set above stays
    // as it was.
    EXPECT_EQ(HidUart_SetUartConfig(dev, 19200, 4, 0, 0, 0), HID_UART_INVALID_PARAMETER);
    EXPECT_EQ(HidUart_SetUartConfig(dev, 100, 3, 0, 0, 0), HID_UART_INVALID_PARAMETER);

    ASSERT_EQ(HidUart_Close(dev), HID_UART_SUCCESS);
    EXPECT_FALSE(a.chip->config().uartEnabled);
}

// 70 bytes go out as two output reports. Each report's first byte is its data count: 63 + 7 = 70.
// The first report is full at 64 bytes.
TEST_F(BridgeTest, Cp2110WriteSplitsIntoReportsOfAtMost63) {
    auto a = plugCP2110("A1");
    HID_UART_DEVICE dev = nullptr;
    ASSERT_EQ(HidUart_Open(&dev, 0, 0x10C4, 0xEA80), HID_UART_SUCCESS);
    const auto data = sequence(70);
    uint32_t written = 0;
    ASSERT_EQ(HidUart_Write(dev, data.data(), 70, &written), HID_UART_SUCCESS);
    EXPECT_EQ(written, 70u);
    const auto w = a.proxy->writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].size(), 64u);
    EXPECT_EQ(w[0][0], 63);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 63, w[0].begin() + 1));
    EXPECT_EQ(w[1][0], 7);
    EXPECT_TRUE(std::equal(data.begin() + 63, data.end(), w[1].begin() + 1));
    // A zero-length write is rejected outright.
    EXPECT_EQ(HidUart_Write(dev, data.data(), 0, &written), HID_UART_INVALID_REQUEST_LENGTH);

    a.proxy->failWrite(3);
    EXPECT_EQ(HidUart_Write(dev, data.data(), 70, &written), HID_UART_WRITE_ERROR);
    // A failed write reports zero bytes written.
    EXPECT_EQ(written, 0u);
    HidUart_Close(dev);
}

TEST_F(BridgeTest, Cp2110ReadCollectsReportsAndTimesOutShort) {
    auto a = plugCP2110("A1");
    HID_UART_DEVICE dev = nullptr;
    ASSERT_EQ(HidUart_Open(&dev, 0, 0x10C4, 0xEA80), HID_UART_SUCCESS);
    ASSERT_EQ(HidUart_SetTimeouts(dev, 30, 30), HID_UART_SUCCESS);

    // Of the four reports injected, only the first and the count-limited part of the last are
    // data: 11 22 33, then 44 55.
    a.proxy->inject({3, 0x11, 0x22, 0x33});
    a.proxy->inject({0x41, 0x01});          // not a data report: ignored
    a.proxy->inject({9, 0x01, 0x02});       // count beyond the report: ignored
    a.proxy->inject({2, 0x44, 0x55, 0xEE}); // surplus byte past the count: ignored
    uint8_t buf[1024];
    uint32_t got = 99;
    // A read of four bytes takes all three from the first report and one from the last, and
    // succeeds.
    EXPECT_EQ(HidUart_Read(dev, buf, 4, &got), HID_UART_SUCCESS);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), km::test::bytes({0x11, 0x22, 0x33, 0x44}));
    // The surplus byte stays for the next call, which then meets its time-out.
    EXPECT_EQ(HidUart_Read(dev, buf, 1024, &got), HID_UART_READ_TIMED_OUT);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(buf[0], 0x55);
    EXPECT_EQ(HidUart_Read(dev, buf, 1024, &got), HID_UART_READ_TIMED_OUT);
    EXPECT_EQ(got, 0u);
    HidUart_Close(dev);
}

TEST_F(BridgeTest, Cp2110ReadHoldingBytesEndsWhenTheLineGoesQuiet) {
    auto a = plugCP2110("A1");
    HID_UART_DEVICE dev = nullptr;
    ASSERT_EQ(HidUart_Open(&dev, 0, 0x10C4, 0xEA80), HID_UART_SUCCESS);
    // A time-out no test run reaches: the read must end on the quiet line, not on it.
    ASSERT_EQ(HidUart_SetTimeouts(dev, 600000, 30), HID_UART_SUCCESS);
    a.proxy->inject({3, 0x11, 0x22, 0x33});
    uint8_t buf[1024];
    uint32_t got = 0;
    // Asked for 1024 bytes with only three available, the read ends once the line goes quiet
    // rather than waiting out the long time-out, yet it still returns the time-out code along with
    // the bytes.
    EXPECT_EQ(HidUart_Read(dev, buf, 1024, &got), HID_UART_READ_TIMED_OUT);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + got), km::test::bytes({0x11, 0x22, 0x33}));
    HidUart_Close(dev);
}

// ------------------------------------------------------------------ CH9329 library layer

TEST_F(BridgeTest, Ch9329OpensByPathOnly) {
    // The CH9329 layer opens by path only. An empty, null or unknown path gives the invalid
    // handle, and an open error set on the backend is reported by CH9329LastOpenError.
    auto c = plugCH9329("C1");
    EXPECT_EQ(CH9329OpenDevicePath(""), CH9329_INVALID_HANDLE);
    EXPECT_EQ(CH9329OpenDevicePath(nullptr), CH9329_INVALID_HANDLE);
    EXPECT_EQ(CH9329OpenDevicePath("sim:nothing"), CH9329_INVALID_HANDLE);
    backend->setOpenError(c.path, hid::OpenError::PermissionDenied);
    EXPECT_EQ(CH9329OpenDevicePath(c.path.toLocal8Bit().constData()), CH9329_INVALID_HANDLE);
    EXPECT_EQ(CH9329LastOpenError(), hid::OpenError::PermissionDenied);
    // Clearing the error lets the same path open with a positive handle.
    backend->setOpenError(c.path, hid::OpenError::None);
    const int h = CH9329OpenDevicePath(c.path.toLocal8Bit().constData());
    EXPECT_GT(h, 0);
    CH9329CloseDevice(h);
    uint32_t len = 0;
    uint8_t buf[64];
    // Reading through a handle after it has been closed fails.
    EXPECT_FALSE(CH9329ReadData(h, buf, &len, nullptr)); // closed handle
}

TEST_F(BridgeTest, Ch9329FramesWritesAndReads) {
    auto c = plugCH9329("C1");
    const int h = CH9329OpenDevicePath(c.path.toLocal8Bit().constData());
    ASSERT_GT(h, 0);
    CH9329SetTimeOut(30, 30);

    const auto data = sequence(70);
    CH9329Event event;
    // The event passed to the write is set once the write completes.
    ASSERT_TRUE(CH9329WriteData(h, data.data(), 70, &event));
    EXPECT_TRUE(event.isSet());
    // Output reports are 65 bytes: a leading zero, the count, then the data, zero-padded. Worked:
    // the second report holds count 7 at index 1 and data at indices 2..8, so everything from
    // index 9 is zero.
    const auto w = c.proxy->writes();
    ASSERT_EQ(w.size(), 2u);
    for (const auto& r : w) {
        EXPECT_EQ(r.size(), 65u);
        EXPECT_EQ(r[0], 0x00);
    }
    EXPECT_EQ(w[0][1], 63);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 63, w[0].begin() + 2));
    EXPECT_EQ(w[1][1], 7);
    EXPECT_TRUE(std::equal(data.begin() + 63, data.end(), w[1].begin() + 2));
    EXPECT_TRUE(std::all_of(w[1].begin() + 9, w[1].end(), [](uint8_t b) { return b == 0; }));

    // Input reports are 64 bytes with the count in byte 0; a zero count is skipped rather than
    // returned as an empty read.
    std::vector<uint8_t> empty(64, 0), three(64, 0);
    three[0] = 3;
    three[1] = 0xA1;
    three[2] = 0xA2;
    three[3] = 0xA3;
    c.proxy->inject(empty); // L = 0: skipped
    c.proxy->inject(three);
    uint8_t buf[64];
    uint32_t len = 77; // the value on entry is not a limit
    ASSERT_TRUE(CH9329ReadData(h, buf, &len, &event));
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 3), km::test::bytes({0xA1, 0xA2, 0xA3}));
    ASSERT_TRUE(CH9329ReadData(h, buf, &len, &event)); // time-out: success with nothing
    EXPECT_EQ(len, 0u);
    CH9329CloseDevice(h);
    // CH9329SetTimeOut takes no handle, so it applies to every device; the default is restored for
    // the tests that follow.
    CH9329SetTimeOut(CH9329_DEFAULT_TIMEOUT_MS, CH9329_DEFAULT_TIMEOUT_MS);
}

TEST_F(BridgeTest, Ch9329ConfigurationIsRecordedNeverWrittenToTheChip) {
    auto c = plugCH9329("C1");
    const int h = CH9329OpenDevicePath(c.path.toLocal8Bit().constData());
    ASSERT_GT(h, 0);
    CH9329Cfg cfg;
    ASSERT_TRUE(CH9329GetCFG(h, cfg.bytes.data()));
    // The layout checked here: byte 0 flags that the chip's report is attached, bytes 6..9 hold
    // the baud big-endian, and the chip's parameter block follows from byte 64.
    EXPECT_EQ(cfg.bytes[0], 1); // the chip's report is attached
    EXPECT_EQ(std::vector<uint8_t>(cfg.bytes.begin() + 6, cfg.bytes.begin() + 10),
              km::test::bytes({0x00, 0x00, 0x4B, 0x00})); // the chip's programmed 19200
    const auto block = c.chip->parameterBlock();
    EXPECT_TRUE(std::equal(block.begin(), block.end(), cfg.bytes.begin() + 64));

    // Writes 0x00002580, which is 9600, into the same four baud bytes.
    cfg.bytes[6] = 0x00;
    cfg.bytes[7] = 0x00;
    cfg.bytes[8] = 0x25;
    cfg.bytes[9] = 0x80;
    ASSERT_TRUE(CH9329SetCFG(h, cfg));
    CH9329Cfg again;
    ASSERT_TRUE(CH9329GetCFG(h, again.bytes.data()));
    EXPECT_EQ(again.bytes[8], 0x25);
    EXPECT_EQ(again.bytes[9], 0x80);
    // The value reads back changed, yet neither the proxy nor the chip saw a feature report:
    // SetCFG only records the configuration.
    EXPECT_TRUE(c.proxy->features().empty());
    EXPECT_EQ(c.chip->featureWrites(), 0u);
    CH9329CloseDevice(h);
    // After close, both getting and setting the configuration fail.
    EXPECT_FALSE(CH9329GetCFG(h, again.bytes.data()));
    EXPECT_FALSE(CH9329SetCFG(h, again));
}

// ------------------------------------------------------------------ device classes

TEST_F(BridgeTest, TCH9329WritesInChunksOf31AndStopsAtAFailure) {
    // Write sends 70 bytes in chunks of 31: 31 + 31 + 8. In the failing case Write returns false
    // with only two chunks recorded, so nothing after the failure is sent.
    auto c = plugCH9329("C1");
    TCH9329 dev(handoff);
    const auto data = sequence(70);
    struct {
        int failAt;
        bool result;
        std::vector<int> lengths;
    } const cases[] = {{0, true, {31, 31, 8}}, {2, false, {31, 31}}};
    CH9329SetTimeOut(20, 20); // so each Close waits only briefly for the read in progress
    for (const auto& tc : cases) {
        ASSERT_TRUE(dev.Open(record(c.path)));
        EXPECT_TRUE(dev.Write(data.data(), 0)); // nothing to send: no library call
        const size_t before = c.proxy->writes().size();
        EXPECT_EQ(before, 0u);
        c.proxy->failWrite(tc.failAt);
        EXPECT_EQ(dev.Write(data.data(), 70), tc.result);
        const auto w = c.proxy->writes();
        std::vector<int> lengths;
        for (size_t i = before; i < w.size(); ++i)
            lengths.push_back(w[i][1]);
        EXPECT_EQ(lengths, tc.lengths);
        dev.Close();
        // The proxy's records are cleared so the next case counts from zero, as the before check
        // expects.
        c.proxy->clear();
    }
    CH9329SetTimeOut(CH9329_DEFAULT_TIMEOUT_MS, CH9329_DEFAULT_TIMEOUT_MS);
    // The last Close left the device without a handle.
    EXPECT_EQ(dev.Handle(), CH9329_INVALID_HANDLE);
}

// SetConfig and Write both fail before any open, and so does an open with an empty path. A second
// Open of an open device is refused, and SetConfig then succeeds without sending any feature
// report.
TEST_F(BridgeTest, TCH9329SetConfigNeedsAnOpenDevice) {
    auto c = plugCH9329("C1");
    TCH9329 dev(handoff);
    EXPECT_FALSE(dev.SetConfig(19200, 100, 100));
    EXPECT_FALSE(dev.Write(reinterpret_cast<const uint8_t*>("x"), 1));
    EXPECT_FALSE(dev.Open(record(QString())));
    ASSERT_TRUE(dev.Open(record(c.path)));
    EXPECT_FALSE(dev.Open(record(c.path))); // already open
    EXPECT_TRUE(dev.SetConfig(19200, 100, 100));
    EXPECT_TRUE(c.proxy->features().empty());
}

TEST_F(BridgeTest, TCP2110OpensThePathAskedFor) {
    auto a = plugCP2110("A1");
    auto b = plugCP2110("B2");
    TCP2110 dev(handoff);
    // Configuring before open fails, and an unknown path does not open.
    EXPECT_FALSE(dev.SetConfig(19200, 100, 100));
    EXPECT_FALSE(dev.Open(record(QStringLiteral("sim:none"))));
    // Case does not matter: Windows records are upper case.
    ASSERT_TRUE(dev.Open(record(b.path.toUpper())));
    EXPECT_TRUE(TDeviceSelector::HeldElsewhere(b.path)) << "held under the node's own spelling";
    EXPECT_TRUE(b.chip->config().uartEnabled);
    EXPECT_FALSE(a.chip->config().uartEnabled);
    // SetConfig's last two arguments become the library's read and write time-outs, as read back
    // below.
    ASSERT_TRUE(dev.SetConfig(19200, 100, 100));
    uint32_t r = 0, w = 0;
    ASSERT_EQ(HidUart_GetTimeouts(dev.Device(), &r, &w), HID_UART_SUCCESS);
    EXPECT_EQ(r, 100u);
    EXPECT_EQ(w, 100u);
    // Close clears Device and turns the chip's UART off again.
    dev.Close();
    EXPECT_EQ(dev.Device(), nullptr);
    EXPECT_FALSE(b.chip->config().uartEnabled);
}

// Another program may leave the chip at any line settings (they hold until it loses power):
// opening sets the meter's whole line, and the meter answers.
TEST_F(BridgeTest, TCP2110SetsTheMetersWholeLineWhateverTheChipHeld) {
    const struct {
        const char* name;
        uint32_t baud;
        uint8_t parity, flow, dataBits, stopBits; // the chip's codes, as Set Feature 0x50 carries them
    } cases[] = {
        {"19200 7E1", 19200, HID_UART_EVEN_PARITY, 0, HID_UART_SEVEN_DATA_BITS, 0},
        {"19200 8N2", 19200, 0, 0, HID_UART_EIGHT_DATA_BITS, HID_UART_LONG_STOP_BIT},
        {"19200 8N1 RTS/CTS", 19200, 0, HID_UART_RTS_CTS_FLOW_CONTROL, HID_UART_EIGHT_DATA_BITS, 0},
        {"19200 8O1", 19200, HID_UART_ODD_PARITY, 0, HID_UART_EIGHT_DATA_BITS, 0},
        {"9600 7E2 RTS/CTS", 9600, HID_UART_EVEN_PARITY, 1, HID_UART_SEVEN_DATA_BITS, HID_UART_LONG_STOP_BIT},
        {"power-up 115200 8N1", 115200, 0, 0, HID_UART_EIGHT_DATA_BITS, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = plugCP2110(QString::fromLatin1(c.name));
        // A Set Feature 0x50 report in the layout given earlier: baud big-endian, then parity,
        // flow, data bits and stop bits. It goes straight to the emulator, as if another program
        // had left the chip this way.
        const uint8_t left[] = {0x50,
                                uint8_t(c.baud >> 24),
                                uint8_t(c.baud >> 16),
                                uint8_t(c.baud >> 8),
                                uint8_t(c.baud),
                                c.parity,
                                c.flow,
                                c.dataBits,
                                c.stopBits};
        ASSERT_TRUE(p.chip->onSendFeature(left, sizeof left));

        TCP2110 dev(handoff);
        std::vector<uint8_t> got;
        dev.SetOnReadyRead(
            [&](const uint8_t* data, int32_t len) { got.insert(got.end(), data, data + len); });
        ASSERT_TRUE(dev.Open(record(p.path)));
        // Whatever the chip held, it ends at 19200 with no parity, no flow control, eight data
        // bits and the short stop bit.
        ASSERT_TRUE(dev.SetConfig(19200, 100, 100));
        const auto cfg = p.chip->config();
        EXPECT_EQ(cfg.baud, 19200u);
        EXPECT_EQ((std::vector<int>{cfg.parity, cfg.flowControl, cfg.dataBits, cfg.stopBits}),
                  (std::vector<int>{HID_UART_NO_PARITY, HID_UART_NO_FLOW_CONTROL, HID_UART_EIGHT_DATA_BITS,
                                    HID_UART_SHORT_STOP_BIT}));
        const auto poll = VirtualMeter::commandFrame(0x31, 0);
        ASSERT_TRUE(dev.Write(poll.data(), 7));
        // 30 bytes is the 7-byte acknowledgement plus the 23-byte display frame, as the end-to-end
        // test below checks.
        ASSERT_TRUE(QTest::qWaitFor([&] { return got.size() >= 30; }, 5000));
        EXPECT_EQ(p.chip->meter().counters().polls, 1u);
        dev.Close();
        // Each case removes its bridge before the next one is plugged.
        backend->unplug(p.path);
    }
}

// The emulator's line is what makes the test above mean anything: at the meter's speed but
// another framing, the poll reaches the meter as noise.
TEST_F(BridgeTest, Cp2110AtTheMetersSpeedButAnotherFramingLeavesTheMeterDeaf) {
    const struct {
        const char* name;
        uint8_t parity, flow, dataBits, stopBits;
    } cases[] = {
        {"7E1", HID_UART_EVEN_PARITY, 0, HID_UART_SEVEN_DATA_BITS, 0},
        {"8N2", 0, 0, HID_UART_EIGHT_DATA_BITS, HID_UART_LONG_STOP_BIT},
        {"8N1 RTS/CTS", 0, HID_UART_RTS_CTS_FLOW_CONTROL, HID_UART_EIGHT_DATA_BITS, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = plugCP2110(QString::fromLatin1(c.name));
        HID_UART_DEVICE dev = nullptr;
        // Opened by index 0 through the library, with this case's bridge the one expected there.
        ASSERT_EQ(HidUart_Open(&dev, 0, 0x10C4, 0xEA80), HID_UART_SUCCESS);
        ASSERT_EQ(HidUart_SetUartConfig(dev, 19200, c.dataBits, c.parity, c.stopBits, c.flow),
                  HID_UART_SUCCESS);
        const auto poll = VirtualMeter::commandFrame(0x31, 0);
        uint32_t written = 0;
        ASSERT_EQ(HidUart_Write(dev, poll.data(), 7, &written), HID_UART_SUCCESS);
        // Waits on the line's delivery counter rather than a fixed time: all 7 bytes reach the
        // meter's end, but with the wrong framing no poll is counted.
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return p.chip->uart().delivered(VirtualUart::End::Meter) == 7; }, 5000));
        EXPECT_EQ(p.chip->meter().counters().polls, 0u);
        HidUart_Close(dev);
        backend->unplug(p.path);
    }
}

TEST_F(BridgeTest, ArrivalFiltersByFeatureLengthOrByIds) {
    // A CH9329 object knows its chip by the 65-byte feature report, whatever the IDs;
    // a CP2110 object by its IDs.
    TCH9329 ch(handoff);
    TCP2110 cp(handoff);
    std::vector<QString> chSeen, cpSeen;
    ch.SetOnArrived([&](const THIDDeviceInfo& d) { chSeen.push_back(d.SerialNumber); });
    cp.SetOnArrived([&](const THIDDeviceInfo& d) { cpSeen.push_back(d.SerialNumber); });
    // This CH9329 emulator is plugged under unrelated IDs, yet the CH9329 object still reports it,
    // while the CP2110 object reports only the chip with its IDs.
    auto chip = std::make_shared<CH9329Emulator>(nullptr, 3);
    backend->plug(ch9329Interface(0x1234, 0x5678, "OTHER-IDS"), chip);
    plugCP2110("CP");
    plugCH9329("CH");
    ASSERT_TRUE(QTest::qWaitFor([&] { return chSeen.size() >= 2 && !cpSeen.empty(); }, 5000));
    // Queued arrival callbacks are flushed before the exact lists are compared, so any misrouted
    // arrival would show up here.
    QCoreApplication::processEvents();
    EXPECT_EQ(chSeen, (std::vector<QString>{"OTHER-IDS", "CH"}));
    EXPECT_EQ(cpSeen, (std::vector<QString>{"CP"}));
}

// ------------------------------------------------------------------ end to end through the meter

class EndToEnd : public BridgeTest, public ::testing::WithParamInterface<BridgeKind> {};

// Run once per bridge kind through the common TDevice interface: one poll must bring back exactly
// the acknowledgement followed by one display frame.
TEST_P(EndToEnd, PollGetsAckAndDisplayFrameThroughTheDeviceObject) {
    sim->add(GetParam());
    std::unique_ptr<TDevice> dev;
    if (GetParam() == BridgeKind::CP2110)
        dev = std::make_unique<TCP2110>(handoff);
    else
        dev = std::make_unique<TCH9329>(handoff);
    std::vector<uint8_t> got;
    dev->SetOnReadyRead([&](const uint8_t* data, int32_t len) {
        ASSERT_GT(len, 0);
        got.insert(got.end(), data, data + len);
    });
    ASSERT_TRUE(dev->Open(record(sim->path(0))));
    ASSERT_TRUE(dev->SetConfig(19200, 100, 100));

    const auto poll = VirtualMeter::commandFrame(0x31, 0);
    ASSERT_EQ(poll, (std::array<uint8_t, 7>{0xAB, 0xCD, 0x07, 0x31, 0x00, 0x01, 0xB0}));
    ASSERT_TRUE(dev->Write(poll.data(), 7));
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.size() >= 30; }, 5000));
    dev->Close();

    const auto ack = VirtualMeter::ackFrame(0);
    // Exactly 30 bytes: the 7-byte acknowledgement first, then the display frame, whose byte 2
    // holds its own length, 23.
    ASSERT_EQ(got.size(), 30u);
    EXPECT_TRUE(std::equal(ack.begin(), ack.end(), got.begin()));
    std::array<uint8_t, 23> frame;
    std::copy(got.begin() + 7, got.end(), frame.begin());
    EXPECT_EQ(frame[2], 23);
    // The decoded panel shows a value starting 0.1 with the milli and ohm flags set, and the meter
    // counts one display frame sent.
    const auto panel = VirtualMeter::decode(frame);
    EXPECT_EQ(panel.main.substr(0, 3), "0.1");
    EXPECT_TRUE(panel.milli && panel.ohm);
    EXPECT_EQ(sim->meter(0).counters().displayFrames, 1u);
}

INSTANTIATE_TEST_SUITE_P(Bridges, EndToEnd, ::testing::Values(BridgeKind::CP2110, BridgeKind::CH9329));

// Without SetUartConfig the CP2110 stays at its 115200 power-up speed, so the meter never counts
// the poll.
TEST_F(BridgeTest, Cp2110LeftAtItsDefaultSpeedGarblesTheMeterLine) {
    sim->add(BridgeKind::CP2110);
    HID_UART_DEVICE dev = nullptr;
    ASSERT_EQ(HidUart_Open(&dev, 0, 0x10C4, 0xEA80), HID_UART_SUCCESS);
    const auto poll = VirtualMeter::commandFrame(0x31, 0);
    uint32_t written = 0;
    ASSERT_EQ(HidUart_Write(dev, poll.data(), 7, &written), HID_UART_SUCCESS);
    // 115200 baud against the meter's 19200: the line's delivery counter tells when
    // the bytes have been through.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return sim->chip(0).uart().delivered(VirtualUart::End::Meter) == 7; }, 5000));
    EXPECT_EQ(sim->meter(0).counters().polls, 0u);
    HidUart_Close(dev);
}

} // namespace
