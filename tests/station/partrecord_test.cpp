// SPDX-License-Identifier: GPL-3.0-or-later
#include "partrecord.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace km {
namespace {

// Subtracting the lead offset before the temperature factor is what makes the result exactly 0.1 ×
// 254.5 / 309.5. Scaling 0.1003 first and then subtracting 0.0003 would be off by 0.0003 × 55 /
// 309.5, about 5.3e-5, far outside the 1e-15 tolerance.
TEST(PartRecord, OffsetFirstThenTemperature) {
    // 100.3 mOhm with 0.3 mOhm of leads, copper at 75 °C: 100 mOhm x 254.5 / 309.5 at 20 °C.
    const auto cu = capture::makeCorrection(75, u"cu", 20);
    ASSERT_TRUE(cu);
    EXPECT_NEAR(correctedValue(0.1003, 0.0003, cu), 0.1 * 254.5 / 309.5, 1e-15);
    // With no temperature correction, only the offset is removed: 0.1003 − 0.0003 = 0.1.
    EXPECT_NEAR(correctedValue(0.1003, 0.0003, std::nullopt), 0.1, 1e-15);
}

TEST(PartRecord, VerdictOfTheCorrectedValue) {
    using Kind = capture::Capture::Kind;
    const Limits limits{0.099, 0.101};
    // When limits are given, they decide the verdict over the meter's own: 0.1 lies in [0.099,
    // 0.101], so the result is Pass even though the meter said Fail.
    EXPECT_EQ(partVerdict(Kind::Settled, 0.1, limits, Verdict::Fail), PartRecord::Verdict::Pass);
    // 0.102 is above the high limit of 0.101, so the result is Fail although the meter reported
    // Pass.
    EXPECT_EQ(partVerdict(Kind::Settled, 0.102, limits, Verdict::Pass), PartRecord::Verdict::Fail);
    // An unstable capture is reported as Unstable before the limits are looked at, even with a
    // value inside them.
    EXPECT_EQ(partVerdict(Kind::Unstable, 0.1, limits, Verdict::Pass), PartRecord::Verdict::Unstable);
    // Without limits, the meter's comparator; without either, none.
    EXPECT_EQ(partVerdict(Kind::Settled, 0.1, {}, Verdict::Fail), PartRecord::Verdict::Fail);
    EXPECT_EQ(partVerdict(Kind::Settled, 0.1, {}, Verdict::None), PartRecord::Verdict::None);
}

TEST(PartRecord, CsvAndJsonCarryTheSameFields) {
    PartRecord r;
    r.sequence = 12;
    r.partId = QStringLiteral("A\"0012, \"x");
    r.lot = QStringLiteral("L\n7");
    // A fixed +3600 s offset with 6 ms checks that the timestamp keeps its milliseconds and is
    // written as +01:00.
    r.time = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 6), Qt::OffsetFromUTC, 3600);
    r.rawOhms = 0.1003;
    r.display = QStringLiteral("100.30");
    r.unit = QStringLiteral("mOhm");
    r.offsetOhms = 0.0003;
    r.temperature = capture::makeCorrection(75, u"cu", 20);
    r.correctedOhms = correctedValue(r.rawOhms, r.offsetOhms, r.temperature);
    r.limits = {0.08, std::nullopt};
    r.verdict = PartRecord::Verdict::Pass;
    r.settleSeconds = 0.25;
    const QByteArray line = partCsvLine(r);
    EXPECT_TRUE(line.endsWith("\r\n"));
    EXPECT_TRUE(line.contains("\"A\"\"0012, \"\"x\"")) << line.toStdString();
    EXPECT_TRUE(line.contains("2026-01-02T03:04:05.006+01:00")) << line.toStdString();
    QJsonParseError e;
    const QJsonObject o = QJsonDocument::fromJson(partJson(r), &e).object();
    ASSERT_EQ(e.error, QJsonParseError::NoError) << partJson(r).toStdString();
    EXPECT_EQ(o.value(QStringLiteral("part_id")).toString(), r.partId);
    EXPECT_EQ(o.value(QStringLiteral("lot")).toString(), r.lot);
    EXPECT_NEAR(o.value(QStringLiteral("corrected")).toDouble(), r.correctedOhms, 1e-12 * r.correctedOhms);
    EXPECT_EQ(o.value(QStringLiteral("material")).toString(), QStringLiteral("cu"));
    EXPECT_TRUE(o.value(QStringLiteral("high")).isNull());
    EXPECT_EQ(o.value(QStringLiteral("verdict")).toString(), QStringLiteral("PASS"));
    // The JSON object has as many keys as the CSV header has columns, so neither format carries a
    // field the other lacks.
    EXPECT_EQ(o.size(), partCsvHeader().size());
}

} // namespace
} // namespace km
