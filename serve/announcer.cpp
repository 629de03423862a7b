// SPDX-License-Identifier: GPL-3.0-or-later
#include "announcer.h"

#include "station.h"

#if KM305_AVAHI
#include <QSocketNotifier>
#include <QTimer>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/timeval.h>
#include <avahi-common/watch.h>

#include <sys/time.h>
#endif

#if KM305_AVAHI

// Avahi's poll interface over Qt's notifiers and timers, so its callbacks run on this thread.
struct AvahiWatch {
    QSocketNotifier read, write;
    AvahiWatchCallback callback;
    void* userdata;
    AvahiWatchEvent events = AvahiWatchEvent(0);
    AvahiWatchEvent happened = AvahiWatchEvent(0);
    AvahiWatch(int fd, AvahiWatchCallback cb, void* ud)
        : read(fd, QSocketNotifier::Read), write(fd, QSocketNotifier::Write), callback(cb), userdata(ud) {
        QObject::connect(&read, &QSocketNotifier::activated, [this, fd] { fire(fd, AVAHI_WATCH_IN); });
        QObject::connect(&write, &QSocketNotifier::activated, [this, fd] { fire(fd, AVAHI_WATCH_OUT); });
    }
    void set(AvahiWatchEvent e) {
        events = e;
        read.setEnabled(e & AVAHI_WATCH_IN);
        write.setEnabled(e & AVAHI_WATCH_OUT);
    }
    void fire(int fd, AvahiWatchEvent e) {
        happened = e;
        callback(this, fd, e, userdata);
    }
};

struct AvahiTimeout {
    QTimer timer;
    AvahiTimeoutCallback callback;
    void* userdata;
    AvahiTimeout(AvahiTimeoutCallback cb, void* ud) : callback(cb), userdata(ud) {
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, [this] { callback(this, userdata); });
    }
    void set(const struct timeval* tv) {
        timer.stop();
        if (!tv) return;
        const AvahiUsec usec = avahi_age(tv); // negative: in the future
        timer.start(usec >= 0 ? 0 : int(-usec / 1000));
    }
};

namespace km {

namespace {

AvahiWatch* watchNew(const AvahiPoll*, int fd, AvahiWatchEvent event, AvahiWatchCallback cb, void* ud) {
    auto* w = new AvahiWatch(fd, cb, ud);
    w->set(event);
    return w;
}
void watchUpdate(AvahiWatch* w, AvahiWatchEvent event) {
    w->set(event);
}
AvahiWatchEvent watchGetEvents(AvahiWatch* w) {
    return w->happened;
}
void watchFree(AvahiWatch* w) {
    delete w;
}
AvahiTimeout* timeoutNew(const AvahiPoll*, const struct timeval* tv, AvahiTimeoutCallback cb, void* ud) {
    auto* t = new AvahiTimeout(cb, ud);
    t->set(tv);
    return t;
}
void timeoutUpdate(AvahiTimeout* t, const struct timeval* tv) {
    t->set(tv);
}
void timeoutFree(AvahiTimeout* t) {
    delete t;
}

const AvahiPoll kQtPoll{nullptr,   watchNew,   watchUpdate,   watchGetEvents,
                        watchFree, timeoutNew, timeoutUpdate, timeoutFree};

} // namespace

struct Announcer::Private {
    struct Entry {
        AnnouncedService service;
        AvahiEntryGroup* group = nullptr;
        QByteArray name;
        bool withdrawn = false;
    };
    AvahiClient* client = nullptr;
    std::vector<Entry> entries;

    ~Private() {
        for (Entry& e : entries)
            if (e.group) avahi_entry_group_free(e.group);
        if (client) avahi_client_free(client);
    }

    static void onClient(AvahiClient* c, AvahiClientState state, void* ud) {
        auto* d = static_cast<Private*>(ud);
        if (!d->client) d->client = c; // called from within avahi_client_new
        if (state == AVAHI_CLIENT_S_RUNNING) {
            for (Entry& e : d->entries)
                d->publish(e);
        } else if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
            for (Entry& e : d->entries)
                if (e.group) avahi_entry_group_reset(e.group);
        } else if (state == AVAHI_CLIENT_FAILURE) {
            tellUser(QStringLiteral("mDNS: %1; the meters are no longer announced")
                         .arg(QString::fromUtf8(avahi_strerror(avahi_client_errno(c)))));
        }
    }

