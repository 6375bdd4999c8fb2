/*
 * Runs one probe command and turns its outcome into an exit code (0 or 1) and UTF-8 text. execute
 * checks, in order, that arguments exist, "help", the access code, then the command word, and
 * sends each command down one of two paths. read() first calls refusedFiles(), which records in
 * m_serviceRuns whether the service holds the data folder and refuses files a service start would
 * not open. repair() adds three checks for commands that write: a device id, no running service,
 * and no damage. Both paths end in fromOperation, where an empty operation text means failure.
 */
#include "probe/paramsparser.h"

#include "probe/accessdigest.h"
#include "probe/observer.h"

#include "storage/dao.h"
#include "storage/database.h"
#include "storage/databaseowner.h"
#include "storage/startupfindings.h"

#include "korvan/config.h"
#include "korvan/singleton.h"
#include "log4qt/logger.h"

#include <QCryptographicHash>
#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QStringEncoder>

#include <utility>

namespace taxvault {

namespace {

// Printed alone with code 0 for "help", or beneath an error message with code 1.
const QString kUsage = QStringLiteral("Использование: vaultprobe <код доступа> [ОБЪЕКТ] [ПАРАМЕТР]\n"
                                      "  help                     вывод справочного сообщения\n"
                                      "  fiscalmemory             вывод всех записей из ФП\n"
                                      "        [номер смены]      вывод записи из ФП за указанную смену\n"
                                      "        [дата дд.мм.гггг]  вывод записей из ФП за указанную дату\n"
                                      "  shiftcounters            вывод счетчиков смены\n"
                                      "  protectedcounters        вывод необнуляемых счетчиков\n"
                                      "  token                    работа с токеном\n"
                                      "        <clean>            обнуление токена\n"
                                      "        <set> <token>      установка токена token\n"
                                      "  status                   работа со статусом сервиса\n"
                                      "        <clean>            сброс статуса\n"
                                      "  queue                    вывод информации об очереди сообщений\n"
                                      "  messages                 вывод списка сообщений в очереди\n"
                                      "  message                  работа с сообщением из очереди\n"
                                      "        [id]               вывод сообщения с указанным id\n"
                                      "        [id] <delete>      удаление сообщения с указанным id\n");

const QString kBadParams = QStringLiteral("Некорректные параметры");
const QString kNoParams = QStringLiteral("Отсутствуют параметры для выполнения");
const QString kHelp = QStringLiteral("Вывод справочного сообщения");
const QString kWrongCode = QStringLiteral("Неверный код доступа");

// The UTF-8 bytes printed for a text. A lone surrogate (a queued text may hold an escape of one)
// becomes U+FFFD, as a text stream writes it; QString::toUtf8 would make it "?".
QByteArray printed(const QString& text)
{
    // Stateless: the encoder keeps no half of a surrogate pair between calls, so a lone surrogate
    // at the end of the text is replaced here and not held back.
    QStringEncoder encoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    return encoder(text);
}

// An operation's empty text is its failure; the command then prints its own text.
ParamsResult fromOperation(const QString& text, const QString& failureText)
{
    // Code 1 carries the command's own failure text, because the operation returns nothing to
    // print.
    if (text.isEmpty())
        return {1, printed(failureText)};
    return {0, printed(text)};
}

ParamsResult fromOperation(QByteArray&& utf8, const QString& failureText)
{
    if (utf8.isEmpty())
        return {1, printed(failureText)};
    // Moved, not copied: the bytes may be the whole fiscal memory.
    return {0, std::move(utf8)};
}

Observer* observer()
{
    return Singleton<Observer>::instance();
}

} // namespace

ParamsParser::ParamsParser() : m_logger(Log4Qt::Logger::logger(QStringLiteral("paramsparser"))) {}

ParamsResult ParamsParser::usage(const QString& message)
{
    // The empty message is only passed for "help". It is the one usage that succeeds.
    if (message.isEmpty())
        return {0, printed(kUsage)};
    // For example, usage(kWrongCode) prints the wrong-code line, a newline and the usage text,
    // with code 1.
    return {1, printed(message + QLatin1Char('\n') + kUsage)};
}

bool ParamsParser::isAccessCode(const QString& code) const
{
    // The SHA-1 hex of the code's UTF-8 bytes has 40 characters.
    QString digest =
        QString::fromLatin1(QCryptographicHash::hash(code.toUtf8(), QCryptographicHash::Sha1).toHex());
    // Drops the characters at indexes 3 and 4, so 38 characters are compared with
    // storedAccessDigest().
    digest.remove(3, 2);
    return digest == storedAccessDigest();
}

bool ParamsParser::hasDeviceId() const
{
    // A missing key and an explicit 0 both count as no device id.
    return Singleton<Config>::instance()->getInt(QStringLiteral("KKM:deviceId"), 0) != 0;
}

std::optional<ParamsResult> ParamsParser::refusedFiles()
{
    const QString path = QDir::cleanPath(Database::dbFilePath());
    // Taken first, so that no service starts between the look and the command.
    m_serviceRuns = DatabaseOwner::serviceHolds(QFileInfo(path).path());
    // Any finding ends the command before the database is opened. The finding is logged and
    // printed.
    if (const std::optional<QString> finding = StartupFindings::beforeOpening(path))
        return leftUnchanged(*finding);
    return std::nullopt;
}

ParamsResult ParamsParser::leftUnchanged(const QString& finding)
{
    m_logger->error(finding);
    return {1, printed(finding + QStringLiteral("\nФайлы базы данных не изменены"))};
}

template <typename Operation> ParamsResult ParamsParser::read(Operation operation, const QString& failureText)
{
    // m_serviceRuns has now been set. read() ignores it, because reading is allowed while the
    // service runs.
    if (std::optional<ParamsResult> refusal = refusedFiles())
        return std::move(*refusal);
    return fromOperation(operation(), failureText);
}

// Without its device id the service does not start, so a repair of fr_0.db would
// change nothing the till uses; what an older service kept there may still be read.
ParamsResult ParamsParser::repair(const std::function<QString()>& operation, const QString& failureText)
{
    const QString path = QDir::cleanPath(Database::dbFilePath());
    // Checked before refusedFiles(), so without a device id the data folder is not taken and the
    // files are not looked at.
    if (!hasDeviceId()) {
        const QString refusal =
            QStringLiteral("KKM:deviceId не задан или равен 0: база данных %1 не исправлена").arg(path);
        m_logger->error(refusal);
        return {1, printed(refusal)};
    }
    // Must come before the m_serviceRuns test: refusedFiles() is what sets that flag.
    if (std::optional<ParamsResult> refusal = refusedFiles())
        return std::move(*refusal);
    // The service keeps its status and token in memory and writes over them;
    // its file is its own while it runs.
    if (m_serviceRuns) {
        const QString refusal =
            QStringLiteral(
                "База данных %1 открыта работающим сервисом: остановите сервис и повторите команду")
                .arg(path);
        m_logger->error(refusal);
        return {1, printed(refusal)};
    }
    // Damage is asked of the Dao only once the files have passed the start-up checks and no
    // service holds them.
    if (const std::optional<QString> damage = Singleton<Dao>::instance()->damage())
        return leftUnchanged(*damage);
    return fromOperation(operation(), failureText);
}

ParamsResult ParamsParser::unparsable()
{
    m_logger->warn(QStringLiteral("Не удалось разобрать полученные параметры"));
    return usage(kBadParams);
}

ParamsResult ParamsParser::execute(const QStringList& args)
{
    if (args.isEmpty()) {
        m_logger->warn(kNoParams);
        return usage(kBadParams);
    }
    if (args.first() == QLatin1String("help")) {
        m_logger->info(kHelp);
        return usage(QString());
    }
    // Nothing below may touch the database before the code has been checked.
    if (!isAccessCode(args.first())) {
        m_logger->error(kWrongCode);
        return usage(kWrongCode);
    }
    m_logger->info(QStringLiteral("Введен верный код доступа"));

    // The access code is dropped. From here on words[0] is the command.
    const QStringList words = args.mid(1);
    if (words.isEmpty()) {
        m_logger->warn(kNoParams);
        return usage(kBadParams);
    }

    const QString& command = words.first();
    if (command == QLatin1String("help")) {
        m_logger->info(kHelp);
        return usage(QString());
    }
    // Only a warning: reads still go ahead on the path Database::dbFilePath() gives, while
    // repair() refuses on the same condition.
    if (!hasDeviceId())
        m_logger->warn(QStringLiteral("KKM:deviceId не задан или равен 0, используется база данных %1")
                           .arg(QDir::cleanPath(Database::dbFilePath())));
    if (command == QLatin1String("protectedcounters"))
        return read([] { return observer()->protectedCounters(); },
                    QStringLiteral("Не удалось получить необнуляемые счетчики"));
    if (command == QLatin1String("shiftcounters"))
        return read([] { return observer()->shiftCounters(); },
                    QStringLiteral("Не удалось получить счетчики смены"));
    if (command == QLatin1String("fiscalmemory")) {
        const QString unreadable = QStringLiteral("Не удалось получить счетчики из фискальной памяти");
        // With no second word, the whole fiscal memory is printed.
        if (words.size() < 2)
            return read([] { return observer()->fiscalMemory(); }, unreadable);
        // The date is tried first. "5.3.2024" and "05.03.2024" both parse, while "12" is no date
        // and falls through to the shift number. Words after the second are not looked at.
        const QDate day = QDate::fromString(words.at(1), QStringLiteral("d.M.yyyy"));
        if (day.isValid())
            return read([day] { return observer()->fiscalMemory(day); }, unreadable);
        bool isNumber = false;
        const int shiftNumber = words.at(1).toInt(&isNumber, 10);
        // Anything that is neither a date nor a base-10 integer, such as "12a", gets the usage
        // with code 1.
        if (!isNumber)
            return usage(QStringLiteral("Некорректные параметры команды fiscalmemory"));
        return read([shiftNumber] { return observer()->fiscalMemory(shiftNumber); },
                    QStringLiteral("Не удалось получить счетчики из фискальной памяти по номеру смены"));
    }
    if (command == QLatin1String("token")) {
        if (words.size() < 2)
            return usage(QStringLiteral("Некорректные параметры команды token"));
        if (words.at(1) == QLatin1String("clean"))
            return repair([] { return observer()->resetToken(); },
                          QStringLiteral("Не удалось обнулить токен"));
        // "set" takes exactly one token. Capturing words by reference holds because repair() runs
        // the lambda before execute returns.
        if (words.at(1) == QLatin1String("set") && words.size() == 3)
            return repair([&words] { return observer()->setToken(words.at(2)); },
                          QStringLiteral("Не удалось установить токен"));
        // A second word other than "clean" or "set", or "set" without exactly one token, ends
        // here.
        return unparsable();
    }
    if (command == QLatin1String("status")) {
        if (words.size() < 2)
            return usage(QStringLiteral("Некорректные параметры команды status"));
        if (words.at(1) == QLatin1String("clean"))
            return repair([] { return observer()->resetStatus(); },
                          QStringLiteral("Не удалось сбросить статус"));
        // "status" knows only "clean".
        return unparsable();
    }
    if (command == QLatin1String("queue"))
        return read([] { return observer()->queueInfo(); },
                    QStringLiteral("Не удалось получить информацию о сообщениях в очереди"));
    if (command == QLatin1String("messages"))
        return read([] { return observer()->messages(); },
                    QStringLiteral("Не удалось получить сообщения из очереди"));
    if (command == QLatin1String("message")) {
        const QString badMessage = QStringLiteral("Некорректные параметры команды message");
        bool isNumber = false;
        // With no id word, isNumber stays false, so "message" alone gets the usage. "message 7"
        // reads, and "message 7 delete" deletes.
        const int id = words.size() < 2 ? 0 : words.at(1).toInt(&isNumber, 10);
        if (!isNumber)
            return usage(badMessage);
        if (words.size() == 2)
            return read([id] { return observer()->message(id); },
                        QStringLiteral("Не удалось получить сообщение из очереди"));
        // Words after "delete" are not looked at. Any other third word gets the usage below.
        if (words.at(2) == QLatin1String("delete"))
            return repair([id] { return observer()->deleteMessage(id); },
                          QStringLiteral("Сообщение не удалено"));
        return usage(badMessage);
    }
    // An unknown command word gets a warning in the log and the usage with code 1.
    return unparsable();
}

} // namespace taxvault
