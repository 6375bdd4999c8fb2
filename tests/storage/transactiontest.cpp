/*
 * Tests Dao::Transaction on the connection under test, with raw, the fixture's separate
 * connection, showing what actually reached the file. DaoTransactionTest seeds one row each in
 * shiftcounters, protectedcounters and fiscalmemory. state() snapshots four tables, so a test can
 * compare before and after. sqliteHandle reaches the Qt driver's sqlite3 handle to check whether a
 * transaction is open and to end one behind the Dao's back. The tests cover rollback, commit,
 * waiting across threads, exceptions at any nesting depth, ending a transaction twice,
 * transactions SQLite ended itself, deferred disk sync, and threads sharing one connection.
 */
#include "daofixture.h"

#include "log4qt/logmanager.h"
#include "waitingthread.h"

#include <QSet>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlQuery>

#include <atomic>
#include <chrono>
#include <sqlcipher/sqlite3.h>

#include <functional>
#include <future>
#include <new>
#include <optional>
#include <thread>
#include <vector>

using namespace storagetest;
using taxvault::CountersRecord;
using Transaction = taxvault::Dao::Transaction;

namespace {

class DaoTransactionTest : public DaoFixture
{
protected:
    void SetUp() override
    {
        DaoFixture::SetUp();
        // Seeds shift counters CHANGE 5, protected counters CHANGE 1 and fiscal memory for shift
        // 1. These give the numbers the tests expect.
        insert(QStringLiteral(R"(INSERT INTO shiftcounters(data) VALUES('{"CHANGE":5}');)"
                              R"(INSERT INTO protectedcounters(data) VALUES('{"CHANGE":1}');)"
                              R"(INSERT INTO fiscalmemory(shiftnum, data) VALUES(1, '{"CHANGE":1}');)"));
    }

    // The steps of closing a shift, as the fiscal logic runs them.
    static void closeShift()
    {
        // The order matters. Protected counters take the shift counters (1+5 = 6), shift 2 stores
        // the same {"CHANGE":5}, the shift counters are cleared, and trimming to 1 drops the row
        // for shift 1.
        EXPECT_TRUE(dao()->updateProtectedCounters());
        EXPECT_TRUE(dao()->saveShiftCountersToFiscalMemory(2));
        EXPECT_TRUE(dao()->clearShiftCounters());
        EXPECT_TRUE(dao()->trimFiscalMemory(1));
    }

    static sqlite3* sqliteHandle()
    {
        // The Qt SQLite driver hands its native handle out as a void* inside a QVariant.
        return static_cast<sqlite3*>(QSqlDatabase::database().driver()->handle().value<void*>());
    }
    // sqlite3_get_autocommit is nonzero outside a transaction, so its negation means a transaction
    // is open.
    static bool sqliteTransactionOpen() { return !sqlite3_get_autocommit(sqliteHandle()); }

