#pragma once

#include <QString>

#include <optional>

struct sqlite3;

namespace taxvault {

// What must be known of the database files before anything serves them: the
// one place where a start, and the engineer's tool before it opens the file,
// look. A finding is the line that says what is wrong, naming the file.
//
// SQLite would replay a -wal into a cut or foreign file, make a new empty
// database where one was lost, or trust a log's page numbers blindly. Before
// anything opens the file, beforeOpening() looks for evidence that the last run
// lost what it held: a .replaced-* file beside it (what the service saved when
// it lost its file), a file of 0 bytes (a new one is only ever put in place
// whole), a -wal or -shm beside a missing file, a -wal whose frames no database
// of its size can have, and a file shorter than its -wal shows it to be.
class StartupFindings
{
public:
    // Reads only; the file need not exist. Costs memory in proportion to the
    // frames of the log, not to the page numbers they name.
    static std::optional<QString> beforeOpening(const QString& path);
    // What PRAGMA quick_check finds wrong with the database `db` reads, or
    // nothing; `path` names the file in the finding. See quickCheck() for
    // `unreadIsFine`.
    static std::optional<QString> damage(sqlite3* db, const QString& path, bool unreadIsFine = false);
    // The same check, its result as SQLite gives it ("ok" reads as nothing); a
    // check that could not run is a finding too, unless `unreadIsFine`.
    static std::optional<QString> quickCheck(sqlite3* db, bool unreadIsFine = false);
};

} // namespace taxvault
