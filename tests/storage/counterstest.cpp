/*
 * Tests how Dao keeps counters in three SQLite tables. shiftcounters holds one row into which each
 * delta is merged. protectedcounters holds one row to which a shift's totals are added.
 * fiscalmemory gets one row per saved shift and is trimmed to a limit. Each test seeds the tables
 * with raw SQL, calls Dao through its singleton and compares the raw rows and the captured log.
 * Stored rows that cannot be merged, sums that overflow and tables whose reads fail must each make
 * an update return false and leave every table as it was.
 */
#include "daofixture.h"

#include <QDateTime>

#include <functional>
#include <optional>

using namespace storagetest;
using taxvault::CountersRecord;

namespace {

class DaoCountersTest : public DaoFixture
{
protected:
    // Reads rowid, creation time and text together, in rowid order, so lists taken before and
    // after an update catch any rewrite, even one that keeps the text.
    QList<QVariantList> rowsOf(const char* table)
    {
        return raw->rows(QStringLiteral("SELECT rowid, creationtime, data FROM %1 ORDER BY rowid")
                             .arg(QLatin1String(table)));
    }
};

TEST_F(DaoCountersTest, FirstDeltaIsStoredAsItIsLaterOnesAreMerged)
{
    // The text value would read as 0 through the merge.
    ASSERT_TRUE(dao()->updateShiftCounters(
        CountersRecord(json(R"({"OPERATION_SELL":{"PAYMENT_CASH":100},"CHANGE":5,"NOTE":"x"})"))));
    const QList<QVariantList> first = rowsOf("shiftcounters");
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(first[0][2],
              QStringLiteral(R"({"CHANGE":5,"NOTE":"x","OPERATION_SELL":{"PAYMENT_CASH":100}})"));

    ASSERT_TRUE(dao()->updateShiftCounters(CountersRecord(
        json(R"({"OPERATION_SELL":{"PAYMENT_CARD":50},"CHANGE":0,"MONEY_PLACEMENT_DEPOSIT":20})"))));
    const QList<QVariantList> second = rowsOf("shiftcounters");
    ASSERT_EQ(second.size(), 1);
    // The second delta updates the same row in place rather than inserting a new one.
    EXPECT_EQ(second[0][0], first[0][0]);
    EXPECT_EQ(second[0][1], first[0][1]); // the time of the first insertion stays
    // Merged: NOTE, text at first, reads as 0; CHANGE is 5+0; the deposit and the card amount come
    // in as new keys.
    EXPECT_EQ(
        second[0][2],
        QStringLiteral(
            R"({"CHANGE":5,"MONEY_PLACEMENT_DEPOSIT":20,"NOTE":0,"OPERATION_SELL":{"PAYMENT_CARD":50,"PAYMENT_CASH":100}})"));
}

// What a counters table holds before an update, and what the update makes of it.
struct StoredCase
{
    const char* name;
    QStringList rows; // data texts; "NULL" stores SQL NULL
    // What reading the table must report as isNull and isDamaged.
    bool null;
    bool damaged;
    std::optional<QString> afterAdding2; // the single stored text afterwards; nullopt: refused, unchanged
};

// Only a single well-formed row is read and updated. An empty table reads as null and starts from
// the delta, and {} counts as zero. Two rows, text that is not JSON, a JSON array and SQL NULL
// each read as damaged, so adding {"CHANGE":2} is refused.
const StoredCase storedCases[] = {
    {"no row", {}, true, false, QStringLiteral(R"({"CHANGE":2})")},
    {"empty document counts as zero",
     {QStringLiteral("{}")},
     false,
     false,
     QStringLiteral(R"({"CHANGE":2})")},
    {"document",
     {QStringLiteral(R"({"CHANGE":1,"OPERATION_BUY":{"PAYMENT_CARD":4}})")},
     false,
     false,
     QStringLiteral(R"({"CHANGE":3,"OPERATION_BUY":{"PAYMENT_CARD":4}})")},
    {"two rows",
     {QStringLiteral(R"({"CHANGE":1})"), QStringLiteral(R"({"CHANGE":1})")},
     false,
     true,
     std::nullopt},
    {"no JSON", {QStringLiteral("garbage")}, false, true, std::nullopt},
    {"array", {QStringLiteral("[1,2]")}, false, true, std::nullopt},
    {"SQL NULL", {QStringLiteral("NULL")}, false, true, std::nullopt},
};

struct TableCase
{
    const char* table;
    std::function<CountersRecord()> read;
    std::function<bool(DaoCountersTest*)> add2; // adds {"CHANGE":2}
    // The log text naming the table whose content is refused.
    QString refusal;
};

TEST_F(DaoCountersTest, ReadingAndUpdatingEachKindOfStoredRow)
{
    const TableCase tables[] = {
        {"shiftcounters", [] { return dao()->getShiftCounters(); },
         [](DaoCountersTest*) {
             return dao()->updateShiftCounters(CountersRecord(QJsonObject{{QStringLiteral("CHANGE"), 2}}));
         },
         QStringLiteral("dao - Некорректное содержимое таблицы счетчиков смены\n")},
        {"protectedcounters", [] { return dao()->getProtectedCounters(); },
         [](DaoCountersTest* test) {
             // The protected table takes no delta directly: {"CHANGE":2} is made the only shift
             // row, and updateProtectedCounters adds the shift into the protected row.
             test->insert(QStringLiteral(
                 R"(DELETE FROM shiftcounters; INSERT INTO shiftcounters(data) VALUES('{"CHANGE":2}'))"));
             return dao()->updateProtectedCounters();
         },
         QStringLiteral("dao - Некорректное содержимое таблицы необнуляемых счетчиков\n")},
    };
    for (const TableCase& table : tables) {
        for (const StoredCase& stored : storedCases) {
            SCOPED_TRACE(std::string(table.table) + ": " + stored.name);
            // Rerun for every pair of table and stored case, as each case expects only its own
            // seeded rows.
            SetUp();
            for (const QString& text : stored.rows) {
                // The marker NULL goes in unquoted so SQL stores a NULL value; any other text is
                // quoted as a string literal.
                insert(
                    QStringLiteral("INSERT INTO %1(data) VALUES(%2)")
                        .arg(QLatin1String(table.table), text == QLatin1String("NULL")
                                                             ? text
                                                             : QLatin1Char('\'') + text + QLatin1Char('\'')));
            }
            const QList<QVariantList> before = rowsOf(table.table);

            const CountersRecord record = table.read();
            EXPECT_EQ(record.isNull(), stored.null);
            EXPECT_EQ(record.isDamaged(), stored.damaged);
            // The record carries the rowid of the first stored row, or -1 when the table is empty;
            // these tables give no shift number or creation time.
            EXPECT_EQ(record.rowid(), before.isEmpty() ? -1 : before.first().first().toInt());
            EXPECT_EQ(record.shiftNumber(), -1);
            EXPECT_FALSE(record.creationTime().isValid());
            if (stored.damaged) {
                // A damaged read hands back an empty document, not the stored text.
                EXPECT_EQ(record.document(), QJsonObject());
            }

            LogCapture capture;
            const bool added = table.add2(this);
            const QString log = capture.text();
            const QList<QVariantList> after = rowsOf(table.table);
            // Accepted: one row holds the sum and no ERROR is logged. Refused: false, rows
            // unchanged down to rowid and time, and an ERROR that names the table.
            if (stored.afterAdding2) {
                EXPECT_TRUE(added);
                ASSERT_EQ(after.size(), 1);
                EXPECT_EQ(after[0][2], *stored.afterAdding2);
                EXPECT_FALSE(log.contains(QStringLiteral("ERROR"))) << log.toStdString();
            } else {
                EXPECT_FALSE(added);
                EXPECT_EQ(after, before);
                EXPECT_TRUE(log.contains(QStringLiteral("ERROR"))) << log.toStdString();
                EXPECT_TRUE(log.contains(table.refusal)) << log.toStdString();
            }
        }
    }
}

TEST_F(DaoCountersTest, ProtectedCountersTakeWhatTheShiftHolds)
{
    // A damaged shift adds nothing.
    insert(QStringLiteral(
        R"(INSERT INTO protectedcounters(data) VALUES('{"CHANGE":1}'); )"
        R"(INSERT INTO shiftcounters(data) VALUES('{"CHANGE":1}'); INSERT INTO shiftcounters(data) VALUES('{"CHANGE":1}'))"));
    // With two shift rows the shift reads as damaged; the update still returns true, leaving the
    // protected row at {"CHANGE":1}.
    EXPECT_TRUE(dao()->updateProtectedCounters());
    EXPECT_EQ(value(QStringLiteral("SELECT data FROM protectedcounters")), QStringLiteral(R"({"CHANGE":1})"));

    // A shift that counted nothing gives {}, which later shifts add to.
    insert(QStringLiteral("DELETE FROM protectedcounters; DELETE FROM shiftcounters"));
    // Both tables empty: the protected row is written as {}.
    EXPECT_TRUE(dao()->updateProtectedCounters());
    EXPECT_EQ(value(QStringLiteral("SELECT data FROM protectedcounters")), QStringLiteral("{}"));
    ASSERT_TRUE(dao()->updateShiftCounters(CountersRecord(json(R"({"MONEY_PLACEMENT_WITHDRAWAL":7.5})"))));
    // The shift's 7.5 is then added to that {}.
    EXPECT_TRUE(dao()->updateProtectedCounters());
    EXPECT_EQ(value(QStringLiteral("SELECT data FROM protectedcounters")),
              QStringLiteral(R"({"MONEY_PLACEMENT_WITHDRAWAL":7.5})"));
}

TEST_F(DaoCountersTest, SumBeyondTheRangeOfADoubleIsRefusedAndTheCountersStay)
{
    // Written out, the infinite sum would become null and the next update would
    // count from 0: everything the counters held would be gone.
    const QString huge = QStringLiteral(R"({"CHANGE":1,"OPERATION_SELL":{"PAYMENT_CASH":1.5e308}})");
    // In each case the table under test holds huge, and the addition takes PAYMENT_CASH to 1.5e308
    // + 1.5e308, past the largest double near 1.8e308.
    const struct
    {
        const char* table;
        std::function<bool()> add;
    } cases[] = {
        {"shiftcounters",
         [] {
             return dao()->updateShiftCounters(
                 CountersRecord(json(R"({"OPERATION_SELL":{"PAYMENT_CASH":1.5e308}})")));
         }},
        {"protectedcounters",
         [&] {
             // The shift must hold this single row, since two shift rows read as damaged and would
             // add nothing; the shift's total is then what overflows the protected sum.
             insert(QStringLiteral("INSERT INTO shiftcounters(data) VALUES('%1')").arg(huge));
             return dao()->updateProtectedCounters();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        SetUp();
        insert(QStringLiteral("INSERT INTO %1(data) VALUES('%2')").arg(QLatin1String(c.table), huge));
        const QList<QVariantList> before = rowsOf(c.table);

        LogCapture capture;
        EXPECT_FALSE(c.add());
        EXPECT_EQ(rowsOf(c.table), before);
        EXPECT_TRUE(capture.text().contains(QStringLiteral("ERROR"))) << capture.text().toStdString();
    }
}

TEST_F(DaoCountersTest, ReceiptsAndAShiftCloseCountInWholeCoins)
{
    // The non-resettable counters as an older service left them, off the coin.
    insert(QStringLiteral(
        R"(INSERT INTO protectedcounters(data) VALUES('{"CHANGE":141890.30999999997,"OPERATION_SELL":{"PAYMENT_CASH":1020671.0199999997}}'))"));
    const storagetest::DriftingReceipts receipts = storagetest::driftingReceipts(40);
    for (const QJsonObject& delta : receipts.deltas)
        ASSERT_TRUE(dao()->updateShiftCounters(CountersRecord(delta)));
    // The shift alone holds exactly the total of the deltas.
    EXPECT_EQ(dao()->getShiftCounters().document(), receipts.total);

    // Worked numbers: the stored CHANGE 141890.30999999997 plus the shift's 18 gives 141908.31,
    // and PAYMENT_CASH 1020671.0199999997 plus 181.8 gives 1020852.82. Fiscal memory under shift 5
    // gets the shift's totals alone.
    ASSERT_TRUE(dao()->updateProtectedCounters());
    ASSERT_TRUE(dao()->saveShiftCountersToFiscalMemory(5));
    EXPECT_EQ(value(QStringLiteral("SELECT data FROM protectedcounters")).toString(),
              QStringLiteral(
                  R"({"CHANGE":141908.31,"OPERATION_SELL":{"PAYMENT_CARD":18,"PAYMENT_CASH":1020852.82}})"));
    EXPECT_EQ(value(QStringLiteral("SELECT data FROM fiscalmemory WHERE shiftnum = 5")).toString(),
              QStringLiteral(R"({"CHANGE":18,"OPERATION_SELL":{"PAYMENT_CARD":18,"PAYMENT_CASH":181.8}})"));
}

TEST_F(DaoCountersTest, ShiftCountersGoToFiscalMemory)
{
    insert(QStringLiteral(R"(INSERT INTO shiftcounters(data) VALUES('{"CHANGE":2}'))"));
    LogCapture capture;
    // Saving logs the shift number and a completion line, at TRACE level among others.
    ASSERT_TRUE(dao()->saveShiftCountersToFiscalMemory(7));
    EXPECT_TRUE(capture.text().contains(QStringLiteral("TRACE")));
    EXPECT_TRUE(capture.text().contains(QStringLiteral("dao - Запись счетчиков смены 7 в ФП\n")));
    EXPECT_TRUE(capture.text().contains(QStringLiteral("dao - Операция выполнена\n")));

    ASSERT_TRUE(dao()->clearShiftCounters());
    EXPECT_TRUE(raw->rows(QStringLiteral("SELECT * FROM shiftcounters")).isEmpty());
    // No shift counters: an empty document; the number is stored unsigned.
    ASSERT_TRUE(dao()->saveShiftCountersToFiscalMemory(4294967295u));

    // 4294967295, the largest unsigned 32-bit value, reads back as a 64-bit integer, so it did not
    // turn into -1.
    EXPECT_EQ(
        raw->rows(QStringLiteral("SELECT shiftnum, data FROM fiscalmemory ORDER BY rowid")),
        (QList<QVariantList>{{7, QStringLiteral(R"({"CHANGE":2})")}, {4294967295LL, QStringLiteral("{}")}}));
}

TEST_F(DaoCountersTest, ClearingRepairsADamagedShift)
{
    insert(QStringLiteral(
        "INSERT INTO shiftcounters(data) VALUES('{}'); INSERT INTO shiftcounters(data) VALUES('{}')"));
    // Two rows make the shift damaged. The update is refused until clearing removes both rows,
    // after which the delta becomes the only row.
    ASSERT_FALSE(dao()->updateShiftCounters(CountersRecord(json(R"({"CHANGE":1})"))));
    ASSERT_TRUE(dao()->clearShiftCounters());
    ASSERT_TRUE(dao()->updateShiftCounters(CountersRecord(json(R"({"CHANGE":1})"))));
    EXPECT_EQ(raw->rows(QStringLiteral("SELECT data FROM shiftcounters")),
              (QList<QVariantList>{{QStringLiteral(R"({"CHANGE":1})")}}));
}

TEST_F(DaoCountersTest, TrimmingKeepsTheNewestRecords)
{
    const struct
    {
        int rows;
        int limit;
        int firstKept; // shift numbers are 1..rows
    } cases[] = {
        {12, 10, 3},
        {10, 10, 1},
        {3, 0, 4},
        {0, 5, 1},
    };
    // Worked cases: with 12 rows and a limit of 10, shifts 1 and 2 are dropped. Exactly 10 rows
    // are left alone and log no trim. A limit of 0 removes all three rows, since firstKept 4 lies
    // past the last. An empty table stays empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows, limit " << c.limit);
        // Each case starts from an empty fiscalmemory, as the loop does not rerun SetUp.
        insert(QStringLiteral("DELETE FROM fiscalmemory"));
        for (int i = 1; i <= c.rows; ++i)
            insert(QStringLiteral("INSERT INTO fiscalmemory(shiftnum, data) VALUES(%1, '{}')").arg(i));
        LogCapture capture;
        EXPECT_TRUE(dao()->trimFiscalMemory(c.limit));
        // The trim message is logged only when the rows exceed the limit.
        EXPECT_EQ(capture.text().contains(QStringLiteral("dao - Требуется подрезка фискальной памяти")),
                  c.rows > c.limit);
        QList<QVariantList> expected;
        for (int i = c.firstKept; i <= c.rows; ++i)
            expected << QVariantList{i};
        EXPECT_EQ(raw->rows(QStringLiteral("SELECT shiftnum FROM fiscalmemory ORDER BY rowid")), expected);
    }
}

TEST_F(DaoCountersTest, TrimmingAtEveryCloseKeepsTheNewestRecords)
{
    // Closing shift after shift: the oldest records go, one per close, once the limit is reached.
    const int limit = 5;
    for (int shift = 1; shift <= 12; ++shift) {
        SCOPED_TRACE(testing::Message() << "shift " << shift);
        ASSERT_TRUE(dao()->saveShiftCountersToFiscalMemory(uint(shift)));
        ASSERT_TRUE(dao()->trimFiscalMemory(limit));
        QList<QVariantList> expected;
        // At shift s the kept shifts run from max(1, s - 4) to s: shift 3 keeps 1..3, shift 12
        // keeps 8..12.
        for (int kept = qMax(1, shift - limit + 1); kept <= shift; ++kept)
            expected << QVariantList{kept};
        EXPECT_EQ(raw->rows(QStringLiteral("SELECT shiftnum FROM fiscalmemory ORDER BY rowid")), expected);
    }
    // A smaller limit trims to it at once, a larger one keeps everything.
    ASSERT_TRUE(dao()->trimFiscalMemory(2));
    EXPECT_EQ(raw->rows(QStringLiteral("SELECT shiftnum FROM fiscalmemory ORDER BY rowid")),
              (QList<QVariantList>{{11}, {12}}));
    ASSERT_TRUE(dao()->trimFiscalMemory(10000));
    EXPECT_EQ(value(QStringLiteral("SELECT count(*) FROM fiscalmemory")).toInt(), 2);
}

// Seeds four fiscal memory records. Shift 2 appears twice and shift 3 holds text that is not JSON.
// Their times sit on both sides of two midnights to test day boundaries.
class DaoFiscalMemoryTest : public DaoCountersTest
{
protected:
    void SetUp() override
    {
        DaoCountersTest::SetUp();
        insert(QStringLiteral(
            R"(INSERT INTO fiscalmemory(creationtime, shiftnum, data) VALUES('2024-02-29 23:59:59', 1, '{"CHANGE":1}');)"
            R"(INSERT INTO fiscalmemory(creationtime, shiftnum, data) VALUES('2024-03-01 00:00:00', 2, '{"CHANGE":2}');)"
            R"(INSERT INTO fiscalmemory(creationtime, shiftnum, data) VALUES('2024-03-01 23:59:59', 3, 'garbage');)"
            R"(INSERT INTO fiscalmemory(creationtime, shiftnum, data) VALUES('2024-03-02 00:00:00', 2, '{"CHANGE":22}');)"));
    }

    // Reduces records to their shift numbers so order and selection compare as one list.
    static QList<int> shifts(const QList<CountersRecord>& records)
    {
        QList<int> numbers;
        for (const CountersRecord& record : records)
            numbers << record.shiftNumber();
        return numbers;
    }
};

TEST_F(DaoFiscalMemoryTest, AllRecordsInTableOrder)
{
    const QList<CountersRecord> records = dao()->getFiscalMemory();
    // Records come in table order, including the repeated shift 2.
    ASSERT_EQ(shifts(records), (QList<int>{1, 2, 3, 2}));
    EXPECT_EQ(records[0].creationTime(), QDateTime(QDate(2024, 2, 29), QTime(23, 59, 59)));
    EXPECT_EQ(records[1].document(), json(R"({"CHANGE":2})"));
    // The record holding non-JSON text reads as an empty document, yet it is not null.
    EXPECT_EQ(records[2].document(), QJsonObject());
    for (const CountersRecord& record : records) {
        EXPECT_FALSE(record.isNull());
        EXPECT_EQ(record.rowid(), -1);
    }
}

TEST_F(DaoFiscalMemoryTest, RecordsOfOneDay)
{
    const struct
    {
        QDate day;
        QList<int> shifts;
    } cases[] = {
        {QDate(2024, 3, 1), {2, 3}},
        {QDate(2024, 2, 29), {1}},
        {QDate(2024, 3, 3), {}},
        {QDate(), {}},
    };
    // A day runs from its 00:00:00 to its 23:59:59, so the records of shifts 2 and 3 make up one
    // day and the next day's midnight record does not. An invalid date matches nothing and logs no
    // error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.day.toString(Qt::ISODate).toStdString());
        LogCapture capture;
        EXPECT_EQ(shifts(dao()->getFiscalMemory(c.day)), c.shifts);
        EXPECT_FALSE(capture.text().contains(QStringLiteral("ERROR")));
    }
}

TEST_F(DaoFiscalMemoryTest, RecordOfOneShift)
{
    // Shift 2 is stored twice, and reading it returns one record with its time and shift number
    // set.
    const CountersRecord twice = dao()->getFiscalMemory(2);
    EXPECT_EQ(twice.document(), json(R"({"CHANGE":2})")); // the older one
    EXPECT_EQ(twice.creationTime(), QDateTime(QDate(2024, 3, 1), QTime(0, 0)));
    EXPECT_EQ(twice.shiftNumber(), 2);
    EXPECT_FALSE(twice.isNull());

    // A damaged record is still found: not null, with an empty document.
    const CountersRecord damaged = dao()->getFiscalMemory(3);
    EXPECT_FALSE(damaged.isNull());
    EXPECT_EQ(damaged.document(), QJsonObject());

    EXPECT_TRUE(dao()->getFiscalMemory(99).isNull());
}

// Reads of a counters table fail while writes still reach it: what a lock held
// past the busy timeout for the read, and gone before the write, looks like.
class UnreadableCountersTest : public DaoCountersTest
{
protected:
    // Renames the table aside and puts a view in its place. The view's first row computes abs of
    // the smallest 64-bit integer, which SQLite rejects with an integer overflow error, so reading
    // the view's rows fails. The INSTEAD OF INSERT trigger passes inserts on to the kept table, so
    // writes still land.
    void failReadsOf(const char* table)
    {
        insert(QStringLiteral("ALTER TABLE %1 RENAME TO %1_kept;"
                              "CREATE VIEW %1 AS SELECT abs(-9223372036854775807 - 1) AS rowid, NULL AS data "
                              "UNION ALL SELECT rowid, data FROM %1_kept;"
                              "CREATE TRIGGER %1_insert INSTEAD OF INSERT ON %1 "
                              "BEGIN INSERT INTO %1_kept(data) VALUES(NEW.data); END;")
                   .arg(QLatin1String(table)));
        m_unreadable.append(QLatin1String(table));
    }

