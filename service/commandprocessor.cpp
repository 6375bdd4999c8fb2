#include "service/commandprocessor.h"

#include "documents/closeshiftrequest.h"
#include "documents/moneyplacementrequest.h"
#include "documents/reportrequest.h"
#include "documents/ticketrequest.h"
#include "documents/unreadamounts.h"
#include "service/requestreader.h"
#include "service/sender.h"

#include "korvannetwork/httpserver.h"
#include "korvannetwork/responseheader.h"
#include "log4qt/logger.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QStringList>

#include <malloc.h>

#include <new>
#include <optional>
#include <utility>

namespace taxvault {

namespace {

// A command whose request and reply together are larger than this, or whose
// request holds more objects and arrays (each a document of its own, a receipt
// line some 7 KB), gives the memory it took back to the system; smaller ones
// leave nothing worth it.
constexpr qsizetype kReleaseAfterBytes = 1024 * 1024;
constexpr int kReleaseAfterContainers = 4096;

// A document shared with the sender. Not QSharedPointer::create: when its one
// allocation fails, this Qt's create() destroys a pointer it never set.
template <typename Document> QSharedPointer<Document> shared(Document&& document)
{
    return QSharedPointer<Document>(new Document(std::move(document)));
}

// The command's document; an amount given as a text that is no number goes on as 0, which the
// log says with the field and the text, so that a till sending "150,50" is found.
template <typename Document> Document readDocument(const QJsonObject& object, Log4Qt::Logger* logger)
{
    UnreadAmounts unread;
    Document document = Document::fromJson(object);
    const QList<UnreadAmounts::Entry> entries = unread.entries();
    if (!entries.isEmpty()) {
        QStringList named;
        for (const UnreadAmounts::Entry& entry : entries)
            named.append(QStringLiteral("%1 «%2»").arg(entry.field, entry.text));
        logger->warn(QStringLiteral("Текст не является числом, сумма взята как 0: %1")
                         .arg(named.join(QStringLiteral(", "))));
    }
    return document;
}

} // namespace

CommandProcessor::CommandProcessor(int port)
    : QObject(nullptr), m_server(new HttpServer(port)), m_sender(new Sender()),
      m_logger(Log4Qt::Logger::logger(QStringLiteral("command")))
{
}

CommandProcessor::~CommandProcessor()
{
    m_sender.reset();
    m_server.reset();
}

void CommandProcessor::start()
{
    m_sender->init();
    connect(m_server.data(), &HttpServer::requestReceived, this, &CommandProcessor::processReceivedRequest);
}

bool CommandProcessor::isListening() const
{
    return m_server->isListening();
}

void CommandProcessor::processReceivedRequest(RequestHeader header, QByteArray content)
{
    Q_UNUSED(header);
    // The command's lines go out together, before its reply.
    std::optional<Log4Qt::LogBatch> batch(std::in_place);
    QByteArray body;
    int containers = 0;
    try {
        body = QJsonDocument(dispatch(content, containers)).toJson(QJsonDocument::Indented);
    } catch (const std::bad_alloc&) {
        // One command too large for the memory ends, not the service. Its
        // transactions and locks are all scope objects: whatever it had begun
        // to store has been rolled back, and every lock released, on the way here.
        body = QJsonDocument(m_sender->outOfMemory()).toJson(QJsonDocument::Indented);
    }
    ResponseHeader responseHeader;
    responseHeader.setStatusLine(200, QStringLiteral("OK"), 1, 1);
    responseHeader.setContentType(QStringLiteral("application/json"));
    responseHeader.setContentLength(static_cast<int>(body.size()));
    batch.reset();
    m_server->sendResponse(responseHeader, body);
    // The many small pieces a large command was made of go back to the
    // system: left in the heap, they would stay with the process for good.
    if (content.size() + body.size() > kReleaseAfterBytes || containers > kReleaseAfterContainers)
        malloc_trim(0);
}

QJsonObject CommandProcessor::dispatch(const QByteArray& content, int& containers)
{
    const QJsonObject request = RequestReader::read(content, &containers);
    const QString name = request.value(QStringLiteral("command")).toString();
    m_logger->info(QStringLiteral("Получена команда: %1").arg(name));
    const QJsonObject object = request.value(QStringLiteral("object")).toObject();

    QJsonObject reply;
    if (name == QLatin1String("commandSystem"))
        reply = m_sender->commandSystem();
    else if (name == QLatin1String("commandInfo"))
        reply = m_sender->commandInfo();
    else if (name == QLatin1String("commandCloseShift"))
        reply = m_sender->commandCloseShift(shared(readDocument<CloseShiftRequest>(object, m_logger)));
    else if (name == QLatin1String("saveTicketRequest"))
        reply = m_sender->saveTicketRequest(object);
    else if (name == QLatin1String("saveReportRequest"))
        reply = m_sender->saveReportRequest(object);
    else if (name == QLatin1String("getLastTicketRequest"))
        reply = m_sender->getLastTicketRequest();
    else if (name == QLatin1String("commandReport")) {
        // The report goes on as it came; it is read here only for what the log must say of it.
        readDocument<ReportRequest>(object, m_logger);
        reply = m_sender->commandReport(object);
    } else if (name == QLatin1String("commandMoneyPlacement"))
        reply =
            m_sender->commandMoneyPlacement(shared(readDocument<MoneyPlacementRequest>(object, m_logger)));
    else if (name == QLatin1String("commandTicket"))
        reply = m_sender->commandTicket(shared(readDocument<TicketRequest>(object, m_logger)));
    else if (name == QLatin1String("getLastReportRequest"))
        reply = m_sender->getLastReportRequest();
    else if (name == QLatin1String("getLastReportResponse"))
        reply = m_sender->getLastReportResponse();
    else if (name == QLatin1String("getLastServiceResponse"))
        reply = m_sender->getLastServiceResponse();
    else if (name == QLatin1String("getLastServiceRequest"))
        reply = m_sender->getLastServiceRequest();
    else if (name == QLatin1String("getLastInfoServiceResponse"))
        reply = m_sender->getLastInfoServiceResponse();
    else
        m_logger->error(QStringLiteral("Получена неподдерживаемая команда: %1").arg(name));
    return reply;
}

} // namespace taxvault
