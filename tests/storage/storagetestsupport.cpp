/*
 * Shared helpers for the storage tests. ensureRoot points TAXVAULT_ROOT at one temporary directory
 * for the whole process and creates the data directory under it. RawDatabase is a second SQLite or
 * SQLCipher connection, kept apart from the Dao, for preparing and reading files. It keeps the
 * last error text and turns open and prepare failures into non-fatal gtest failures. LogCapture
 * collects stderr at Trace level. driftingReceipts builds counter deltas whose double sums drift,
 * together with their exact total.
 */
#include "storagetestsupport.h"

#include "korvan/config.h"
#include "korvan/singleton.h"
#include "log4qt/logmanager.h"
#include "utility/paths.h"

#include <sqlcipher/sqlite3.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace storagetest {

QString ensureRoot()
{
    // A function-local static is initialised once, and thread-safely, so every caller shares one
    // root. The QTemporaryDir is static too, so the directory lives until the process exits.
    static const QString root = [] {
        static QTemporaryDir directory;
        const QString path = directory.path();
        // The variable is set before paths::dataDir() on the next line reads the root.
        qputenv("TAXVAULT_ROOT", path.toUtf8());
        QDir().mkpath(paths::dataDir());
        return path;
    }();
    return root;
}

QString dataDir()
{
    // The call makes sure the temporary root is in place before the path is built.
    ensureRoot();
    return paths::dataDir();
}

void useDevice(int deviceId)
{
    Singleton<Config>::instance()->setValue(QStringLiteral("KKM:deviceId"), deviceId);
}

RawDatabase::RawDatabase(const QString& path, const QByteArray& key)
{
    // On failure the error is recorded and the object stays usable only for error(); exec and rows
    // then run on whatever handle sqlite3_open_v2 left.
    if (sqlite3_open_v2(path.toUtf8().constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
        ADD_FAILURE() << "cannot open " << path.toStdString() << ": " << m_error.toStdString();
        return;
    }
    // Waits up to 10 s on locks held by the connection under test instead of failing at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(m_db, 10000);
    // With SQLCipher the key must be given before the first read of the file. An empty key leaves
    // the file plain.
    if (!key.isEmpty())
        sqlite3_key(m_db, key.constData(), int(key.size()));
}

RawDatabase::~RawDatabase()
{
    sqlite3_close(m_db);
}

bool RawDatabase::exec(const QString& statements)
{
    char* message = nullptr;
    const int rc = sqlite3_exec(m_db, statements.toUtf8().constData(), nullptr, nullptr, &message);
    // Cleared on success, so error() always describes the latest exec.
    m_error = message ? QString::fromUtf8(message) : QString();
    sqlite3_free(message);
    return rc == SQLITE_OK;
}

QList<QVariantList> RawDatabase::rows(const QString& query)
{
    QList<QVariantList> result;
    sqlite3_stmt* statement = nullptr;
    // Only the first statement of query is prepared.
    if (sqlite3_prepare_v2(m_db, query.toUtf8().constData(), -1, &statement, nullptr) != SQLITE_OK) {
        m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
        ADD_FAILURE() << query.toStdString() << ": " << m_error.toStdString();
        return result;
    }
    // Stepping stops at the first result other than SQLITE_ROW, so a step error ends the list with
    // the rows read so far.
    while (sqlite3_step(statement) == SQLITE_ROW) {
        QVariantList row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            switch (sqlite3_column_type(statement, i)) {
            case SQLITE_INTEGER:
                row << qlonglong(sqlite3_column_int64(statement, i));
                break;
            case SQLITE_FLOAT:
                row << sqlite3_column_double(statement, i);
                break;
            case SQLITE_NULL:
                row << QVariant();
                break;
            default:
                // Text and blob columns both become QString through sqlite3_column_text.
                row << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, i)));
                break;
            }
        }
        result << row;
    }
    sqlite3_finalize(statement);
    return result;
}

LogCapture::LogCapture() : m_threshold(int(Log4Qt::LogManager::threshold()))
{
    // The previous level is saved as an int so text() can restore it. Trace lets every message
    // reach stderr while it is captured.
    Log4Qt::LogManager::setThreshold(Log4Qt::Level::Trace);
    ::testing::internal::CaptureStderr();
}

LogCapture::~LogCapture()
{
    // Ends the capture and restores the threshold even when text() was never called.
    text();
}

QString LogCapture::text()
{
    // gtest's captured stderr can be taken only once per capture. Later calls return the stored
    // copy.
    if (!m_done) {
        m_done = true;
        m_text = QString::fromStdString(::testing::internal::GetCapturedStderr());
        Log4Qt::LogManager::setThreshold(Log4Qt::Level(m_threshold));
    }
    return m_text;
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    // An unreadable or missing file gives the same empty array as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

DriftingReceipts driftingReceipts(int count)
{
    const struct
    {
        double cash;
        double card;
        qint64 cashCoins;
        qint64 cardCoins;
    } kinds[] = {{0.1, 0.2, 10, 20}, {8.99, 0.7, 899, 70}};
    // CHANGE carries the card amount.
    const auto counters = [](double cash, double card) {
        return QJsonObject{
            {QStringLiteral("OPERATION_SELL"),
             QJsonObject{{QStringLiteral("PAYMENT_CASH"), cash}, {QStringLiteral("PAYMENT_CARD"), card}}},
            {QStringLiteral("CHANGE"), card}};
    };
    DriftingReceipts receipts;
    qint64 cashCoins = 0;
    qint64 cardCoins = 0;
    for (int n = 0; n < count; ++n) {
        // Kinds alternate. For count 3, cash coins are 10+899+10 = 919, giving 9.19, and card
        // coins are 20+70+20 = 110, giving 1.1.
        const auto& kind = kinds[n % 2];
        receipts.deltas.append(counters(kind.cash, kind.card));
        cashCoins += kind.cashCoins;
        cardCoins += kind.cardCoins;
    }
    // The sum is divided once, from integer coins, so it avoids the error a running double sum
    // would pick up.
    receipts.total = counters(cashCoins / 100.0, cardCoins / 100.0);
    return receipts;
}

} // namespace storagetest
