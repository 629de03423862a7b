// SPDX-License-Identifier: GPL-3.0-or-later
// The window's Inspect mode over a virtual meter presenting parts: the parts are captured in
// order by the capture rule, judged on the banner in words, the scanned IDs consumed one per
// part, a sound asked for per verdict (FAIL's own), and leaving gives the log back.
#include "handoff.h"
#include "inspectpanel.h"
#include "mainwindow.h"
#include "readingtable.h"
#include "simbackend.h"
#include "simulation.h"

#include "widgets.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>

using namespace km;
using km::test::child;
using V = PartRecord::Verdict;

namespace {

// Limits 90m..110m: PASS, FAIL, unstable, PASS, FAIL (in another range).
const char kParts[] = "100.2m\n120.5m\nunstable 2\n99.80m\n1.2340\n";
const std::vector<double> kOhms{0.1002, 0.1205, 0, 0.0998, 1.234};
const std::vector<V> kVerdicts{V::Pass, V::Fail, V::Unstable, V::Pass, V::Fail};

class InspectWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        const QString file = dir.filePath(QStringLiteral("parts.txt"));
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kParts);
        f.close();
        hid::setBackend(&backend);
        ASSERT_TRUE(simulation.plug(QStringLiteral("cp2110:parts=") + file));
    }
    void TearDown() override { hid::setBackend(nullptr); }

    QTemporaryDir dir;
    Handoff handoff;
    hid::SimulatedBackend backend;
    sim::Simulation simulation{backend};
};

void scan(QLineEdit* field, const QString& id) {
    QTest::keyClicks(field, id);
    QTest::keyClick(field, Qt::Key_Return);
}

} // namespace

TEST_F(InspectWindow, CapturesThePartsInOrderWithTheirIdsVerdictsAndSounds) {
    TfrmMain w(handoff);
    w.SetDevicePath(simulation.path(0));
    w.show();
    w.btnConnectClick();
    ASSERT_TRUE(w.Session().Connected());
    w.cds1->setLimits({0.090, 0.110});
    const int interval = w.Session().Interval();

    TInspectPanel* panel = w.Inspect();
    ASSERT_NE(panel, nullptr);
    EXPECT_FALSE(panel->isVisible());
    capture::Options options;
    options.settleTimeMs = 1200; // the unstable part wanders for 2 s
    panel->SetCaptureOptions(options);
    std::vector<V> sounds;
    panel->playSound = [&sounds](V v) { sounds.push_back(v); };

    child<QPushButton>(w, "btnInspect")->click();
    ASSERT_TRUE(w.Inspecting());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_FALSE(child<QWidget>(w, "Panel4")->isVisible()) << "the log gives Inspect its place";
    const qsizetype rowsBefore = w.cds1->recordCount();

    // A scanner types two IDs ahead; the third part gets none (numbered), the fourth one typed
    // after the third's verdict.
    auto* field = child<QLineEdit>(w, "edtPartId");
    scan(field, QStringLiteral("SN-1"));
    scan(field, QStringLiteral("SN-2"));
    EXPECT_TRUE(field->text().isEmpty()) << "the field is ready for the next scan";
    ASSERT_EQ(panel->PendingIds().size(), 2u);

    std::vector<QString> banners;
    QObject::connect(panel, &TInspectPanel::recorded, panel, [&](const PartRecord& r) {
        banners.push_back(panel->BannerText());
        if (r.sequence == 3) scan(field, QStringLiteral("SN-4"));
        if (r.sequence == 4) panel->SetMuted(true);
    });
    QSignalSpy recorded(panel, &TInspectPanel::recorded);
    while (recorded.size() < qsizetype(kVerdicts.size()))
        ASSERT_TRUE(recorded.wait(20000)) << "parts so far: " << recorded.size();

    const auto& records = panel->Records();
    ASSERT_EQ(records.size(), kVerdicts.size());
    const QStringList ids{QStringLiteral("SN-1"), QStringLiteral("SN-2"), QStringLiteral("3"),
                          QStringLiteral("SN-4"), QStringLiteral("5")};
    const QStringList words{QStringLiteral("PASS"), QStringLiteral("FAIL"), QStringLiteral("UNSTABLE"),
                            QStringLiteral("PASS"), QStringLiteral("FAIL")};
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        const PartRecord& r = records[i];
        EXPECT_EQ(r.sequence, qint64(i + 1));
        EXPECT_EQ(r.verdict, kVerdicts[i]);
        EXPECT_EQ(r.partId, ids[qsizetype(i)]);
        EXPECT_EQ(banners[i], words[qsizetype(i)]);
        if (kVerdicts[i] != V::Unstable) {
            const double count = r.rawOhms >= 1 ? 1e-4 : 1e-5; // one display count of 1.2340 / 100.20m
            EXPECT_LE(std::fabs(r.rawOhms - kOhms[i]), count * 1.0001) << r.display.toStdString();
        }
    }
    EXPECT_TRUE(panel->PendingIds().empty());
    EXPECT_TRUE(field->text().isEmpty());
    // A sound per verdict until muted before the last part; FAIL asks for its own.
    EXPECT_EQ(sounds, (std::vector<V>{V::Pass, V::Fail, V::Unstable, V::Pass}));
    EXPECT_EQ(panel->PartCount(), 5);
    EXPECT_EQ(panel->PassCount(), 2);
    EXPECT_EQ(panel->FailCount(), 2);
    EXPECT_EQ(panel->UnstableCount(), 1);
    EXPECT_TRUE(child<QLabel>(w, "lblCounts")->text().contains(QStringLiteral("Yield 50.0 %")))
        << child<QLabel>(w, "lblCounts")->text().toStdString();
    EXPECT_EQ(w.cds1->recordCount(), rowsBefore) << "no log row per poll while inspecting";

    // Leaving: the log again, at its own pace, a row per reading.
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    QTest::keyClick(&w, Qt::Key_I, Qt::ControlModifier);
    ASSERT_FALSE(w.Inspecting()) << "Ctrl+I leaves Inspect mode";
    EXPECT_FALSE(panel->isVisible());
    EXPECT_TRUE(child<QWidget>(w, "Panel4")->isVisible());
    EXPECT_EQ(w.Session().Interval(), interval);
    EXPECT_FALSE(child<QPushButton>(w, "btnInspect")->isChecked());
    w.Session().SetInterval(20);
    QSignalSpy rows(w.cds1, &QAbstractItemModel::rowsInserted);
    EXPECT_TRUE(rows.wait(5000));
}
