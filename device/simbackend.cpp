// SPDX-License-Identifier: GPL-3.0-or-later
#include "simbackend.h"
#include "bridgehold.h"
#include "hidseam_p.h"

#include "handoff.h"

#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <set>
#include <utility>

namespace km::hid {

namespace {

// How long the system waits for a device to take an interrupt OUT report.
constexpr int kSystemWriteLimitMs = 5000;

struct HandleState {
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> queue; // guarded by the device's mutex
    bool woken = false;                     // guarded by the device's mutex
};

struct SimDevice {
    InterfaceInfo info;                            // fixed once plugged
    std::shared_ptr<VirtualDeviceHandler> handler; // fixed once plugged
    std::mutex mutex;
    bool gone = false;                                 // guarded by mutex
    bool removalSent = false;                          // guarded by mutex
    bool stallWrites = false;                          // guarded by mutex
    int readsWaiting = 0;                              // guarded by mutex
    std::condition_variable writeCv;                   // stallWrites or gone changed
    std::vector<int> writeWaits;                       // guarded by mutex
    std::vector<std::shared_ptr<HandleState>> handles; // guarded by mutex

    void deliver(const std::vector<uint8_t>& report) {
        std::lock_guard lock(mutex);
        if (gone) return;
        for (auto& h : handles) {
            h->queue.push_back(report);
            h->cv.notify_all();
        }
    }
    void pull() {
        std::lock_guard lock(mutex);
        gone = true;
        for (auto& h : handles)
            h->cv.notify_all();
        writeCv.notify_all();
    }
    bool isGone() {
        std::lock_guard lock(mutex);
        return gone;
    }
};

class SimHandle : public Handle {
public:
    SimHandle(std::shared_ptr<SimDevice> dev, std::shared_ptr<HandleState> st)
        : m_dev(std::move(dev)), m_st(std::move(st)) {}

    ~SimHandle() override {
        bool gone;
        {
            std::lock_guard lock(m_dev->mutex);
            auto& hs = m_dev->handles;
            hs.erase(std::remove(hs.begin(), hs.end(), m_st), hs.end());
            gone = m_dev->gone;
        }
        if (!gone) m_dev->handler->onClose();
    }

    int read(uint8_t* buf, size_t len, int timeoutMs) override {
        std::unique_lock lock(m_dev->mutex);
        auto ready = [&] { return m_dev->gone || m_st->woken || !m_st->queue.empty(); };
        ++m_dev->readsWaiting;
        if (timeoutMs < 0)
            m_st->cv.wait(lock, ready);
        else
            m_st->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
        --m_dev->readsWaiting;
        if (m_dev->gone) {
            setError("device removed");
            return -1;
        }
        if (m_st->woken) {
            m_st->woken = false;
            return 0;
        }
        if (m_st->queue.empty()) return 0;
        std::vector<uint8_t> report = std::move(m_st->queue.front());
        m_st->queue.pop_front();
        const size_t n = std::min(len, report.size());
        std::copy_n(report.begin(), n, buf);
        return int(n);
    }

    void wakeRead() override {
        std::lock_guard lock(m_dev->mutex);
        m_st->woken = true;
        m_st->cv.notify_all();
    }

    int write(const uint8_t* buf, size_t len) override {
        {
            // A bridge holding OUT reports: the system's write waits until the bridge takes
            // the report, the device goes, or the system gives up.
            std::unique_lock lock(m_dev->mutex);
            if (!m_dev->writeCv.wait_for(lock, std::chrono::milliseconds(kSystemWriteLimitMs),
                                         [&] { return !m_dev->stallWrites || m_dev->gone; })) {
                lock.unlock();
                setError("write timed out");
                return -1;
            }
        }
        if (!usable()) return -1;
        if (!m_dev->handler->onWrite(buf, len)) {
            setError("write refused");
            return -1;
        }
        return int(len);
    }

    void writeWaitBegins(int timeoutMs) override {
        std::lock_guard lock(m_dev->mutex);
        m_dev->writeWaits.push_back(timeoutMs);
    }

    int getFeature(uint8_t* buf, size_t len) override {
        if (!usable()) return -1;
        int n = m_dev->handler->onGetFeature(buf, len);
        if (n < 0) setError("get feature refused");
        return n;
    }

    int sendFeature(const uint8_t* buf, size_t len) override {
        if (!usable()) return -1;
        if (!m_dev->handler->onSendFeature(buf, len)) {
            setError("send feature refused");
            return -1;
        }
        return int(len);
    }

    QString lastError() const override {
        std::lock_guard lock(m_errorMutex);
        return m_error;
    }

private:
    void setError(const char* text) {
        std::lock_guard lock(m_errorMutex);
        m_error = QString::fromLatin1(text);
    }
    bool usable() {
        if (m_dev->isGone()) {
            setError("device removed");
            return false;
        }
        return true;
    }

