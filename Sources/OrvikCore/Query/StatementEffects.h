#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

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
//
// A statement that creates a trigger (TEMP or not, on a table or a view) counts as destructive
// when a statement of the trigger's body would on its own. The body is judged as SQLite compiles
// it where it fires, so statements that read NEW or OLD count too: the statement is run inside a
// transaction (or a savepoint of the one already open) that is rolled back at once, and
// statements that would fire the new trigger are prepared, never run. Triggers already in the
// file are their file's: what they write is not the statement's.
class StatementEffects {
public:
    // The connection's authorizer, which keeps its verdicts while a trigger's body is judged (its
    // actions are noted meanwhile) and is put back afterwards.
    struct Authorizer {
        int (*callback)(void*, int, const char*, const char*, const char*, const char*) = nullptr;
        void* context = nullptr;
    };

    // Forgets what the previous statement did; called before each statement is prepared.
    void clear();
    // One action the authorizer is asked about while the statement is prepared (its arguments).
    void note(int action, const char* first, const char* second, const char* database, const char* trigger);

    // Whether the statement `statement`, prepared on `db` while its actions were noted, itself
    // deletes or updates rows of a table in a file (a REPLACE's deletions among them), writes the
    // command column of a full-text table in a file, drops or alters anything, or creates a
    // trigger whose body does one of these. Reads the statement's program and the schema on `db`
    // (the connection's authorizer is asked about those reads too; it must not note them). A
    // statement whose program cannot be read counts as destructive. `authorizer` is the one the
    // connection has installed.
    bool destructive(sqlite3* db, sqlite3_stmt* statement, Authorizer authorizer) const;

    // A table of a file that a statement, or a trigger's body, writes rows of.
    struct Target {
        QByteArray database;
        QByteArray table;
        bool deletesOrUpdates = false;
        bool updates = false;
        bool inserts = false;
    };

private:
    // A trigger the statement creates: its name, the table or view it is on, and its schema.
    struct CreatedTrigger {
        QByteArray name;
        QByteArray table;
        QByteArray database;
    };

    bool triggerDestructive(sqlite3* db, sqlite3_stmt* statement, Authorizer authorizer) const;

    QList<Target> targets_; // outside any trigger's program
    std::optional<CreatedTrigger> createdTrigger_;
    bool dropsOrAlters_ = false;
};

} // namespace orvik
