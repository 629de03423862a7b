// SPDX-License-Identifier: GPL-3.0-or-later
// The Windows build, which has neither SQLite's nor libpq's library: every store says so.
#include "historystore.h"

namespace km::history {

// Empty classes complete the types, so the unique_ptr members can be destroyed.
class SqliteStore {};
class PgForwarder {};

namespace {
// One message for every call that needs a store.
QString notHere() {
    return QStringLiteral("the station database is not available in this build");
}
} // namespace

bool storeAvailable() {
    return false;
}

QByteArray queueName(const StoreTarget&) {
    return {};
}

HistoryStore::~HistoryStore() = default;

// Always null, with *why set.
std::unique_ptr<HistoryStore> HistoryStore::open(const StoreTarget&, std::function<void(const QString&)>,
                                                 QString* why, int) {
    *why = notHere();
    return nullptr;
}

// Every add goes through here, so each fails with the same message.
bool HistoryStore::insert(TableId, const Row&, QString* why) {
    *why = notHere();
    return false;
}
bool HistoryStore::beginRun(const RunInfo&, QString* why) {
    return insert(TableId::Runs, {}, why);
}
bool HistoryStore::addMeter(const MeterInfo&, QString* why) {
    return insert(TableId::Meters, {}, why);
}
bool HistoryStore::addReading(const ReadingRow&, QString* why) {
    return insert(TableId::Readings, {}, why);
}
bool HistoryStore::addRecord(const PartRecord&, QString* why) {
    return insert(TableId::Records, {}, why);
}
bool HistoryStore::endRun(const QString&, qint64, QString* why) {
    return insert(TableId::Runs, {}, why);
}
// No store ever opens, so nothing waits, and settle and drain have nothing to do.
qint64 HistoryStore::waiting() const {
    return 0;
}
void HistoryStore::settle(int) {}
qint64 HistoryStore::drain(int) {
    return 0;
}

// Reading fails the same way for either kind of target.
bool readHistory(const StoreTarget&, const HistoryFilter&, const std::function<bool(const HistoryRow&)>&,
                 QString* why) {
    *why = notHere();
    return false;
}

bool readHistoryValues(const StoreTarget&, const HistoryFilter&,
                       const std::function<bool(const HistoryValue&)>&, QString* why) {
    *why = notHere();
    return false;
}

} // namespace km::history
