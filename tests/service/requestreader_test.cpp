// The reader of a command's body takes every body as Qt's JSON parser does:
// the same values, integers and reals alike, and the same bodies refused.

#include "service/requestreader.h"

#include <gtest/gtest.h>

#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <random>

namespace taxvault {
namespace {

// A value as the service sees it, with integers and reals told apart.
QString typed(const QJsonValue& value)
{
    // Builds a text that two values share only when they match in kind as well as content. Objects
    // are walked in QJsonObject's sorted key order.
    switch (value.type()) {
    case QJsonValue::Object: {
        QString text = QStringLiteral("{");
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            text += it.key() + QLatin1Char(':') + typed(it.value()) + QLatin1Char(',');
        return text + QLatin1Char('}');
    }
    case QJsonValue::Array: {
        QString text = QStringLiteral("[");
        for (const QJsonValue& element : value.toArray())
            text += typed(element) + QLatin1Char(',');
        return text + QLatin1Char(']');
    }
    case QJsonValue::Double:
        // Numbers are tagged by whether QCborValue sees an integer, so a reader holding an integer
        // where Qt holds a real, or the reverse, is caught even when both print alike; 17
        // significant digits keep doubles that differ in their last bit apart.
        return QCborValue::fromJsonValue(value).isInteger()
                   ? QStringLiteral("integer %1").arg(value.toInteger())
                   : QStringLiteral("real %1").arg(value.toDouble(), 0, 'g', 17);
    case QJsonValue::String:
        return QLatin1Char('"') + value.toString() + QLatin1Char('"');
    default:
        // Booleans, null and any other kind are written as the only element of a compact array,
        // since QJsonDocument holds only arrays and objects.
        return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
    }
}

::testing::AssertionResult readsAsQtDoes(const QByteArray& body)
{
    // A body Qt refuses, or whose top level is not an object, yields an empty object here, so the
    // reader must yield one too.
    const QJsonObject qt = QJsonDocument::fromJson(body).object();
    const QJsonObject read = RequestReader::read(body);
    // Both the typed text and the compact JSON the service writes out must agree.
    if (typed(read) == typed(qt) && QJsonDocument(read).toJson(QJsonDocument::Compact) ==
                                        QJsonDocument(qt).toJson(QJsonDocument::Compact))
        return ::testing::AssertionSuccess();
    // Letters, digits and the listed JSON punctuation stay as they are and other bytes are
    // percent-encoded, so control bytes and non-ASCII bytes of a failing body show in the message.
    return ::testing::AssertionFailure()
           << "body " << body.toPercentEncoding(" {}[]:,\"").toStdString()
           << "\n  Qt: " << QJsonDocument(qt).toJson(QJsonDocument::Compact).toStdString()
           << "\n  read: " << QJsonDocument(read).toJson(QJsonDocument::Compact).toStdString();
}

// Holds escapes, a newline, a character outside the Basic Multilingual Plane, reals in plain and
// exponent form, a null and nested arrays and objects, so one body exercises each of these kinds.
const QByteArray kReceipt = QByteArrayLiteral(
    R"({"command": "commandTicket", "object": {"operation": 2, "dateTime": "2024-03-01T12:00:00",)"
    R"( "operatorCashier": {"code": 7, "name": "Кассир"}, "items": [{"type": 1, "commodity": {"name":)"
    R"( "Хлеб \"Бородинский\"\n😀", "sectionCode": "1", "quantity": 1000, "price": 150.5, "sum": 1.0e2,)"
    R"( "taxes": [{"taxType": 100, "percent": 12, "sum": 16.07, "isInTotalSumFlag": true}]}}, {"type": 3}],)"
    R"( "payments": {"0": 150.5, "4": 0.0}, "amounts": {"total": 150.5, "taken": 200, "change": 49.5},)"
    R"( "ntin": null, "frShiftNumber": 3, "printedDocumentNumber": 1}})");

TEST(RequestReader, ValuesAsQtReadsThem)
{
    // Each stands in {"v": ...}; a refused one makes the body {}.
    const char* const values[] = {
        // numbers
        "0",
        "-0",
        "-0.0",
        "1.0",
        "1.50",
        "1e2",
        "1E+2",
        "2e-1",
        "0.1",
        ".5",
        "1.",
        "-.5",
        "-",
        "1e",
        "1e+",
        "01",
        "+1",
        "0x10",
        "9223372036854775807",
        "9223372036854775808",
        "-9223372036854775808",
        "-9223372036854775809",
        "123456789012345678901234567890",
        "1e400",
        "1e-400",
        "4.9e-324",
        "9007199254740993.0",
        // strings
        R"("")",
        R"("plain")",
        R"("Хлеб")",
        R"("😀")",
        R"("a\"b\\c\/d\b\f\n\r\t")",
        R"("\u0041\u00e9\u4E2D")",
        R"("\ud83d\ude00")",
        R"("\ud800")",
        R"("\udc00x")",
        R"("\q\x")",
        R"("\nХлеб😀")",
        R"("\u00")",
        R"("\uZZZZ")",
        "\"\\\xC3\xA9\"",
        "\"a\tb\nc\x01\"",
        "\"\xC0\xAF\"",
        "\"\xE0\x80\xAF\"",
        "\"\xF0\x80\x80\xAF\"",
        "\"\xC3\"",
        "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"",
        "\"\xE2\x82\"",
        "\"\xEF\xBB\xBFx\"",
        "\"\xF4\x8F\xBF\xBF\"",
        "\"\xEF\xBF\xBF\"",
        // words
        "true",
        "false",
        "null",
        "nul",
        "tru",
        "nulls",
        "True",
        // containers
        "[]",
        "[ ]",
        "[1,2,[3,{}]]",
        "[1,]",
        "[,1]",
        "[1 2]",
        "{}",
        R"({"a":1,})",
        "{,}",
        R"({"a" 1})",
        R"({"a":})",
        R"({"b":1,"a":2,"b":3})",
        R"({"é":1,"z":2,"😀":3,"":4})",
        R"([{"a":[{"b":null}]}])",
    };
    for (const char* value : values)
        EXPECT_TRUE(readsAsQtDoes(QByteArray(R"({"v": )") + value + "}"));
}

