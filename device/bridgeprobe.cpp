// SPDX-License-Identifier: GPL-3.0-or-later
#include "bridgeprobe.h"

#include "hidseam.h"

#include <QDir>
#include <QFileInfo>

#include <set>
#include <sys/stat.h>

namespace km::probe {

namespace {

// The CP2110 is recognised by VID:PID alone. The CH9329 also needs a feature report of
// kCH9329FeatureLength bytes, because Classify reports its other interfaces as the chip's keyboard
// or mouse interface.
constexpr uint16_t kCP2110Vid = 0x10C4, kCP2110Pid = 0xEA80;
constexpr uint16_t kCH9329Vid = 0x1A86, kCH9329Pid = 0xE429;
constexpr int kCH9329FeatureLength = 65;

// Feature report IDs and whether any ID is declared. Only the items that matter here are
// followed; lengths come from the seam's own walk.
void featureIds(const std::vector<uint8_t>& d, bool& numbered, std::set<uint32_t>& ids) {
    uint32_t reportId = 0;
    std::vector<uint32_t> stack;
    // An item's prefix carries its data size in the low two bits. Masking them off with 0xFC
    // leaves tag and type, so each item matches whatever its data length.
    hid::forEachDescriptorItem(d, [&](uint8_t prefix, uint32_t v) {
        switch (prefix & 0xFC) {
        case 0x84: // Report ID
            reportId = v;
            numbered = true;
            break;
        // Push and Pop save and restore only the report ID, the one global item followed here. The
        // stack is capped at 64 levels, and a Pop on an empty stack is ignored.
        case 0xA4: // Push
            if (stack.size() < 64) stack.push_back(reportId);
            break;
        case 0xB4: // Pop
            if (!stack.empty()) {
                reportId = stack.back();
                stack.pop_back();
            }
            break;
        // Each Feature main item records the report ID current at that point; with no Report ID
        // item, all fall under 0. numbered is only ever set, never cleared, so the caller's
        // starting value stands when no ID is declared.
        case 0xB0: // Feature
            ids.insert(reportId);
            break;
        default:
            break;
        }
        return true;
    });
}

// Builds an ls-style mode string: a type letter, then the nine permission bits from owner read
// (0400) down to others execute (0001). Example: a character device with mode 0660 gives
// "crw-rw----".
QString modeString(mode_t m) {
    QString s = S_ISCHR(m) ? QStringLiteral("c") : S_ISDIR(m) ? QStringLiteral("d") : QStringLiteral("-");
    const char* flags = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit)
        s += (m & (0400 >> bit)) ? QChar::fromLatin1(flags[bit]) : QChar(u'-');
    return s;
}

} // namespace

// featureReports counts the distinct report IDs that carry Feature items; the set keeps repeats of
// one ID from counting twice.
DescriptorSummary SummarizeDescriptor(const std::vector<uint8_t>& descriptor) {
    DescriptorSummary s;
    s.inputLength = hid::inputReportByteLength(descriptor);
    s.outputLength = hid::outputReportByteLength(descriptor);
    s.featureLength = hid::featureReportByteLength(descriptor);
    std::set<uint32_t> ids;
    featureIds(descriptor, s.numbered, ids);
    s.featureReports = int(ids.size());
    return s;
}

QString BridgeName(Bridge b) {
    switch (b) {
    case Bridge::CP2110:
        return QStringLiteral("CP2110");
    case Bridge::CH9329:
        return QStringLiteral("CH9329");
    default:
        return QStringLiteral("none");
    }
}

Classification Classify(const hid::InterfaceInfo& dev) {
    const int feature = hid::featureReportByteLength(dev.reportDescriptor);
    // Both IDs appear as four lower-case hex digits, zero padded, in every message.
    const QString ids = QStringLiteral("%1:%2")
                            .arg(dev.vendorId, 4, 16, QLatin1Char('0'))
                            .arg(dev.productId, 4, 16, QLatin1Char('0'));
    if (dev.vendorId == kCP2110Vid && dev.productId == kCP2110Pid)
        return {Bridge::CP2110, QStringLiteral("VID:PID %1 is Silicon Labs' CP2110").arg(ids)};
    // Here a VID:PID match is not enough: only the interface whose feature report has the expected
    // length is taken as the data interface.
    if (dev.vendorId == kCH9329Vid && dev.productId == kCH9329Pid) {
        if (feature == kCH9329FeatureLength)
            return {Bridge::CH9329,
                    QStringLiteral("VID:PID %1 with a %2-byte feature report is a CH9329's data interface")
                        .arg(ids)
                        .arg(feature)};
        return {Bridge::None, QStringLiteral("VID:PID %1 but feature report length %2, not %3: the chip's "
                                             "keyboard or mouse interface, not its data interface")
                                  .arg(ids)
                                  .arg(feature)
                                  .arg(kCH9329FeatureLength)};
    }
    return {Bridge::None, QStringLiteral("VID:PID %1 is not a bridge of this meter").arg(ids)};
}

