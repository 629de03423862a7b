// SPDX-License-Identifier: GPL-3.0-or-later
// The real backend (the kernel's hidraw calls, libudev discovery and hot-plug, the node lock) against a real
// kernel: a CH9329 cable made as a USB gadget on dummy_hcd (usbgadget.h), so usbhid binds it as it
// binds a plugged cable, and the shipped km305 meets it as a user would. Run as root in
// ../shared/tools/kernel-vm.sh; elsewhere the binary exits 77 (skipped) with one line.
//
// f_hid in this kernel answers every GET_REPORT itself, with zeros: the feature report a CH9329
// node gives here is 64 zero bytes, whatever a real chip would hold. These tests prove the
// transfer (a Get Feature over the control pipe reaches the device and the report comes back
// whole), not what a chip reports; the CH9329 layer, which takes a UART speed from that report
// only when it looks like the chip's parameter block, learns none from zeros. For the same
// reason the CP2110, whose layer needs real feature answers (chip version, UART configuration),
// is tested over /dev/uhid only (uhid_test.cpp).
#include "files.h"
#include "km305process.h"
#include "usbgadget.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <grp.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace km::test;

namespace {

constexpr int kSkipped = 77;
constexpr uid_t kNobody = 65534;
constexpr int kRowWaitMs = 20000; // bounds a wait for a row; never a measure
const QString kSerial = QStringLiteral("KM305GADGET01");
const QString kRuleName = QStringLiteral("70-km305.rules");
const QString kEtcRule = QStringLiteral("/etc/udev/rules.d/70-km305.rules");

// What the guest shows, for the report a run leaves behind.
void note(const QString& line) {
    std::printf("guest: %s\n", qPrintable(line));
    std::fflush(stdout);
}

QString hex(const std::vector<uint8_t>& bytes) {
    QStringList parts;
    for (uint8_t b : bytes)
        parts << QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
    return parts.join(u' ');
}

// A tool of the guest's (udevadm) to its end.
Outcome runTool(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    Outcome r;
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << program.toStdString() << " did not end";
    }
    r.exitCode = p.exitCode();
    r.status = p.exitStatus();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// km305 as an ordinary user with no session (nobody), the way a service or an SSH login runs it.
Outcome runKm305AsNobody(const QStringList& args) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), QStringLiteral("/nonexistent"));
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    return km::test::runKm305(args, env, [](QProcess& p) {
        p.setWorkingDirectory(QStringLiteral("/"));
        p.setChildProcessModifier([] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                ::_exit(126);
        });
    });
}

// `udevadm info` of a node: its properties.
std::map<QString, QString> udevProperties(const QString& node) {
    const Outcome o =
        runTool(QStringLiteral("udevadm"), {QStringLiteral("info"), QStringLiteral("--query=property"),
                                            QStringLiteral("--name=") + node});
    std::map<QString, QString> props;
    for (const QByteArray& line : lines(o.out)) {
        const qsizetype eq = line.indexOf('=');
        if (eq > 0) props[QString::fromUtf8(line.left(eq))] = QString::fromUtf8(line.mid(eq + 1));
    }
    return props;
}

bool hasTag(const std::map<QString, QString>& props, const char* key, const char* tag) {
    auto it = props.find(QString::fromLatin1(key));
    return it != props.end() && it->second.split(u':', Qt::SkipEmptyParts).contains(QString::fromLatin1(tag));
}

QString tagsText(const std::map<QString, QString>& props) {
    auto value = [&](const char* key) {
        auto it = props.find(QString::fromLatin1(key));
        return it == props.end() ? QStringLiteral("(none)") : it->second;
    };
    return QStringLiteral("TAGS=%1 CURRENT_TAGS=%2").arg(value("TAGS"), value("CURRENT_TAGS"));
}

struct NodeMode {
    QString text; // "crw------- 0:0, no ACL"
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool acl = false;
};

NodeMode nodeMode(const QString& node) {
    NodeMode m;
    struct stat st {};
    const QByteArray path = QFile::encodeName(node);
    if (::stat(path.constData(), &st) != 0) return m;
    m.mode = st.st_mode & 07777;
    m.uid = st.st_uid;
    m.gid = st.st_gid;
    m.acl = ::getxattr(path.constData(), "system.posix_acl_access", nullptr, 0) >= 0;
    m.text = QStringLiteral("mode %1 owner %2:%3, %4")
                 .arg(m.mode, 4, 8, QLatin1Char('0'))
                 .arg(m.uid)
                 .arg(m.gid)
                 .arg(m.acl ? QStringLiteral("an ACL") : QStringLiteral("no ACL"));
    return m;
}

