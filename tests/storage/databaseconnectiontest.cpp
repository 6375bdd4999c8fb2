/*
 * Tests that a DatabaseConnection notices when its database file, its -wal log or its -shm index
 * is changed by something else while it still holds committed rows only in the log. Once it
 * notices, it must refuse every operation instead of writing. WatchedFileTest's SetUp builds a
 * WAL-mode file holding row 1 and keeps those bytes as olderCopy. It then opens the connection and
 * commits rows 2 and 3, so the -wal log exists. Each test changes the files and calls
 * expectRefused to check that transactions, reads, writes, the soundness check and reopening all
 * fail and to gather the log. It then closes the connection and checks what stayed on disk and
 * what was saved beside it. Everything is read back through storagetest::RawDatabase with the same
 * key.
 */
#include "storagetestsupport.h"

#include "storage/databaseconnection.h"
#include "storage/databasekey.h"
#include "storage/startupfindings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

namespace {

using storagetest::fileBytes;
using taxvault::DatabaseConnection;

// Every RawDatabase the tests open uses this passphrase, so it reads the same encrypted files the
// connection writes.
QByteArray key()
{
    return QByteArray(taxvault::DatabaseKey::passphrase());
}

// A database file whose connection has committed rows that are still only in
// its write-ahead log, as the running service's are.
class WatchedFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Static, so it keeps counting across fixtures in one process. The table-driven test calls
        // SetUp again per case, and each call gets a new directory and a distinct connection name.
        static int serial = 0;
        directory = QDir(storagetest::dataDir()).filePath(QStringLiteral("watch-%1").arg(++serial));
        QDir().mkpath(directory);
        path = directory + QStringLiteral("/fr_9.db");
        {
            // Scoped so the raw connection is closed before olderCopy is read; the replacement
            // tests rely on olderCopy holding only row 1.
            storagetest::RawDatabase raw(path, key());
            ASSERT_TRUE(raw.exec(QStringLiteral("PRAGMA journal_mode=WAL; CREATE TABLE t (n INTEGER); "
                                                "INSERT INTO t VALUES (1);")))
                << raw.error().toStdString();
        }
        olderCopy = fileBytes(path);
        connection = std::make_unique<DatabaseConnection>(path, QStringLiteral("watch-%1").arg(serial));
        ASSERT_TRUE(connection->open());
        // Rows 2 and 3 are committed through the connection; the -wal check below confirms the log
        // exists, which is the state every test starts from.
        DatabaseConnection::Transaction writes(*connection, DatabaseConnection::Sync::Synced);
        ASSERT_TRUE(connection->run(QStringLiteral("INSERT INTO t VALUES (2), (3)"), {}, false).success);
        ASSERT_TRUE(writes.commit());
        ASSERT_TRUE(QFile::exists(path + QStringLiteral("-wal")));
    }

    // Rows of t in the file at `file`, read by a connection of the test's own.
    static QList<QVariantList> rows(const QString& file)
    {
        storagetest::RawDatabase raw(file, key());
        return raw.rows(QStringLiteral("SELECT n FROM t ORDER BY n"));
    }

    // Sorted names in the fixture directory, used to find the copies saved with replaced-
    // suffixes.
    QStringList filesBeside() const { return QDir(directory).entryList(QDir::Files, QDir::Name); }

    // What the connection refuses once the file has changed, each time the same.
    void expectRefused()
    {
        // Captures only what these five calls log and appends it to log, so findings written
        // before close can be matched afterwards.
        storagetest::LogCapture capture;
        // A temporary Transaction is built and tested at once; isOpen being false means the begin
        // itself was refused.
        EXPECT_FALSE(DatabaseConnection::Transaction(*connection, DatabaseConnection::Sync::Synced).isOpen());
        EXPECT_FALSE(connection->run(QStringLiteral("SELECT n FROM t"), {}, false).success);
        EXPECT_FALSE(connection->run(QStringLiteral("INSERT INTO t VALUES (4)"), {}, false).success);
        EXPECT_FALSE(connection->fileIsSound());
        // Reopening must fail too, so the change cannot be cleared by opening again; tests call
        // expectRefused twice to show the refusal repeats.
        EXPECT_FALSE(connection->open());
        log += capture.text();
    }

    QString directory;
    QString path;
    QByteArray olderCopy;
    std::unique_ptr<DatabaseConnection> connection;
    // Accumulates every expectRefused capture; the table-driven test clears it between cases.
    QString log;
};

