// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What `km305 probe` finds out about a HID node without the meter: its descriptor, which
// bridge it is taken for, what the chip tells without being written to, the node's
// permissions and the udev rule. Also the texts that name a likely cause.

#include "devicetypes.h"
#include "hidseam.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace km::probe {

struct DescriptorSummary {
    bool numbered = false; // report IDs in use
    int inputLength = 0;   // Windows-style lengths: largest report plus the ID byte
    int outputLength = 0;
    int featureLength = 0;
    int featureReports = 0; // feature report IDs declared (1 for an unnumbered descriptor)
    uint16_t usagePage = 0;
    uint16_t usage = 0;
};
DescriptorSummary SummarizeDescriptor(const std::vector<uint8_t>& descriptor);

enum class Bridge { None, CP2110, CH9329 };
QString BridgeName(Bridge b);

struct Classification {
    Bridge bridge = Bridge::None;
    QString why; // one sentence
};
// The same rules the device classes list by: VID:PID, and for a CH9329 the 65-byte feature
// report that only its data interface has (a composite chip's keyboard and mouse share its IDs).
Classification Classify(const hid::InterfaceInfo& dev);

// What a CP2110 answers to Get Feature 0x46 (version), 0x41 (UART enable) and 0x50 (UART
// configuration). Nothing is set.
struct Cp2110Facts {
    bool versionRead = false;
    uint8_t partNumber = 0;
    uint8_t deviceVersion = 0;
    std::optional<bool> uartEnabled;
    bool configRead = false;
    uint32_t baud = 0;
    uint8_t parity = 0, flowControl = 0, dataBits = 0, stopBits = 0;
    QString error;
};
Cp2110Facts ReadCp2110(hid::Handle& h);
// "19200 8N1, no flow control", from the chip's codes.
QString DescribeCp2110Line(const Cp2110Facts& f);
// The settings found that are not the meter's (baud, then 8 data bits, no parity, 1 stop bit,
// no flow control), each named, e.g. "7 data bits", "even parity"; empty when all match or
// nothing was read.
QStringList Cp2110LineDifferences(const Cp2110Facts& f, uint32_t meterBaud);

// A CH9329 has no documented configuration read over USB; its 64-byte feature report is
// read (never written) and shown as it is.
struct Ch9329Facts {
    bool featureRead = false;
    std::vector<uint8_t> feature; // data bytes, without the leading report-ID byte
    QString error;
};
Ch9329Facts ReadCh9329(hid::Handle& h);

// The node on disk and the rule that should let a desktop user open it.
struct NodeFacts {
    bool isFile = false; // false for simulated nodes
    QString owner, group;
    QString mode; // "crw-rw----+" style
    bool readable = false, writable = false;
    QStringList rulesFound;          // installed copies of 70-km305.rules
    std::optional<bool> ruleApplied; // udev tagged the node "uaccess"; unknown when not told
};
// Where udev looks for rules.
QStringList DefaultRuleDirs();
// ruleDirs: where to look for the rule (tests pass their own).
NodeFacts InspectNode(const hid::InterfaceInfo& dev, const QStringList& ruleDirs = DefaultRuleDirs());
inline constexpr const char* kRuleFileName = "70-km305.rules";

// The one-line verdict for a meter that got no answer to `polls` polls over this bridge.
QString MeterSilentMessage(TDeviceModel model, int polls);
// The one-line verdict for a bridge that opened but refused the line settings (speed and time-outs):
// what the meter then says or not is no sign of the meter.
QString LinkConfigFailedMessage(uint32_t baud);
// What keeps the user from opening a node, from what was found about it, as one line: the rule
// missing; the rule installed but the node made before it (not tagged); or the rule applied, whose
// uaccess tag opens the node only for the user at the machine's own seat.
QString AccessAdvice(const QString& path, const NodeFacts& node);
// The same for nodes known by path only (what the selector refused): the backend is asked about them.
QString AccessAdviceFor(const QStringList& paths);

} // namespace km::probe