// The probe's record of one node, from `km305 probe --json`.
QJsonObject probeNode(const Outcome& o, const QString& node) {
    const QJsonArray nodes = QJsonDocument::fromJson(o.out).object().value(QStringLiteral("nodes")).toArray();
    for (const QJsonValue& v : nodes)
        if (v.toObject().value(QStringLiteral("node")).toString() == node) return v.toObject();
    return {};
}

class GadgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        gadget = std::make_unique<Ch9329Gadget>(kSerial);
        gadget->meter().setDrift(0); // one reading throughout, so every row can be checked
        QString error;
        ASSERT_TRUE(gadget->plug(&error)) << error.toStdString();
        node = gadget->node();
        ASSERT_FALSE(node.isEmpty());
        reading = QString::fromStdString(gadget->meter().panel().main).trimmed();
    }
    void TearDown() override {
        gadget.reset();
        EXPECT_TRUE(QDir(QStringLiteral("/sys/kernel/config/usb_gadget")).isEmpty())
            << "configfs tree left behind";
    }

    std::unique_ptr<Ch9329Gadget> gadget;
    QString node;
    QString reading; // the meter's main display, as every row carries it
};

// A logger started on the cable, its first `n` rows awaited as they come.
class RunningLogger {
public:
    explicit RunningLogger(const QStringList& args) {
        m_process.start(km305Program(), QStringList{QStringLiteral("log")} + args);
    }
    ~RunningLogger() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    bool waitForRows(int n) {
        while (m_out.count('\n') < n) {
            if (!m_process.waitForReadyRead(kRowWaitMs)) return false;
            m_out += m_process.readAllStandardOutput();
        }
        return true;
    }
    Outcome finish() {
        Outcome r;
        if (!m_process.waitForFinished(60000)) ADD_FAILURE() << "km305 log did not end";
        r.exitCode = m_process.exitCode();
        r.status = m_process.exitStatus();
        r.out = m_out + m_process.readAllStandardOutput();
        r.err = m_process.readAllStandardError();
        return r;
    }
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_out;
};

TEST_F(GadgetTest, ListNamesTheCableAsTheKernelMadeIt) {
    const Outcome o = runKm305({QStringLiteral("list")});
    EXPECT_EQ(o.exitCode, 0) << o.err.toStdString();
    const QByteArray expected = QStringLiteral("CH9329\t%1\t1a86:e429\t%2").arg(node, kSerial).toUtf8();
    EXPECT_EQ(lines(o.out), QList<QByteArray>{expected}) << o.out.toStdString();
}

