// SPDX-License-Identifier: GPL-3.0-or-later
// The bytes our CP2110 and CH9329 layers put on the HID seam, checked against tables taken
// from public documents, not against our chip emulators. A recording device stands behind
// the seam (recordinghid.h): it keeps every report the host sends and answers Get Feature
// from the table.
//
// CP2110: Silicon Labs application note AN434, the CP2110/4 HID-to-UART interface (report IDs
// 0x01-0x3F data [n][data]; 0x41 Get/Set UART Enable; 0x43 Purge FIFOs 1=TX 2=RX 3=both;
// 0x46 Get Version Information [part][version], CP2110 part 0x0A; 0x50 Get/Set UART Config
// [baud 4 bytes MSB first][parity][flow][data bits][stop bits]), and its HID-to-UART
// library documentation (AN433) for the read time-out status 0x12.
// CH9329: a public USB capture of a 1A86:E429 meter cable: 64-byte interrupt OUT reports
// [len][data] without report ID (the host writes a leading 00, 65 bytes), 64-byte IN
// reports [len][data] followed by stale bytes, of which only len are data.
#include "ch9329api.h"
#include "cp2110api.h"
#include "framebuilders.h"
#include "handoff.h"
#include "recordinghid.h"
#include "simbackend.h"

#include <gtest/gtest.h>

#include <map>

using namespace km;

namespace {

using Bytes = std::vector<uint8_t>;

// A report as the table gives it, zero-padded to the size the layer sends.
Bytes padded(Bytes head, size_t size) {
    head.resize(size, 0x00);
    return head;
}

class ByteTables : public ::testing::Test {
protected:
    void SetUp() override { hid::setBackend(&backend); }
    void TearDown() override { hid::setBackend(nullptr); }

    std::shared_ptr<test::RecordingHid> plug(uint16_t vid, uint16_t pid, std::map<uint8_t, Bytes> answers) {
        auto dev = std::make_shared<test::RecordingHid>(std::move(answers));
        hid::InterfaceInfo info;
        info.vendorId = vid;
        info.productId = pid;
        path = backend.plug(info, dev);
        return dev;
    }

    hid::SimulatedBackend backend;
    QString path;
};

const Bytes& kPoll = test::kPollFrame;

} // namespace

TEST_F(ByteTables, Cp2110) {
    // Version: CP2110 part 0x0A. Configuration as read back: 115200, no parity, no flow
    // control, 8 data bits (3), short stop bit (0) - the chip's reset state.
    auto chip =
        plug(0x10C4, 0xEA80,
             {{0x46, {0x46, 0x0A, 0x01}}, {0x50, {0x50, 0x00, 0x01, 0xC2, 0x00, 0x00, 0x00, 0x03, 0x00}}});
    HID_UART_DEVICE dev = nullptr;
    ASSERT_EQ(HidUart_Open(&dev, 0, 0x10C4, 0xEA80), HID_UART_SUCCESS);
    // Open: Get Version Information, then Set UART Enable = 1.
    auto log = chip->log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], (std::pair<std::string, Bytes>{"get", {0x46}}));
    EXPECT_EQ(log[1].first, "set");
    EXPECT_EQ(Bytes(log[1].second.begin(), log[1].second.begin() + 2), (Bytes{0x41, 0x01}));
    chip->clear();

    struct Step {
        const char* what;
        std::function<HID_UART_STATUS()> call;
        std::pair<std::string, Bytes> expected; // leading bytes; the rest must be zero
    };
    const Step steps[] = {
        {"set config 19200 8N1",
         [&] {
             return HidUart_SetUartConfig(dev, 19200, HID_UART_EIGHT_DATA_BITS, HID_UART_NO_PARITY,
                                          HID_UART_SHORT_STOP_BIT, HID_UART_NO_FLOW_CONTROL);
         },
         {"set", {0x50, 0x00, 0x00, 0x4B, 0x00, 0x00, 0x00, 0x03, 0x00}}},
        {"set config 9600 7E2 RTS/CTS",
         [&] {
             return HidUart_SetUartConfig(dev, 9600, HID_UART_SEVEN_DATA_BITS, HID_UART_EVEN_PARITY,
                                          HID_UART_LONG_STOP_BIT, HID_UART_RTS_CTS_FLOW_CONTROL);
         },
         {"set", {0x50, 0x00, 0x00, 0x25, 0x80, 0x02, 0x01, 0x02, 0x01}}},
        {"purge both", [&] { return HidUart_FlushBuffers(dev, true, true); }, {"set", {0x43, 0x03}}},
        {"purge transmit", [&] { return HidUart_FlushBuffers(dev, true, false); }, {"set", {0x43, 0x01}}},
        {"purge receive", [&] { return HidUart_FlushBuffers(dev, false, true); }, {"set", {0x43, 0x02}}},
        {"data out",
         [&] {
             uint32_t sent = 0;
             return HidUart_Write(dev, kPoll.data(), uint32_t(kPoll.size()), &sent);
         },
         {"out", {0x07, 0xAB, 0xCD, 0x07, 0x31, 0x00, 0x01, 0xB0}}},
    };
    for (const Step& s : steps) {
        chip->clear();
        EXPECT_EQ(s.call(), HID_UART_SUCCESS) << s.what;
        log = chip->log();
        ASSERT_EQ(log.size(), 1u) << s.what;
        EXPECT_EQ(log[0].first, s.expected.first) << s.what;
        const Bytes& got = log[0].second;
        ASSERT_GE(got.size(), s.expected.second.size()) << s.what;
        EXPECT_LE(got.size(), 64u) << s.what; // no CP2110 report is longer
        EXPECT_EQ(got, padded(s.expected.second, got.size())) << s.what;
    }

    // Configuration get: the report fields come back in the API's argument order.
    uint32_t baud = 0;
    uint8_t data = 9, parity = 9, stop = 9, flow = 9;
    ASSERT_EQ(HidUart_GetUartConfig(dev, &baud, &data, &parity, &stop, &flow), HID_UART_SUCCESS);
    EXPECT_EQ(baud, 115200u);
    EXPECT_EQ(data, HID_UART_EIGHT_DATA_BITS);
    EXPECT_EQ(parity, HID_UART_NO_PARITY);
    EXPECT_EQ(stop, HID_UART_SHORT_STOP_BIT);
    EXPECT_EQ(flow, HID_UART_NO_FLOW_CONTROL);

    // Data in: the report ID is the count; a second report continues the stream.
    ASSERT_EQ(HidUart_SetTimeouts(dev, 1000, 1000), HID_UART_SUCCESS);
    chip->send({0x03, 0xAB, 0xCD, 0x07});
    chip->send({0x04, 0xFF, 0x00, 0x01, 0xB0});
    uint8_t buf[16] = {};
    uint32_t got = 0;
    EXPECT_EQ(HidUart_Read(dev, buf, 7, &got), HID_UART_SUCCESS);
    EXPECT_EQ(Bytes(buf, buf + got), (Bytes{0xAB, 0xCD, 0x07, 0xFF, 0x00, 0x01, 0xB0}));

    // Read time-out: status 0x12 with the bytes that did come, not an error.
    ASSERT_EQ(HidUart_SetTimeouts(dev, 50, 50), HID_UART_SUCCESS);
    chip->send({0x02, 0x11, 0x22});
    EXPECT_EQ(HidUart_Read(dev, buf, 7, &got), HID_UART_READ_TIMED_OUT);
    EXPECT_EQ(HID_UART_READ_TIMED_OUT, 0x12);
    EXPECT_EQ(Bytes(buf, buf + got), (Bytes{0x11, 0x22}));

    // Close: Set UART Enable = 0.
    chip->clear();
    EXPECT_EQ(HidUart_Close(dev), HID_UART_SUCCESS);
    log = chip->log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].first, "set");
    EXPECT_EQ(log[0].second, padded({0x41, 0x00}, log[0].second.size()));
}

