#include "storage/database.h"
#include "storage/databasefilewatch.h"
#include "storage/databasekey.h"
#include "storage/databaseowner.h"
#include "storage/startupfindings.h"

#include "korvan/config.h"
#include "korvan/singleton.h"

#include "log4qt/logger.h"
#include "utility/foldersync.h"
#include "utility/systemdnotify.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlcipher/sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace taxvault {

namespace {

QString errorText(int code)
{
    return QString::fromUtf8(sqlite3_errstr(code));
}

// The path and what the system says to opening it for writing, or to making it
// in its folder: SQLite's own text names neither.
QString whyNotWritable(const QString& path)
{
    const QString file = QDir::cleanPath(path);
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return file;
    }
    if (errno != ENOENT)
        return QStringLiteral("%1: %2").arg(file, qt_error_string(errno));
    const QString folder = QFileInfo(file).path();
    if (::faccessat(AT_FDCWD, QFile::encodeName(folder).constData(), W_OK | X_OK, AT_EACCESS) != 0)
        return QStringLiteral("%1: %2").arg(folder, qt_error_string(errno));
    return file;
}

// The file and what the system said of the failure, where SQLite's generic
// text names neither: "disk I/O error" reads as a failing disk where the disk
// is only full.
QString whatFailed(const QString& path, sqlite3* db, int rc)
{
    if (const int system = sqlite3_system_errno(db); system != 0)
        return QStringLiteral("%1: %2").arg(path, qt_error_string(system));
    const QString detail = QString::fromUtf8(sqlite3_errmsg(db));
    return detail == errorText(rc) ? path : QStringLiteral("%1: %2").arg(path, detail);
}

// A new file and what SQLite makes beside it.
void removeMadeFiles(const QString& made)
{
    for (const QString& file : {made, made + QStringLiteral("-wal"), made + QStringLiteral("-shm"),
                                made + QStringLiteral("-journal")})
        QFile::remove(file);
}

const char* const checkStatement = "SELECT count(*) FROM sqlite_master;";
const char* const versionStatement = "PRAGMA cipher_version;";
const char* const journalStatement = "PRAGMA journal_mode=WAL;";

// Like the data-access connection: the engineer's tool or a backup may hold the file for a moment.
const int busyTimeoutMs = 5000;

} // namespace

Database::Database() : m_logger(Log4Qt::Logger::logger(QStringLiteral("database"))) {}

Database::~Database() = default;

// The files a start meets and makes.
struct Database::StartFiles
{
    explicit StartFiles(const QString& file) : path(file) {}

    QString path;
    // A new file is made under another name and put in place whole: an empty
    // file at the path is then always one that was cut.
    bool fresh = !QFileInfo::exists(path);
    QString target = fresh ? path + QStringLiteral(".new") : path;
    // A file in log mode read without a log makes an empty one and its index.
    bool logThere = QFileInfo::exists(path + QStringLiteral("-wal"));
    bool indexThere = QFileInfo::exists(path + QStringLiteral("-shm"));
};

bool Database::init()
{
    m_logger->info(QStringLiteral("Инициализация базы данных"));
    m_refused = false;
    // As the engineer writes it: the fixed data folder ends with a slash.
    const QString path = QDir::cleanPath(dbFilePath());
    // What lies there is looked at only once no tool can change it.
    if (!holdFolder(path))
        return false;
    const StartFiles files(path);
    if (!noEvidenceOfLoss(files))
        return false;
    sqlite3* db = openFile(files);
    if (!db || !keyAndFirstRead(files, db) || !readVersion(files, db) || !checkWhole(files, db))
        return false;
    useWriteAheadLog(db);
    // A failing table operation has already closed the connection.
    const bool created = createTables(db);
    if (created)
        sqlite3_close(db);
    // The tables made before a failing one stay, as in a file opened in place.
    if (files.fresh && !putInPlace(files.target, files.path))
        return false;
    return created;
}

bool Database::holdFolder(const QString& path)
{
    // Taken before the checks, so that no tool repairs the files between them
    // and the service's first statement.
    const std::optional<QString> held = DatabaseOwner::holdForService(QFileInfo(path).path(), busyTimeoutMs);
    if (!held)
        return true;
    m_logger->error(*held);
    systemdnotify::status(*held);
    return false;
}

bool Database::noEvidenceOfLoss(const StartFiles& files)
{
    if (const std::optional<QString> finding = StartupFindings::beforeOpening(files.path))
        return refuse(files, *finding, nullptr, true);
    return true;
}

