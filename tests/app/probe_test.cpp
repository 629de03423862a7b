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

constexpr uint8_t kGetSetUartConfig = 0x50; // AN434's report for the line settings

// The chip, except that it refuses the reports the test names (as a chip that stalls them).
class RefusingChip : public hid::VirtualDeviceHandler {
public:
    RefusingChip(std::shared_ptr<hid::VirtualDeviceHandler> chip, std::vector<uint8_t> refused)
        : m_chip(std::move(chip)), m_refused(std::move(refused)) {}
    void attach(hid::InputSink sink) override { m_chip->attach(std::move(sink)); }
    void detach() override { m_chip->detach(); }
    bool onWrite(const uint8_t* data, size_t len) override { return m_chip->onWrite(data, len); }
    int onGetFeature(uint8_t* buf, size_t len) override {
        return refused(buf[0]) ? -1 : m_chip->onGetFeature(buf, len);
    }
    bool onSendFeature(const uint8_t* data, size_t len) override {
        return !refused(data[0]) && m_chip->onSendFeature(data, len);
    }

private:
    bool refused(uint8_t id) const {
        return std::find(m_refused.begin(), m_refused.end(), id) != m_refused.end();
    }
    std::shared_ptr<hid::VirtualDeviceHandler> m_chip;
    std::vector<uint8_t> m_refused;
};

struct ProbeRun {
    int status = -1;
    QString out;
};

// RunProbe with its standard output caught in a file.
ProbeRun probeOnce(bool json) {
    Handoff handoff;
    QTemporaryFile file;
    if (!file.open()) return {};
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(file.handle(), STDOUT_FILENO);
    ProbeRun r;
    r.status = RunProbe(TCliOptions{}, json, handoff);
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    file.seek(0);
    r.out = QString::fromUtf8(file.readAll());
    return r;
}

class Probe : public ::testing::Test {
protected:
    void SetUp() override { hid::setBackend(&backend); }
    void TearDown() override {
        backend.unplug(path);
        hid::setBackend(nullptr);
    }
    void plugCp2110(std::vector<uint8_t> refused) {
        auto chip = std::make_shared<sim::CP2110Emulator>(std::make_shared<sim::VirtualMeter>());
        path = backend.plug(sim::cp2110Interface(0x10C4, 0xEA80, QStringLiteral("P1")),
                            std::make_shared<RefusingChip>(chip, std::move(refused)));
        ASSERT_FALSE(path.isEmpty());
    }
    hid::SimulatedBackend backend;
    QString path;
};

} // namespace

TEST_F(Probe, ABridgeThatRefusesTheLineSettingsIsNamedNotTheMeter) {
    plugCp2110({kGetSetUartConfig});
    const ProbeRun text = probeOnce(false);
    EXPECT_EQ(text.status, 1) << qPrintable(text.out);
    EXPECT_TRUE(text.out.contains(QStringLiteral("line settings refused (19200 baud)")))
        << qPrintable(text.out);
    const QString last = text.out.trimmed().split(u'\n').last();
    EXPECT_TRUE(last.startsWith(QStringLiteral("the bridge did not take the line settings (19200 baud)")))
        << qPrintable(last);
    EXPECT_FALSE(last.contains(QStringLiteral("meter silent")));

    const ProbeRun json = probeOnce(true);
    EXPECT_EQ(json.status, 1);
    const QJsonObject doc = QJsonDocument::fromJson(json.out.toUtf8()).object();
    ASSERT_EQ(doc[QStringLiteral("nodes")].toArray().size(), 1) << qPrintable(json.out);
    const QJsonObject exchange =
        doc[QStringLiteral("nodes")].toArray().at(0).toObject()[QStringLiteral("exchange")].toObject();
    EXPECT_TRUE(exchange[QStringLiteral("opened")].toBool());
    EXPECT_EQ(exchange[QStringLiteral("line_configured")], QJsonValue(false));
    EXPECT_EQ(doc[QStringLiteral("verdict")].toString(), last);
}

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