    QList<QVariantList> state()
    {
        // One row of four columns. group_concat of an empty table is NULL, so a cleared table
        // shows as an invalid QVariant.
        return raw->rows(QStringLiteral("SELECT (SELECT group_concat(data) FROM shiftcounters), "
                                        "(SELECT group_concat(data) FROM protectedcounters), "
                                        "(SELECT group_concat(shiftnum || data) FROM fiscalmemory), "
                                        "(SELECT group_concat(data) FROM messages)"));
    }
};

TEST_F(DaoTransactionTest, RollbackLeavesNothing)
{
    const QList<QVariantList> before = state();
    // Both an explicit rollback and a destructor without commit must restore the snapshot.
    for (const bool explicitly : {true, false}) {
        SCOPED_TRACE(explicitly ? "rolled back" : "scope left");
        Transaction writes(*dao());
        ASSERT_TRUE(writes.isOpen());
        closeShift();
        // Inside the transaction the steps see each other.
        EXPECT_TRUE(dao()->getShiftCounters().isNull());
        EXPECT_EQ(dao()->getProtectedCounters().document(), json(R"({"CHANGE":6})"));
        if (explicitly)
            ASSERT_TRUE(writes.rollback());
    }
    EXPECT_EQ(state(), before);
}

TEST_F(DaoTransactionTest, CommitKeepsEveryStep)
{
    Transaction writes(*dao());
    closeShift();
    ASSERT_TRUE(writes.commit());
    EXPECT_EQ(state(), (QList<QVariantList>{{QVariant(), QStringLiteral(R"({"CHANGE":6})"),
                                             QStringLiteral(R"(2{"CHANGE":5})"), QVariant()}}));
}

TEST_F(DaoTransactionTest, OtherThreadsWaitUntilItEnds)
{
    // Held in an optional so reset() can end it without commit at a chosen point.
    std::optional<Transaction> writes(std::in_place, *dao());
    ASSERT_TRUE(dao()->saveMessage(json(R"({"command":1})")));

    std::atomic<bool> saved{false};
    taxvault::testing::WaitingThread saving;
    std::thread other([&] {
        saving.arrive();
        // This save must block until the transaction on the main thread ends, or it would fall
        // inside that transaction.
        EXPECT_TRUE(dao()->saveMessage(json(R"({"command":2})")));
        saved = true;
    });
    EXPECT_TRUE(saving.waitsUnless(saved)) << "a statement of another thread ran inside the transaction";

    // Leaving without commit rolls back command 1 and releases the waiting thread.
    writes.reset();
    other.join();
    // Only command 2 survives: command 1 was rolled back and command 2 was committed on its own
    // afterwards.
    EXPECT_EQ(raw->rows(QStringLiteral("SELECT data FROM messages")),
              (QList<QVariantList>{{QStringLiteral(R"({"command":2})")}}));
}

TEST_F(DaoTransactionTest, AnExceptionAtAnyLevelLeavesNoTransactionAndNoLock)
{
    const QList<QVariantList> before = state();
    for (const int levels : {1, 2, 3}) {
        SCOPED_TRACE(levels);
        // The std::function captures itself by reference so it can recurse. Each level opens a
        // transaction and clears the shift counters. The deepest level throws, so no commit ever
        // runs.
        const std::function<void(int)> nest = [&nest](int left) {
            Transaction writes(*dao());
            ASSERT_TRUE(writes.isOpen());
            ASSERT_TRUE(dao()->clearShiftCounters());
            if (left > 1)
                nest(left - 1);
            else
                throw std::bad_alloc();
            writes.commit();
        };
        EXPECT_THROW(nest(levels), std::bad_alloc);

        // After unwinding through 1 to 3 levels, nothing of the clears remains and SQLite has no
        // transaction open.
        EXPECT_EQ(state(), before);
        EXPECT_FALSE(sqliteTransactionOpen());
        // Another thread gets through: no lock was left behind.
        auto other = std::async(std::launch::async, [] { return dao()->getShiftCounters().document(); });
        // The 10 s limit turns a leftover lock into a test failure instead of a hang.
        ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // Still 5 from the seed, so the cleared counters were rolled back.
        EXPECT_EQ(other.get(), json(R"({"CHANGE":5})"));
        // And the next transaction is an outermost one again, visible once committed.
        Transaction next(*dao());
        ASSERT_TRUE(dao()->saveMessage(json(R"({"command":1})")));
        ASSERT_TRUE(next.commit());
        EXPECT_EQ(raw->rows(QStringLiteral("SELECT COUNT(*) FROM messages")), (QList<QVariantList>{{1}}));
        // Empties messages so the count of 1 holds again on the next level.
        ASSERT_TRUE(raw->exec(QStringLiteral("DELETE FROM messages")));
    }
}

TEST_F(DaoTransactionTest, EndedOnceOnly)
{
    Transaction writes(*dao());
    ASSERT_TRUE(writes.commit());
    // After a commit, both a second commit and a rollback report false.
    EXPECT_FALSE(writes.commit());
    EXPECT_FALSE(writes.rollback());
    EXPECT_FALSE(sqliteTransactionOpen());
}

TEST_F(DaoTransactionTest, TransactionEndedBySqliteKeepsNoneOfTheCommand)
{
    // SQLite ends a transaction itself on a full disk or an I/O error. Rolling
    // back then is no failure; going on is, or the rest would commit statement
    // by statement, or in a savepoint that begins a transaction anew.
    enum class Then { RollBack, GoOn, BeginInner };
    const struct
    {
        const char* name;
        int levels;
        Then then;
    } cases[] = {
        {"rolled back", 1, Then::RollBack},
        {"rolled back inside a savepoint", 2, Then::RollBack},
        {"going on", 1, Then::GoOn},
        {"going on inside a savepoint", 2, Then::GoOn},
        {"inner scope begun after SQLite's end", 1, Then::BeginInner},
    };
    // A ROLLBACK behind the Dao's back, or the file full for real.
    const struct
    {
        const char* name;
        std::function<void()> end;
    } ends[] = {
        {"rollback",
         [] { ASSERT_EQ(sqlite3_exec(sqliteHandle(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK); }},
        {"full file",
         [this] {
             // Larger than the whole file, so no free page of it holds the message.
             const qsizetype fileSize = value(QStringLiteral("PRAGMA page_count")).toLongLong() *
                                        value(QStringLiteral("PRAGMA page_size")).toLongLong();
             // Capping the file at one page makes the write fail with a full file, which ends the
             // transaction inside SQLite. The cap is raised again at once so later statements can
             // grow the file.
             ASSERT_EQ(sqlite3_exec(sqliteHandle(), "PRAGMA max_page_count = 1", nullptr, nullptr, nullptr),
                       SQLITE_OK);
             EXPECT_FALSE(
                 dao()->saveMessage(QJsonObject{{QStringLiteral("large"), QString(fileSize, u'x')}}));
             ASSERT_EQ(sqlite3_exec(sqliteHandle(), "PRAGMA max_page_count = 1073741823", nullptr, nullptr,
                                    nullptr),
                       SQLITE_OK);
             // Confirms that SQLite, and not the Dao, ended the transaction.
             ASSERT_FALSE(sqliteTransactionOpen());
         }},
    };
    for (const auto& end : ends) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << end.name << ", " << c.name);
            // Each of the 2×5 combinations reruns SetUp and compares against its own snapshot.
            SetUp();
            const QList<QVariantList> before = state();
            std::optional<LogCapture> capture;
            {
                Transaction outer(*dao());
                std::optional<Transaction> inner;
                if (c.levels == 2)
                    inner.emplace(*dao());
                ASSERT_TRUE(dao()->updateProtectedCounters());
                end.end();
                // Capture starts after the end, so errors logged while filling the file do not
                // count against the rollback cases.
                capture.emplace();
                switch (c.then) {
                case Then::RollBack:
                    if (inner)
                        EXPECT_TRUE(inner->rollback());
                    EXPECT_TRUE(outer.rollback());
                    break;
                case Then::GoOn:
                    // Once SQLite has ended the transaction, every further step must fail rather
                    // than commit statement by statement.
                    EXPECT_FALSE(dao()->saveShiftCountersToFiscalMemory(2));
                    EXPECT_FALSE(dao()->clearShiftCounters());
                    if (inner)
                        inner->commit();
                    EXPECT_FALSE(outer.commit());
                    break;
                case Then::BeginInner: {
                    // A transaction begun after SQLite's end must not open, so it cannot start a
                    // new transaction in its place.
                    Transaction late(*dao());
                    EXPECT_FALSE(late.isOpen());
                    EXPECT_FALSE(dao()->saveMessage(json(R"({"command":1})")));
                    EXPECT_FALSE(dao()->clearShiftCounters());
                    EXPECT_FALSE(late.commit());
                    EXPECT_FALSE(outer.commit());
                    break;
                }
                }
            }
            // Read after the scope, so messages from the destructors are included.
            const QString log = capture->text();
            if (c.then == Then::RollBack)
                EXPECT_FALSE(log.contains(QStringLiteral("ERROR"))) << log.toStdString();
            else
                EXPECT_TRUE(log.contains(QStringLiteral("транзакция прервана SQLite"))) << log.toStdString();
            EXPECT_FALSE(sqliteTransactionOpen());
            // Nothing of the command stays, not even the first updateProtectedCounters.
            EXPECT_EQ(state(), before);
        }
    }
}

