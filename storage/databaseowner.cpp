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

// Lock of the open folder, kept until the process ends: the kernel lets it go
// with the process, however it ends. One per folder, since a second open of
// it would contend with the first.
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
    while (::flock(fd, operation | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited.elapsed() >= waitMs) {
            const bool taken = errno != EWOULDBLOCK;
            ::close(fd);
            // A file system without locks leaves nothing to ask.
            return taken;
        }
        QThread::msleep(20);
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