// Baseline with nothing changed: destroying the connection leaves no -wal file and all three rows
// in the main file.
TEST_F(WatchedFileTest, SoundFileIsCheckpointedAtCloseAsAlways)
{
    connection->close();
    connection.reset();
    EXPECT_FALSE(QFile::exists(path + QStringLiteral("-wal")));
    EXPECT_EQ(rows(path), (QList<QVariantList>{{1}, {2}, {3}}));
}

// The path is given another file holding only row 1, and the connection must not checkpoint rows 2
// and 3 into it. Those rows go to a fr_9.db.replaced- copy, and the log is renamed with a
// replaced- suffix so no later start replays it into the new file.
TEST_F(WatchedFileTest, ReplacedFileIsNeverWrittenAndWhatWasHeldIsWrittenOutBesideIt)
{
    const QString older = directory + QStringLiteral("/older.db");
    {
        QFile copy(older);
        ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
        copy.write(olderCopy);
    }
    // Replacing by rename, not by writing, puts a different file under the same path.
    ASSERT_EQ(::rename(QFile::encodeName(older).constData(), QFile::encodeName(path).constData()), 0);

    expectRefused();
    expectRefused();
    connection->close();
    connection.reset();

    EXPECT_EQ(fileBytes(path), olderCopy) << "the replacement is left as it was put there";
    EXPECT_EQ(rows(path), (QList<QVariantList>{{1}}));
    const QStringList saved = filesBeside().filter(QStringLiteral("fr_9.db.replaced-"));
    const QStringList logs = filesBeside().filter(QStringLiteral("fr_9.db-wal.replaced-"));
    ASSERT_EQ(saved.size(), 1) << filesBeside().join(u' ').toStdString();
    EXPECT_EQ(rows(directory + u'/' + saved.first()), (QList<QVariantList>{{1}, {2}, {3}}));
    EXPECT_FALSE(QFile::exists(path + QStringLiteral("-wal"))) << "no start may replay it into the new file";
    EXPECT_EQ(logs.size(), 1) << "the log is moved aside, not deleted";
    // The log must name the replaced file and then the saved copy by its full name.
    EXPECT_TRUE(log.contains(QStringLiteral("Файл базы данных %1 заменен другим файлом").arg(path)))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Записи замененного файла базы данных сохранены в %1/%2")
                                 .arg(directory, saved.first())))
        << log.toStdString();
}

