// SPDX-License-Identifier: GPL-3.0-or-later
// km305 probe in process, over a simulated CP2110 whose faults the test picks: what it prints
// and what it concludes, as text and as JSON.
#include "bridgeemulator.h"
#include "cli.h"
#include "handoff.h"
#include "hiddescriptor.h"
#include "probe.h"
#include "simbackend.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

using namespace km;

namespace {

// Passed to RefusingChip so that only the probe's attempt to set the line fails, while every other
// report still reaches the emulator.
constexpr uint8_t kGetSetUartConfig = 0x50; // AN434's report for the line settings

// The chip, except that it refuses the reports the test names (as a chip that stalls them).
class RefusingChip : public hid::VirtualDeviceHandler {
public:
    // Wraps a shared chip. `refused` lists report IDs, and each one is matched against the first
    // byte of a feature buffer.
    RefusingChip(std::shared_ptr<hid::VirtualDeviceHandler> chip, std::vector<uint8_t> refused)
        : m_chip(std::move(chip)), m_refused(std::move(refused)) {}
    void attach(hid::InputSink sink) override { m_chip->attach(std::move(sink)); }
    void detach() override { m_chip->detach(); }
    // Interrupt writes pass through unfiltered, so only feature reports can be refused.
    bool onWrite(const uint8_t* data, size_t len) override { return m_chip->onWrite(data, len); }
    // A refused get returns -1 before the inner chip is called, so `buf` keeps whatever the caller
    // put in it.
    int onGetFeature(uint8_t* buf, size_t len) override {
        return refused(buf[0]) ? -1 : m_chip->onGetFeature(buf, len);
    }
    // A refused send returns false without reaching the inner chip, so the emulator's settings
    // stay as they were.
    bool onSendFeature(const uint8_t* data, size_t len) override {
        return !refused(data[0]) && m_chip->onSendFeature(data, len);
    }

private:
    // This is a linear search; an empty list refuses nothing, as
    // `ABridgeThatTakesThemReachesTheMeter` relies on.
    bool refused(uint8_t id) const {
        return std::find(m_refused.begin(), m_refused.end(), id) != m_refused.end();
    }
    std::shared_ptr<hid::VirtualDeviceHandler> m_chip;
    std::vector<uint8_t> m_refused;
};

// `status` stays -1 when the temporary file cannot be opened, so a caller expecting 0 or 1 fails.
struct ProbeRun {
    int status = -1;
    QString out;
};

// RunProbe with its standard output caught in a file.
ProbeRun probeOnce(bool json) {
    // Each run gets a fresh Handoff, so nothing carries over between the text run and the JSON
    // run.
    Handoff handoff;
    QTemporaryFile file;
    if (!file.open()) return {};
    // Flushing before the redirect keeps output already buffered in stdout out of the captured
    // file.
    std::fflush(stdout);
    // This duplicate of the real stdout descriptor is what puts the terminal back afterwards.
    const int saved = dup(STDOUT_FILENO);
    dup2(file.handle(), STDOUT_FILENO);
    ProbeRun r;
    // Default options, so the probe looks at every device the backend reports.
    r.status = RunProbe(TCliOptions{}, json, handoff);
    // Flushing again pushes the probe's buffered output into the file before the descriptor is
    // restored; without it the tail would reach the terminal.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    // The probe wrote through the descriptor, not through QFile, so the read starts explicitly at
    // the beginning.
    file.seek(0);
    r.out = QString::fromUtf8(file.readAll());
    return r;
}

class Probe : public ::testing::Test {
protected:
    // RunProbe's HID calls go to the simulated backend. TearDown unplugs the device and clears the
    // backend, so the next test starts with nothing installed.
    void SetUp() override { hid::setBackend(&backend); }
    void TearDown() override {
        backend.unplug(path);
        hid::setBackend(nullptr);
    }
    // A CP2110 emulator with a VirtualMeter behind it, wrapped so the given reports are refused;
    // its VID:PID is the one the text report names as CP2110.
    void plugCp2110(std::vector<uint8_t> refused) {
        auto chip = std::make_shared<sim::CP2110Emulator>(std::make_shared<sim::VirtualMeter>());
        path = backend.plug(sim::cp2110Interface(0x10C4, 0xEA80, QStringLiteral("P1")),
                            std::make_shared<RefusingChip>(chip, std::move(refused)));
        // An empty path means the plug failed. A fatal assertion here only leaves this helper, so
        // the test body goes on and fails its own checks.
        ASSERT_FALSE(path.isEmpty());
    }
    hid::SimulatedBackend backend;
    QString path;
};

} // namespace