TEST_F(GadgetTest, ProbeTellsWhatTheKernelShowsAndPollsTheMeter) {
    const Outcome json = runKm305({QStringLiteral("probe"), QStringLiteral("--json")});
    EXPECT_EQ(json.exitCode, 0) << json.err.toStdString();
    const QJsonObject doc = QJsonDocument::fromJson(json.out).object();
    EXPECT_TRUE(doc.value(QStringLiteral("meter_answered")).toBool());
    const QJsonObject n = probeNode(json, node);
    ASSERT_FALSE(n.isEmpty()) << json.out.toStdString();
    EXPECT_EQ(n.value(QStringLiteral("vid_pid")).toString(), QStringLiteral("1a86:e429"));
    EXPECT_EQ(n.value(QStringLiteral("serial")).toString(), kSerial);
    EXPECT_EQ(n.value(QStringLiteral("interface")).toInt(-1), 0);
    EXPECT_EQ(n.value(QStringLiteral("manufacturer")).toString(), QLatin1String(Ch9329Gadget::kManufacturer));
    EXPECT_EQ(n.value(QStringLiteral("product")).toString(), QLatin1String(Ch9329Gadget::kProduct));
    EXPECT_EQ(n.value(QStringLiteral("bridge")).toString(), QStringLiteral("CH9329"));

    // The kernel hands the descriptor over as the device gave it.
    const QJsonObject d = n.value(QStringLiteral("descriptor")).toObject();
    EXPECT_EQ(d.value(QStringLiteral("bytes")).toString(), hex(Ch9329Gadget::reportDescriptor()));
    EXPECT_FALSE(d.value(QStringLiteral("numbered")).toBool(true));
    EXPECT_EQ(d.value(QStringLiteral("input_length")).toInt(), 65);
    EXPECT_EQ(d.value(QStringLiteral("output_length")).toInt(), 65);
    EXPECT_EQ(d.value(QStringLiteral("feature_length")).toInt(), 65);
    EXPECT_EQ(d.value(QStringLiteral("feature_reports")).toInt(), 1);
    EXPECT_EQ(d.value(QStringLiteral("usage_page")).toString(), QStringLiteral("ffa0"));

    // f_hid's zeros (see the top of this file): all 64 data bytes arrive, and only they.
    const QString zeros = hex(std::vector<uint8_t>(64, 0));
    EXPECT_EQ(n.value(QStringLiteral("ch9329")).toObject().value(QStringLiteral("feature_report")).toString(),
              zeros);

    const QJsonObject e = n.value(QStringLiteral("exchange")).toObject();
    EXPECT_TRUE(e.value(QStringLiteral("opened")).toBool());
    EXPECT_TRUE(e.value(QStringLiteral("poll_written")).toBool());
    EXPECT_TRUE(e.value(QStringLiteral("acknowledged")).toBool());
    EXPECT_TRUE(e.value(QStringLiteral("display_frame")).toBool());
    EXPECT_TRUE(e.value(QStringLiteral("reading")).toString().startsWith(reading)) << json.out.toStdString();
    EXPECT_GE(gadget->meter().counters().polls, 1u);

    const Outcome text = runKm305({QStringLiteral("probe")});
    EXPECT_EQ(text.exitCode, 0) << text.err.toStdString();
    ASSERT_FALSE(lines(text.out).isEmpty());
    const QString first = QString::fromUtf8(lines(text.out).front());
    for (const QString& field : {node, QStringLiteral("1a86:e429"), QStringLiteral("interface 0"),
                                 QStringLiteral("\"%1\"").arg(QLatin1String(Ch9329Gadget::kProduct))})
        EXPECT_TRUE(first.contains(field)) << first.toStdString();
    EXPECT_TRUE(text.out.contains(zeros.toUtf8())) << text.out.toStdString();
    EXPECT_TRUE(lines(text.out).back().startsWith(
        QStringLiteral("meter answers on %1 (CH9329): %2").arg(node, reading).toUtf8()))
        << text.out.toStdString();
}

TEST_F(GadgetTest, LogPrintsTheMetersReadings) {
    const struct {
        const char* name;
        QStringList args;
    } cases[] = {
        {"the first bridge", {QStringLiteral("--count"), QStringLiteral("3")}},
        {"the node named",
         {QStringLiteral("--device"), node, QStringLiteral("--count"), QStringLiteral("3")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t before = gadget->reportsFromHost();
        const Outcome o = runKm305(QStringList{QStringLiteral("log")} + c.args);
        EXPECT_EQ(o.exitCode, 0) << o.err.toStdString();
        const QList<QByteArray> printed = lines(o.out);
        ASSERT_EQ(printed.size(), 3) << o.out.toStdString();
        for (const QByteArray& row : printed) {
            const QList<QByteArray> fields = row.split('\t');
            ASSERT_GE(fields.size(), 3) << row.toStdString();
            EXPECT_EQ(QString::fromLatin1(fields[2]), reading) << row.toStdString();
        }
        // Every reading came through the gadget: each needed a poll the chip took from the host.
        EXPECT_GE(gadget->reportsFromHost() - before, 3u);
    }
}

TEST_F(GadgetTest, UnplugDuringLogKeepsTheRowsAndReplugBringsANewNode) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("run.txt"));
    RunningLogger logger({QStringLiteral("--output"), file});
    ASSERT_TRUE(logger.waitForRows(2)) << logger.process().readAllStandardError().toStdString();

    const QString before = gadget->sysPath();
    QString error;
    ASSERT_TRUE(gadget->unplug(&error)) << error.toStdString();
    const Outcome o = logger.finish();
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_TRUE(o.err.contains("the bridge was removed")) << o.err.toStdString();
    const QList<QByteArray> printed = lines(o.out);
    ASSERT_GE(printed.size(), 2);
    // The file holds every row printed, and nothing else: a header line, then the rows.
    QList<QByteArray> saved = lines(readAll(file), true);
    ASSERT_FALSE(saved.isEmpty()) << "nothing saved in " << file.toStdString();
    saved.removeFirst();
    EXPECT_EQ(saved, printed);

    ASSERT_TRUE(gadget->plug(&error)) << error.toStdString();
    EXPECT_NE(gadget->sysPath(), before); // a new device, whatever its node's number
    const Outcome list = runKm305({QStringLiteral("list")});
    EXPECT_EQ(
        lines(list.out),
        QList<QByteArray>{QStringLiteral("CH9329\t%1\t1a86:e429\t%2").arg(gadget->node(), kSerial).toUtf8()});
}