// Both losses may fall in one second, yet the copies must get distinct names that sort oldest
// first. The second connection opens the replacement and adds row 5 before losing it too, so the
// newer copy holds 1 and 5.
TEST_F(WatchedFileTest, TwoLossesInOneSecondKeepTwoCopiesAndAStartNamesTheNewestFirst)
{
    // Each loss: another copy put in place of the file the connection holds.
    const auto replaceWithOlderCopy = [this] {
        const QString older = directory + QStringLiteral("/older.db");
        QFile copy(older);
        ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
        copy.write(olderCopy);
        copy.close();
        ASSERT_EQ(::rename(QFile::encodeName(older).constData(), QFile::encodeName(path).constData()), 0);
    };
    replaceWithOlderCopy();
    EXPECT_FALSE(connection->fileIsSound());
    // The service started again on the file now there, and took one more row.
    connection = std::make_unique<DatabaseConnection>(path, QStringLiteral("second"));
    ASSERT_TRUE(connection->open());
    ASSERT_TRUE(connection->run(QStringLiteral("INSERT INTO t VALUES (5)"), {}, false).success);
    replaceWithOlderCopy();
    EXPECT_FALSE(connection->fileIsSound());
    connection.reset();

    // Anchored at the start so only copies of the main file are counted.
    QStringList saved = filesBeside().filter(QRegularExpression(QStringLiteral("^fr_9\\.db\\.replaced-")));
    ASSERT_EQ(saved.size(), 2) << filesBeside().join(u' ').toStdString();
    EXPECT_EQ(filesBeside().filter(QStringLiteral("fr_9.db-wal.replaced-")).size(), 2);
    // Their names sort as they were made.
    const QString older = directory + u'/' + saved.at(0);
    const QString newer = directory + u'/' + saved.at(1);
    EXPECT_EQ(rows(older), (QList<QVariantList>{{1}, {2}, {3}}));
    // The replacement brought row 1 and the second connection added 5.
    EXPECT_EQ(rows(newer), (QList<QVariantList>{{1}, {5}}));

    // Checked on the path without opening it, as a start would before touching the file.
    const std::optional<QString> finding = taxvault::StartupFindings::beforeOpening(path);
    ASSERT_TRUE(finding);
    EXPECT_TRUE(finding->startsWith(
        QStringLiteral("Рядом с файлом базы данных %1 лежат %2, %3: ").arg(path, newer, older)))
        << finding->toStdString();
    EXPECT_TRUE(finding->endsWith(QStringLiteral("сохранены в самом новом из них, %1").arg(newer)))
        << finding->toStdString();
}

