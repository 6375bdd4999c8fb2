// Which amounts a document read from JSON could not read from their text, and where they lie.

#include "documents/closeshiftrequest.h"
#include "documents/moneyplacementrequest.h"
#include "documents/reportrequest.h"
#include "documents/ticketrequest.h"
#include "documents/unreadamounts.h"
#include "jsontesthelpers.h"

#include <QStringList>

using namespace taxvault;
using taxvault::testing::parseObject;

namespace {

enum class Root { Ticket, CloseShift, Report, MoneyPlacement };

// "field «text»" for each amount reported, in the order reported.
QStringList unreadIn(Root root, const char* json)
{
    const QJsonObject object = parseObject(QString::fromUtf8(json));
    // The collector is made before the document is read, so it gathers what fromJson() reports
    // while it lives; the request each fromJson() returns is dropped, and only the collected
    // entries are compared.
    UnreadAmounts unread;
    switch (root) {
    case Root::Ticket:
        TicketRequest::fromJson(object);
        break;
    case Root::CloseShift:
        CloseShiftRequest::fromJson(object);
        break;
    case Root::Report:
        ReportRequest::fromJson(object);
        break;
    case Root::MoneyPlacement:
        MoneyPlacementRequest::fromJson(object);
        break;
    }
    QStringList found;
    // Each entry becomes, for example, "amounts.total «150,50»": the path of the field, then its
    // text exactly as it stood in the JSON, even when that text is empty.
    for (const UnreadAmounts::Entry& entry : unread.entries())
        found.append(QStringLiteral("%1 «%2»").arg(entry.field, entry.text));
    return found;
}

} // namespace

TEST(UnreadAmounts, NamesEachAmountWhoseTextIsNoNumber)
{
    struct Case
    {
        const char* name;
        Root root;
        const char* json;
        QStringList expected;
    };
    // Each expected list is in sorted order of the paths, not in the order the JSON writes them:
    // the receipt gives total, taken, change, yet change comes first. Texts such as "0x10", "inf",
    // "1e999" and "" count as unread, while " 150.50 ", "+1.5e2" and ".5" read as numbers.
    const Case cases[] = {
        {"every kind of amount of a receipt",
         Root::Ticket,
         R"({"amounts":{"total":"150,50","taken":"1 000.00","change":"0x10"},)"
         R"("payments":{"0":150.5,"4":"150,50"},)"
         R"("items":[{"commodity":{"price":"150.50","sum":"x"}},)"
         R"({"type":5,"modifier":{"sum":"inf","taxes":[{"sum":0},{"sum":""}]}}],)"
         R"("parentTicket":{"sum":"1e999"}})",
         {"amounts.change «0x10»", "amounts.taken «1 000.00»", "amounts.total «150,50»",
          "items[0].commodity.sum «x»", "items[1].modifier.sum «inf»", "items[1].modifier.taxes[1].sum «»",
          "parentTicket.sum «1e999»", "payments.4 «150,50»"}},
        {"the report of a closing, in maps keyed by number and by text",
         Root::CloseShift,
         R"({"zReport":{"cashSum":"1,5","nonNullableSums":{"2":"a"},"operations":{"2":{"sum":"b"}},)"
         R"("sections":{"7":{"operations":{"3":{"sum":"c"}}}},)"
         R"("taxes":{"12":{"operations":{"2":{"turnover":"d"}}}}}})",
         {"zReport.cashSum «1,5»", "zReport.nonNullableSums.2 «a»", "zReport.operations.2.sum «b»",
          "zReport.sections.7.operations.3.sum «c»", "zReport.taxes.12.operations.2.turnover «d»"}},
        {"a report", Root::Report, R"({"zxReport":{"revenue":"1.2.3"}})", {"zxReport.revenue «1.2.3»"}},
        {"a cash placement", Root::MoneyPlacement, R"({"sum":"5,00"})", {"sum «5,00»"}},
        // Texts that read as numbers, numbers of any sign, and texts in fields that are no amount.
        {"nothing unread",
         Root::Ticket,
         R"({"amounts":{"total":" 150.50 ","taken":"+1.5e2","change":-5},"payments":{"0":".5","x":7},)"
         R"("operation":"x","frShiftNumber":"x","items":[{"commodity":{"quantity":"x","name":"150,50"}}]})",
         {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(unreadIn(c.root, c.json), c.expected) << c.name;
}

TEST(UnreadAmounts, OnlyWhileOneLivesOnTheThread)
{
    const QJsonObject receipt = parseObject(R"({"amounts":{"total":"150,50"}})");
    // No collector lives yet, so this reading is recorded nowhere, and outer does not see it
    // later.
    TicketRequest::fromJson(receipt);
    UnreadAmounts outer;
    {
        UnreadAmounts inner;
        TicketRequest::fromJson(receipt);
        // Only the innermost collector gathers: inner holds the one total, and outer gets nothing.
        EXPECT_EQ(inner.entries().size(), 1);
    }
    // Empty, because inner took the entry while it lived.
    EXPECT_TRUE(outer.entries().isEmpty());
    TicketRequest::fromJson(receipt);
    // With inner gone, outer collects again and holds just this third reading.
    EXPECT_EQ(outer.entries().size(), 1);
}
