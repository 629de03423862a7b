#include "simulation.h"

#include "hiddescriptor.h"

#include <QMetaObject>
#include <QPointer>
#include <QStringList>

namespace km::sim {

std::optional<std::vector<BridgeKind>> parseBridgeList(const QString& bridges, QString* error) {
    auto fail = [&](const QString& why) -> std::optional<std::vector<BridgeKind>> {
        if (error) *error = why;
        return std::nullopt;
    };
    std::vector<BridgeKind> kinds;
    const QString text = bridges.trimmed().toLower();
    if (text.isEmpty()) return std::vector<BridgeKind>{BridgeKind::CP2110};
    if (text == QLatin1String("none")) return kinds;
    constexpr int kMaxBridges = 16;
    for (const QString& rawPart : text.split(QLatin1Char(','))) {
        const QString part = rawPart.trimmed();
        const QStringList nameCount = part.split(QLatin1Char('*'));
        if (nameCount.size() > 2) return fail(QStringLiteral("bad simulation entry \"%1\"").arg(part));
        const QString name = nameCount[0].trimmed();
        int count = 1;
        if (nameCount.size() == 2) {
            bool ok = false;
            count = nameCount[1].trimmed().toInt(&ok);
            if (!ok || count < 1 || count > kMaxBridges)
                return fail(QStringLiteral("bad count in simulation entry \"%1\"").arg(part));
        }
        BridgeKind kind;
        if (name == QLatin1String("cp2110"))
            kind = BridgeKind::CP2110;
        else if (name == QLatin1String("ch9329"))
            kind = BridgeKind::CH9329;
        else
            return fail(QStringLiteral("unknown bridge \"%1\" (cp2110 or ch9329)").arg(name));
        kinds.insert(kinds.end(), size_t(count), kind);
        if (kinds.size() > size_t(kMaxBridges))
            return fail(QStringLiteral("at most %1 simulated bridges").arg(kMaxBridges));
    }
    return kinds;
}

Simulation::Simulation(hid::SimulatedBackend& backend, QObject* parent)
    : QObject(parent), m_backend(backend) {}

Simulation::~Simulation() {
    for (size_t i = 0; i < m_bridges.size(); ++i) {
        m_bridges[i].meter->setUnplugHandler(nullptr);
        if (m_bridges[i].plugged) m_backend.unplug(m_bridges[i].path);
    }
}

bool Simulation::plug(const QString& bridges, QString* error) {
    const auto kinds = parseBridgeList(bridges, error);
    if (!kinds) return false;
    for (BridgeKind kind : *kinds)
        add(kind);
    return true;
}

size_t Simulation::add(BridgeKind kind) {
    const size_t i = m_bridges.size();
    Bridge b;
    b.kind = kind;
    b.serial = QStringLiteral("SIM%1").arg(i + 1, 4, 10, QLatin1Char('0'));
    b.meter = std::make_shared<VirtualMeter>(uint32_t(1000 + i));
    // The meter's unplug knob may fire on the line's thread: pull out on ours.
    QPointer<Simulation> self(this);
    b.meter->setUnplugHandler([self, i] {
        QMetaObject::invokeMethod(
            self.data(),
            [self, i] {
                if (self) self->unplug(i);
            },
            Qt::QueuedConnection);
    });
    m_bridges.push_back(std::move(b));
    plugChip(i);
    return i;
}

void Simulation::plugChip(size_t i) {
    Bridge& b = m_bridges[i];
    const uint32_t seed = uint32_t(2000 + i);
    hid::InterfaceInfo info;
    if (b.kind == BridgeKind::CP2110) {
        b.chip = std::make_shared<CP2110Emulator>(b.meter, seed);
        info = cp2110Interface(kCP2110VID, kCP2110PID, b.serial);
    } else {
        b.chip = std::make_shared<CH9329Emulator>(b.meter, seed, BridgeEmulator::kMeterBaud, kCH9329VID,
                                                  kCH9329PID);
        info = ch9329Interface(kCH9329VID, kCH9329PID, b.serial);
    }
    b.path = m_backend.plug(info, b.chip);
    b.plugged = !b.path.isEmpty();
}

void Simulation::unplug(size_t i) {
    if (i >= m_bridges.size() || !m_bridges[i].plugged) return;
    m_backend.unplug(m_bridges[i].path);
    m_bridges[i].plugged = false;
}

void Simulation::setWriteStall(size_t i, bool stalled) {
    if (i >= m_bridges.size() || !m_bridges[i].plugged) return;
    m_backend.setWriteStall(m_bridges[i].path, stalled);
}

void Simulation::replug(size_t i) {
    if (i >= m_bridges.size() || m_bridges[i].plugged) return;
    // A chip that was unplugged has lost its settings, as a real one would.
    m_bridges[i].chip.reset();
    plugChip(i);
}

} // namespace km::sim