    std::shared_ptr<SimDevice> m_dev;
    std::shared_ptr<HandleState> m_st;
    mutable std::mutex m_errorMutex; // the read and the write side both report errors
    QString m_error;
};

// The paths held in this process; shared with the holds, which may outlive the backend.
struct HoldRegistry {
    std::mutex mutex;
    std::set<QString> held; // guarded by mutex
};

class SimHold : public Hold {
public:
    SimHold(std::shared_ptr<HoldRegistry> registry, QString path, std::unique_ptr<NodeLock> node)
        : m_registry(std::move(registry)), m_path(std::move(path)), m_node(std::move(node)) {}
    ~SimHold() override {
        m_node.reset();
        std::lock_guard lock(m_registry->mutex);
        m_registry->held.erase(m_path);
    }

private:
    std::shared_ptr<HoldRegistry> m_registry;
    QString m_path;
    std::unique_ptr<NodeLock> m_node;
};

} // namespace

struct SimulatedBackend::Impl {
    std::mutex mutex;
    std::vector<std::shared_ptr<SimDevice>> devices; // plug order
    std::map<QString, OpenError> openErrors;
    std::map<QString, QString> nodeFiles;
    std::shared_ptr<HoldRegistry> holds = std::make_shared<HoldRegistry>();
    int nextIndex = 0;
    bool monitoring = false;
    // Arrivals and removals in the order they happened, for the pump. A removal carries
    // its device, so one reported already or whose path a newer device holds is dropped.
    struct Notice {
        bool arrived = false;
        InterfaceInfo info;           // an arrival's record
        std::shared_ptr<void> device; // a removal's device, kept until reported
    };
    std::deque<Notice> notices;
    std::unique_ptr<ThreadPump> pump; // on the thread that made the backend
};

SimulatedBackend::SimulatedBackend(QObject* parent) : Backend(parent), d(std::make_unique<Impl>()) {
    d->pump = std::make_unique<ThreadPump>([this] { deliverNotices(); });
}

SimulatedBackend::~SimulatedBackend() {
    std::vector<std::shared_ptr<SimDevice>> devices;
    {
        std::lock_guard lock(d->mutex);
        devices.swap(d->devices);
    }
    for (auto& dev : devices) {
        dev->pull();
        dev->handler->detach();
    }
}

std::vector<InterfaceInfo> SimulatedBackend::enumerate() {
    std::lock_guard lock(d->mutex);
    std::vector<InterfaceInfo> out;
    out.reserve(d->devices.size());
    for (auto& dev : d->devices)
        out.push_back(dev->info);
    return out;
}

std::unique_ptr<Handle> SimulatedBackend::open(const QString& path, OpenError* error) {
    auto fail = [&](OpenError e) {
        if (error) *error = e;
        return std::unique_ptr<Handle>();
    };
    std::shared_ptr<SimDevice> dev;
    auto st = std::make_shared<HandleState>();
    {
        std::lock_guard lock(d->mutex);
        auto forced = d->openErrors.find(path);
        if (forced != d->openErrors.end()) return fail(forced->second);
        auto it = std::find_if(d->devices.begin(), d->devices.end(),
                               [&](const auto& x) { return x->info.path == path; });
        if (it == d->devices.end()) return fail(OpenError::NotFound);
        dev = *it;
        std::lock_guard devLock(dev->mutex);
        dev->handles.push_back(st);
    }
    dev->handler->onOpen();
    if (error) *error = OpenError::None;
    std::weak_ptr<SimDevice> weak = dev;
    // Reads that keep failing mean the device is gone; report it when nothing else did.
    auto onGone = [this, weak] {
        if (auto dev = weak.lock()) noticeRemoval(dev);
    };
    return detail::traced(std::make_unique<SimHandle>(std::move(dev), std::move(st)), std::move(onGone));
}

std::unique_ptr<Hold> SimulatedBackend::hold(const QString& path, OpenError* error) {
    auto fail = [&](OpenError e) {
        if (error) *error = e;
        return std::unique_ptr<Hold>();
    };
    QString nodeFile;
    std::shared_ptr<HoldRegistry> registry;
    {
        std::lock_guard lock(d->mutex);
        const bool present = std::any_of(d->devices.begin(), d->devices.end(),
                                         [&](const auto& x) { return x->info.path == path; });
        if (!present) return fail(OpenError::NotFound);
        // The node would not open for the lock either.
        if (auto forced = d->openErrors.find(path); forced != d->openErrors.end())
            return fail(forced->second);
        if (auto it = d->nodeFiles.find(path); it != d->nodeFiles.end()) nodeFile = it->second;
        registry = d->holds;
    }
    {
        std::lock_guard lock(registry->mutex);
        if (!registry->held.insert(path).second) return fail(OpenError::Held);
    }
    std::unique_ptr<NodeLock> node;
    if (!nodeFile.isEmpty()) {
        OpenError why = OpenError::None;
        node = NodeLock::take(nodeFile, &why);
        if (!node) {
            std::lock_guard lock(registry->mutex);
            registry->held.erase(path);
            return fail(why);
        }
    }
    if (error) *error = OpenError::None;
    return std::make_unique<SimHold>(std::move(registry), path, std::move(node));
}

void SimulatedBackend::setNodeFile(const QString& path, const QString& file) {
    std::lock_guard lock(d->mutex);
    if (file.isEmpty())
        d->nodeFiles.erase(path);
    else
        d->nodeFiles[path] = file;
}

bool SimulatedBackend::startMonitor() {
    std::lock_guard lock(d->mutex);
    d->monitoring = true;
    return true;
}

void SimulatedBackend::stopMonitor() {
    std::lock_guard lock(d->mutex);
    d->monitoring = false;
}

QString SimulatedBackend::plug(InterfaceInfo info, std::shared_ptr<VirtualDeviceHandler> handler) {
    if (!handler) return {};
    auto dev = std::make_shared<SimDevice>();
    bool monitoring;
    {
        std::lock_guard lock(d->mutex);
        if (info.path.isEmpty()) info.path = QStringLiteral("sim:hidraw%1").arg(d->nextIndex++);
        const bool taken = std::any_of(d->devices.begin(), d->devices.end(),
                                       [&](const auto& x) { return x->info.path == info.path; });
        if (taken) return {};
        dev->info = info;
        dev->handler = std::move(handler);
        monitoring = d->monitoring;
    }
    std::weak_ptr<SimDevice> weak = dev;
    dev->handler->attach([weak](const std::vector<uint8_t>& report) {
        if (auto dev = weak.lock()) dev->deliver(report);
    });
    {
        std::lock_guard lock(d->mutex);
        d->devices.push_back(dev);
    }
    if (monitoring) notice(true, info);
    return info.path;
}

void SimulatedBackend::unplug(const QString& path) {
    std::shared_ptr<SimDevice> dev;
    bool monitoring;
    {
        std::lock_guard lock(d->mutex);
        auto it = std::find_if(d->devices.begin(), d->devices.end(),
                               [&](const auto& x) { return x->info.path == path; });
        if (it == d->devices.end()) return;
        dev = *it;
        d->devices.erase(it);
        monitoring = d->monitoring;
    }
    dev->pull();
    dev->handler->detach();
    if (monitoring) noticeRemoval(dev);
}

void SimulatedBackend::reportRemoval(const std::shared_ptr<void>& which) {
    auto dev = std::static_pointer_cast<SimDevice>(which);
    {
        std::lock_guard lock(d->mutex);
        std::lock_guard devLock(dev->mutex);
        if (!dev->gone || dev->removalSent) return;
        dev->removalSent = true;
        // A device plugged in since onto the same path owns that path now: reporting the
        // old one's removal by path would close a link to the new one.
        const bool reused = std::any_of(d->devices.begin(), d->devices.end(),
                                        [&](const auto& x) { return x->info.path == dev->info.path; });
        if (reused) return;
    }
    emit removed(dev->info);
}

void SimulatedBackend::notice(bool arrived, const InterfaceInfo& info) {
    {
        std::lock_guard lock(d->mutex);
        d->notices.push_back({arrived, info, {}});
    }
    d->pump->post();
}

void SimulatedBackend::noticeRemoval(const std::shared_ptr<void>& dev) {
    {
        std::lock_guard lock(d->mutex);
        d->notices.push_back({false, {}, dev});
    }
    d->pump->post();
}

void SimulatedBackend::deliverNotices() {
    for (;;) {
        Impl::Notice n;
        {
            std::lock_guard lock(d->mutex);
            if (d->notices.empty()) return;
            n = std::move(d->notices.front());
            d->notices.pop_front();
        }
        if (n.arrived)
            emit arrived(n.info);
        else if (n.device)
            reportRemoval(n.device);
    }
}

int SimulatedBackend::readsWaiting(const QString& path) {
    std::lock_guard lock(d->mutex);
    for (auto& dev : d->devices) {
        if (dev->info.path != path) continue;
        std::lock_guard devLock(dev->mutex);
        return dev->readsWaiting;
    }
    return 0;
}

void SimulatedBackend::setWriteStall(const QString& path, bool stalled) {
    std::shared_ptr<SimDevice> dev;
    {
        std::lock_guard lock(d->mutex);
        auto it = std::find_if(d->devices.begin(), d->devices.end(),
                               [&](const auto& x) { return x->info.path == path; });
        if (it == d->devices.end()) return;
        dev = *it;
    }
    std::lock_guard lock(dev->mutex);
    dev->stallWrites = stalled;
    dev->writeCv.notify_all();
}

std::vector<int> SimulatedBackend::takeWriteWaits(const QString& path) {
    std::shared_ptr<SimDevice> dev;
    {
        std::lock_guard lock(d->mutex);
        auto it = std::find_if(d->devices.begin(), d->devices.end(),
                               [&](const auto& x) { return x->info.path == path; });
        if (it == d->devices.end()) return {};
        dev = *it;
    }
    std::lock_guard lock(dev->mutex);
    return std::exchange(dev->writeWaits, {});
}

void SimulatedBackend::setOpenError(const QString& path, OpenError error) {
    std::lock_guard lock(d->mutex);
    if (error == OpenError::None)
        d->openErrors.erase(path);
    else
        d->openErrors[path] = error;
}

} // namespace km::hid