TEST_F(DaoTransactionTest, InnerTransactionIsAPartOfTheOuterOne)
{
    Transaction outer(*dao());
    ASSERT_TRUE(dao()->clearShiftCounters());

    // Undone alone: the outer transaction keeps what it did before.
    {
        // Left without commit, it undoes only its own message. The outer clear stays.
        Transaction inner(*dao());
        ASSERT_TRUE(dao()->saveMessage(json(R"({"command":1})")));
    }
    EXPECT_EQ(dao()->getFirstMessage(), QJsonObject());
    EXPECT_TRUE(dao()->getShiftCounters().isNull());

    {
        Transaction inner(*dao());
        ASSERT_TRUE(dao()->saveMessage(json(R"({"command":2})")));
        ASSERT_TRUE(inner.commit());
    }

    // Committed inside, yet another connection sees it only after the outer commit.
    const QString count = QStringLiteral("SELECT COUNT(*) FROM messages");
    // raw still sees no rows, because the inner commit only folds into the outer transaction.
    EXPECT_EQ(raw->rows(count), (QList<QVariantList>{{0}}));
    ASSERT_TRUE(outer.commit());
    EXPECT_EQ(raw->rows(QStringLiteral("SELECT data FROM messages")),
              (QList<QVariantList>{{QStringLiteral(R"({"command":2})")}}));
    // The shiftcounters column is NULL, so the clear from before the inner scopes was committed
    // too.
    EXPECT_EQ(state().first().first(), QVariant());
}