    void TearDown() override
    {
        // Dropping the view also drops its trigger, and renaming back restores the table with
        // whatever the writes put in it.
        for (const QString& table : std::as_const(m_unreadable))
            insert(QStringLiteral("DROP VIEW %1; ALTER TABLE %1_kept RENAME TO %1;").arg(table));
        m_unreadable.clear();
        DaoFixture::TearDown();
    }

private:
    QStringList m_unreadable;
};

TEST_F(UnreadableCountersTest, FailedReadWritesNothingAndFails)
{
    const struct
    {
        const char* name;
        const char* unreadable;
        std::function<bool()> update;
    } cases[] = {
        {"shift delta", "shiftcounters",
         [] { return dao()->updateShiftCounters(CountersRecord(json(R"({"CHANGE":1})"))); }},
        {"non-resettable counters", "protectedcounters", [] { return dao()->updateProtectedCounters(); }},
        {"shift added to the non-resettable counters", "shiftcounters",
         [] { return dao()->updateProtectedCounters(); }},
        {"shift into the fiscal memory", "shiftcounters",
         [] { return dao()->saveShiftCountersToFiscalMemory(3); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        insert(QStringLiteral(R"(INSERT INTO shiftcounters(data) VALUES('{"CHANGE":5}');)"
                              R"(INSERT INTO protectedcounters(data) VALUES('{"CHANGE":7}');)"));
        const QList<QVariantList> shift = rowsOf("shiftcounters");
        const QList<QVariantList> protectedRows = rowsOf("protectedcounters");
        failReadsOf(c.unreadable);

        EXPECT_FALSE(c.update());

        // The tables are restored first, so the comparison reads the real rows, including any row
        // that reached the kept table through the trigger.
        TearDown();
        EXPECT_EQ(rowsOf("shiftcounters"), shift);
        EXPECT_EQ(rowsOf("protectedcounters"), protectedRows);
        // No shift counters reached fiscal memory.
        EXPECT_TRUE(rowsOf("fiscalmemory").isEmpty());
    }
}

TEST_F(UnreadableCountersTest, ReadersTellAFailedReadFromAnEmptyTable)
{
    for (const char* table : {"shiftcounters", "protectedcounters"}) {
        SCOPED_TRACE(table);
        SetUp();
        const auto read = [table] {
            return QLatin1String(table) == QLatin1String("shiftcounters") ? dao()->getShiftCounters()
                                                                          : dao()->getProtectedCounters();
        };
        const CountersRecord empty = read();
        EXPECT_TRUE(empty.isNull());
        EXPECT_FALSE(empty.isUnreadable());

        failReadsOf(table);
        const CountersRecord failed = read();
        // Null like an empty table, so the tool prints its failure text for both.
        EXPECT_TRUE(failed.isNull());
        // An empty table is null but readable; only the failed read is flagged as unreadable.
        EXPECT_TRUE(failed.isUnreadable());
        TearDown();
    }
}

} // namespace