// What the connection still reads whole is saved beside the file; the file
// itself, and its log, are never written.
TEST_F(WatchedFileTest, CutFileOrLostLogIsLeftAndWhatIsHeldIsSavedBesideIt)
{
    // The four changes are truncation to zero, truncation to half, removal of the log, and a log
    // swapped by rename for 4096 bytes of filler. finding is matched by containment, so the sizes
    // logged after the truncation text need not be known.
    const struct
    {
        const char* name;
        std::function<void(const QString& path)> change;
        QString finding; // %1 the file
    } cases[] = {
        {"cut to nothing", [](const QString& p) { QFile::resize(p, 0); },
         QStringLiteral("Файл базы данных %1 укорочен с ")},
        {"cut to half", [](const QString& p) { QFile::resize(p, QFileInfo(p).size() / 2); },
         QStringLiteral("Файл базы данных %1 укорочен с ")},
        {"log removed", [](const QString& p) { QFile::remove(p + QStringLiteral("-wal")); },
         QStringLiteral("Журнал %1-wal удален")},
        {"log replaced",
         [](const QString& p) {
             QFile other(p + QStringLiteral("-wal.other"));
             other.open(QIODevice::WriteOnly);
             other.write(QByteArray(4096, 'x'));
             other.close();
             std::rename(QFile::encodeName(other.fileName()).constData(),
                         QFile::encodeName(p + QStringLiteral("-wal")).constData());
         },
         QStringLiteral("Журнал %1-wal заменен другим файлом")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp ran once for the first case; each case ends by resetting connection, so later
        // cases rebuild a fresh directory, file and connection here.
        if (!connection)
            SetUp();
        c.change(path);
        // Snapshots taken after the change, so the checks below show that neither file nor log is
        // written by the refusal or by close.
        const QByteArray file = fileBytes(path);
        const QByteArray wal = fileBytes(path + QStringLiteral("-wal"));

        expectRefused();
        connection->close();
        connection.reset();

        EXPECT_EQ(fileBytes(path), file) << "never checkpointed into";
        EXPECT_EQ(fileBytes(path + QStringLiteral("-wal")), wal);
        EXPECT_TRUE(log.contains(c.finding.arg(path))) << log.toStdString();
        const QStringList saved = filesBeside().filter(QStringLiteral("fr_9.db.replaced-"));
        ASSERT_EQ(saved.size(), 1) << filesBeside().join(u' ').toStdString();
        // Even the emptied file yields a copy with all three rows, since they come from what the
        // connection read before the change.
        EXPECT_EQ(rows(directory + u'/' + saved.first()), (QList<QVariantList>{{1}, {2}, {3}}));
        EXPECT_TRUE(log.contains(
            QStringLiteral("Записи базы данных %1 сохранены в %2/%3").arg(path, directory, saved.first())))
            << log.toStdString();
        // Cleared so the next case's finding cannot match this case's text.
        log.clear();
    }
}

// An older copy written over the file in place keeps its inode and length;
// only the modification time tells, and the service's own checkpoints do not.
TEST_F(WatchedFileTest, FileWrittenInPlaceByAnotherProgramIsRefusedAndNoStartReplaysTheLogIntoIt)
{
    // 3000 separate commits grow the log enough that the connection's own checkpoints write the
    // main file; fileIsSound must not count those as a change.
    for (int i = 0; i < 3000; ++i)
        ASSERT_TRUE(
            connection->run(QStringLiteral("INSERT INTO t VALUES (%1)").arg(10 + i), {}, false).success);
    ASSERT_TRUE(connection->fileIsSound()) << "checkpoints of its own are no change";
    const QByteArray before = fileBytes(path);
    // The pause gives the outside write a modification time distinct from the last checkpoint's,
    // since inode and length stay the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // ReadWrite does not truncate, so olderCopy overwrites the start in place and the file
        // keeps its larger length.
        file.write(olderCopy);
    }
    const QByteArray written = fileBytes(path);
    ASSERT_NE(written, before);

    expectRefused();
    connection->close();
    connection.reset();

    EXPECT_EQ(fileBytes(path), written);
    EXPECT_TRUE(log.contains(QStringLiteral("Файл базы данных %1 изменен другой программой").arg(path)))
        << log.toStdString();
    // The log is moved aside rather than left for a start to replay, while no copy of the file
    // itself is made.
    EXPECT_FALSE(QFile::exists(path + QStringLiteral("-wal")));
    EXPECT_EQ(filesBeside().filter(QStringLiteral("fr_9.db-wal.replaced-")).size(), 1);
    EXPECT_TRUE(filesBeside().filter(QStringLiteral("fr_9.db.replaced-")).isEmpty())
        << "a file of two databases is no copy";
}

// An index the file system refuses to let anyone write would end the process
// with SIGBUS at the next write through its mapping.
TEST_F(WatchedFileTest, UnwritableIndexIsRefusedBeforeItIsTouched)
{
    // The -shm index is made immutable with the inode flag; setting it usually needs
    // CAP_LINUX_IMMUTABLE, hence the skip path.
    const QByteArray index = QFile::encodeName(path + QStringLiteral("-shm"));
    const int fd = ::open(index.constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    // The set is tried only if the current flags were read, and flags keeps the original value for
    // restoring after the test.
    const bool settable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && [&] {
        int immutable = flags | FS_IMMUTABLE_FL;
        return ::ioctl(fd, FS_IOC_SETFLAGS, &immutable) == 0;
    }();
    if (!settable) {
        ::close(fd);
        GTEST_SKIP() << "this file system or user cannot make a file immutable";
    }
    // The connection must detect the unwritable index and refuse before any write through its
    // mapping.
    expectRefused();
    connection->close();
    connection.reset();
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    EXPECT_TRUE(log.contains(QStringLiteral("Файл %1-shm защищен от записи").arg(path))) << log.toStdString();
    // With the flag cleared, a fresh reader still finds all three rows, since nothing was moved
    // aside.
    EXPECT_EQ(rows(path), (QList<QVariantList>{{1}, {2}, {3}}))
        << "what was committed is still in the file and its log";
}

} // namespace
