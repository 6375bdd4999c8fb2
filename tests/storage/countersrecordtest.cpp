/*
 * Tests CountersRecord on its own: mergeCounters adding two counter documents key by key, with
 * sums rounded to hundredths, and the states a record can be in: null, empty or valid. It also
 * covers what adding one record to another carries over. Expected results are compared as compact
 * JSON text, whose keys come out sorted because QJsonObject keeps its keys in order.
 */
#include "storagetestsupport.h"

#include "storage/countersrecord.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using taxvault::CountersRecord;

namespace {

// A text that fails to parse is reported as a test failure, and the empty object it gives is used
// as is.
QJsonObject json(const char* text)
{
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(text, &error).object();
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    return object;
}

TEST(CountersMergeTest, AddsNumbersKeyByKeyAtEveryDepth)
{
    // Each case merges first with second; merged is the expected compact text with keys sorted,
    // which is why "CHANGE" precedes "OPERATION_SELL".
    const struct
    {
        const char* name;
        const char* first;
        const char* second;
        const char* merged;
    } cases[] = {
        {"receipt and deposit", R"({"OPERATION_SELL":{"PAYMENT_CASH":100},"CHANGE":5})",
         R"({"OPERATION_SELL":{"PAYMENT_CARD":50},"CHANGE":0,"MONEY_PLACEMENT_DEPOSIT":20})",
         R"({"CHANGE":5,"MONEY_PLACEMENT_DEPOSIT":20,"OPERATION_SELL":{"PAYMENT_CARD":50,"PAYMENT_CASH":100}})"},
        {"same keys add up", R"({"OPERATION_SELL":{"PAYMENT_CASH":100.25},"CHANGE":5})",
         R"({"OPERATION_SELL":{"PAYMENT_CASH":0.5},"CHANGE":1})",
         R"({"CHANGE":6,"OPERATION_SELL":{"PAYMENT_CASH":100.75}})"},
        {"object beats number", R"({"OPERATION_BUY":{"PAYMENT_CARD":3}})", R"({"OPERATION_BUY":7})",
         R"({"OPERATION_BUY":{"PAYMENT_CARD":3}})"},
        {"number facing object is dropped", R"({"OPERATION_BUY":7})",
         R"({"OPERATION_BUY":{"PAYMENT_CARD":3}})", R"({"OPERATION_BUY":{"PAYMENT_CARD":3}})"},
        {"non-numbers count as zero", R"({"CHANGE":"5","A":true,"B":null,"C":[1]})", R"({"CHANGE":2,"A":1})",
         R"({"A":1,"B":0,"C":0,"CHANGE":2})"},
        {"deep nesting", R"({"a":{"b":{"c":{"d":1}}}})", R"({"a":{"b":{"c":{"d":2,"e":3}},"f":1}})",
         R"({"a":{"b":{"c":{"d":3,"e":3}},"f":1}})"},
        {"one side empty", R"({})", R"({"OPERATION_SELL_RETURN":{"PAYMENT_MOBILE":9}})",
         R"({"OPERATION_SELL_RETURN":{"PAYMENT_MOBILE":9}})"},
        {"both empty", R"({})", R"({})", R"({})"},
        // Each sum is rounded to the nearest hundredth; what an older service
        // stored off the coin is read as it is and rounded when next added to.
        {"drift stored before",
         R"({"OPERATION_SELL":{"PAYMENT_CASH":1020671.0199999997},"CHANGE":8.989999999999998})",
         R"({"CHANGE":0.01})", R"({"CHANGE":9,"OPERATION_SELL":{"PAYMENT_CASH":1020671.02}})"},
        {"half a coin away from zero", R"({"A":0.004,"B":0.005,"C":-0.005})", R"({})",
         R"({"A":0,"B":0.01,"C":-0.01})"},
        {"large amounts keep their hundredths", R"({"CHANGE":17592186044415.9})", R"({"CHANGE":0.05})",
         R"({"CHANGE":17592186044415.95})"},
        // Hundredths are no longer told apart out there: the sum is left as added, finite.
        {"beyond hundredths", R"({"CHANGE":50000000000000.01})", R"({"CHANGE":0.01})",
         R"({"CHANGE":50000000000000.016})"},
        {"near the largest double", R"({"CHANGE":1e307})", R"({"CHANGE":1e307})", R"({"CHANGE":2e+307})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Worked cases: 8.989999999999998 plus 0.01 rounds to 9. 0.005 rounds to 0.01 and -0.005
        // to -0.01 even with nothing added. A key holding an object on one side and a number on
        // the other keeps the object. Text, true, null or an array count as 0.
        const QJsonObject merged = CountersRecord::mergeCounters(json(c.first), json(c.second));
        EXPECT_EQ(QJsonDocument(merged).toJson(QJsonDocument::Compact), QByteArray(c.merged));
    }
}

TEST(CountersMergeTest, SumsStayInWholeCoins)
{
    // Merged one by one, the support's deltas must equal its total exactly, so rounding at each
    // step leaves no drift.
    const storagetest::DriftingReceipts receipts = storagetest::driftingReceipts(40);
    QJsonObject counters;
    for (const QJsonObject& delta : receipts.deltas)
        counters = CountersRecord::mergeCounters(counters, delta);
    EXPECT_EQ(counters, receipts.total);
    EXPECT_EQ(QJsonDocument(counters).toJson(QJsonDocument::Compact),
              QByteArray(R"({"CHANGE":18,"OPERATION_SELL":{"PAYMENT_CARD":18,"PAYMENT_CASH":181.8}})"));
}

TEST(CountersRecordTest, KindsOfRecord)
{
    const CountersRecord none;
    EXPECT_TRUE(none.isNull());
    EXPECT_FALSE(none.isValid());
    EXPECT_FALSE(none.isDamaged());
    EXPECT_EQ(none.rowid(), -1);
    EXPECT_EQ(none.shiftNumber(), -1);
    EXPECT_FALSE(none.creationTime().isValid());

    // Unlike the default record, an empty document is not null, yet it is still not valid.
    const CountersRecord empty{QJsonObject()};
    EXPECT_FALSE(empty.isNull());
    EXPECT_FALSE(empty.isValid());

    CountersRecord delta(json(R"({"CHANGE":1,"OPERATION_SELL":{"PAYMENT_CASH":2}})"));
    EXPECT_FALSE(delta.isNull());
    EXPECT_TRUE(delta.isValid());
    EXPECT_EQ(delta.rowid(), -1);
    EXPECT_EQ(delta.toJsonText(QJsonDocument::Compact),
              QStringLiteral(R"({"CHANGE":1,"OPERATION_SELL":{"PAYMENT_CASH":2}})"));
    // Indented text spans several lines, while the compact text above has none.
    EXPECT_TRUE(delta.toJsonText(QJsonDocument::Indented).contains(QLatin1Char('\n')));

    delta.setShiftNumber(12);
    delta.setCreationTime(QDateTime(QDate(2024, 3, 1), QTime(9, 5)));
    // Adding to a null record yields the delta's document, but neither the rowid nor the shift
    // number 12 set on the delta carries over.
    const CountersRecord sum = none + delta;
    EXPECT_FALSE(sum.isNull());
    EXPECT_EQ(sum.rowid(), -1);
    EXPECT_EQ(sum.shiftNumber(), -1);
    EXPECT_EQ(sum.document(), delta.document());
}

} // namespace
