// SPDX-License-Identifier: GPL-3.0-or-later
// km305 inspect's options as ParseInspectCommand reads them: where each accepted value lands, and
// the one line each mistake is refused with (the first mistake, in the order they are checked).
#include "files.h"
#include "inspectmode.h"
#include "stdinlines.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace km;

namespace {

QStringList words(const QStringList& options) {
    return QStringList{QStringLiteral("km305"), QStringLiteral("inspect")} + options;
}

// Every field of a parsed command, one "name=value" each.
QStringList fields(const InspectCommand& c) {
    const InspectSettings& s = c.settings;
    const auto num = [](double v) { return QString::number(v, 'g', 12); };
    const auto opt = [&num](const std::optional<double>& v) { return v ? num(*v) : QStringLiteral("-"); };
    QStringList f{
        QStringLiteral("simulate=%1:%2").arg(c.simulate).arg(c.simulateBridges),
        QStringLiteral("trace=") + c.trace,
        QStringLiteral("devices=") + c.devices.join(u','),
        QStringLiteral("all=%1").arg(c.all),
        QStringLiteral("poll=%1").arg(s.pollMs),
        QStringLiteral("settle=%1").arg(s.capture.settle),
        QStringLiteral("band=%1:%2").arg(int(s.capture.band.kind)).arg(num(s.capture.band.amount)),
        QStringLiteral("settleTime=%1").arg(s.capture.settleTimeMs),
        QStringLiteral("maxGap=%1").arg(s.capture.maxGapMs),
        QStringLiteral("partId=") + s.partId.make(7),
        QStringLiteral("idsFromStdin=%1").arg(s.idsFromStdin),
        QStringLiteral("lot=") + s.lot,
        QStringLiteral("operator=") + s.operatorName,
        QStringLiteral("offset=") + num(s.offsetOhms),
        QStringLiteral("limits=%1:%2").arg(opt(s.limits.lo), opt(s.limits.hi)),
        QStringLiteral("count=%1").arg(s.count),
        QStringLiteral("jsonl=%1").arg(s.jsonl),
        QStringLiteral("onVerdict=") + QDir(s.onVerdict).dirName(),
        QStringLiteral("publish=") + c.publishUrl,
        QStringLiteral("qos=%1").arg(c.publishQos),
        QStringLiteral("ca=") + QDir(c.publishCa).dirName(),
        QStringLiteral("drain=%1").arg(c.publishDrainSeconds),
        QStringLiteral("store=%1:%2").arg(int(c.store.kind)).arg(c.store.url),
        QStringLiteral("output=") + s.output,
        QStringLiteral("rotate=%1:%2").arg(s.rotation.daily).arg(s.rotation.bytes),
        QStringLiteral("help=%1").arg(c.help),
    };
    if (s.temperature)
        f << QStringLiteral("temperature=%1:%2:%3:%4")
                 .arg(num(s.temperature->partC), num(s.temperature->k), num(s.temperature->refC),
                      s.temperature->material);
    return f;
}

// The fields that differ from a run with no options but --store none, space-separated.
std::string changed(const QStringList& options) {
    InspectCommand base, c;
    QString why;
    EXPECT_TRUE(ParseInspectCommand(words({QStringLiteral("--store"), QStringLiteral("none")}), &base, &why));
    if (!ParseInspectCommand(words(options), &c, &why)) return "refused: " + why.toStdString();
    const QStringList before = fields(base);
    QStringList out;
    for (const QString& f : fields(c))
        if (!before.contains(f)) out << f;
    return out.join(u' ').toStdString();
}

std::string refusal(const QStringList& options) {
    InspectCommand c;
    QString why;
    if (ParseInspectCommand(words(options), &c, &why)) return "accepted";
    return why.toStdString();
}

QStringList split(const char* options) {
    return QString::fromUtf8(options).split(u' ', Qt::SkipEmptyParts);
}

// Options, and what one of the readings above makes of them.
struct Case {
    const char* options;
    const char* want;
};

void expectEach(std::string (*outcome)(const QStringList&), std::initializer_list<Case> cases) {
    for (const Case& c : cases)
        EXPECT_EQ(outcome(split(c.options)), c.want) << c.options;
}

TEST(InspectOptions, EachValueLandsInItsField) {
    expectEach(changed, {
                            {"--store none", ""},
                            {"--simulate --store none", "simulate=1:"},
                            {"--simulate=cp2110*2 --store none", "simulate=1:cp2110*2"},
                            {"--trace t.log --store none", "trace=t.log"},
                            {"--device /dev/a --device /dev/b --store none", "devices=/dev/a,/dev/b"},
                            {"--all --store none", "all=1"},
                            {"--poll 20 --store none", "poll=20"},
                            {"--poll 3600000 --store none", "poll=3600000 maxGap=10800000"},
                            {"--poll 1000 --store none", "poll=1000 maxGap=3000"},
                            {"--settle 1 --store none", "settle=1"},
                            {"--settle 1000 --store none", "settle=1000"},
                            {"--band 2 --store none", "band=1:2"},
                            {"--band 0.1% --store none", "band=2:0.1"},
                            {"--settle-time 1.5 --store none", "settleTime=1500"},
                            {"--settle-time 3600 --store none", "settleTime=3600000"},
                            {"--part-id A{n:000} --store none", "partId=A007"},
                            {"--lot L1 --operator Ann --store none", "lot=L1 operator=Ann"},
                            {"--offset 0.35m --store none", "offset=0.00035"},
                            {"--temperature 30 --material cu --store none", "temperature=30:234.5:20:cu"},
                            {"--temperature 30 --material al --ref-temperature 25 --store none",
                             "temperature=30:228:25:al"},
                            {"--limits 99.5m:100.5m --store none", "limits=0.0995:0.1005"},
                            {"--limits :1k --store none", "limits=-:1000"},
                            {"--nominal 100m --tolerance 0.5% --store none", "limits=0.0995:0.1005"},
                            {"--count 1 --store none", "count=1"},
                            {"--format jsonl --store none", "jsonl=1"},
                            {"--format text --store none", ""},
#ifndef _WIN32 // a program found on PATH: sh is POSIX's
                            {"--on-verdict sh --store none", "onVerdict=sh"},
#endif
                            {"--output p.csv --store none", "output=p.csv"},
                            {"--output p.csv --rotate daily --store none", "output=p.csv rotate=1:0"},
                            {"--output p.csv --rotate 10M --store none", "output=p.csv rotate=0:10485760"},
                            {"--output p-{serial}.csv --all --store none", "all=1 output=p-{serial}.csv"},
                            {"--store sqlite:/tmp/x.sqlite", "store=1:sqlite:/tmp/x.sqlite"},
                            {"--help", "store=0: help=1"},
                            {"-h", "store=0: help=1"},
                        });
}

TEST(InspectOptions, TheStationDatabaseUnlessToldOtherwise) {
    InspectCommand c;
    QString why;
    ASSERT_TRUE(ParseInspectCommand(words({}), &c, &why)) << why.toStdString();
    EXPECT_EQ(c.store.kind, history::StoreTarget::Kind::Sqlite);
    EXPECT_EQ(c.store.path, history::defaultStorePath());
    EXPECT_EQ(c.store.url, QStringLiteral("sqlite:") + history::defaultStorePath());
    EXPECT_EQ(c.arguments, QStringLiteral("inspect"));
    ASSERT_TRUE(ParseInspectCommand(words({QStringLiteral("--lot"), QStringLiteral("a b")}), &c, &why));
    EXPECT_EQ(c.arguments, QStringLiteral("inspect --lot a b"));
}

TEST(InspectOptions, IdsFromStdin) {
    if (!StdinLines::available()) {
        EXPECT_EQ(refusal(split("--ids -")), "--ids - is not available in this build");
        return;
    }
    EXPECT_EQ(changed(split("--ids - --store none")), "idsFromStdin=1");
}

TEST(InspectOptions, EachMistakeIsRefusedWithItsReason) {
    expectEach(
        refusal,
        {
            {"--nosuch", "Unknown option 'nosuch'."},
            {"extra", "unexpected argument: extra"},
            {"--trace=", "--trace: an empty name"},
            {"--device=", "--device: an empty name"},
            {"--output=", "--output: an empty name"},
            {"--simulate=nosuch", "--simulate: unknown bridge \"nosuch\" (cp2110 or ch9329)"},
            {"--all --device /dev/a", "--all or --device, not both"},
            {"--device /dev/a --device /dev/b --device /dev/a", "--device /dev/a is named twice"},
            {"--poll 19", "--poll: a whole number of ms from 20 to 3600000"},
            {"--poll 3600001", "--poll: a whole number of ms from 20 to 3600000"},
            {"--poll 1.5", "--poll: a whole number of ms from 20 to 3600000"},
            {"--settle 0", "--settle: a whole number of readings from 1 to 1000"},
            {"--settle 1001", "--settle: a whole number of readings from 1 to 1000"},
            {"--band 0",
             "--band: a number of display counts (2) or a percentage below 100 (0.1%), not \"0\""},
            {"--settle-time 0", "--settle-time: seconds, above 0 and up to 3600"},
            {"--settle-time 3601", "--settle-time: seconds, above 0 and up to 3600"},
            {"--settle-time inf", "--settle-time: seconds, above 0 and up to 3600"},
            {"--part-id A --ids -", "--part-id or --ids, not both"},
            {"--part-id A{x}",
             "--part-id: {x} in \"A{x}\": only {n} and {n:000} (zeros for the digits) are known"},
            {"--ids file.txt", "--ids: - (stdin) is the one source"},
            {"--offset 1x", "--offset: not a value: 1x"},
            {"--temperature 30", "--temperature and --material go together"},
            {"--material cu", "--temperature and --material go together"},
            {"--ref-temperature 25", "--ref-temperature goes with --temperature and --material"},
            {"--temperature warm --material cu", "--temperature: a number of °C"},
            {"--temperature 30 --material cu --ref-temperature cold", "--ref-temperature: a number of °C"},
            {"--temperature 30 --material iron",
             "--material/--temperature: cu, al or K (a positive number, in °C), not \"iron\""},
            {"--limits 1:2 --nominal 1", "--limits or --nominal with --tolerance, not both"},
            {"--limits 1:2 --tolerance 1%", "--limits or --nominal with --tolerance, not both"},
            {"--nominal 1", "--nominal and --tolerance go together"},
            {"--limits 2:1", "--limits: LO must be below HI"},
            {"--nominal x --tolerance 1%", "--nominal/--tolerance: not a value: x"},
            {"--count 0", "--count: a whole number of parts from 1"},
            {"--count many", "--count: a whole number of parts from 1"},
            {"--format csv", "--format: text or jsonl"},
            {"--on-verdict /no/such/program", "--on-verdict: /no/such/program is not an executable file"},
            {"--publish-qos 1", "--publish-qos, --publish-ca and --publish-drain need --publish"},
            {"--publish-ca ca.pem", "--publish-qos, --publish-ca and --publish-drain need --publish"},
            {"--publish-drain 1", "--publish-qos, --publish-ca and --publish-drain need --publish"},
            {"--store mysql://localhost/plant",
             "--store: none, sqlite:PATH or postgresql://USER@HOST[:PORT]/DB, not mysql://localhost/plant"},
            {"--rotate daily", "--rotate needs --output"},
            {"--output p.csv --rotate weekly",
             "--rotate: daily, or a size such as 500K, 10M or 1G, not weekly"},
            {"--output p.csv --all",
             "--output: several meters need {serial} or {device} in the name, one file each"},
            {"--output p.txt",
             "--output: inspect writes its records as CSV: name the file .csv (.txt keeps the "
             "meter log's columns, not a "
             "part's)"},
            {"--output p.jsonl",
             "--output: inspect writes its records as CSV: name the file .csv (.jsonl keeps "
             "the meter log's columns, not "
             "a part's)"},
            // The first mistake in the order they are checked.
            {"--count 0 --poll 5", "--poll: a whole number of ms from 20 to 3600000"},
            {"--format csv --limits 2:1 --settle 0", "--settle: a whole number of readings from 1 to 1000"},
            {"--rotate daily --format csv", "--format: text or jsonl"},
        });
}

#if KM305_PUBLISH
TEST(InspectOptions, Publishing) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString notPem = dir.filePath(QStringLiteral("ca.pem"));
    test::writeAll(notPem, "not a certificate\n");
    EXPECT_EQ(
        changed(split("--publish mqtt://localhost/plant --publish-qos 1 --publish-drain 0 --store none")),
        "publish=mqtt://localhost/plant qos=1 drain=0");
    EXPECT_EQ(refusal(split("--publish nosuch://x")),
              "--publish: the URL must start with mqtt:// or mqtts://");
    EXPECT_EQ(refusal(split("--publish mqtt://localhost/p --publish-qos 2")), "--publish-qos: 0 or 1");
    EXPECT_EQ(refusal(split("--publish mqtt://localhost/p --publish-drain 3601")),
              "--publish-drain: a whole number of seconds from 0 to 3600");
    EXPECT_EQ(refusal(split("--publish mqtt://localhost/p --publish-ca ca.pem")),
              "--publish-ca goes with an mqtts:// --publish");
    EXPECT_EQ(refusal(split("--publish mqtts://localhost/p --publish-ca") + QStringList{notPem}),
              "--publish-ca: " + notPem.toStdString() + " holds no PEM certificate");
}
#else
TEST(InspectOptions, NoPublishingInThisBuild) {
    EXPECT_EQ(refusal(split("--publish mqtt://localhost/plant")), "--publish is not available in this build");
}
#endif

} // namespace
