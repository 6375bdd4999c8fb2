#include "storage/startupfindings.h"
#include "storage/kernelstat.h"

#include <sqlcipher/sqlite3.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <vector>

namespace taxvault {

namespace {

// The most pages a database can have; a log that names more is no log of one.
constexpr quint32 kMaxPageCount = 1073741823;

quint32 bigEndian(const uchar* p)
{
    return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | quint32(p[3]);
}

quint32 littleEndian(const uchar* p)
{
    return quint32(p[3]) << 24 | quint32(p[2]) << 16 | quint32(p[1]) << 8 | quint32(p[0]);
}

// SQLite's running checksum of the log, over 8-byte steps.
void walChecksum(bool bigEndianWords, const uchar* data, qsizetype length, quint32& s1, quint32& s2)
{
    for (qsizetype i = 0; i + 8 <= length; i += 8) {
        const quint32 x0 = bigEndianWords ? bigEndian(data + i) : littleEndian(data + i);
        const quint32 x1 = bigEndianWords ? bigEndian(data + i + 4) : littleEndian(data + i + 4);
        s1 += x0 + s2;
        s2 += x1 + s1;
    }
}

// What the committed frames of a log say of the database file beside it.
struct LogReading
{
    // The least length the file must have, in bytes; 0 when the log shows none.
    qint64 neededLength = 0;
    // A frame that no database can have, which SQLite would trust.
    std::optional<QString> impossible;
};

// The highest page of 1..pages that is neither in `written` (sorted) nor the
// page holding the lock byte, which SQLite never writes; 0 when there is none.
quint32 highestUnwritten(quint32 pages, const std::vector<quint32>& written, quint32 lockBytePage)
{
    auto next = written.rbegin();
    for (quint32 page = pages; page >= 1; --page) {
        while (next != written.rend() && *next > page)
            ++next;
        if (page == lockBytePage || (next != written.rend() && *next == page))
            continue;
        return page;
    }
    return 0;
}

// Reads the log as SQLite's recovery would: its header, then frames while their
// salts and running checksums hold. A page that exists after the last commit
// but is written by none of the frames was in the file before the log began,
// and the file never shrinks under a log.
LogReading readLog(const QString& logPath)
{
    LogReading reading;
    QFile log(logPath);
    if (!log.open(QIODevice::ReadOnly))
        return reading;
    const QByteArray header = log.read(32);
    if (header.size() < 32)
        return reading;
    const auto* h = reinterpret_cast<const uchar*>(header.constData());
    const quint32 magic = bigEndian(h);
    const quint32 pageSize = bigEndian(h + 8);
    if ((magic & ~1u) != 0x377f0682u || pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)))
        return reading;
    const bool bigEndianWords = magic & 1u;
    quint32 s1 = 0;
    quint32 s2 = 0;
    walChecksum(bigEndianWords, h, 24, s1, s2);
    if (s1 != bigEndian(h + 24) || s2 != bigEndian(h + 28))
        return reading;

    const quint32 lockBytePage = 0x40000000u / pageSize + 1;
    std::vector<quint32> written;
    std::vector<quint32> pending; // pages of the transaction not yet committed
    quint32 committedPages = 0;
    QByteArray frame(24 + qsizetype(pageSize), Qt::Uninitialized);
    for (qint64 number = 1; log.read(frame.data(), frame.size()) == frame.size(); ++number) {
        const auto* f = reinterpret_cast<const uchar*>(frame.constData());
        const quint32 page = bigEndian(f);
        // SQLite's recovery ends at a frame of page 0 too.
        if (page == 0 || std::memcmp(f + 8, h + 16, 8) != 0)
            break;
        walChecksum(bigEndianWords, f, 8, s1, s2);
        walChecksum(bigEndianWords, f + 24, pageSize, s1, s2);
        if (s1 != bigEndian(f + 16) || s2 != bigEndian(f + 20))
            break;
        pending.push_back(page);
        const quint32 pages = bigEndian(f + 4);
        if (pages == 0)
            continue;
        // A commit's pages all lie within the database it leaves, and none is
        // the lock byte's.
        for (const quint32 named : pending) {
            if (pages > kMaxPageCount || named > pages || named == lockBytePage) {
                reading.impossible =
                    QStringLiteral(
                        "Журнал %1 не может быть журналом этой базы данных: кадр %2 называет страницу %3 "
                        "при размере базы данных %4 страниц")
                        .arg(logPath)
                        .arg(number)
                        .arg(named)
                        .arg(pages);
                return reading;
            }
        }
        committedPages = pages;
        written.insert(written.end(), pending.begin(), pending.end());
        pending.clear();
    }
    std::sort(written.begin(), written.end());
    reading.neededLength = qint64(highestUnwritten(committedPages, written, lockBytePage)) * pageSize;
    return reading;
}