// The text run comes first, then the JSON run. The last line of the text is the verdict, and the
// JSON "verdict" must match it word for word.
TEST_F(Probe, ABridgeThatRefusesTheLineSettingsIsNamedNotTheMeter) {
    plugCp2110({kGetSetUartConfig});
    const ProbeRun text = probeOnce(false);
    EXPECT_EQ(text.status, 1) << qPrintable(text.out);
    EXPECT_TRUE(text.out.contains(QStringLiteral("line settings refused (19200 baud)")))
        << qPrintable(text.out);
    // `trimmed` drops the final newline, so the last element is the verdict line and not an empty
    // string.
    const QString last = text.out.trimmed().split(u'\n').last();
    EXPECT_TRUE(last.startsWith(QStringLiteral("the bridge did not take the line settings (19200 baud)")))
        << qPrintable(last);
    // The refusal must be blamed on the bridge, not taken for a meter that does not answer.
    EXPECT_FALSE(last.contains(QStringLiteral("meter silent")));

    const ProbeRun json = probeOnce(true);
    EXPECT_EQ(json.status, 1);
    const QJsonObject doc = QJsonDocument::fromJson(json.out.toUtf8()).object();
    // One device is plugged, so there must be exactly one node.
    ASSERT_EQ(doc[QStringLiteral("nodes")].toArray().size(), 1) << qPrintable(json.out);
    const QJsonObject exchange =
        doc[QStringLiteral("nodes")].toArray().at(0).toObject()[QStringLiteral("exchange")].toObject();
    // The node opened; only the line setting failed.
    EXPECT_TRUE(exchange[QStringLiteral("opened")].toBool());
    // Comparing with QJsonValue(false) makes a missing key (Undefined) fail, where `toBool` would
    // quietly give false.
    EXPECT_EQ(exchange[QStringLiteral("line_configured")], QJsonValue(false));
    EXPECT_EQ(doc[QStringLiteral("verdict")].toString(), last);
}

// With an empty refusal list the wrapper passes everything through.
TEST_F(Probe, ABridgeThatTakesThemReachesTheMeter) {
    plugCp2110({});
    const ProbeRun json = probeOnce(true);
    EXPECT_EQ(json.status, 0) << qPrintable(json.out);
    const QJsonObject doc = QJsonDocument::fromJson(json.out.toUtf8()).object();
    const QJsonObject exchange =
        doc[QStringLiteral("nodes")].toArray().at(0).toObject()[QStringLiteral("exchange")].toObject();
    EXPECT_EQ(exchange[QStringLiteral("line_configured")], QJsonValue(true));
    EXPECT_TRUE(doc[QStringLiteral("meter_answered")].toBool());
}