TEST_F(GadgetTest, ABridgeOneKm305PollsIsLeftAloneByTheNext) {
    RunningLogger first({QStringLiteral("--device"), node});
    ASSERT_TRUE(first.waitForRows(1)) << first.process().readAllStandardError().toStdString();

    const Outcome second = runKm305({QStringLiteral("log"), QStringLiteral("--device"), node,
                                     QStringLiteral("--count"), QStringLiteral("1")});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_TRUE(second.err.contains(QStringLiteral("%1 is held by another km305").arg(node).toUtf8()))
        << second.err.toStdString();

    const Outcome probe = runKm305({QStringLiteral("probe"), QStringLiteral("--json")});
    EXPECT_EQ(probe.exitCode, 1);
    EXPECT_TRUE(probeNode(probe, node)
                    .value(QStringLiteral("exchange"))
                    .toObject()
                    .value(QStringLiteral("held_elsewhere"))
                    .toBool())
        << probe.out.toStdString();

    first.process().terminate(); // SIGTERM ends a logger as Ctrl+C does
    const Outcome o = first.finish();
    EXPECT_EQ(o.exitCode, 0) << o.err.toStdString();
}

// Without a rule the node is root's alone (mode 0600): every way in refuses an ordinary user and
// names the node and the rule.
TEST_F(GadgetTest, AnOrdinaryUserIsToldWhichNodeAndWhichRule) {
    ASSERT_FALSE(QFileInfo::exists(kEtcRule)) << "this guest has the rule already";
    note(QStringLiteral("%1 without the rule: %2").arg(node, nodeMode(node).text));
    const struct {
        const char* name;
        QStringList args;
        int exitCode;
    } cases[] = {
        {"list", {QStringLiteral("list")}, 0},
        {"log", {QStringLiteral("log"), QStringLiteral("--count"), QStringLiteral("1")}, 1},
        {"log --device",
         {QStringLiteral("log"), QStringLiteral("--device"), node, QStringLiteral("--count"),
          QStringLiteral("1")},
         1},
        {"probe", {QStringLiteral("probe")}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = runKm305AsNobody(c.args);
        EXPECT_EQ(o.exitCode, c.exitCode) << o.err.toStdString();
        EXPECT_FALSE(o.out.contains("1a86:e429\t")) << o.out.toStdString(); // no bridge listed
        const QString err = QString::fromUtf8(o.err);
        EXPECT_TRUE(err.contains(QStringLiteral("no permission"), Qt::CaseInsensitive))
            << o.err.toStdString();
        EXPECT_TRUE(err.contains(node)) << o.err.toStdString();
        EXPECT_TRUE(err.contains(kRuleName)) << o.err.toStdString();
        note(QStringLiteral("nobody: km305 %1 -> exit %2: %3")
                 .arg(c.args.join(u' '))
                 .arg(o.exitCode)
                 .arg(err.trimmed()));
    }
    EXPECT_EQ(gadget->reportsFromHost(), 0u);
}

// The rule installed in the guest's /etc/udev/rules.d for one test; removed (and udev told) after.
class InstalledRule {
public:
    ~InstalledRule() { remove(); }
    bool install() {
        m_installed = QFile::copy(QStringLiteral(KM305_RULE_FILE), kEtcRule);
        return m_installed && reload();
    }
    bool remove() {
        if (!m_installed) return true;
        m_installed = false;
        return QFile::remove(kEtcRule) && reload();
    }

private:
    static bool reload() {
        return runTool(QStringLiteral("udevadm"), {QStringLiteral("control"), QStringLiteral("--reload")})
                   .exitCode == 0;
    }
    bool m_installed = false;
};

// What 70-km305.rules does and does not do, step by step: the facts the probe's advice rests on.
TEST_F(GadgetTest, TheRuleTagsTheNodeAndTheProbeSaysSo) {
    ASSERT_FALSE(QFileInfo::exists(kEtcRule)) << "this guest has the rule already";
    for (const QString& dir :
         {QStringLiteral("/run/udev/rules.d"), QStringLiteral("/usr/local/lib/udev/rules.d"),
          QStringLiteral("/usr/lib/udev/rules.d"), QStringLiteral("/lib/udev/rules.d")})
        if (QFileInfo::exists(dir + u'/' + kRuleName))
            GTEST_SKIP() << "the rule is installed in " << dir.toStdString();
    const bool logind = QFileInfo::exists(QStringLiteral("/run/systemd/seats"));
    note(QStringLiteral("logind %1 (/run/systemd/seats %2)")
             .arg(logind ? QStringLiteral("runs") : QStringLiteral("does not run"),
                  logind ? QStringLiteral("present") : QStringLiteral("absent")));
    auto trigger = [&] {
        const Outcome t =
            runTool(QStringLiteral("udevadm"), {QStringLiteral("trigger"), QStringLiteral("--action=change"),
                                                QStringLiteral("--settle"), gadget->sysPath()});
        ASSERT_EQ(t.exitCode, 0) << t.err.toStdString();
    };
    // What udev holds of the node and what the probe (as root) makes of it.
    auto expectState = [&](const char* step, bool tagged, bool sticky, bool ruleFound) {
        SCOPED_TRACE(step);
        const auto props = udevProperties(node);
        note(QStringLiteral("%1: %2; %3").arg(QLatin1String(step), tagsText(props), nodeMode(node).text));
        EXPECT_EQ(hasTag(props, "CURRENT_TAGS", "uaccess"), tagged);
        EXPECT_EQ(hasTag(props, "TAGS", "uaccess"), sticky);
        const Outcome probe = runKm305({QStringLiteral("probe"), QStringLiteral("--json")});
        const QJsonObject access = probeNode(probe, node).value(QStringLiteral("access")).toObject();
        note(QStringLiteral("%1: probe access %2")
                 .arg(QLatin1String(step),
                      QString::fromUtf8(QJsonDocument(access).toJson(QJsonDocument::Compact))));
        EXPECT_EQ(access.value(QStringLiteral("rule_applied")).toBool(!tagged), tagged)
            << probe.out.toStdString();
        EXPECT_EQ(access.value(QStringLiteral("rule_installed")).toArray().contains(kEtcRule), ruleFound);
        const Outcome nobody = runKm305AsNobody({QStringLiteral("list")});
        note(QStringLiteral("%1: nobody: km305 list -> exit %2: %3")
                 .arg(QLatin1String(step))
                 .arg(nobody.exitCode)
                 .arg(QString::fromUtf8(nobody.err).trimmed()));
        EXPECT_TRUE(QString::fromUtf8(nobody.err).contains(node)) << nobody.err.toStdString();
    };

    expectState("no rule", false, false, false);

    InstalledRule rule;
    ASSERT_TRUE(rule.install());
    expectState("rule installed after the node was made", false, false, true);

    trigger();
    expectState("rule installed, udevadm trigger", true, true, true);

    QString error;
    ASSERT_TRUE(gadget->unplug(&error)) << error.toStdString();
    ASSERT_TRUE(gadget->plug(&error)) << error.toStdString();
    node = gadget->node();
    expectState("rule installed, cable plugged again", true, true, true);

    // The tag alone opens nothing: the uaccess builtin (73-seat-late.rules) gives an ACL to the user
    // of the seat's active logind session, and does nothing while logind does not run. Nobody has no
    // session either way.
    const NodeMode m = nodeMode(node);
    if (!logind) {
        EXPECT_EQ(m.mode, 0600u);
        EXPECT_EQ(m.uid, 0u);
        EXPECT_FALSE(m.acl);
    }
    const Outcome probe = runKm305AsNobody({QStringLiteral("probe"), QStringLiteral("--json")});
    const QJsonObject access = probeNode(probe, node).value(QStringLiteral("access")).toObject();
    note(QStringLiteral("nobody with the rule applied: probe exit %1, access %2, verdict: %3")
             .arg(probe.exitCode)
             .arg(QString::fromUtf8(QJsonDocument(access).toJson(QJsonDocument::Compact)),
                  QJsonDocument::fromJson(probe.out).object().value(QStringLiteral("verdict")).toString()));
    EXPECT_EQ(probe.exitCode, 1);
    EXPECT_EQ(access.value(QStringLiteral("open")).toString(), QStringLiteral("no permission"));
    EXPECT_TRUE(access.value(QStringLiteral("rule_applied")).toBool());

    // Taken away again: udev keeps the tag in TAGS (sticky until the device goes), not in CURRENT_TAGS.
    ASSERT_TRUE(rule.remove());
    trigger();
    expectState("rule removed, udevadm trigger", false, true, false);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString why = gadgetUnavailable();
    if (!why.isEmpty()) {
        std::printf("kernel_gadget_test: skipped: %s\n", qPrintable(why));
        // In the kernel VM the devices must be made: a skip there would pass without a test.
        return qEnvironmentVariableIntValue("KM305_KERNEL_REQUIRED") == 1 ? 1 : kSkipped;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