sqlite3* Database::openFile(const StartFiles& files)
{
    if (files.fresh) {
        warnIfTillWorkedBefore(files.path);
        removeMadeFiles(files.target);
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(files.target.toUtf8().constData(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    // SQLite falls back to reading a file it may not write; every start writes.
    if (rc == SQLITE_OK && sqlite3_db_readonly(db, "main") == 1)
        rc = SQLITE_READONLY;
    if (rc != SQLITE_OK) {
        m_logger->error(QStringLiteral("Ошибка открытия базы данных: %1 (%2)")
                            .arg(errorText(rc), whyNotWritable(files.path)));
        // SQLite hands out a handle even when opening fails; it must be released.
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, busyTimeoutMs);
    return db;
}

bool Database::keyAndFirstRead(const StartFiles& files, sqlite3* db)
{
    int rc = sqlite3_key(db, DatabaseKey::passphrase(), DatabaseKey::passphraseLength());
    if (rc != SQLITE_OK) {
        m_logger->error(QStringLiteral("Ошибка корректности пароля: %1").arg(errorText(rc)));
        // Nothing has been read yet: the close writes nothing.
        sqlite3_close(db);
        return false;
    }
    // The first read of the file is where a wrong passphrase shows, and a file
    // that cannot be read at all.
    rc = sqlite3_exec(db, checkStatement, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        return true;
    const QString finding =
        QStringLiteral("Ошибка выполнения запроса: %1 (%2). Запрос: %3")
            .arg(errorText(rc), whatFailed(files.path, db, rc), QString::fromUtf8(checkStatement));
    // A full disk or an I/O error may pass; a file that is no database of ours stays so.
    return refuse(files, finding, db, rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT);
}

bool Database::readVersion(const StartFiles& files, sqlite3* db)
{
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v2(db, versionStatement, -1, &statement, nullptr);
    if (rc != SQLITE_OK)
        return refuse(files,
                      QStringLiteral("Ошибка подготовки запроса: %1. Запрос: %2")
                          .arg(errorText(rc), QString::fromUtf8(versionStatement)),
                      db, false);
    std::optional<QString> failure;
    if (sqlite3_step(statement) != SQLITE_ROW) {
        failure = QStringLiteral("Запрос не вернул результат");
    } else if (const unsigned char* version = sqlite3_column_text(statement, 0); !version) {
        failure = QStringLiteral("Не удалось получить версию базы данных");
    } else {
        m_logger->info(QStringLiteral("Версия SQLCipher = %1")
                           .arg(QString::fromUtf8(reinterpret_cast<const char*>(version))));
    }
    sqlite3_finalize(statement);
    return !failure || refuse(files, *failure, db, false);
}

bool Database::checkWhole(const StartFiles& files, sqlite3* db)
{
    // A new file holds nothing to check.
    if (files.fresh)
        return true;
    if (const std::optional<QString> damage = StartupFindings::damage(db, files.path))
        return refuse(files, *damage, db, true);
    return true;
}

bool Database::createTables(sqlite3* db)
{
    return createShiftCountersTable(db) && createFiscalMemoryTable(db) && createProtectedCountersTable(db) &&
           createMessagesTable(db) && createVersionTable(db) && createStatusTable(db) &&
           createServiceDataTable(db);
}

bool Database::refuse(const StartFiles& files, const QString& finding, sqlite3* db, bool final)
{
    m_logger->error(finding);
    m_logger->error(QStringLiteral("Сервис не запущен: файлы базы данных оставлены как есть"));
    systemdnotify::status(finding);
    m_refused = final;
    if (!db)
        return false;
    if (files.fresh) {
        sqlite3_close(db);
        removeMadeFiles(files.target);
        return false;
    }
    // Closed, a connection that has read the file would checkpoint its log
    // into it: it is let go instead.
    DatabaseFileWatch::keepAbandoned(db);
    // What this start made holds nothing: the files are left as they were found.
    const QString log = files.path + QStringLiteral("-wal");
    if (!files.logThere && QFileInfo(log).size() == 0)
        QFile::remove(log);
    if (!files.indexThere)
        QFile::remove(files.path + QStringLiteral("-shm"));
    return false;
}

void Database::warnIfTillWorkedBefore(const QString& path)
{
    // A first start and a lost file look alike here; only the configuration
    // remembers that the till has exchanged with the operator before.
    Config* config = Singleton<Config>::instance();
    const int token = config->getInt(QStringLiteral("KKM:token"), 0);
    const int packageNumber = config->getInt(QStringLiteral("KKM:packageNumber"), 0);
    if (token != 0 || packageNumber != 0)
        m_logger->error(QStringLiteral("Файл базы данных %1 создается заново, хотя касса уже работала "
                                       "(KKM:token = %2, KKM:packageNumber = %3): если файл был потерян, "
                                       "остановите сервис и восстановите его из копии")
                            .arg(path)
                            .arg(token)
                            .arg(packageNumber));
}

bool Database::putInPlace(const QString& made, const QString& path)
{
    // Nothing written: no file is better than an empty one, which reads as cut.
    if (QFileInfo(made).size() == 0) {
        QFile::remove(made);
        return true;
    }
    if (std::rename(QFile::encodeName(made).constData(), QFile::encodeName(path).constData()) != 0) {
        m_logger->error(QStringLiteral("Ошибка открытия базы данных: %1").arg(qt_error_string(errno)));
        return false;
    }
    // The new name is on the disk before the first command is taken.
    foldersync::syncFolderOf(path);
    return true;
}

void Database::useWriteAheadLog(sqlite3* db)
{
    // The mode is kept in the file, so this changes something only on the
    // first start. With the log a commit costs one sync, and readers (the
    // engineer's tool) and the writer never wait for each other. Without it
    // the rollback journal is just as safe, only slower: start-up goes on.
    sqlite3_stmt* statement = nullptr;
    QString mode;
    int rc = sqlite3_prepare_v2(db, journalStatement, -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) {
            if (const unsigned char* text = sqlite3_column_text(statement, 0))
                mode = QString::fromUtf8(reinterpret_cast<const char*>(text));
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(statement);
    if (mode.compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0)
        return;
    m_logger->warn(QStringLiteral("Не удалось включить журнал упреждающей записи: %1")
                       .arg(rc == SQLITE_OK ? mode : errorText(rc)));
}

bool Database::createShiftCountersTable(sqlite3* db)
{
    m_logger->debug(QStringLiteral("Создание таблицы счетчиков смены"));
    return execSchemaStatement(
        QStringLiteral("CREATE TABLE IF NOT EXISTS shiftcounters (creationtime DATETIME NOT NULL DEFAULT "
                       "(datetime(CURRENT_TIMESTAMP, 'localtime')), data JSON)"),
        db);
}

bool Database::createFiscalMemoryTable(sqlite3* db)
{
    m_logger->debug(QStringLiteral("Создание таблицы фискальной памяти"));
    return execSchemaStatement(
        QStringLiteral("CREATE TABLE IF NOT EXISTS fiscalmemory (creationtime DATETIME NOT NULL DEFAULT "
                       "(datetime(CURRENT_TIMESTAMP, 'localtime')), shiftnum INTEGER, data JSON)"),
        db);
}

bool Database::createProtectedCountersTable(sqlite3* db)
{
    m_logger->debug(QStringLiteral("Создание таблицы необнуляемых сумм"));
    return execSchemaStatement(
        QStringLiteral("CREATE TABLE IF NOT EXISTS protectedcounters (creationtime DATETIME NOT NULL DEFAULT "
                       "(datetime(CURRENT_TIMESTAMP, 'localtime')), data JSON)"),
        db);
}

bool Database::createMessagesTable(sqlite3* db)
{
    m_logger->debug(QStringLiteral("Создание таблицы очереди сообщений"));
    return execSchemaStatement(
        QStringLiteral(
            "CREATE TABLE IF NOT EXISTS messages (messageid INTEGER PRIMARY KEY AUTOINCREMENT, "
            "creationtime DATETIME NOT NULL DEFAULT (datetime(CURRENT_TIMESTAMP, 'localtime')), data JSON)"),
        db);
}

bool Database::createVersionTable(sqlite3* db)
{
    m_logger->debug(QStringLiteral("Создание таблицы версии базы данных"));
    // Runs at every start; the conflict clause keeps the single row.
    return execSchemaStatement(
        QStringLiteral("CREATE TABLE IF NOT EXISTS version (version INTEGER, UNIQUE(version) "
                       "ON CONFLICT IGNORE);INSERT INTO version(version) VALUES(1);"),
        db);
}

bool Database::createStatusTable(sqlite3* db)
{
    m_logger->debug(QStringLiteral("Создание таблицы статуса сервиса"));
    return execSchemaStatement(
        QStringLiteral(
            "CREATE TABLE IF NOT EXISTS status (status INTEGER, UNIQUE(status) ON CONFLICT IGNORE);"),
        db);
}

bool Database::createServiceDataTable(sqlite3* db)
{
    m_logger->debug(QStringLiteral("Создание таблицы служебной информации"));
    return execSchemaStatement(
        QStringLiteral("CREATE TABLE IF NOT EXISTS servicedata (name VARCHAR(255), data JSON, "
                       "UNIQUE(name) ON CONFLICT REPLACE);"),
        db);
}

bool Database::execSchemaStatement(const QString& statement, sqlite3* db)
{
    char* message = nullptr;
    const int rc = sqlite3_exec(db, statement.toUtf8().constData(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK)
        return true;
    m_logger->error(
        QStringLiteral("Ошибка инициализации базы данных: %1. Запрос: %2").arg(errorText(rc), statement));
    sqlite3_free(message);
    sqlite3_close(db);
    return false;
}

} // namespace taxvault