// Each buffer's first byte selects the feature report to get, and the data is read from byte 1 on.
// A failed version read ends the probe. A failed enable read leaves uartEnabled as it was, with no
// error.
Cp2110Facts ReadCp2110(hid::Handle& h) {
    Cp2110Facts f;
    uint8_t buf[64] = {0x46};
    if (h.getFeature(buf, sizeof buf) >= 3) {
        f.versionRead = true;
        f.partNumber = buf[1];
        f.deviceVersion = buf[2];
    } else {
        f.error = QStringLiteral("Get Feature 0x46 (version) failed: %1").arg(h.lastError());
        return f;
    }
    uint8_t enable[64] = {0x41};
    if (h.getFeature(enable, sizeof enable) >= 2) f.uartEnabled = enable[1] == 1;
    uint8_t cfg[64] = {0x50};
    if (h.getFeature(cfg, sizeof cfg) >= 9) {
        f.configRead = true;
        // The baud rate is four bytes, most significant first, in bytes 1 to 4; the parity, flow
        // control, data bits and stop bits codes follow.
        f.baud = (uint32_t(cfg[1]) << 24) | (uint32_t(cfg[2]) << 16) | (uint32_t(cfg[3]) << 8) | cfg[4];
        f.parity = cfg[5];
        f.flowControl = cfg[6];
        f.dataBits = cfg[7];
        f.stopBits = cfg[8];
    } else {
        f.error = QStringLiteral("Get Feature 0x50 (UART configuration) failed: %1").arg(h.lastError());
    }
    return f;
}

// Turns the codes into the usual shorthand. The parity code indexes N O E M S, data bits are code
// + 5, and out-of-range codes show as "?". Example: 9600 baud with data code 3, parity 0, stop 0
// and no flow control gives "9600 8N1, no flow control".
QString DescribeCp2110Line(const Cp2110Facts& f) {
    if (!f.configRead) return QStringLiteral("unknown");
    static const char kParity[] = {'N', 'O', 'E', 'M', 'S'};
    const QString parity = f.parity < 5 ? QString(QChar::fromLatin1(kParity[f.parity])) : QStringLiteral("?");
    const QString data = f.dataBits < 4 ? QString::number(5 + f.dataBits) : QStringLiteral("?");
    // The long stop bit is 1.5 bits with 5 data bits, 2 otherwise.
    const QString stop = f.stopBits == 0   ? QStringLiteral("1")
                         : f.dataBits == 0 ? QStringLiteral("1.5")
                                           : QStringLiteral("2");
    return QStringLiteral("%1 %2%3%4, %5")
        .arg(f.baud)
        .arg(data, parity, stop,
             f.flowControl ? QStringLiteral("RTS/CTS flow control") : QStringLiteral("no flow control"));
}

// Lists only what departs from meterBaud, 8 data bits (code 3), no parity, one stop bit and no
// flow control. An empty list means either a match or an unread configuration, so configRead tells
// them apart.
QStringList Cp2110LineDifferences(const Cp2110Facts& f, uint32_t meterBaud) {
    QStringList found;
    if (!f.configRead) return found;
    static const char* const kParity[] = {"no", "odd", "even", "mark", "space"};
    if (f.baud != meterBaud) found << QStringLiteral("%1 baud").arg(f.baud);
    if (f.dataBits != 3)
        found << (f.dataBits < 4 ? QStringLiteral("%1 data bits").arg(5 + f.dataBits)
                                 : QStringLiteral("data bits code %1").arg(f.dataBits));
    if (f.parity != 0)
        found << (f.parity < 5 ? QStringLiteral("%1 parity").arg(QLatin1String(kParity[f.parity]))
                               : QStringLiteral("parity code %1").arg(f.parity));
    if (f.stopBits != 0)
        found << (f.dataBits == 0 ? QStringLiteral("1.5 stop bits") : QStringLiteral("2 stop bits"));
    if (f.flowControl != 0) found << QStringLiteral("RTS/CTS flow control");
    return found;
}

// Report ID 0 is requested, and a reply of at least two bytes counts. The bytes after the ID byte
// are kept, clamped to the 65-byte buffer, so feature holds at most 64 bytes.
Ch9329Facts ReadCh9329(hid::Handle& h) {
    Ch9329Facts f;
    uint8_t buf[65] = {0x00};
    const int got = h.getFeature(buf, sizeof buf);
    if (got < 2) {
        f.error = QStringLiteral("Get Feature failed: %1").arg(h.lastError());
        return f;
    }
    f.featureRead = true;
    f.feature.assign(buf + 1, buf + std::min<int>(got, int(sizeof buf)));
    return f;
}

