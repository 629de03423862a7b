// SPDX-License-Identifier: GPL-3.0-or-later
#include "simulation.h"

#include "hiddescriptor.h"

#include <QMetaObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

namespace km::sim {

namespace {
// A keyboard or mouse interface: takes what the host sends (LED reports) and sends nothing.
class SilentInterface : public hid::VirtualDeviceHandler {
public:
    // Takes every write and keeps nothing, so the host's reports to these interfaces succeed and
    // have no effect; feature requests are refused.
    bool onWrite(const uint8_t*, size_t) override { return true; }
    int onGetFeature(uint8_t*, size_t) override { return -1; }
    bool onSendFeature(const uint8_t*, size_t) override { return false; }
};
// "7E1", "8N2", "8N1r" (RTS/CTS) as the CP2110 holds them; nullopt when malformed.
std::optional<CP2110Emulator::Config> parseLine(const QString& text) {
    // The parity letter's index in this string is the code stored: n 0, o 1, e 2, m 3, s 4. It is
    // lower case because applyOption lower-cases the option before the line text is taken from it.
    static const QString kParity = QStringLiteral("noems");
    if (text.size() < 3 || text.size() > 4) return std::nullopt;
    const int data = text[0].digitValue();
    const qsizetype parity = kParity.indexOf(text[1]);
    const int stop = text[2].digitValue();
    if (data < 5 || data > 8 || parity < 0 || (stop != 1 && stop != 2)) return std::nullopt;
    if (text.size() == 4 && text[3] != QLatin1Char('r')) return std::nullopt;
    CP2110Emulator::Config c;
    // Data bits are kept as an offset from 5, and two stop bits as 1: "8n1r" gives dataBits 3,
    // parity 0, stopBits 0, flowControl 1.
    c.dataBits = uint8_t(data - 5);
    c.parity = uint8_t(parity);
    c.stopBits = stop == 2 ? 1 : 0;
    c.flowControl = text.size() == 4 ? 1 : 0;
    return c;
}

// Sets one ":option" of a simulation entry (part, for the reason) on entry: empty, or why not.
QString applyOption(BridgeEntry& entry, const QString& rawOption, const QString& part) {
    constexpr int kMaxReplugMs = 3600000;
    // Options are matched through this lower-cased copy; serial= reads rawOption instead so the
    // serial keeps its case.
    const QString option = rawOption.trimmed().toLower();
    if (option.startsWith(QLatin1String("serial="))) {
        entry.serial = rawOption.trimmed().mid(7);
        if (entry.serial.isEmpty())
            return QStringLiteral("empty serial in simulation entry \"%1\"").arg(part);
        return {};
    }
    if (option.startsWith(QLatin1String("unplug="))) {
        bool ok = false;
        // 0 is refused because an unplugAfterPolls of 0 means the bridge stays plugged.
        entry.unplugAfterPolls = option.mid(7).toULongLong(&ok);
        if (!ok || entry.unplugAfterPolls < 1)
            return QStringLiteral("bad poll count in simulation entry \"%1\" (unplug=N, N from 1)").arg(part);
        return {};
    }
    if (option.startsWith(QLatin1String("replug="))) {
        bool ok = false;
        // A delay of 0 is allowed: the replug timer then fires on the next pass of the event loop.
        entry.replugAfterMs = option.mid(7).toInt(&ok);
        if (!ok || entry.replugAfterMs < 0 || entry.replugAfterMs > kMaxReplugMs)
            return QStringLiteral("bad delay in simulation entry \"%1\" (replug=MS, MS from 0 to %2)")
                .arg(part)
                .arg(kMaxReplugMs);
        return {};
    }
    if (option == QLatin1String("nosum")) {
        entry.sendsChecksum = false;
        return {};
    }
    if (option.startsWith(QLatin1String("corrupt="))) {
        bool ok = false;
        entry.corruptEvery = option.mid(8).toULongLong(&ok);
        if (!ok || entry.corruptEvery < 1)
            return QStringLiteral("bad frame count in simulation entry \"%1\" (corrupt=N, N from 1)")
                .arg(part);
        return {};
    }
    // line= is recognised only on a CP2110; on a CH9329 it falls through to the bad-option
    // message. The stored text is lower case, as parseLine expects.
    if (option.startsWith(QLatin1String("line=")) && entry.kind == BridgeKind::CP2110) {
        entry.line = option.mid(5);
        if (!parseLine(entry.line))
            return QStringLiteral("bad line settings in simulation entry \"%1\" (line=7E1: data "
                                  "bits 5-8, parity N O E M S, stop bits 1 or 2, r for RTS/CTS)")
                .arg(part);
        return {};
    }
    // Reached by any unknown option, by composite on a CP2110 and by line= on a CH9329; parts=
    // never gets here, because parseBridgeEntries cuts it off the entry first.
    if (option != QLatin1String("composite") || entry.kind != BridgeKind::CH9329)
        return QStringLiteral(
                   "bad option in simulation entry \"%1\" (ch9329:composite, "
                   "cp2110:line=7E1, unplug=N, replug=MS, serial=TEXT, nosum, corrupt=N, parts=FILE)")
            .arg(part);
    entry.composite = true;
    return {};
}
} // namespace

std::optional<std::vector<BridgeEntry>> parseBridgeEntries(const QString& bridges, QString* error) {
    auto fail = [&](const QString& why) -> std::optional<std::vector<BridgeEntry>> {
        if (error) *error = why;
        return std::nullopt;
    };
    std::vector<BridgeEntry> entries;
    // Names in any case; a serial as it is given.
    const QString text = bridges.trimmed();
    // An empty list means one default entry, a CP2110 with every option at its default, while
    // "none" is a valid list of no entries.
    if (text.isEmpty()) return std::vector<BridgeEntry>{BridgeEntry{}};
    if (text.toLower() == QLatin1String("none")) return entries;
    constexpr int kMaxBridges = 16;
    for (const QString& rawPart : splitBridgeText(text)) {
        const QString part = rawPart.trimmed();
        const QString lowerPart = part.toLower();
        // The original is split at '*' to keep the case of a serial or file name, the lower-cased
        // copy to get the bridge name: "CP2110:serial=Ab*2" gives head "CP2110:serial=Ab" and
        // count 2.
        const QStringList nameCount = part.split(QLatin1Char('*'));
        const QStringList lowerNameCount = lowerPart.split(QLatin1Char('*'));
        if (nameCount.size() > 2) return fail(QStringLiteral("bad simulation entry \"%1\"").arg(part));
        int count = 1;
        if (nameCount.size() == 2) {
            bool ok = false;
            count = nameCount[1].trimmed().toInt(&ok);
            if (!ok || count < 1 || count > kMaxBridges)
                return fail(QStringLiteral("bad count in simulation entry \"%1\"").arg(part));
        }
        BridgeEntry entry;
        QString head = nameCount[0].trimmed();
        // A parts file's name may hold ':' itself: the option takes the rest of the entry.
        if (const qsizetype at = head.indexOf(QLatin1String(":parts="), 0, Qt::CaseInsensitive); at >= 0) {
            QString why;
            const auto parts = loadParts(head.mid(at + 7), &why);
            if (!parts) return fail(QStringLiteral("simulation entry \"%1\": %2").arg(part, why));
            entry.parts = *parts;
            head.truncate(at);
        }
        // The first piece is the name, possibly with @speed; it is dropped here and read from the
        // lower-cased copy instead. "ch9329@9600:composite" gives name "ch9329", speed text "9600"
        // and options ["composite"].
        QStringList options = head.split(QLatin1Char(':'));
        options.takeFirst();
        QString name = lowerNameCount[0].trimmed().split(QLatin1Char(':')).constFirst().trimmed();
        QString baudText;
        if (const qsizetype at = name.indexOf(QLatin1Char('@')); at >= 0) {
            baudText = name.mid(at + 1).trimmed();
            name = name.left(at).trimmed();
        }
        if (name == QLatin1String("cp2110"))
            entry.kind = BridgeKind::CP2110;
        else if (name == QLatin1String("ch9329"))
            entry.kind = BridgeKind::CH9329;
        else
            return fail(QStringLiteral("unknown bridge \"%1\" (cp2110 or ch9329)").arg(name));
        // isNull rather than isEmpty: "ch9329@" leaves an empty but non-null speed text, which
        // fails toUInt and is reported as a bad speed.
        if (!baudText.isNull()) {
            // A CP2110's speed is set by the host on every open; only a CH9329 keeps one.
            if (entry.kind != BridgeKind::CH9329)
                return fail(QStringLiteral("only a ch9329 has a programmed speed (\"%1\")").arg(part));
            bool ok = false;
            const uint baud = baudText.toUInt(&ok);
            if (!ok || baud < 300 || baud > 1000000)
                return fail(QStringLiteral("bad speed in simulation entry \"%1\"").arg(part));
            entry.baud = baud;
        }
        // Options apply in order, so a repeated one, such as two serial= settings, keeps the last.
        for (const QString& rawOption : options)
            if (const QString why = applyOption(entry, rawOption, part); !why.isEmpty()) return fail(why);
        // replugAfterMs stays -1 unless replug= was given, and a replug is only scheduled after an
        // unplug.
        if (entry.replugAfterMs >= 0 && entry.unplugAfterPolls == 0)
            return fail(QStringLiteral("replug=MS needs unplug=N in simulation entry \"%1\"").arg(part));
        // The copies are identical, so a given serial is shared by all of them; without one, add
        // numbers each by its index.
        entries.insert(entries.end(), size_t(count), entry);
        // The limit counts bridges across all entries: "cp2110*10,ch9329*7" fails on the second
        // entry with 17.
        if (entries.size() > size_t(kMaxBridges))
            return fail(QStringLiteral("at most %1 simulated bridges").arg(kMaxBridges));
    }
    return entries;
}

std::optional<std::vector<BridgeKind>> parseBridgeList(const QString& bridges, QString* error) {
    const auto entries = parseBridgeEntries(bridges, error);
    if (!entries) return std::nullopt;
    std::vector<BridgeKind> kinds;
    for (const BridgeEntry& s : *entries)
        kinds.push_back(s.kind);
    return kinds;
}

Simulation::Simulation(hid::SimulatedBackend& backend, QObject* parent)
    : QObject(parent), m_backend(backend) {}

// Each meter's handler is cleared first because it points at m_unplugPump, which ends with this
// object, while the meter is held by shared pointer.
Simulation::~Simulation() {
    for (size_t i = 0; i < m_bridges.size(); ++i) {
        m_bridges[i].meter->setUnplugHandler(nullptr);
        if (m_bridges[i].plugged) unplug(i);
    }
}

// Runs on this object's thread when the pump fires. The list is swapped out under the lock, so a
// meter's handler waits only for the swap, not for the unplugging.
void Simulation::takeUnplugs() {
    std::vector<size_t> pending;
    {
        std::lock_guard lock(m_unplugs->mutex);
        pending.swap(m_unplugs->pending);
    }
    for (size_t i : pending) {
        // Stale indices and bridges already out, for example after a manual unplug, are skipped.
        if (i >= m_bridges.size() || !m_bridges[i].plugged) continue;
        unplug(i);
        // The timer has this object as context, so it is dropped if the Simulation goes first;
        // replug ignores a bridge already plugged back.
        if (const int ms = m_bridges[i].entry.replugAfterMs; ms >= 0)
            QTimer::singleShot(ms, this, [this, i] { replug(i); });
    }
}

// The whole list is parsed before anything is added, so a malformed list plugs nothing.
bool Simulation::plug(const QString& bridges, QString* error) {
    const auto entries = parseBridgeEntries(bridges, error);
    if (!entries) return false;
    for (const BridgeEntry& entry : *entries)
        add(entry);
    return true;
}

size_t Simulation::add(BridgeKind kind) {
    BridgeEntry entry;
    entry.kind = kind;
    return add(entry);
}

// The bridge takes index i, the current count; its meter, chip and part script are seeded 1000+i,
// 2000+i and 3000+i, so an index replays the same random behaviour each run. Default serials are
// four-digit: index 0 gives SIM0001.
size_t Simulation::add(const BridgeEntry& entry) {
    const size_t i = m_bridges.size();
    Bridge b;
    b.entry = entry;
    b.kind = entry.kind;
    b.serial =
        entry.serial.isEmpty() ? QStringLiteral("SIM%1").arg(i + 1, 4, 10, QLatin1Char('0')) : entry.serial;
    b.meter = std::make_shared<VirtualMeter>(uint32_t(1000 + i));
    // The meter's unplug knob fires on the line's thread: pull out on ours, through a pump
    // and a mutex rather than a posted event, so the hand-over is one ThreadSanitizer can see.
    b.meter->setUnplugHandler([queue = m_unplugs, pump = &m_unplugPump, i] {
        {
            std::lock_guard lock(queue->mutex);
            queue->pending.push_back(i);
        }
        pump->post();
    });
    if (entry.unplugAfterPolls) b.meter->setUnplugAfterPolls(entry.unplugAfterPolls);
    b.meter->setSendsChecksum(entry.sendsChecksum);
    if (entry.corruptEvery) b.meter->setCorruptEvery(entry.corruptEvery);
    if (!entry.parts.empty())
        b.meter->setPartScript(std::make_shared<PartScript>(entry.parts, uint32_t(3000 + i)));
    m_bridges.push_back(std::move(b));
    plugChip(i);
    return i;
}

// Makes a new chip for bridge i and plugs its interfaces, both when a bridge is added and when it
// is replugged.
void Simulation::plugChip(size_t i) {
    Bridge& b = m_bridges[i];
    const uint32_t seed = uint32_t(2000 + i);
    hid::InterfaceInfo info;
    if (b.kind == BridgeKind::CP2110) {
        auto chip = std::make_shared<CP2110Emulator>(b.meter, seed);
        // Only the four line fields are overwritten on the chip's own config; an empty or
        // malformed line leaves that config as it is.
        if (const auto left = parseLine(b.entry.line)) {
            CP2110Emulator::Config c = chip->config();
            c.parity = left->parity;
            c.flowControl = left->flowControl;
            c.dataBits = left->dataBits;
            c.stopBits = left->stopBits;
            chip->setConfig(c);
        }
        b.chip = chip;
        info = cp2110Interface(kCP2110VID, kCP2110PID, b.serial);
    } else {
        // A CH9329 gets the entry's speed every time, so a replugged one keeps it, unlike a
        // CP2110's line settings.
        b.chip = std::make_shared<CH9329Emulator>(b.meter, seed, b.entry.baud, kCH9329VID, kCH9329PID);
        info = ch9329Interface(kCH9329VID, kCH9329PID, b.serial);
    }
    b.otherPaths.clear();
    // The side interfaces use CH9329 identifiers and a SilentInterface each; their paths are kept
    // so unplug can pull them out.
    if (b.entry.composite) {
        // The chip's keyboard and mouse come first, as hidraw numbers them on a real one.
        for (const hid::InterfaceInfo& other : {ch9329KeyboardInterface(kCH9329VID, kCH9329PID, b.serial),
                                                ch9329MouseInterface(kCH9329VID, kCH9329PID, b.serial)})
            b.otherPaths << m_backend.plug(other, std::make_shared<SilentInterface>());
    }
    b.path = m_backend.plug(info, b.chip);
    b.plugged = !b.path.isEmpty();
}

// Side interfaces go first, then the main one; the chip object stays until replug replaces it.
void Simulation::unplug(size_t i) {
    if (i >= m_bridges.size() || !m_bridges[i].plugged) return;
    for (const QString& other : m_bridges[i].otherPaths)
        m_backend.unplug(other);
    m_bridges[i].otherPaths.clear();
    m_backend.unplug(m_bridges[i].path);
    m_bridges[i].plugged = false;
}

void Simulation::setWriteStall(size_t i, bool stalled) {
    if (i >= m_bridges.size() || !m_bridges[i].plugged) return;
    m_backend.setWriteStall(m_bridges[i].path, stalled);
}

// Only an unplugged bridge is replugged. Its meter, serial and entry stay, so counters and a part
// script's position carry over.
void Simulation::replug(size_t i) {
    if (i >= m_bridges.size() || m_bridges[i].plugged) return;
    // A chip that was unplugged has lost its settings, as a real one would.
    m_bridges[i].chip.reset();
    // With the line cleared, parseLine fails in plugChip and the new CP2110 keeps its default
    // config.
    m_bridges[i].entry.line.clear();
    plugChip(i);
}

} // namespace km::sim
