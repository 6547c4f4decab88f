#pragma once

#include <QByteArrayView>
#include <QSet>
#include <QString>
#include <QStringView>

#include <functional>
#include <optional>

struct sqlite3;

namespace orvik {

// The tables a plugin write may reach, each name lowercased as SQLite compares names (ASCII
// letters only: U+212A KELVIN SIGN stays itself and does not match "k").
struct PluginWriteTables {
    // Ordinary tables of the main schema the statements may read and change.
    QSet<QString> writable;
    // Ordinary main tables linked to a writable table by a declared foreign key, in either
    // direction. With foreign keys on, SQLite reads them to check a write (the parent row of an
    // inserted child, the children of a deleted parent), so they may be read but never changed.
    QSet<QString> linked;

    friend bool operator==(const PluginWriteTables&, const PluginWriteTables&) = default;
};

// A table list or schema larger than this fails the scan.
inline constexpr int pluginWriteInspectionLimit = 2000;

// Lowercases ASCII letters only, as SQLite folds names.
QString asciiLowercased(QStringView text);

// Whether `text` holds the word REPLACE in any letter case, not preceded or followed by an ASCII
// letter, digit or underscore, nor by any byte of a multi-byte UTF-8 character (SQLite reads
// those as part of an identifier, so a keyword is never next to one).
bool containsReplaceWord(QByteArrayView text);

// Decides which tables of `db`'s main schema a plugin write may touch, inside the write's
// transaction. `checkRow` runs before every row read and its failure ends the scan unchanged.
// A table is writable when the table list calls it a "table", its name starts with neither
// "sqlite_" nor "_orvik_" (any letter case), and its CREATE text is text of at most 65,536 bytes
// without the word REPLACE; with `allowedTable`, only that table can be. Fails with code 1,
// "Schema exceeds the plugin write inspection limit." past 2,000 rows of either list, and with
// SQLite's code and message when a step fails.
PluginWriteTables scanWritableTables(sqlite3* db, const std::optional<QString>& allowedTable,
                                     const std::function<void()>& checkRow);

// The write authorizer's answer (SQLITE_OK or SQLITE_DENY) for one action. Without `tables`, or
// for an action reached through a trigger or a view (`inner` given), the answer is deny. DELETE,
// INSERT and UPDATE are allowed on writable main tables only, READ also on linked ones; SELECT is
// allowed; every other action (functions, pragmas, schema and transaction changes, attaching)
// is denied.
int authorizePluginWrite(const PluginWriteTables* tables, int action, const char* name1, const char* name2,
                         const char* database, const char* inner);

// The same decision as a SQLite authorizer callback; its context is a `const PluginWriteTables*`.
int pluginWriteAuthorizer(void* context, int action, const char* name1, const char* name2, const char* database,
                          const char* inner);

} // namespace orvik