TEST(RequestReader, BodiesAsQtReadsThem)
{
    const char* const bodies[] = {
        "",
        " ",
        "{",
        "}",
        "[1]",
        "[{\"a\":1}]",
        "\"text\"",
        "1",
        "null",
        "{\"a\":1}",
        "\xEF\xBB\xBF{\"a\":1}",
        "\xEF\xBB\xBF",
        "\xEF\xBB{\"a\":1}",
        " \r\n\t{\"a\":1} \r\n\t",
        "{\"a\":1} x",
        "{\"a\":1}}",
        "{\"a\":1",
        "{\"a\":\"b\"",
        "{\"a\":1}\x00",
        "{\"a\":1}\f",
        "\f{\"a\":1}",
        "{\"a\":1}{\"b\":2}",
    };
    // Built from a C string, a body ends at its first NUL byte, so the case with \x00 reaches the
    // reader as the object alone.
    for (const char* body : bodies)
        EXPECT_TRUE(readsAsQtDoes(QByteArray(body)));
    // If the reader refused the receipt, the next comparison would still pass with both sides
    // empty; this asserts that the receipt is accepted.
    EXPECT_FALSE(RequestReader::read(kReceipt).isEmpty());
    EXPECT_TRUE(readsAsQtDoes(kReceipt));
}

TEST(RequestReader, DamagedReceiptsAsQtReadsThem)
{
    // A receipt with bytes changed, dropped or added at random, with a fixed
    // seed: most are refused, some still read, each as Qt reads it.
    const QByteArray palette = QByteArrayLiteral("{}[],:\"\\.-+eE019 \tunlrtfas\xC3\xA9\x80\xBF\xF0\xFF");
    // The fixed seed gives the same 3000 bodies on every run, so a failing round number can be
    // reproduced.
    std::mt19937 random(20240301);
    int read = 0;
    for (int round = 0; round < 3000; ++round) {
        QByteArray body = kReceipt;
        const int changes = 1 + int(random() % 3);
        for (int change = 0; change < changes; ++change) {
            // Each change picks a position in the body as already changed, and the next random
            // number modulo 3 chooses to overwrite, remove or insert a byte drawn from the
            // palette.
            const qsizetype at = qsizetype(random() % quint32(body.size()));
            const char byte = palette.at(qsizetype(random() % quint32(palette.size())));
            switch (random() % 3) {
            case 0:
                body[at] = byte;
                break;
            case 1:
                body.remove(at, 1);
                break;
            default:
                body.insert(at, byte);
            }
        }
        if (!RequestReader::read(body).isEmpty())
            ++read;
        // ASSERT stops at the first round that differs, and its number is printed beside both
        // readings.
        ASSERT_TRUE(readsAsQtDoes(body)) << "round " << round;
    }
    // Both kinds were met.
    EXPECT_GT(read, 100);
    EXPECT_LT(read, 2900);
}

} // namespace
} // namespace taxvault
