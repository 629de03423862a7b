// SPDX-License-Identifier: GPL-3.0-or-later
#include "probe.h"

#include "handoff.h"

#include "bridgehold.h"
#include "bridgeprobe.h"
#include "ch9329.h"
#include "commandmanager.h"
#include "cp2110.h"
#include "displaydecoder.h"
#include "hidseam.h"
#include "panelstate.h"
#include "replyassembler.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace km {

namespace {

// RunProbe inspects only nodes that match one of these two vendor and product pairs, and pollOnce
// hands the same pair to the device class so that its GetDevices list can contain the node being
// probed.
constexpr uint16_t kCP2110Vid = 0x10C4, kCP2110Pid = 0xEA80;
constexpr uint16_t kCH9329Vid = 0x1A86, kCH9329Pid = 0xE429;
// Each poll waits at most this long on the single-shot timer; if no answer comes, the timer quits
// the event loop.
constexpr int kAnswerWaitMs = 500;
// The same speed is used to set the line in pollOnce, to list the CP2110's differing settings and
// in every message, so the speed reported and the speed set always agree.
constexpr uint32_t kMeterBaud = 19200;
// Enough answered polls for the meter to show whether its display frames carry the checksum.
constexpr int kProbePolls = TReplyAssembler::kChecksumAgreeFrames + 1;

// Each byte becomes two zero-padded hex digits followed by a space, and the trailing space is then
// trimmed, so {0x0a, 0xff} gives "0a ff " and then "0A FF"; an empty vector gives an empty string.
QString hex(const std::vector<uint8_t>& bytes) {
    QString s;
    for (uint8_t b : bytes)
        s += QStringLiteral("%1 ").arg(b, 2, 16, QLatin1Char('0'));
    return s.trimmed().toUpper();
}

// Gives the short words used in both the text and the JSON report; any value not listed here, such
// as Other, which inspect sets when an open fails without a reason, reads "cannot be opened".
QString openErrorText(hid::OpenError e) {
    switch (e) {
    case hid::OpenError::None:
        return QStringLiteral("opened");
    case hid::OpenError::PermissionDenied:
        return QStringLiteral("no permission");
    case hid::OpenError::NotFound:
        return QStringLiteral("gone");
    case hid::OpenError::Busy:
        return QStringLiteral("busy");
    default:
        return QStringLiteral("cannot be opened");
    }
}

// Records how far pollOnce got; tried, opened and written mark stages in order, and a false one
// means no later stage was reached, while configured does not stop the poll.
struct Exchange {
    bool tried = false;
    bool held = false; // another km305 holds the bridge: not polled
    bool opened = false;
    bool configured = false; // the bridge took the line settings
    bool written = false;
    bool acknowledged = false;
    // True once any display frame was decoded; reading holds the text of the last one.
    bool frame = false;
    int bytesIn = 0;
    QString reading;
    // Counts only polls whose write succeeded.
    int polls = 0;
    uint64_t frames = 0; // display frames decoded
    bool checksumCarried = false;
    uint64_t checksumFailures = 0;      // frames dropped once the checksum was known
    uint64_t framesWithoutChecksum = 0; // frames taken before, whose checksum did not agree
};

// What the meter's display frames showed about their checksum, in a few words.
QString checksumState(const Exchange& e) {
    // "checked" once the assembler has found that frames carry the checksum; "not sent" only when
    // at least one frame came and every frame disagreed; anything else is "unknown", including no
    // frames at all, or 3 frames of which 1 disagreed.
    if (e.checksumCarried) return QStringLiteral("checked");
    if (e.frames > 0 && e.framesWithoutChecksum == e.frames) return QStringLiteral("not sent by this meter");
    return QStringLiteral("unknown");
}

// Everything learned about one HID node; cp2110 and ch9329 are filled only when the node opened
// and was classified as that bridge, and exchange keeps tried false unless a poll was attempted.
struct NodeReport {
    hid::InterfaceInfo info;
    probe::DescriptorSummary descriptor;
    probe::Classification classification;
    probe::NodeFacts node;
    hid::OpenError open = hid::OpenError::None;
    std::optional<probe::Cp2110Facts> cp2110;
    std::optional<probe::Ch9329Facts> ch9329;
    Exchange exchange;
};

QString readingText(const TPanelState& p) {
    // The prefix comes from UnitA (m or k, otherwise none) and Ohm is appended when set, so
    // MainDisp " 1.234" with uK and Ohm gives "1.234 kOhm"; the sub display is added in
    // parentheses only when it is not blank.
    QString unit = p.UnitA == um ? QStringLiteral("m") : p.UnitA == uK ? QStringLiteral("k") : QString();
    if (p.Ohm) unit += QStringLiteral("Ohm");
    QString text = p.MainDisp.trimmed();
    if (!unit.isEmpty()) text += QLatin1Char(' ') + unit;
    if (!p.SubDisp.trimmed().isEmpty()) text += QStringLiteral(" (sub %1)").arg(p.SubDisp.trimmed());
    return text;
}

// One poll through the same device class the window uses, at the meter's speed.
Exchange pollOnce(Handoff& handoff, const NodeReport& r) {
    Exchange ex;
    ex.tried = true;
    std::unique_ptr<TDevice> dev;
    // Any bridge other than CP2110 gets the CH9329 class; inspect calls this only for nodes
    // classified as a bridge.
    if (r.classification.bridge == probe::Bridge::CP2110)
        dev = std::make_unique<TCP2110>(handoff, kCP2110Vid, kCP2110Pid);
    else
        dev = std::make_unique<TCH9329>(handoff, kCH9329Vid, kCH9329Pid);
    // The device class lists its own records, and the one whose path matches the probed node is
    // used; if none matches, only tried is set, which verdict counts as a bridge that takes no
    // data.
    THIDDeviceInfo record;
    for (const THIDDeviceInfo& d : dev->GetDevices())
        if (d.DevicePath == r.info.path) record = d;
    if (record.DevicePath.isEmpty()) return ex;

    TPanelState panel;
    TReplyAssembler assembler(panel);
    QEventLoop loop;
    // These callbacks capture locals by reference; the read callback is cleared and the device
    // closed before returning, so no data reaches them afterwards.
    assembler.OnAcknowledge = [&] { ex.acknowledged = true; };
    // A decoded frame quits the loop early, so the next poll goes out without waiting for the full
    // timeout.
    assembler.OnReadingDecoded = [&] {
        ex.frame = true;
        ++ex.frames;
        ex.reading = readingText(panel);
        loop.quit();
    };
    assembler.OnChecksumCarried = [&] {
        hid::traceNote(
            QStringLiteral("%1: display frames carry a checksum: checked from here on").arg(r.info.path));
    };
    // A frame that fails its checksum also counts as an answer and quits the wait.
    assembler.OnChecksumFailed = [&](const QString& frameHex) {
        hid::traceNote(QStringLiteral("%1: display frame failed its checksum, dropped (%2 so far): %3")
                           .arg(r.info.path)
                           .arg(assembler.ChecksumFailures())
                           .arg(HexFrameText(frameHex)));
        loop.quit();
    };
    // Bytes go straight to the assembler; bytesIn counts them whether or not they ever form a
    // frame.
    dev->SetOnReadyRead([&](const uint8_t* data, int32_t len) {
        ex.bytesIn += len;
        assembler.CP21101_ReceiveData(data, uint32_t(len));
    });
    // On a failed open, held tells a bridge held by another km305 apart from any other failure;
    // opened stays false.
    if (!dev->Open(record)) {
        ex.held = dev->HoldError() == hid::OpenError::Held;
        return ex;
    }
    ex.opened = true;
    // A refused line setting does not stop the poll; if the meter then stays silent, verdict names
    // the line as the cause.
    ex.configured = dev->SetConfig(kMeterBaud, 100, 100);
    // One poll frame is built once and reused for every poll.
    const TFrameBytes poll = TCommand::Build(cmdGetData).Bytes();
    QTimer wait;
    wait.setSingleShot(true);
    // The timeout quits the same loop that the frame callbacks quit, so exec returns on whichever
    // comes first.
    QObject::connect(&wait, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Polls go on while the meter answers and has not yet shown whether it sends the checksum.
    while (ex.polls < kProbePolls) {
        // Answers counted before writing, so the comparison after exec shows whether this poll got
        // any frame or checksum failure.
        const uint64_t answers = ex.frames + assembler.ChecksumFailures();
        if (!dev->Write(poll.data(), int32_t(poll.size()))) break;
        ex.written = true;
        ++ex.polls;
        wait.start(kAnswerWaitMs);
        loop.exec();
        // A poll with no answer ends probing at once; once the checksum is known to be carried
        // there is nothing more to learn.
        if (ex.frames + assembler.ChecksumFailures() == answers || assembler.ChecksumCarried()) break;
    }
    // The counters are copied while the assembler is still in scope.
    ex.checksumCarried = assembler.ChecksumCarried();
    ex.checksumFailures = assembler.ChecksumFailures();
    ex.framesWithoutChecksum = assembler.FramesWithoutChecksum();
    // Cleared before Close so that no late bytes reach the assembler or the captured locals.
    dev->SetOnReadyRead({});
    dev->Close();
    return ex;
}

// The descriptor summary, classification and node facts come from the enumerated info alone; the
// node is then opened once to read what the chip reports about itself.
NodeReport inspect(Handoff& handoff, const hid::InterfaceInfo& info) {
    NodeReport r;
    r.info = info;
    r.descriptor = probe::SummarizeDescriptor(info.reportDescriptor);
    r.classification = probe::Classify(info);
    r.node = probe::InspectNode(info);
    std::unique_ptr<hid::Handle> h = hid::backend().open(info.path, &r.open);
    // An open that fails without a reason is recorded as Other, so a node that did not open is
    // never reported as "opened".
    if (!h && r.open == hid::OpenError::None) r.open = hid::OpenError::Other;
    if (h) {
        if (r.classification.bridge == probe::Bridge::CP2110) r.cp2110 = probe::ReadCp2110(*h);
        if (r.classification.bridge == probe::Bridge::CH9329) r.ch9329 = probe::ReadCh9329(*h);
        // Released before pollOnce, so only one handle on the node is open at a time.
        h.reset(); // the device class opens it afresh
        // Nodes that failed to open above are never polled, and their exchange stays untried.
        if (r.classification.bridge != probe::Bridge::None) r.exchange = pollOnce(handoff, r);
    }
    return r;
}

struct ProbeVerdict {
    bool answered = false;
    QString line;
};

// The first node with a decoded frame decides at once; otherwise the first node of each failure
// kind is kept and the kinds are checked by priority: denied, held, silent, wrong chip, deaf, no
// bridge interface, none opened. Node A denied and node B silent gives the access advice for A.
ProbeVerdict verdict(const std::vector<NodeReport>& nodes) {
    const NodeReport* denied = nullptr;
    const NodeReport* held = nullptr;
    const NodeReport* silent = nullptr;
    const NodeReport* deaf = nullptr;
    const NodeReport* wrongChip = nullptr;
    for (const NodeReport& r : nodes) {
        if (r.exchange.frame)
            return {true,
                    QStringLiteral("meter answers on %1 (%2): %3")
                        .arg(r.info.path, probe::BridgeName(r.classification.bridge), r.exchange.reading)};
        // Only a node classified as a bridge counts as denied, so a denial on a node of kind None
        // gives no access advice.
        if (r.open == hid::OpenError::PermissionDenied && r.classification.bridge != probe::Bridge::None &&
            !denied)
            denied = &r;
        if (r.exchange.held && !held) held = &r;
        // The part number is judged only when the version report was read.
        if (r.cp2110 && r.cp2110->versionRead && r.cp2110->partNumber != 0x0A && !wrongChip) wrongChip = &r;
        if (r.exchange.written && !silent) silent = &r;
        if (r.exchange.tried && !r.exchange.written && !deaf) deaf = &r;
    }
    // Checked after the loop, which does nothing on an empty list, so this order gives the same
    // result.
    if (nodes.empty())
        return {false,
                QStringLiteral("no bridge found (10c4:ea80 or 1a86:e429): is the meter's cable plugged in?")};
    // From the same facts the lines above print, so the two never disagree.
    if (denied) return {false, probe::AccessAdvice(denied->info.path, denied->node)};
    if (held) return {false, hid::HeldMessage(held->info.path)};
    if (silent) {
        // At the wrong speed the meter may be fine: the line is the cause to name.
        if (!silent->exchange.configured) return {false, probe::LinkConfigFailedMessage(kMeterBaud)};
        if (silent->exchange.acknowledged)
            return {false, QStringLiteral("meter acknowledges but sends no display frame: is it measuring?")};
        return {false, probe::MeterSilentMessage(
                           silent->classification.bridge == probe::Bridge::CP2110 ? DMCP2110 : DMCH9329, 1)};
    }
    if (wrongChip)
        return {false, QStringLiteral("%1 is not a CP2110 (part number 0x%2)")
                           .arg(wrongChip->info.path)
                           .arg(wrongChip->cp2110->partNumber, 2, 16, QLatin1Char('0'))};
    if (deaf)
        return {
            false,
            QStringLiteral("bridge %1 takes no data: unplug it and plug it in again").arg(deaf->info.path)};
    // Reached when no node was denied, held, polled, wrong or deaf: either every node was
    // classified None, or the bridge nodes failed to open for a reason other than permission.
    bool anyBridge = false;
    for (const NodeReport& r : nodes)
        anyBridge |= r.classification.bridge != probe::Bridge::None;
    if (!anyBridge)
        return {false,
                QStringLiteral("no bridge data interface among the nodes found (only keyboard or mouse "
                               "interfaces)")};
    return {false, QStringLiteral("no bridge could be opened")};
}

// Mirrors the text report; optional parts appear only when their data exists: cp2110 and ch9329
// when read, exchange when tried, and owner, group and mode only when the node is a file.
QJsonObject toJson(const NodeReport& r) {
    QJsonObject o;
    o[QStringLiteral("node")] = r.info.path;
    // Both IDs are zero-padded to four lowercase hex digits, so vendor 0x10C4 and product 0xEA80
    // give "10c4:ea80".
    o[QStringLiteral("vid_pid")] = QStringLiteral("%1:%2")
                                       .arg(r.info.vendorId, 4, 16, QLatin1Char('0'))
                                       .arg(r.info.productId, 4, 16, QLatin1Char('0'));
    // None over a virtual (uhid) or Bluetooth device.
    o[QStringLiteral("interface")] =
        r.info.interfaceNumber < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(r.info.interfaceNumber);
    o[QStringLiteral("manufacturer")] = r.info.manufacturer;
    o[QStringLiteral("product")] = r.info.product;
    o[QStringLiteral("serial")] = r.info.serialNumber;
    QJsonObject node;
    if (r.node.isFile) {
        node[QStringLiteral("owner")] = r.node.owner;
        node[QStringLiteral("group")] = r.node.group;
        node[QStringLiteral("mode")] = r.node.mode;
    }
    node[QStringLiteral("open")] = openErrorText(r.open);
    node[QStringLiteral("rule_installed")] = QJsonArray::fromStringList(r.node.rulesFound);
    node[QStringLiteral("rule_applied")] =
        r.node.ruleApplied ? QJsonValue(*r.node.ruleApplied) : QJsonValue(QJsonValue::Null);
    o[QStringLiteral("access")] = node;
    QJsonObject d;
    d[QStringLiteral("numbered")] = r.descriptor.numbered;
    d[QStringLiteral("input_length")] = r.descriptor.inputLength;
    d[QStringLiteral("output_length")] = r.descriptor.outputLength;
    d[QStringLiteral("feature_length")] = r.descriptor.featureLength;
    d[QStringLiteral("feature_reports")] = r.descriptor.featureReports;
    d[QStringLiteral("usage_page")] = QStringLiteral("%1").arg(r.info.usagePage, 4, 16, QLatin1Char('0'));
    d[QStringLiteral("bytes")] = hex(r.info.reportDescriptor);
    o[QStringLiteral("descriptor")] = d;
    o[QStringLiteral("bridge")] = probe::BridgeName(r.classification.bridge);
    o[QStringLiteral("why")] = r.classification.why;
    if (r.cp2110) {
        QJsonObject c;
        c[QStringLiteral("part_number")] = r.cp2110->partNumber;
        c[QStringLiteral("version")] = r.cp2110->deviceVersion;
        c[QStringLiteral("uart_enabled")] =
            r.cp2110->uartEnabled ? QJsonValue(*r.cp2110->uartEnabled) : QJsonValue(QJsonValue::Null);
        c[QStringLiteral("uart_config")] = probe::DescribeCp2110Line(*r.cp2110);
        // What the chip held that is not the meter's line; the device class sets the whole line.
        c[QStringLiteral("uart_not_meters")] =
            QJsonArray::fromStringList(probe::Cp2110LineDifferences(*r.cp2110, kMeterBaud));
        if (!r.cp2110->error.isEmpty()) c[QStringLiteral("error")] = r.cp2110->error;
        o[QStringLiteral("cp2110")] = c;
    }
    if (r.ch9329) {
        QJsonObject c;
        c[QStringLiteral("feature_report")] = hex(r.ch9329->feature);
        if (!r.ch9329->error.isEmpty()) c[QStringLiteral("error")] = r.ch9329->error;
        o[QStringLiteral("ch9329")] = c;
    }
    if (r.exchange.tried) {
        QJsonObject e;
        e[QStringLiteral("held_elsewhere")] = r.exchange.held;
        e[QStringLiteral("opened")] = r.exchange.opened;
        // Present only after an open, since SetConfig runs only on an opened device.
        if (r.exchange.opened) e[QStringLiteral("line_configured")] = r.exchange.configured;
        e[QStringLiteral("poll_written")] = r.exchange.written;
        e[QStringLiteral("polls")] = r.exchange.polls;
        e[QStringLiteral("bytes_in")] = r.exchange.bytesIn;
        e[QStringLiteral("acknowledged")] = r.exchange.acknowledged;
        e[QStringLiteral("display_frame")] = r.exchange.frame;
        if (r.exchange.frame) e[QStringLiteral("reading")] = r.exchange.reading;
        // The 64-bit unsigned counters are passed as qint64, which QJsonValue accepts.
        e[QStringLiteral("display_frames")] = qint64(r.exchange.frames);
        e[QStringLiteral("frame_checksum")] = checksumState(r.exchange);
        e[QStringLiteral("checksum_failures")] = qint64(r.exchange.checksumFailures);
        e[QStringLiteral("frames_without_checksum")] = qint64(r.exchange.framesWithoutChecksum);
        o[QStringLiteral("exchange")] = e;
    }
    return o;
}

// Prints each report line to stdout with a newline, in the local 8-bit encoding through
// qPrintable.
void line(const QString& s) {
    std::printf("%s\n", qPrintable(s));
}

// What the node is, and whether it could be opened (and why not).
void printNode(const NodeReport& r) {
    // A negative interface number is printed as a virtual device instead of a number.
    line(QStringLiteral("%1  %2:%3  %4  \"%5\"")
             .arg(r.info.path)
             .arg(r.info.vendorId, 4, 16, QLatin1Char('0'))
             .arg(r.info.productId, 4, 16, QLatin1Char('0'))
             .arg(r.info.interfaceNumber < 0 ? QStringLiteral("no USB interface (virtual device)")
                                             : QStringLiteral("interface %1").arg(r.info.interfaceNumber))
             .arg(r.info.product));
    if (r.node.isFile)
        line(QStringLiteral("  node: %1 %2:%3, %4")
                 .arg(r.node.mode, r.node.owner, r.node.group, openErrorText(r.open)));
    else
        line(QStringLiteral("  node: %1").arg(openErrorText(r.open)));
#ifdef __linux__
    // Only Linux reaches a bridge through udev's node permissions.
    line(QStringLiteral("  udev rule %1: %2; applied: %3")
             .arg(QLatin1String(probe::kRuleFileName),
                  r.node.rulesFound.isEmpty() ? QStringLiteral("not installed")
                                              : r.node.rulesFound.join(QStringLiteral(", ")),
                  !r.node.ruleApplied   ? QStringLiteral("unknown")
                  : *r.node.ruleApplied ? QStringLiteral("yes (uaccess)")
                                        : QStringLiteral("no")));
#endif
}

// The report descriptor's shape and what the node was taken for.
void printDescriptor(const NodeReport& r) {
    line(
        QStringLiteral(
            "  descriptor: %1, input %2, output %3, feature %4 bytes (%5 feature reports), usage page %6")
            .arg(r.descriptor.numbered ? QStringLiteral("numbered reports") : QStringLiteral("no report IDs"))
            .arg(r.descriptor.inputLength)
            .arg(r.descriptor.outputLength)
            .arg(r.descriptor.featureLength)
            .arg(r.descriptor.featureReports)
            .arg(r.info.usagePage, 4, 16, QLatin1Char('0')));
    line(QStringLiteral("  taken for: %1 (%2)")
             .arg(probe::BridgeName(r.classification.bridge), r.classification.why));
}

// What the bridge chip said of itself.
void printChip(const NodeReport& r) {
    if (r.cp2110) {
        const auto& c = *r.cp2110;
        // Part number, version and line are printed only when the version report was read; an
        // error is printed on its own line either way.
        if (c.versionRead)
            line(QStringLiteral("  CP2110: part number 0x%1, version %2; UART %3; %4")
                     .arg(c.partNumber, 2, 16, QLatin1Char('0'))
                     .arg(c.deviceVersion)
                     .arg(!c.uartEnabled   ? QStringLiteral("state unknown")
                          : *c.uartEnabled ? QStringLiteral("enabled")
                                           : QStringLiteral("disabled"))
                     .arg(probe::DescribeCp2110Line(c)));
        if (!c.error.isEmpty()) line(QStringLiteral("  CP2110: %1").arg(c.error));
        // Lists each setting that differs from the meter's line; an empty list prints nothing.
        const QStringList other = probe::Cp2110LineDifferences(c, kMeterBaud);
        if (!other.isEmpty())
            line(QStringLiteral(
                     "  CP2110 line found at %1, not the meter's %2 8N1 without flow control (set so "
                     "when km305 opens it)")
                     .arg(other.join(QStringLiteral(", ")))
                     .arg(kMeterBaud));
    }
    if (r.ch9329) {
        // When the feature report could not be read, its error is printed instead of the bytes.
        if (r.ch9329->featureRead)
            line(QStringLiteral("  CH9329 feature report (read only, layout not documented): %1")
                     .arg(hex(r.ch9329->feature)));
        else
            line(QStringLiteral("  CH9329: %1").arg(r.ch9329->error));
    }
}

// How far the poll got, and what came back.
QString exchangeText(const Exchange& e) {
    // Stops at the first stage that failed (held, not opened, not written); only a poll that was
    // written gets the full line with counts.
    if (e.held) return QStringLiteral("not polled: held by another km305");
    if (!e.opened) return QStringLiteral("the device class could not open it");
    if (!e.written) return QStringLiteral("the poll could not be written");
    return QStringLiteral(
               "%1; %2 poll(s) sent (up to %3 ms for each answer); %4 bytes back; acknowledgement: %5; "
               "display frame: %6")
        .arg(e.configured ? QStringLiteral("line set to %1 8N1, no flow control").arg(kMeterBaud)
                          : QStringLiteral("line settings refused (%1 baud)").arg(kMeterBaud))
        .arg(e.polls)
        .arg(kAnswerWaitMs)
        .arg(e.bytesIn)
        .arg(e.acknowledged ? QStringLiteral("yes") : QStringLiteral("no"))
        .arg(e.frame ? QStringLiteral("yes, %1").arg(e.reading) : QStringLiteral("no"));
}

// Whether the frames carried the checksum; empty when no frame came.
QString checksumText(const Exchange& e) {
    // Starts with "; " so it can be appended to the exchange line; frames 3 with
    // framesWithoutChecksum 1 and no carried checksum gives "unknown (2 of 3 frame(s) agreed with
    // it)".
    if (e.frames == 0 && e.checksumFailures == 0) return {};
    if (e.checksumCarried)
        return QStringLiteral("; frame checksum: checked, %1 frame(s) failed it").arg(e.checksumFailures);
    if (checksumState(e) == QLatin1String("unknown"))
        return QStringLiteral("; frame checksum: unknown (%1 of %2 frame(s) agreed with it)")
            .arg(e.frames - e.framesWithoutChecksum)
            .arg(e.frames);
    return QStringLiteral("; frame checksum: not sent by this meter (frames taken unchecked)");
}

// Prints node, descriptor and chip lines, and the exchange line only when a poll was tried.
void printText(const NodeReport& r) {
    printNode(r);
    printDescriptor(r);
    printChip(r);
    if (r.exchange.tried)
        line(QStringLiteral("  exchange: %1%2").arg(exchangeText(r.exchange), checksumText(r.exchange)));
}

} // namespace

// The options are not read; when the HID backend is unavailable, the run exits 1 before
// enumerating. Nodes are inspected in enumeration order, which also decides which node verdict
// names first.
int RunProbe(const TCliOptions&, bool json, Handoff& handoff) {
    if (const QString why = hid::backend().unavailable(); !why.isEmpty()) {
        std::fprintf(stderr, "km305: %s\n", qUtf8Printable(why));
        return 1;
    }
    std::vector<NodeReport> nodes;
    for (const hid::InterfaceInfo& info : hid::backend().enumerate()) {
        const bool ours = (info.vendorId == kCP2110Vid && info.productId == kCP2110Pid) ||
                          (info.vendorId == kCH9329Vid && info.productId == kCH9329Pid);
        if (ours) nodes.push_back(inspect(handoff, info));
    }
    const ProbeVerdict v = verdict(nodes);
    if (json) {
        QJsonObject doc;
        QJsonArray list;
        for (const NodeReport& r : nodes)
            list.append(toJson(r));
        doc[QStringLiteral("program")] =
            QStringLiteral("km305 %1").arg(QCoreApplication::applicationVersion());
        doc[QStringLiteral("nodes")] = list;
        doc[QStringLiteral("meter_answered")] = v.answered;
        doc[QStringLiteral("verdict")] = v.line;
        // The verdict goes into the JSON document; in text mode it follows the node reports as the
        // last line.
        std::fputs(QJsonDocument(doc).toJson(QJsonDocument::Indented).constData(), stdout);
    } else {
        for (const NodeReport& r : nodes)
            printText(r);
        std::printf("%s\n", qPrintable(v.line));
    }
    std::fflush(stdout);
    // After stdout is flushed, a failed verdict is repeated on stderr, so it follows the report in
    // a terminal.
    if (!v.answered) std::fprintf(stderr, "km305: %s\n", qPrintable(v.line));
    return v.answered ? 0 : 1;
}

} // namespace km
