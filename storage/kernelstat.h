#pragma once

#include <QFile>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace taxvault {

// Straight from the kernel: a preloaded clock (libfaketime) fakes the times
// the C library's stat() reports, and would move them with its clock.
inline bool kernelStat(const QString& path, struct stat& st)
{
    return ::syscall(SYS_newfstatat, AT_FDCWD, QFile::encodeName(path).constData(), &st, 0) == 0;
}

} // namespace taxvault