// These are the udev rule directories InspectNode searches by default; each one holding the rule
// file is listed in rulesFound.
QStringList DefaultRuleDirs() {
    return {QStringLiteral("/etc/udev/rules.d"), QStringLiteral("/run/udev/rules.d"),
            QStringLiteral("/usr/local/lib/udev/rules.d"), QStringLiteral("/usr/lib/udev/rules.d"),
            QStringLiteral("/lib/udev/rules.d")};
}

NodeFacts InspectNode(const hid::InterfaceInfo& dev, const QStringList& ruleDirs) {
    NodeFacts n;
    for (const QString& dir : ruleDirs) {
        const QString file = QDir(dir).filePath(QString::fromLatin1(kRuleFileName));
        if (QFileInfo::exists(file)) n.rulesFound << file;
    }
    // ruleApplied stays unset when the device has no TAGS property. Otherwise it tells whether
    // uaccess is among the colon-separated tags.
    auto tags = dev.properties.find(QStringLiteral("TAGS"));
    if (tags != dev.properties.end())
        n.ruleApplied = tags->second.split(u':', Qt::SkipEmptyParts).contains(QStringLiteral("uaccess"));

    struct stat st {};
    const QByteArray path = dev.path.toLocal8Bit();
    // An empty path or a failing stat returns before isFile, the ownership fields and the mode are
    // filled in.
    if (path.isEmpty() || ::stat(path.constData(), &st) != 0) return n;
    n.isFile = true;
    const QFileInfo fi(dev.path);
    // When a name cannot be resolved, the numeric uid or gid is shown instead.
    n.owner = fi.owner().isEmpty() ? QString::number(st.st_uid) : fi.owner();
    n.group = fi.group().isEmpty() ? QString::number(st.st_gid) : fi.group();
    n.mode = modeString(st.st_mode);
    n.readable = fi.isReadable();
    n.writable = fi.isWritable();
    return n;
}

// A single poll gets singular wording. A CH9329 cable gets a baud hint, and every other model gets
// a hint about the cable.
QString MeterSilentMessage(TDeviceModel model, int polls) {
    const QString head =
        polls == 1
            ? QStringLiteral("bridge answers, meter silent: no answer to the poll; is it on?")
            : QStringLiteral("bridge answers, meter silent: no answer to %1 polls; is it on?").arg(polls);
    if (model == DMCH9329)
        return head + QStringLiteral(" a CH9329 cable must be set to 19200 baud (the chip leaves the "
                                     "factory at 9600, and it cannot be changed from here)");
    return head + QStringLiteral(" is the cable between bridge and meter seated?");
}

QString LinkConfigFailedMessage(uint32_t baud) {
    return QStringLiteral("the bridge did not take the line settings (%1 baud); readings may not arrive: "
                          "unplug it and plug it in again")
        .arg(baud);
}

// Gives advice for one of three cases. No rule file is found in any searched directory. Or a rule
// file exists but the node is not tagged uaccess; an unknown tag state counts as not applied. Or
// the rule applied, leaving only the uaccess seat limit or a group rule.
QString AccessAdvice(const QString& path, const NodeFacts& node) {
    const QString head = QStringLiteral("no permission to open %1: ").arg(path);
    if (node.rulesFound.isEmpty())
        return head +
               QStringLiteral("install the udev rule 70-km305.rules (cmake --install, or the package), "
                              "then plug the meter in again");
    if (!node.ruleApplied.value_or(false))
        return head + QStringLiteral("70-km305.rules is installed, but the node was made before it took "
                                     "effect: plug the meter in again (or run udevadm trigger "
                                     "--subsystem-match=hidraw as root)");
    return head +
           QStringLiteral("70-km305.rules opens it only for the user logged in at this machine's own "
                          "screen and keyboard (uaccess); log in there, or have an administrator give the "
                          "node to a group of yours (a rule with GROUP=\"plugdev\", MODE=\"0660\")");
}

// Each path is matched against a fresh enumeration to get its udev properties; a path not found is
// inspected with only its path set. Identical advice for several paths is given once, joined with
// "; ".
QString AccessAdviceFor(const QStringList& paths) {
    QStringList lines;
    for (const QString& path : paths) {
        hid::InterfaceInfo info;
        info.path = path;
        for (const hid::InterfaceInfo& i : hid::backend().enumerate())
            if (i.path == path) info = i;
        const QString line = AccessAdvice(path, InspectNode(info));
        if (!lines.contains(line)) lines << line;
    }
    return lines.join(QStringLiteral("; "));
}

} // namespace km::probe