// What the probe says about the meter's frame checksum and about line settings another program
// left in the chip (which it names, and which do not keep the meter from answering).
TEST_F(Probe, NamesTheChecksumTheMeterSendsAndTheLineItFoundOnTheChip) {
    using Config = sim::CP2110Emulator::Config;
    // Each case sets whether the meter sends a checksum and what the chip was left holding. It
    // gives the expected frame_checksum text, poll count and uart_not_meters list, and either a
    // text line to find or nullptr, which means no "CP2110 line found" line may appear.
    const struct {
        const char* name;
        bool sendsChecksum;
        Config left;
        const char* checksum; // frame_checksum in the JSON
        int polls;
        QStringList notMeters;
        const char* textLine; // in the text form
    } cases[] = {
        {"meter with the checksum, chip fresh",
         true,
         Config{},
         "checked",
         2,
         {QStringLiteral("115200 baud")},
         "frame checksum: checked, 0 frame(s) failed it"},
        {"meter without the checksum",
         false,
         Config{},
         "not sent by this meter",
         3,
         {QStringLiteral("115200 baud")},
         "frame checksum: not sent by this meter (frames taken unchecked)"},
        {"chip left at 19200 7E1",
         true,
         Config{false, 19200, 2, 0, 2, 0},
         "checked",
         2,
         {QStringLiteral("7 data bits"), QStringLiteral("even parity")},
         "  CP2110 line found at 7 data bits, even parity, not the meter's 19200 8N1 without flow control "
         "(set so when km305 opens it)\n"},
        {"chip left at 9600 8N2 with RTS/CTS",
         true,
         Config{false, 9600, 0, 1, 3, 1},
         "checked",
         2,
         {QStringLiteral("9600 baud"), QStringLiteral("2 stop bits"), QStringLiteral("RTS/CTS flow control")},
         "CP2110 line found at 9600 baud, 2 stop bits, RTS/CTS flow control, not the meter's"},
        {"chip left at the meter's line", true, Config{false, 19200, 0, 0, 3, 0}, "checked", 2, {}, nullptr},
    };
    // Each case runs twice, JSON then text, each time with a fresh meter and chip, so the poll
    // counter starts at zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool json : {true, false}) {
            auto meter = std::make_shared<sim::VirtualMeter>();
            meter->setSendsChecksum(c.sendsChecksum);
            auto chip = std::make_shared<sim::CP2110Emulator>(meter);
            chip->setConfig(c.left);
            path = backend.plug(sim::cp2110Interface(0x10C4, 0xEA80, QStringLiteral("P1")), chip);
            ASSERT_FALSE(path.isEmpty());
            const ProbeRun r = probeOnce(json);
            EXPECT_EQ(r.status, 0) << qPrintable(r.out);
            // Polls are counted on the meter itself and must match the JSON `polls`; the JSON also
            // reports one display frame for each poll.
            EXPECT_EQ(meter->counters().polls, uint64_t(c.polls));
            if (json) {
                const QJsonObject node = QJsonDocument::fromJson(r.out.toUtf8())
                                             .object()[QStringLiteral("nodes")]
                                             .toArray()
                                             .at(0)
                                             .toObject();
                const QJsonObject e = node[QStringLiteral("exchange")].toObject();
                EXPECT_EQ(e[QStringLiteral("frame_checksum")].toString(), QLatin1String(c.checksum));
                EXPECT_EQ(e[QStringLiteral("polls")].toInt(), c.polls);
                EXPECT_EQ(e[QStringLiteral("display_frames")].toInt(), c.polls);
                EXPECT_EQ(e[QStringLiteral("checksum_failures")].toInt(), 0);
                // Compared as variant lists; the case that leaves the meter's own line expects an
                // empty list, meaning nothing is named.
                EXPECT_EQ(node[QStringLiteral("cp2110")][QStringLiteral("uart_not_meters")]
                              .toArray()
                              .toVariantList(),
                          QVariant(c.notMeters).toList());
            } else {
                // With no expected line, the text must not report a line found on the chip at all.
                if (c.textLine)
                    EXPECT_TRUE(r.out.contains(QLatin1String(c.textLine))) << qPrintable(r.out);
                else
                    EXPECT_FALSE(r.out.contains(QStringLiteral("CP2110 line found"))) << qPrintable(r.out);
                // Whatever line was left, the text form reports setting the meter's line.
                EXPECT_TRUE(r.out.contains(QStringLiteral("line set to 19200 8N1, no flow control")))
                    << qPrintable(r.out);
            }
            // The probe leaves the meter's line in the chip.
            const Config now = chip->config();
            // Whatever the chip held before, it must end with the same five values. Packing them
            // into int vectors lets one check print all five on a mismatch.
            EXPECT_EQ(
                (std::vector<int>{int(now.baud), now.parity, now.flowControl, now.dataBits, now.stopBits}),
                (std::vector<int>{19200, 0, 0, 3, 0}));
            backend.unplug(path);
        }
    }
}

// The text form of one node, line by line: what it is, its node, its descriptor, what it was taken
// for, what the chip said, and what the exchange brought.
TEST_F(Probe, TheTextReportOfANode) {
    // A fresh emulator sits at 115200, which is why a line found at 115200 is expected below.
    plugCp2110({});
    const ProbeRun r = probeOnce(false);
    EXPECT_EQ(r.status, 0) << qPrintable(r.out);
    // The udev line is expected only on Linux, matching the `#ifdef`.
    QStringList expected{
        QStringLiteral("sim:hidraw0  10c4:ea80  interface 0  \"CP2110 HID USB-to-UART Bridge\""),
        QStringLiteral("  node: opened"),
#ifdef __linux__
        QStringLiteral("  udev rule 70-km305.rules: not installed; applied: unknown"),
#endif
        QStringLiteral(
            "  descriptor: numbered reports, input 64, output 64, feature 64 bytes (18 feature reports), "
            "usage page ff00"),
        QStringLiteral("  taken for: CP2110 (VID:PID 10c4:ea80 is Silicon Labs' CP2110)"),
        QStringLiteral("  CP2110: part number 0x0a, version 1; UART disabled; 115200 8N1, no flow control"),
        QStringLiteral(
            "  CP2110 line found at 115200 baud, not the meter's 19200 8N1 without flow control (set so "
            "when km305 opens it)"),
        QStringLiteral(
            "  exchange: line set to 19200 8N1, no flow control; 2 poll(s) sent (up to 500 ms for each "
            "answer); 60 bytes back; acknowledgement: yes; display frame: yes, 0.1234 mOhm (sub 2m); "
            "frame checksum: checked, 0 frame(s) failed it"),
        QStringLiteral("meter answers on sim:hidraw0 (CP2110): 0.1234 mOhm (sub 2m)"),
    };
    // The whole output is compared, each line ending in a newline, so an extra, missing or
    // reordered line fails.
    EXPECT_EQ(r.out.toStdString(), (expected.join(u'\n') + u'\n').toStdString());
}