// The part of a saved file's name that orders it in time.
QString savedTime(const QString& name)
{
    static const QString mark = QStringLiteral(".replaced-");
    return name.mid(name.lastIndexOf(mark) + mark.size());
}

std::optional<QString> savedFilesFinding(const QString& path)
{
    const QFileInfo file(path);
    const QDir folder = file.dir();
    // The saved databases first: one of them is what the engineer puts back.
    QStringList copies =
        folder.entryList({file.fileName() + QStringLiteral(".replaced-*")}, QDir::Files | QDir::Hidden);
    QStringList logs =
        folder.entryList({file.fileName() + QStringLiteral("?*.replaced-*")}, QDir::Files | QDir::Hidden);
    if (copies.isEmpty() && logs.isEmpty())
        return std::nullopt;
    const auto newestFirst = [](const QString& a, const QString& b) { return savedTime(a) > savedTime(b); };
    std::sort(copies.begin(), copies.end(), newestFirst);
    std::sort(logs.begin(), logs.end(), newestFirst);
    // The logs moved aside only refuse the start when no copy was saved.
    QStringList saved;
    for (const QString& name : copies.isEmpty() ? logs : copies)
        saved << folder.filePath(name);
    if (saved.size() == 1)
        return QStringLiteral(
                   "Рядом с файлом базы данных %1 лежит %2: записи прошлого запуска сохранены в нем")
            .arg(path, saved.first());
    return QStringLiteral(
               "Рядом с файлом базы данных %1 лежат %2: записи прошлого запуска сохранены в самом новом "
               "из них, %3")
        .arg(path, saved.join(QStringLiteral(", ")), saved.first());
}

} // namespace

std::optional<QString> StartupFindings::beforeOpening(const QString& path)
{
    if (std::optional<QString> saved = savedFilesFinding(path))
        return saved;
    struct stat st;
    const QString log = path + QStringLiteral("-wal");
    if (!kernelStat(path, st)) {
        for (const QString& companion : {log, path + QStringLiteral("-shm")}) {
            struct stat other;
            if (kernelStat(companion, other))
                return QStringLiteral("Файл базы данных %1 отсутствует, но рядом лежит %2")
                    .arg(path, companion);
        }
        return std::nullopt;
    }
    if (st.st_size == 0)
        return QStringLiteral("Файл базы данных %1 пуст (0 байт)").arg(path);
    const LogReading reading = readLog(log);
    if (reading.impossible)
        return reading.impossible;
    if (st.st_size < reading.neededLength)
        return QStringLiteral(
                   "Файл базы данных %1 короче (%2 байт), чем показывает его журнал %3 (не менее %4 байт)")
            .arg(path)
            .arg(qint64(st.st_size))
            .arg(log)
            .arg(reading.neededLength);
    return std::nullopt;
}

std::optional<QString> StartupFindings::quickCheck(sqlite3* db, bool unreadIsFine)
{
    sqlite3_stmt* check = nullptr;
    std::optional<QString> found;
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check;", -1, &check, nullptr) == SQLITE_OK &&
        sqlite3_step(check) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
        if (!text || std::strcmp(text, "ok") != 0)
            found = text ? QString::fromUtf8(text) : QStringLiteral("PRAGMA quick_check");
    } else if (!unreadIsFine) {
        found = QString::fromUtf8(sqlite3_errmsg(db));
    }
    sqlite3_finalize(check);
    return found;
}

std::optional<QString> StartupFindings::damage(sqlite3* db, const QString& path, bool unreadIsFine)
{
    if (const std::optional<QString> found = quickCheck(db, unreadIsFine))
        return QStringLiteral("Файл базы данных %1 поврежден: %2").arg(path, *found);
    return std::nullopt;
}

} // namespace taxvault
