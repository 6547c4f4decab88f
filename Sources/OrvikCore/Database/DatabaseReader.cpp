#include "OrvikCore/Database/DatabaseReader.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/TableQueryBuilder.h"
#include "OrvikCore/Database/ValueGuard.h"
#include "OrvikCore/Database/WriteAheadLog.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Foundation/Numbers.h"
#include "OrvikCore/Foundation/Paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iterator>

namespace orvik {

namespace {

QString noDatabaseOpen() { return QStringLiteral("No database is open."); }

// How long the summary reads, in all: a log left beside the file may take at most half of it, the
// file's schema the rest.
constexpr double summarySeconds = 2.0;

// What a row read keeps of its deferred values beside their sizes.
enum class Digests { none, kept };

// One browse row: the schema's columns by the short read, then the identity columns. With
// `Digests::kept`, the row also keeps the digest of each deferred value, so that a deletion can
// tell that value changed without ever loading it.
DatabaseRow readRow(const SQLiteStatement& statement, const TableSchema& schema, Digests digests = Digests::none) {
    DatabaseRow row;
    const int columns = static_cast<int>(schema.columns.size());
    const int total = statement.columnCount();
    row.values.reserve(columns);
    row.identity.reserve(total - columns);
    for (int column = 0; column < columns; ++column)
        row.values.append(statement.value(column));
    for (int column = columns; column < total; ++column)
        row.identity.append(statement.boundedValue(column));
    if (digests == Digests::kept) {
        row.digests.resize(columns);
        for (int column = 0; column < columns; ++column)
            if (row.values.at(column).isDeferred())
                row.digests[column] = ValueGuard::digest(statement, column);
    }
    return row;
}

QString displayText(const SQLiteStatement& statement, int column) { return statement.value(column).display(); }

// A name a structure row shows beside other text, isolated; "NULL" where SQLite gives none (an
// index on an expression).
QString shownName(const SQLiteStatement& statement, int column) {
    const SQLiteValue value = statement.value(column);
    return value.isNull() ? value.display() : isolatedName(value.display());
}

bool isInteger(const SQLiteValue& value, std::int64_t expected) {
    return value.kind() == SQLiteValue::Kind::Integer && value.integerValue() == expected;
}

QString pragmaOn(const char* pragma, const QString& name) {
    return QStringLiteral("PRAGMA ") + QLatin1StringView(pragma) + u'(' + quoteIdentifier(name) + u')';
}

// Whether the file's header asks for the write-ahead log: its write or its read version is 2.
bool headerSaysWAL(const QString& path) {
    const QByteArray header = readLeadingBytes(path, 100);
    return header.size() >= 20 && (header.at(18) == 2 || header.at(19) == 2);
}

// A URI for the file at `path` with the given query; the path is made absolute and
// percent-encoded, so no character of it reads as part of the URI.
QString fileURI(const QString& path, const char* query) {
    const QString absolute = path.startsWith(u'/') ? path : QDir::currentPath() + u'/' + path;
    return QStringLiteral("file://") + QString::fromLatin1(QFile::encodeName(absolute).toPercentEncoding("/")) + u'?' +
           QLatin1StringView(query);
}

} // namespace

DatabaseReader::DatabaseReader() = default;
DatabaseReader::~DatabaseReader() = default;

std::shared_ptr<SQLiteConnection> DatabaseReader::db() const {
    if (!connection_)
        throw DatabaseError(noDatabaseOpen(), 1);
    return connection_;
}

QFuture<QList<DatabaseObject>> DatabaseReader::open(const QString& path, CancellationToken token) {
    return executor_.run(
        [this, path](const CancellationToken& cancel) {
            cancel.throwIfCancelled();
            // A failed open leaves the reader closed, not on the previous file.
            connection_.reset();
            schemas_.clear();
            SQLiteConnection::Options options;
            options.readOnly = true;
            options.cancellation = cancellation_;
            connection_ = SQLiteConnection::open(path, options);
            try {
                return readObjects();
            } catch (...) {
                connection_.reset();
                schemas_.clear();
                throw;
            }
        },
        std::move(token));
}

QFuture<void> DatabaseReader::close() {
    return executor_.run([this] {
        connection_.reset();
        schemas_.clear();
    });
}

QFuture<QList<DatabaseObject>> DatabaseReader::objects() {
    return executor_.run([this] { return readObjects(); });
}

QList<DatabaseObject> DatabaseReader::readObjects() {
    schemas_.clear();
    // Rows are addressed again by the text they were read with, so it must survive a UTF-16 file
    // exactly (a file empty until now may have taken its encoding since the last listing).
    db()->followTextEncoding();
    auto statement = db()->prepare(
        QByteArrayLiteral("SELECT name, type, coalesce(sql, ?) FROM sqlite_schema WHERE type IN (?, ?) AND "
                          "name NOT GLOB ? ORDER BY name COLLATE NOCASE"),
        {SQLiteValue::text(""), SQLiteValue::text("table"), SQLiteValue::text("view"), SQLiteValue::text("sqlite_*")});
    QList<DatabaseObject> result;
    while (statement.step())
        result.append(DatabaseObject{displayText(statement, 0), displayText(statement, 1), displayText(statement, 2)});
    return result;
}

QFuture<TableSchema> DatabaseReader::schema(const DatabaseObject& object) {
    return executor_.run([this, object] {
        const auto cached = schemas_.constFind(object.name);
        if (cached != schemas_.cend())
            return *cached;
        TableSchema result = readSchema(object);
        schemas_.insert(object.name, result);
        return result;
    });
}

TableSchema DatabaseReader::readSchema(const DatabaseObject& object) {
    const auto connection = db();
    TableSchema schema;
    schema.object = object;

    auto columns = connection->prepare(pragmaOn("table_xinfo", object.name));
    while (columns.step()) {
        const SQLiteValue hidden = columns.value(6);
        if (isInteger(hidden, 1))
            continue; // a hidden column of a virtual table
        DatabaseColumn column;
        column.name = displayText(columns, 1);
        column.type = displayText(columns, 2);
        column.required = isInteger(columns.value(3), 1);
        column.primaryKey = parseInteger(QStringView(displayText(columns, 5))).value_or(0);
        const SQLiteValue defaultValue = columns.value(4);
        if (!defaultValue.isNull())
            column.defaultSQL = defaultValue.display();
        column.generated = !isInteger(hidden, 0);
        schema.columns.append(column);
    }

    auto tables = connection->prepare(QByteArrayLiteral("PRAGMA table_list"));
    while (tables.step()) {
        const SQLiteValue name = tables.value(1);
        if (name.kind() != SQLiteValue::Kind::Text || name.textValue() != object.name)
            continue;
        schema.withoutRowID = isInteger(tables.value(4), 1);
        schema.strict = isInteger(tables.value(5), 1);
    }

    if (object.kind != u"table")
        return schema;

    if (schema.withoutRowID) {
        QList<DatabaseColumn> key;
        std::copy_if(schema.columns.cbegin(), schema.columns.cend(), std::back_inserter(key),
                     [](const DatabaseColumn& column) { return column.primaryKey > 0; });
        std::stable_sort(key.begin(), key.end(), [](const DatabaseColumn& a, const DatabaseColumn& b) {
            return a.primaryKey < b.primaryKey;
        });
        for (const DatabaseColumn& column : key)
            schema.identity.append(column.name);
        return schema;
    }

    bool pkIndex = false;
    auto indexes = connection->prepare(pragmaOn("index_list", object.name));
    while (indexes.step()) {
        const SQLiteValue origin = indexes.value(3);
        if (origin.kind() == SQLiteValue::Kind::Text && origin.bytes() == "pk")
            pkIndex = true;
    }

    // Only a column declared exactly INTEGER PRIMARY KEY (and not DESC, which keeps an index of
    // origin "pk") is the row id itself.
    const auto keyCount = std::count_if(schema.columns.cbegin(), schema.columns.cend(),
                                        [](const DatabaseColumn& column) { return column.primaryKey > 0; });
    if (keyCount == 1 && !pkIndex) {
        const auto key = std::find_if(schema.columns.cbegin(), schema.columns.cend(),
                                      [](const DatabaseColumn& column) { return column.primaryKey > 0; });
        if (key->type.toUpper() == u"INTEGER") {
            schema.identity = {key->name};
            return schema;
        }
    }

    // The implicit row id under a name no column hides.
    for (const QString& candidate : {QStringLiteral("rowid"), QStringLiteral("_rowid_"), QStringLiteral("oid")}) {
        const bool taken = std::any_of(schema.columns.cbegin(), schema.columns.cend(), [&](const DatabaseColumn& c) {
            return c.name.toLower() == candidate;
        });
        if (!taken) {
            schema.identity = {candidate};
            break;
        }
    }
    return schema;
}

QFuture<RowPage> DatabaseReader::page(const TableSchema& schema, const BrowseRequest& request,
                                      const std::optional<PageToken>& token, CancellationToken cancel) {
    return executor_.run([this, schema, request, token](
                             const CancellationToken& current) { return fetchPage(schema, request, token, current); },
                         std::move(cancel));
}

RowPage DatabaseReader::fetchPage(const TableSchema& schema, const BrowseRequest& request,
                                  const std::optional<PageToken>& token, const CancellationToken& cancel) {
    cancel.throwIfCancelled();
    const BuiltQuery query = TableQueryBuilder::build(schema, request, token, pageRowLimit, false);
    auto statement = db()->prepare(query.sql, query.parameters);

    RowPage page;
    std::int64_t memory = 0;
    while (true) {
        cancel.throwIfCancelled();
        if (!statement.step())
            break;
        DatabaseRow row = readRow(statement, schema);
        memory += row.memorySize();
        page.rows.append(std::move(row));
        if (memory >= pageMemoryLimit)
            break; // the row that crossed the mark stays in the page
    }
    if (!page.rows.isEmpty())
        page.next = PageToken{page.rows.last().identity, (token ? token->offset : 0) + page.rows.size()};
    return page;
}

QFuture<std::int64_t> DatabaseReader::count(const TableSchema& schema, const BrowseRequest& request) {
    return executor_.run([this, schema, request]() -> std::int64_t {
        const BuiltQuery query = TableQueryBuilder::build(schema, request, std::nullopt, std::nullopt, true);
        auto statement = db()->prepare(query.sql, query.parameters);
        if (!statement.step())
            return 0;
        const SQLiteValue value = statement.value(0);
        return value.kind() == SQLiteValue::Kind::Integer ? value.integerValue() : 0;
    });
}

QFuture<std::optional<DatabaseRow>> DatabaseReader::row(const TableSchema& schema,
                                                        const QList<SQLiteValue>& identity) {
    return executor_.run([this, schema, identity]() -> std::optional<DatabaseRow> {
        if (schema.identity.isEmpty() || identity.size() != schema.identity.size())
            return std::nullopt;
        const auto connection = db();
        QStringList selected;
        for (const DatabaseColumn& column : schema.columns)
            selected.append(quoteIdentifier(column.name));
        QStringList terms;
        for (const QString& name : schema.identity) {
            selected.append(quoteIdentifier(name));
            terms.append(quoteIdentifier(name) + QStringLiteral(" IS ?"));
        }
        const QString sql = QStringLiteral("SELECT ") + selected.join(u',') + QStringLiteral(" FROM ") +
                            quoteIdentifier(schema.object.name) + QStringLiteral(" WHERE ") +
                            terms.join(QStringLiteral(" AND ")) + QStringLiteral(" LIMIT 1");
        auto statement = connection->prepare(sql, identity);
        if (!statement.step())
            return std::nullopt;
        DatabaseRow result;
        const int columns = static_cast<int>(schema.columns.size());
        for (int column = 0; column < statement.columnCount(); ++column) {
            if (column < columns)
                result.values.append(statement.value(column));
            else
                result.identity.append(statement.value(column, true));
        }
        return result;
    });
}

QFuture<QList<DatabaseRow>> DatabaseReader::selectedRows(const TableSchema& schema, const BrowseRequest& request,
                                                         const QSet<std::int64_t>& indices, CancellationToken token) {
    return executor_.run(
        [this, schema, request, indices](const CancellationToken& cancel) {
            if (indices.size() > selectionRowLimit)
                throw DatabaseError(QStringLiteral("Select at most 10,000 rows for this operation. Use a streaming "
                                                   "export for larger selections."),
                                    1);
            const auto connection = db();
            const DatabaseError disappeared(
                QStringLiteral("Selected rows changed or disappeared. Refresh and select them again."), 1);

            QList<std::int64_t> positions(indices.cbegin(), indices.cend());
            std::sort(positions.begin(), positions.end());
            if (!positions.isEmpty() && positions.first() < 0)
                throw disappeared; // no grid has a row there

            connection->execute(QByteArrayLiteral("BEGIN"));
            QList<DatabaseRow> rows;
            try {
                std::int64_t memory = 0;
                qsizetype next = 0;
                while (next < positions.size()) {
                    // One run of consecutive positions: [start, end).
                    std::int64_t start = positions[next];
                    std::int64_t end = start + 1;
                    ++next;
                    while (next < positions.size() && positions[next] == end) {
                        ++end;
                        ++next;
                    }
                    while (start < end) {
                        cancel.throwIfCancelled();
                        const BuiltQuery query = TableQueryBuilder::build(
                            schema, request, PageToken{{}, start},
                            std::min<std::int64_t>(end - start, TableQueryBuilder::maximumPageSize), false);
                        auto statement = connection->prepare(query.sql, query.parameters);
                        bool any = false;
                        while (statement.step()) {
                            any = true;
                            // Identities use the same bounded read as pages, so a row read here
                            // and the same row read in a page compare equal. The rows go on to
                            // writes, so they keep what guards their deferred values.
                            DatabaseRow row = readRow(statement, schema, Digests::kept);
                            memory += row.memorySize();
                            if (memory > selectionMemoryLimit)
                                throw DatabaseError(QStringLiteral("The selection exceeds the 32 MB operation limit. "
                                                                   "Select fewer rows or export instead."),
                                                    1);
                            rows.append(std::move(row));
                            ++start;
                        }
                        if (!any)
                            throw disappeared;
                    }
                }
            } catch (...) {
                connection->rollbackQuietly();
                throw;
            }
            connection->rollbackQuietly();
            return rows;
        },
        std::move(token));
}

QFuture<StructureDetails> DatabaseReader::structure(const TableSchema& schema) {
    return executor_.run([this, schema] {
        const auto connection = db();
        const QString& table = schema.object.name;
        StructureDetails details;

        auto indexes = connection->prepare(pragmaOn("index_list", table));
        while (indexes.step()) {
            const QString name = displayText(indexes, 1);
            const QString unique = isInteger(indexes.value(2), 1) ? QStringLiteral("Unique") : QString();
            QStringList columns;
            auto info = connection->prepare(pragmaOn("index_xinfo", name));
            while (info.step())
                columns.append(shownName(info, 2));
            details.indexes.append({isolatedName(name), unique, columns.join(QStringLiteral(", "))});
        }

        auto keys = connection->prepare(pragmaOn("foreign_key_list", table));
        while (keys.step())
            details.foreignKeys.append({shownName(keys, 3), shownName(keys, 2) + u'.' + shownName(keys, 4),
                                        QStringLiteral("Update: ") + displayText(keys, 5) +
                                            QStringLiteral(" \u00B7 Delete: ") + displayText(keys, 6)});

        auto triggers = connection->prepare(
            QByteArrayLiteral("SELECT name, sql FROM sqlite_schema WHERE type = ? AND tbl_name = ? ORDER BY name"),
            {SQLiteValue::text("trigger"), SQLiteValue::text(table)});
        while (triggers.step())
            details.triggers.append({shownName(triggers, 0), displayText(triggers, 1)});
        return details;
    });
}

QFuture<QString> DatabaseReader::preview(const QString& path) {
    return executor_.run([path] { return summary(path); });
}

QString DatabaseReader::summary(const QString& path) {
    // A FIFO, as the file or beside it, would hold the read for ever.
    SQLiteConnection::requireRegularFiles(path);
    const QByteArray encoded = QFile::encodeName(path);
    struct stat status {};
    const bool regular = ::stat(encoded.constData(), &status) == 0 && S_ISREG(status.st_mode);

    SQLiteConnection::Options options;
    options.readOnly = true;
    QString target = path;
    // A summary writes nothing, beside the file or in it. Even a read-only open creates "-wal"
    // and "-shm" beside a file whose header asks for the log, creates the missing one beside a
    // single leftover companion, opens a leftover "-wal" whatever the header says, rewrites a
    // "-shm" that needs recovery, and removes the "-wal" beside an empty file. So:
    // - a log that holds a frame, with both companions, is read with its index opened read-only,
    //   which never writes and still sees the pages in the log;
    // - a rollback-journal file with no "-wal" opens plainly, with its locks;
    // - every other file (an empty one included) is read immutable, touching no other file: the
    //   summary then describes what the main file holds. A log without a frame SQLite accepts
    //   adds nothing to it, and reading beside one with an index that needs recovery sends SQLite
    //   into a retry loop of about ten seconds that no progress handler stops. A log left out
    //   this way is mentioned under the summary when a page it commits differs from the file's
    //   (or when the log is too large to tell within the bounds of its walk).
    // The companions lie beside the file's real path, where SQLite looks for them.
    bool logNotRead = false;
    const auto started = std::chrono::steady_clock::now();
    if (regular) {
        const QString real = resolvedPath(path);
        const bool log = QFileInfo::exists(real + QStringLiteral("-wal"));
        const bool index = QFileInfo::exists(real + QStringLiteral("-shm"));
        const bool frames =
            log && writeAheadLogHoldsFrame(readLeadingBytes(real + QStringLiteral("-wal"), writeAheadLogHeadBytes));
        if (status.st_size > 0 && frames && index) {
            target = fileURI(path, "readonly_shm=1");
            options.allowURI = true;
        } else if (status.st_size == 0 || log || headerSaysWAL(path)) {
            target = fileURI(path, "immutable=1");
            options.allowURI = true;
            logNotRead = frames && writeAheadLogChangeOfFiles(real + QStringLiteral("-wal"), path, summarySeconds / 2) !=
                                       WriteAheadLogChange::none;
        }
    }

    std::int64_t tables = 0;
    std::int64_t views = 0;
    std::int64_t indexes = 0;
    QStringList names;
    {
        const auto connection = SQLiteConnection::open(target, options);
        const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const ProgressDeadline deadline(connection, 1000, std::max(summarySeconds - spent, summarySeconds / 2),
                                        ProgressDeadline::Clock::Uptime);
        auto statement = connection->prepare(
            QByteArrayLiteral("SELECT type, name FROM sqlite_schema WHERE name NOT GLOB ? ORDER BY name COLLATE NOCASE"),
            {SQLiteValue::text("sqlite_*")});
        while (statement.step()) {
            const QString type = displayText(statement, 0);
            if (type == u"table") {
                ++tables;
                if (names.size() < summaryNameLimit)
                    names.append(displayText(statement, 1));
            } else if (type == u"view") {
                ++views;
            } else if (type == u"index") {
                ++indexes;
            }
        }
    }

    const QFileInfo info(path);
    if (!info.exists())
        throw DatabaseError(QStringLiteral("The file was moved or deleted while it was being read."), 1);
    const QDateTime modified = info.lastModified();

    QString text = info.fileName() + QStringLiteral("\nSQLite Database\n\n");
    text += QString::number(tables) + QStringLiteral(" tables \u00B7 ") + QString::number(views) +
            QStringLiteral(" views \u00B7 ") + QString::number(indexes) + QStringLiteral(" indexes\n");
    text += formatByteCount(info.size());
    text += QStringLiteral("\n\nTABLES\n") + names.join(u'\n');
    if (tables > names.size())
        text += QStringLiteral("\n\u2026");
    text += QStringLiteral("\n\nModified ");
    text += modified.isValid() ? summaryTime(modified) : QStringLiteral("Unknown");
    if (logNotRead)
        text += QStringLiteral("\n\nChanges in the file's write-ahead log were not read.");
    return text;
}

QString DatabaseReader::summaryTime(const QDateTime& time) {
    const QLocale locale;
    // The C locale's short format spells the month and shows the seconds.
    if (locale.language() == QLocale::C)
        return locale.toString(time, QStringLiteral("yyyy-MM-dd HH:mm"));
    return locale.toString(time, QLocale::ShortFormat);
}

} // namespace orvik
