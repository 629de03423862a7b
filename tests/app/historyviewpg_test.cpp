// SPDX-License-Identifier: GPL-3.0-or-later
// The window's History view over a real PostgreSQL 15 server: the rows a filter selects, the
// export the command would write, and a server that went away said in words.
#include "handoff.h"
#include "historycommand.h"
#include "historymodel.h"
#include "historystore.h"
#include "historyview.h"
#include "postgres.h"
#include "widgets.h"

#include <QDateTime>
#include <QFile>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextStream>

#include <gtest/gtest.h>

using namespace km;
using km::test::child;
using km::test::Postgres;

namespace {

class HistoryViewPostgres : public ::testing::Test {
protected:
    void SetUp() override {
        if (!history::postgresAvailable()) GTEST_SKIP() << "this build has no PostgreSQL";
        if (!Postgres::available()) GTEST_SKIP() << "no PostgreSQL 15 (scripts/install-deps.sh installs it)";
        ASSERT_TRUE(m_pg.init()) << m_pg.why().toStdString();
        ASSERT_FALSE(m_pg.sql(QStringLiteral("CREATE DATABASE plant")).isNull()) << m_pg.why().toStdString();
        qputenv("KM305_PG_PASSWORD", Postgres::kPassword);
        QString why;
        ASSERT_TRUE(history::parseStoreUrl(m_pg.url(QStringLiteral("plant")), &m_target, &why))
            << why.toStdString();
        m_target.path = m_dir.filePath(QStringLiteral("spool.sqlite"));
        auto store = history::HistoryStore::open(
            m_target, [](const QString&) {}, &why, 5000);
        ASSERT_TRUE(store) << why.toStdString();
        for (int i = 1; i <= 6; ++i) {
            history::PartRecord p;
            p.id = QStringLiteral("run/M1/%1").arg(i);
            p.runId = QStringLiteral("run");
            p.meterSerial = QStringLiteral("M1");
            p.seq = i;
            p.timeMs = QDateTime(QDate(2026, 12, 14), QTime(9, i)).toMSecsSinceEpoch();
            p.time = QDateTime::fromMSecsSinceEpoch(p.timeMs).toString(Qt::ISODateWithMs);
            p.partId = QStringLiteral("A%1").arg(i);
            p.lot = i % 2 ? QStringLiteral("L1") : QStringLiteral("L2");
            p.correctedOhms = p.rawOhms = 0.1 + i * 1e-4;
            p.rawDisplay = QString::number(100 + i * 0.1, 'f', 2);
            p.unit = QStringLiteral("mOhm");
            p.verdict = QStringLiteral("PASS");
            ASSERT_TRUE(store->addRecord(p, &why)) << why.toStdString();
        }
        ASSERT_EQ(store->drain(30000), 0);
    }
    void TearDown() override { qunsetenv("KM305_PG_PASSWORD"); }

    Postgres m_pg;
    QTemporaryDir m_dir;
    history::StoreTarget m_target;
};

TEST_F(HistoryViewPostgres, ReadsTheServerAndSaysWhenItIsAway) {
    Handoff handoff;
    HistoryView view(handoff, {}, nullptr);
    view.setStoreText(m_pg.url(QStringLiteral("plant")));
    child<QLineEdit>(view, "edtLot")->setText(QStringLiteral("L1"));
    QSignalSpy ended(&view, &HistoryView::searchEnded);
    ASSERT_TRUE(view.search()) << view.statusText().toStdString();
    ASSERT_TRUE(ended.wait(30000));
    QStringList ids;
    for (const history::HistoryRow& r : view.model().rows())
        ids << r.id;
    EXPECT_EQ(ids, (QStringList{"run/M1/1", "run/M1/3", "run/M1/5"})) << view.statusText().toStdString();

    const QString mine = m_dir.filePath(QStringLiteral("view.csv"));
    ASSERT_TRUE(view.exportTo(mine)) << view.statusText().toStdString();
    TCliOptions o;
    o.store = m_target;
    o.filter.lot = QStringLiteral("L1");
    o.csv = true;
    o.output = m_dir.filePath(QStringLiteral("command.csv"));
    QString out, err;
    QTextStream os(&out), es(&err);
    ASSERT_EQ(RunHistory(o, os, es), 0) << err.toStdString();
    QFile a(mine), b(o.output);
    ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    EXPECT_EQ(a.readAll(), b.readAll());

    ASSERT_TRUE(m_pg.stop()) << m_pg.why().toStdString();
    ASSERT_TRUE(view.search());
    ASSERT_TRUE(ended.wait(30000));
    EXPECT_TRUE(view.statusText().startsWith(QStringLiteral("PostgreSQL at 127.0.0.1:")))
        << view.statusText().toStdString();
    EXPECT_EQ(view.model().rowCount(), 0);
}

} // namespace