TEST_F(DaoTransactionTest, DeferredTransactionAloneSkipsTheWaitForTheDisk)
{
    // The connection's level: 1 commits without waiting for the disk, 2 waits.
    const auto level = [] {
        QSqlQuery query(QSqlDatabase::database());
        return query.exec(QStringLiteral("PRAGMA synchronous")) && query.next() ? query.value(0).toInt() : -1;
    };
    using Sync = taxvault::Dao::Sync;
    struct Case
    {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"committed",
         [&] {
             // A deferred outermost transaction runs at synchronous level 1 while it is open.
             Transaction writes(*dao(), Sync::Deferred);
             EXPECT_EQ(level(), 1);
             ASSERT_TRUE(dao()->saveMessage(json(R"({"command":1})")));
             ASSERT_TRUE(writes.commit());
         }},
        {"rolled back",
         [&] {
             Transaction writes(*dao(), Sync::Deferred);
             ASSERT_TRUE(dao()->saveMessage(json(R"({"command":2})")));
             ASSERT_TRUE(writes.rollback());
         }},
        {"left by an exception",
         [&] {
             try {
                 Transaction writes(*dao(), Sync::Deferred);
                 ASSERT_TRUE(dao()->saveMessage(json(R"({"command":3})")));
                 throw std::bad_alloc();
             } catch (const std::bad_alloc&) {
             }
         }},
        {"inside a synced one",
         [&] {
             Transaction outer(*dao());
             Transaction inner(*dao(), Sync::Deferred);
             // Deferred inside a synced transaction keeps the outer level 2.
             EXPECT_EQ(level(), 2);
             ASSERT_TRUE(inner.commit());
             ASSERT_TRUE(outer.commit());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
        // Every way of ending, including an exception, must bring the level back to 2.
        EXPECT_EQ(level(), 2);
    }
    // Only command 1 was committed. Commands 2 and 3 were rolled back.
    EXPECT_EQ(raw->rows(QStringLiteral("SELECT data FROM messages")),
              (QList<QVariantList>{{QStringLiteral(R"({"command":1})")}}));
}

TEST_F(DaoFixture, ThreadsShareTheConnectionWithoutLosingRows)
{
    constexpr int threads = 6;
    constexpr int rounds = 20;
    const Log4Qt::Level threshold = Log4Qt::LogManager::threshold();
    // Warn keeps the 720 operations quiet. The old threshold is restored after the join.
    Log4Qt::LogManager::setThreshold(Log4Qt::Level::Warn);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            const QString name = QStringLiteral("thread%1").arg(t);
            for (int n = 0; n < rounds; ++n) {
                EXPECT_TRUE(
                    dao()->saveMessage(QJsonObject{{QStringLiteral("thread"), t}, {QStringLiteral("n"), n}}));
                EXPECT_TRUE(
                    dao()->updateShiftCounters(CountersRecord(QJsonObject{{QStringLiteral("CHANGE"), 1}})));
                EXPECT_TRUE(dao()->saveServiceData(name, QJsonObject{{QStringLiteral("n"), n}}));
                EXPECT_EQ(dao()->getServiceData(name).value(QStringLiteral("n")).toInt(), n);
                EXPECT_FALSE(dao()->getFirstMessage().isEmpty());
                EXPECT_TRUE(dao()->isMessageQueueAccessible());
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    Log4Qt::LogManager::setThreshold(threshold);

    // 6 threads × 20 rounds gives 120 messages. Each (thread, n) pair is distinct, so the set must
    // hold 120 entries too.
    EXPECT_EQ(dao()->getMessagesCount(), threads * rounds);
    QSet<QString> seen;
    for (const QVariantList& row : raw->rows(QStringLiteral("SELECT data FROM messages")))
        seen.insert(row.first().toString());
    EXPECT_EQ(seen.size(), threads * rounds);
    // Each read-merge-write ran whole: no update was lost.
    EXPECT_EQ(dao()->getShiftCounters().document(),
              (QJsonObject{{QStringLiteral("CHANGE"), threads * rounds}}));
    // Each thread's last save used n = rounds - 1 = 19.
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(dao()->getServiceData(QStringLiteral("thread%1").arg(t)),
                  (QJsonObject{{QStringLiteral("n"), rounds - 1}}));
}

} // namespace