TEST_F(ByteTables, Cp2110OfAnotherPartIsRefusedBeforeAnythingIsSet) {
    auto chip = plug(0x10C4, 0xEA80, {{0x46, {0x46, 0x0E, 0x01}}}); // 0x0E: a CP2114
    HID_UART_DEVICE dev = nullptr;
    EXPECT_EQ(HidUart_Open(&dev, 0, 0x10C4, 0xEA80), HID_UART_DEVICE_NOT_SUPPORTED);
    EXPECT_EQ(dev, nullptr);
    for (const auto& [kind, bytes] : chip->log())
        EXPECT_NE(kind, "set");
}

TEST_F(ByteTables, Ch9329) {
    auto chip = plug(0x1A86, 0xE429, {});
    const QByteArray p = path.toLocal8Bit();
    const int h = CH9329OpenDevicePath(p.constData());
    ASSERT_NE(h, CH9329_INVALID_HANDLE);
    chip->clear();

    // Data out: 65 bytes, leading 00 (no report IDs), then [len][data], zero padding.
    CH9329Event event;
    ASSERT_TRUE(CH9329WriteData(h, kPoll.data(), uint32_t(kPoll.size()), &event));
    auto log = chip->log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].first, "out");
    EXPECT_EQ(log[0].second, padded({0x00, 0x07, 0xAB, 0xCD, 0x07, 0x31, 0x00, 0x01, 0xB0}, 65));

    // Data in: as captured, [len][data] and then bytes left over from an earlier report.
    CH9329SetTimeOut(1000, 1000);
    Bytes in = padded({0x07, 0xAB, 0xCD, 0x07, 0xFF, 0x00, 0x01, 0xB0}, 64);
    for (size_t i = 8; i < in.size(); ++i)
        in[i] = uint8_t(0x5A ^ i); // stale, not data
    chip->send(in);
    uint8_t buf[64] = {};
    uint32_t len = 0;
    ASSERT_TRUE(CH9329ReadData(h, buf, &len, &event));
    EXPECT_EQ(Bytes(buf, buf + len), (Bytes{0xAB, 0xCD, 0x07, 0xFF, 0x00, 0x01, 0xB0}));

    // A read time-out is no error, and nothing is invented.
    CH9329SetTimeOut(50, 50);
    len = 99;
    EXPECT_TRUE(CH9329ReadData(h, buf, &len, &event));
    EXPECT_EQ(len, 0u);

    // Configuration: read, never written to the chip.
    chip->clear();
    CH9329Cfg cfg;
    ASSERT_TRUE(CH9329GetCFG(h, cfg.bytes.data()));
    cfg.bytes[6] = 0x00;
    cfg.bytes[7] = 0x00;
    cfg.bytes[8] = 0x4B;
    cfg.bytes[9] = 0x00;
    EXPECT_TRUE(CH9329SetCFG(h, cfg));
    for (const auto& [kind, bytes] : chip->log()) {
        EXPECT_NE(kind, "set");
        EXPECT_NE(kind, "out");
    }
    CH9329CloseDevice(h);
    CH9329SetTimeOut(CH9329_DEFAULT_TIMEOUT_MS, CH9329_DEFAULT_TIMEOUT_MS);
}
