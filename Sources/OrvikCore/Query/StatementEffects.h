#pragma once

#include <QByteArray>
#include <QList>

struct sqlite3;
struct sqlite3_stmt;

namespace orvik {

// What one prepared statement itself does to a database, as SQLite knows it: whether it deletes
// or updates rows of a table kept in a file, or drops or alters anything. The connection's
// authorizer hands every action it is asked about while the statement is prepared to `note`;
// the statement's program (its EXPLAIN) then tells its own writes from those of the triggers and
// foreign-key actions it sets off, which run as programs of their own, and from the statements a
// virtual table's module prepares for its shadow tables. What SQLite writes itself while it
// changes the schema or gathers statistics (the schema table, the statistics tables) counts for
// nothing; rows of TEMP tables are kept in no file. An INSERT that writes the command column of
// a full-text table (FTS3, FTS4, FTS5: the hidden column named like the table, and FTS5's `rank`)
// counts as a deletion whatever it writes there: a command such as 'delete-all' removes the
// table's index, which for a contentless table is the only copy of its rows.
class StatementEffects {
public:
    // Forgets what the previous statement did; called before each statement is prepared.
    void clear();
    // One action the authorizer is asked about while the statement is prepared (its arguments).
    void note(int action, const char* first, const char* second, const char* database, const char* trigger);

    // Whether the statement `statement`, prepared on `db` while its actions were noted, itself
    // deletes or updates rows of a table in a file (a REPLACE's deletions among them), writes the
    // command column of a full-text table in a file, or drops or alters anything. Reads the statement's program and the schema on `db` (the connection's
    // authorizer is asked about those reads too; it must not note them). A statement whose
    // program cannot be read counts as destructive.
    bool destructive(sqlite3* db, sqlite3_stmt* statement) const;

private:
    // A table of a file the statement writes rows of, outside any trigger's program.
    struct Target {
        QByteArray database;
        QByteArray table;
        bool deletesOrUpdates = false;
        bool updates = false;
        bool inserts = false;
    };
    QList<Target> targets_;
    bool dropsOrAlters_ = false;
};

} // namespace orvik