    static void onGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* ud) {
        auto* d = static_cast<Private*>(ud);
        for (Entry& e : d->entries) {
            if (e.group != g) continue;
            if (state == AVAHI_ENTRY_GROUP_COLLISION) {
                // Another instance took the name: the next free one ("KM305 SIM0001 #2").
                char* next = avahi_alternative_service_name(e.name.constData());
                e.name = next;
                avahi_free(next);
                avahi_entry_group_reset(g);
                d->publish(e);
            } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
                tellUser(QStringLiteral("mDNS: %1 not announced: %2")
                             .arg(e.service.name,
                                  QString::fromUtf8(avahi_strerror(avahi_client_errno(d->client)))));
            }
        }
    }

    void publish(Entry& e) {
        if (e.withdrawn || !client || avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING) return;
        if (!e.group) e.group = avahi_entry_group_new(client, onGroup, this);
        if (!e.group || !avahi_entry_group_is_empty(e.group)) return;
        const QByteArray model = "Model=KM305 (" + e.service.model.toUtf8() + ")";
        const QByteArray serial = "SerialNumber=" + e.service.serial.toUtf8();
        const QByteArray device = "Device=" + e.service.device.toUtf8();
        int err = avahi_entry_group_add_service(
            e.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), e.name.constData(),
            "_scpi-raw._tcp", nullptr, nullptr, e.service.port, "Manufacturer=km305", model.constData(),
            serial.constData(), device.constData(), nullptr);
        if (err == AVAHI_ERR_COLLISION) {
            char* next = avahi_alternative_service_name(e.name.constData());
            e.name = next;
            avahi_free(next);
            publish(e);
            return;
        }
        if (err == 0) err = avahi_entry_group_commit(e.group);
        if (err != 0)
            tellUser(QStringLiteral("mDNS: %1 not announced: %2")
                         .arg(e.service.name, QString::fromUtf8(avahi_strerror(err))));
    }
};

Announcer::Announcer() : d(std::make_unique<Private>()) {}

Announcer::~Announcer() = default;

bool Announcer::start(std::vector<AnnouncedService> services, QString* why) {
    for (AnnouncedService& s : services) {
        Private::Entry e;
        e.name = s.name.toUtf8();
        e.service = std::move(s);
        d->entries.push_back(std::move(e));
    }
    int err = 0;
    AvahiClient* client = avahi_client_new(&kQtPoll, AvahiClientFlags(0), &Private::onClient, d.get(), &err);
    if (!client) {
        d->client = nullptr;
        *why = QStringLiteral("no mDNS announcement: %1 (is avahi-daemon running?)")
                   .arg(QString::fromUtf8(avahi_strerror(err)));
        return false;
    }
    d->client = client;
    if (avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING)
        for (Private::Entry& e : d->entries)
            d->publish(e);
    return true;
}

void Announcer::withdraw(quint16 port) {
    for (Private::Entry& e : d->entries) {
        if (e.service.port != port) continue;
        e.withdrawn = true;
        if (e.group) avahi_entry_group_reset(e.group);
    }
}

void Announcer::restore(quint16 port, const QString& device) {
    for (Private::Entry& e : d->entries) {
        if (e.service.port != port || !e.withdrawn) continue;
        e.withdrawn = false;
        e.service.device = device;
        d->publish(e);
    }
}

#else

namespace km {

struct Announcer::Private {};

Announcer::Announcer() = default;
Announcer::~Announcer() = default;

bool Announcer::start(std::vector<AnnouncedService>, QString* why) {
    *why = QStringLiteral("no mDNS announcement: this build has no Avahi");
    return false;
}

void Announcer::withdraw(quint16) {}
void Announcer::restore(quint16, const QString&) {}

#endif

} // namespace km
