#include "storage/databaseowner.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace taxvault {

namespace {

// Locks the folder until the process ends (the kernel lets the lock go with
// the process, however it ends); false when another program holds it past
// `waitMs`. One per folder, since a second open of it would contend with the
// first. A folder that cannot be opened, or a file system without locks,
// leaves nothing to ask.
bool lockFolder(const QString& folder, int operation, int waitMs)
{
    static QMutex mutex;
    static QHash<QString, int> held;
    QMutexLocker locker(&mutex);
    if (held.contains(folder))
        return true;
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return true;
    QElapsedTimer waited;
    waited.start();
    int locked;
    while ((locked = ::flock(fd, operation | LOCK_NB)) != 0 && (errno == EWOULDBLOCK || errno == EINTR) &&
           waited.elapsed() < waitMs)
        QThread::msleep(20);
    if (locked != 0) {
        const bool heldByAnother = errno == EWOULDBLOCK;
        ::close(fd);
        return !heldByAnother;
    }
    held.insert(folder, fd);
    return true;
}

} // namespace

std::optional<QString> DatabaseOwner::holdForService(const QString& folder, int waitMs)
{
    if (lockFolder(folder, LOCK_EX, waitMs))
        return std::nullopt;
    return QStringLiteral("Папку базы данных %1 держит другая программа: запущен другой сервис или утилита "
                          "vaultprobe")
        .arg(folder);
}

bool DatabaseOwner::serviceHolds(const QString& folder)
{
    return !lockFolder(folder, LOCK_SH, 0);
}

} // namespace taxvault
