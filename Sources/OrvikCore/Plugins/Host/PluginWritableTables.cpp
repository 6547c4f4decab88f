/*
 * Works out which tables a plugin write may touch and answers SQLite's authorizer from that
 * result. scanWritableTables() fills the writable set from the table list, takes tables out by
 * their CREATE text, narrows the set to one table if asked, and derives the linked set from
 * foreign keys last; each step depends on the one before. pluginWriteAuthorizer() receives the
 * finished sets as its context and looks up names folded the same way, without reading the schema
 * again.
 */
#include "OrvikCore/Plugins/Host/PluginWritableTables.h"

#include "OrvikCore/Database/DatabaseError.h"

#include <sqlite3.h>

#include <cstring>
#include <memory>

namespace orvik {

namespace {

// In bytes, for names, types and CREATE text alike: 65,536 bytes pass, and one more makes
// textColumn() return nothing, which keeps the table out of `writable`.
constexpr int nameLimit = 65536;

struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

DatabaseError sqliteError(sqlite3* db, int code) {
    return DatabaseError(QString::fromUtf8(sqlite3_errmsg(db)), code);
}

Statement prepareScan(sqlite3* db, const char* sql) {
    sqlite3_stmt* handle = nullptr;
    const int result = sqlite3_prepare_v2(db, sql, -1, &handle, nullptr);
    Statement statement(handle);
    if (result != SQLITE_OK)
        throw sqliteError(db, result);
    return statement;
}

// Steps `statement` to its end, running `checkRow` before and `row` for each row. With `limited`,
// the 2,001st row fails the scan.
template <class Row>
void scanRows(sqlite3* db, sqlite3_stmt* statement, const std::function<void()>& checkRow, bool limited, Row&& row) {
    int rows = 0;
    for (;;) {
        const int result = sqlite3_step(statement);
        if (result == SQLITE_DONE)
            return;
        if (result != SQLITE_ROW)
            throw sqliteError(db, result);
        // Runs after the step but before the row is counted or used, so a callback that throws
        // leaves this row out of the sets.
        if (checkRow)
            checkRow();
        if (limited && ++rows > pluginWriteInspectionLimit)
            throw DatabaseError(QStringLiteral("Schema exceeds the plugin write inspection limit."), 1);
        row();
    }
}

// A text column of at most `limit` bytes, as UTF-8; nothing for any other value.
std::optional<QByteArray> textColumn(sqlite3_stmt* statement, int column, int limit) {
    // The type is asked first because sqlite3_column_text() would convert a number or blob. The
    // length is asked after the text so that it counts UTF-8 bytes, and the copy outlives the next
    // step.
    if (sqlite3_column_type(statement, column) != SQLITE_TEXT)
        return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    const int length = sqlite3_column_bytes(statement, column);
    if (!text || length > limit)
        return std::nullopt;
    return QByteArray(text, length);
}

QString lowercasedName(const QByteArray& utf8) {
    return asciiLowercased(QString::fromUtf8(utf8));
}

bool isWordByte(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
           byte == '_' || byte >= 0x80;
}

} // namespace

QString asciiLowercased(QStringView text) {
    QString lowered(text.size(), Qt::Uninitialized);
    QChar* out = lowered.data();
    for (const QChar character : text) {
        const char16_t unit = character.unicode();
        *out++ = QChar(unit >= u'A' && unit <= u'Z' ? char16_t(unit + (u'a' - u'A')) : unit);
    }
    return lowered;
}

// Compares raw bytes, not SQL tokens, so the word also counts inside a string literal or comment.
// "ON CONFLICT REPLACE," matches, since a space and a comma surround the word; in "replaced_at"
// the seven letters match but the "d" after them rejects it and the search goes on.
bool containsReplaceWord(QByteArrayView text) {
    static constexpr char word[] = "replace";
    constexpr qsizetype length = sizeof(word) - 1;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (qsizetype start = 0; start + length <= text.size(); ++start) {
        qsizetype index = 0;
        while (index < length) {
            unsigned char byte = bytes[start + index];
            if (byte >= 'A' && byte <= 'Z')
                byte = static_cast<unsigned char>(byte + ('a' - 'A'));
            if (byte != static_cast<unsigned char>(word[index]))
                break;
            ++index;
        }
        if (index != length)
            continue;
        const bool before = start > 0 && isWordByte(bytes[start - 1]);
        const bool after = start + length < text.size() && isWordByte(bytes[start + length]);
        if (!before && !after)
            return true;
    }
    return false;
}

PluginWriteTables scanWritableTables(sqlite3* db, const std::optional<QString>& allowedTable,
                                     const std::function<void()>& checkRow) {
    PluginWriteTables tables;
    // Every ordinary main table, whatever its name or definition: the candidates for `linked`.
    QSet<QString> ordinary;

    {
        const Statement list = prepareScan(db, "PRAGMA main.table_list");
        scanRows(db, list.get(), checkRow, true, [&] {
            const auto name = textColumn(list.get(), 1, nameLimit);
            const auto type = textColumn(list.get(), 2, nameLimit);
            if (!name || !type || *type != "table")
                return;
            const QString lowered = lowercasedName(*name);
            if (lowered.startsWith(QLatin1String("sqlite_")))
                return;
            // Names starting with "_orvik_" are kept here although they never become writable, so
            // a foreign key can still make such a table readable.
            ordinary.insert(lowered);
            if (!lowered.startsWith(QLatin1String("_orvik_")))
                tables.writable.insert(lowered);
        });
    }

    {
        const Statement schema = prepareScan(db, "SELECT name,sql FROM main.sqlite_schema WHERE type='table'");
        scanRows(db, schema.get(), checkRow, true, [&] {
            const auto name = textColumn(schema.get(), 0, nameLimit);
            if (!name)
                return;
            const auto sql = textColumn(schema.get(), 1, nameLimit);
            // With ON CONFLICT REPLACE in a constraint, a plain INSERT can delete existing rows. A
            // CREATE text that is absent or too long cannot be checked for it, so that table is
            // dropped as well.
            if (!sql || containsReplaceWord(*sql))
                tables.writable.remove(lowercasedName(*name));
        });
    }

    // Done before the keys are read, so links are counted from this table alone. If orders refers
    // to customers and only "Orders" is allowed, writable becomes {orders} and customers ends up
    // linked. A name that did not qualify leaves both sets empty.
    if (allowedTable) {
        const QString allowed = asciiLowercased(*allowedTable);
        const bool member = tables.writable.contains(allowed);
        tables.writable.clear();
        if (member)
            tables.writable.insert(allowed);
    }

    // The foreign keys declared between ordinary tables: a writable table's parents and children
    // may be read by SQLite's own checks of a write.
    if (!tables.writable.isEmpty()) {
        const Statement keys = prepareScan(
            db, "SELECT s.name, k.\"table\" FROM main.sqlite_schema AS s, "
                "pragma_foreign_key_list(s.name, 'main') AS k WHERE s.type='table'");
        scanRows(db, keys.get(), checkRow, false, [&] {
            const auto child = textColumn(keys.get(), 0, nameLimit);
            const auto parent = textColumn(keys.get(), 1, nameLimit);
            if (!child || !parent)
                return;
            const QString childName = lowercasedName(*child);
            const QString parentName = lowercasedName(*parent);
            if (!ordinary.contains(childName) || !ordinary.contains(parentName))
                return;
            // When both ends are writable, or a table refers to itself, neither test holds, which
            // keeps `writable` and `linked` disjoint.
            if (tables.writable.contains(childName) && !tables.writable.contains(parentName))
                tables.linked.insert(parentName);
            if (tables.writable.contains(parentName) && !tables.writable.contains(childName))
                tables.linked.insert(childName);
        });
    }
    return tables;
}

int authorizePluginWrite(const PluginWriteTables* tables, int action, const char* name1, const char* /*name2*/,
                         const char* database, const char* inner) {
    if (!tables || inner)
        return SQLITE_DENY;
    if (action > SQLITE_UPDATE)
        return SQLITE_DENY;
    switch (action) {
    case SQLITE_DELETE:
    case SQLITE_INSERT:
    case SQLITE_READ:
    case SQLITE_UPDATE: {
        // For these four actions SQLite passes the table as the first name and its schema as
        // `database`, so a temp or attached table that shares a writable table's name is refused
        // here.
        if (!database || std::strcmp(database, "main") != 0 || !name1)
            return SQLITE_DENY;
        const QString table = asciiLowercased(QString::fromUtf8(name1));
        if (tables->writable.contains(table))
            return SQLITE_OK;
        if (action == SQLITE_READ && tables->linked.contains(table))
            return SQLITE_OK;
        return SQLITE_DENY;
    }
    // Allows only the SELECT as such; SQLite asks about the columns it reads separately, as
    // SQLITE_READ.
    case SQLITE_SELECT:
        return SQLITE_OK;
    default:
        return SQLITE_DENY;
    }
}

// The context is used in place, so the sets must outlive the registration; a null context denies
// every action.
int pluginWriteAuthorizer(void* context, int action, const char* name1, const char* name2, const char* database,
                          const char* inner) {
    return authorizePluginWrite(static_cast<const PluginWriteTables*>(context), action, name1, name2, database,
                                inner);
}

} // namespace orvik
