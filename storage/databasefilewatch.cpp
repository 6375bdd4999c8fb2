#include "storage/databasefilewatch.h"

#include "storage/databasekey.h"
#include "storage/kernelstat.h"
#include "storage/startupfindings.h"

#include "log4qt/logger.h"
#include "utility/systemdnotify.h"

#include <sqlcipher/sqlite3.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace taxvault {

namespace {

QByteArray nativePath(const QString& path)
{
    return QFile::encodeName(path);
}

// Writes the whole database `source` reads into a new file at `target`,
// encrypted like it, and reads the copy through; the failure, or nothing.
std::optional<QString> writeOut(sqlite3* source, const QString& target)
{
    // Made here, so that no copy already there is written over.
    const int fd = ::open(nativePath(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return QStringLiteral("%1: %2").arg(target, qt_error_string(errno));
    ::close(fd);
    sqlite3* copy = nullptr;
    int rc = sqlite3_open_v2(nativePath(target).constData(), &copy,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_key(copy, DatabaseKey::passphrase(), DatabaseKey::passphraseLength());
    if (rc == SQLITE_OK) {
        sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source, "main");
        if (!backup) {
            rc = sqlite3_errcode(copy);
        } else {
            rc = sqlite3_backup_step(backup, -1);
            const int finished = sqlite3_backup_finish(backup);
            rc = rc == SQLITE_DONE ? finished : rc;
        }
    }
    std::optional<QString> failure;
    if (rc != SQLITE_OK)
        failure = QString::fromUtf8(copy ? sqlite3_errmsg(copy) : sqlite3_errstr(rc));
    // A page the source could no longer read comes out as zeros: such a copy
    // is no copy.
    if (!failure)
        failure = StartupFindings::quickCheck(copy);
    sqlite3_close(copy);
    if (failure)
        QFile::remove(target);
    return failure;
}

} // namespace

DatabaseFileWatch::DatabaseFileWatch() : m_logger(Log4Qt::Logger::logger(QStringLiteral("dao"))) {}

DatabaseFileWatch::~DatabaseFileWatch()
{
    stop();
}

void DatabaseFileWatch::keepAbandoned(sqlite3* db)
{
    if (!db)
        return;
    // Reachable to the end, so that no leak check counts it.
    static QMutex mutex;
    static std::vector<sqlite3*> abandoned;
    QMutexLocker locker(&mutex);
    abandoned.push_back(db);
}

void DatabaseFileWatch::watch(const QString& path, sqlite3* db, std::function<void()> letGo)
{
    stop();
    struct stat st;
    if (!kernelStat(path, st))
        return;
    // As the engineer writes it: the fixed data folder ends with a slash.
    m_path = QDir::cleanPath(path);
    m_db = db;
    m_letGo = std::move(letGo);
    m_device = st.st_dev;
    m_inode = st.st_ino;
    m_size = st.st_size;
    m_modified = st.st_mtim;
    noteCompanions();
}

void DatabaseFileWatch::stop()
{
    if (m_indexFd >= 0)
        ::close(m_indexFd);
    m_indexFd = -1;
    m_logInode.reset();
    m_path.clear();
    m_db = nullptr;
    m_letGo = nullptr;
}

void DatabaseFileWatch::noteCompanions()
{
    if (m_path.isEmpty())
        return;
    if (!m_logInode) {
        struct stat st;
        if (kernelStat(m_path + QStringLiteral("-wal"), st))
            m_logInode = st.st_ino;
    }
    if (m_indexFd < 0)
        m_indexFd =
            ::open(nativePath(m_path + QStringLiteral("-shm")).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

void DatabaseFileWatch::noteOwnWrite()
{
    struct stat st;
    if (!m_path.isEmpty() && kernelStat(m_path, st) && st.st_ino == m_inode) {
        m_size = st.st_size;
        m_modified = st.st_mtim;
    }
}

bool DatabaseFileWatch::admits()
{
    if (m_lost)
        return false;
    if (const std::optional<Finding> finding = look()) {
        lose(*finding);
        return false;
    }
    return true;
}

bool DatabaseFileWatch::mayCheckpoint()
{
    return !m_lost && !look();
}

std::optional<DatabaseFileWatch::Finding> DatabaseFileWatch::look()
{
    if (m_path.isEmpty())
        return std::nullopt;
    struct stat st;
    if (!kernelStat(m_path, st))
        return Finding{Change::Replaced, QStringLiteral("Файл базы данных %1 удален").arg(m_path)};
    if (st.st_dev != m_device || st.st_ino != m_inode)
        return Finding{Change::Replaced,
                       QStringLiteral("Файл базы данных %1 заменен другим файлом").arg(m_path)};
    if (st.st_size < m_size)
        return Finding{Change::Cut, QStringLiteral("Файл базы данных %1 укорочен с %2 до %3 байт")
                                        .arg(m_path)
                                        .arg(qint64(m_size))
                                        .arg(qint64(st.st_size))};
    // Only a checkpoint writes the file; the service notes its own.
    if (st.st_mtim.tv_sec != m_modified.tv_sec || st.st_mtim.tv_nsec != m_modified.tv_nsec)
        return Finding{Change::WrittenByOther,
                       QStringLiteral("Файл базы данных %1 изменен другой программой").arg(m_path)};
    if (m_logInode) {
        struct stat log;
        if (!kernelStat(m_path + QStringLiteral("-wal"), log))
            return Finding{Change::LogLost, QStringLiteral("Журнал %1-wal удален").arg(m_path)};
        if (log.st_ino != *m_logInode)
            return Finding{Change::LogLost,
                           QStringLiteral("Журнал %1-wal заменен другим файлом").arg(m_path)};
    }
    noteCompanions();
    // Written through a shared mapping, an index the file system no longer lets
    // anyone write ends the process with SIGBUS instead of an error.
    int flags = 0;
    if (m_indexFd >= 0 && ::ioctl(m_indexFd, FS_IOC_GETFLAGS, &flags) == 0 &&
        (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)))
        return Finding{Change::IndexUnwritable, QStringLiteral("Файл %1-shm защищен от записи").arg(m_path)};
    m_size = st.st_size;
    return std::nullopt;
}

void DatabaseFileWatch::lose(const Finding& finding)
{
    m_lost = finding.text;
    m_logger->error(finding.text);
    systemdnotify::status(finding.text);
    const QString suffix = freeSuffix();
    const QString copy = m_path + suffix;
    // What was acknowledged is whole only in what the connection still holds
    // open: written out beside the file before the connection lets it go. Over
    // a file another program wrote in place it would mix two databases.
    const bool heldWhole = finding.change == Change::Replaced || finding.change == Change::Cut ||
                           finding.change == Change::LogLost;
    if (heldWhole && m_db) {
        const bool replaced = finding.change == Change::Replaced;
        if (const std::optional<QString> failure = writeOut(m_db, copy))
            m_logger->error(
                QStringLiteral("Не удалось сохранить записи базы данных в %1: %2").arg(copy, *failure));
        else if (replaced)
            m_logger->error(QStringLiteral("Записи замененного файла базы данных сохранены в %1").arg(copy));
        else
            m_logger->error(QStringLiteral("Записи базы данных %1 сохранены в %2").arg(m_path, copy));
    }
    // Beside another file, the log would be replayed into it by the next start.
    if (finding.change == Change::Replaced || finding.change == Change::WrittenByOther) {
        if (const std::optional<QString> log = moveOwnLogAside(suffix))
            m_logger->error(QStringLiteral("Журнал замененного файла перенесен в %1").arg(*log));
    }
    if (m_letGo)
        m_letGo();
    stop();
}

QString DatabaseFileWatch::freeSuffix() const
{
    const QString time = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss.zzz"));
    struct stat st;
    for (int more = 1;; ++more) {
        const QString suffix =
            more == 1 ? QStringLiteral(".replaced-%1").arg(time)
                      : QStringLiteral(".replaced-%1-%2").arg(time).arg(more, 3, 10, QLatin1Char('0'));
        if (!kernelStat(m_path + suffix, st) && !kernelStat(m_path + QStringLiteral("-wal") + suffix, st))
            return suffix;
    }
}

std::optional<QString> DatabaseFileWatch::moveOwnLogAside(const QString& suffix)
{
    const QString log = m_path + QStringLiteral("-wal");
    struct stat st;
    if (!m_logInode || !kernelStat(log, st) || st.st_ino != *m_logInode)
        return std::nullopt;
    const QString aside = log + suffix;
    if (std::rename(nativePath(log).constData(), nativePath(aside).constData()) != 0)
        return std::nullopt;
    return aside;
}

} // namespace taxvault
