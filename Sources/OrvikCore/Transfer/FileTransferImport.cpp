#include "OrvikCore/Transfer/FileTransfer.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/ReviewedTable.h"
#include "OrvikCore/Database/SQLText.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "OrvikCore/Transfer/CSVFieldKind.h"

#include <QSet>

#include <vector>

#include <sqlite3.h>

namespace orvik {

namespace {

const QString integerType = QStringLiteral("INTEGER");
const QString realType = QStringLiteral("REAL");
const QString textType = QStringLiteral("TEXT");

[[noreturn]] void refuse(const QString& detail) {
    throw DatabaseError(detail, 1);
}

// Every import and preview reads within these limits.
struct ImportStream : CSVStream {
    ImportStream(const QString& source, const CSVOptions& options)
        : CSVStream(source, options, FileTransfer::importColumnLimit, CSVStream::defaultFieldBytes,
                    FileTransfer::importRecordBytes) {}
};

enum class ColumnType { integer, real, text };

QString typeName(ColumnType type) {
    switch (type) {
    case ColumnType::integer:
        return integerType;
    case ColumnType::real:
        return realType;
    case ColumnType::text:
        return textType;
    }
    return textType;
}

// The column types of a new table, read from a second pass over the file.
QStringList inferTypes(const QString& source, const CSVOptions& options, qsizetype columns) {
    std::vector<ColumnType> types(static_cast<std::size_t>(columns), ColumnType::integer);
    std::vector<bool> large(static_cast<std::size_t>(columns), false);
    ImportStream reader(source, options);
    CSVRecord record;
    bool first = true;
    bool anyData = false;
    while (reader.next(record)) {
        if (first) {
            first = false;
            if (options.header)
                continue;
        }
        CancellationToken::checkCurrent();
        anyData = true;
        if (record.size() != columns)
            refuse(QStringLiteral("CSV row has an unexpected number of fields."));
        for (qsizetype column = 0; column < columns; ++column) {
            ColumnType& type = types[static_cast<std::size_t>(column)];
            if (type == ColumnType::text)
                continue;
            switch (csvFieldKind(record.field(column))) {
            case CSVFieldKind::integer:
                break;
            case CSVFieldKind::largeInteger:
                large[static_cast<std::size_t>(column)] = true;
                if (type == ColumnType::real)
                    type = ColumnType::text;
                break;
            case CSVFieldKind::decimal:
                type = large[static_cast<std::size_t>(column)] ? ColumnType::text : ColumnType::real;
                break;
            case CSVFieldKind::text:
                type = ColumnType::text;
                break;
            }
        }
    }
    QStringList names;
    for (const ColumnType type : types)
        names.append(anyData ? typeName(type) : textType);
    return names;
}

// Whether rows already in `table` can be replaced or changed as a side effect of an insert: a
// REPLACE conflict clause anywhere in its CREATE text, or a trigger on it.
bool insertsHaveSideEffects(SQLiteConnection& connection, const QString& table) {
    SQLiteStatement tables = connection.prepare(
        QByteArrayLiteral("SELECT sql FROM main.sqlite_schema WHERE type='table' AND name=? COLLATE NOCASE"),
        {SQLiteValue::text(QStringView(table))});
    while (tables.step())
        if (ReviewedTable::hasReplaceClause(QString::fromUtf8(tables.value(0, true).bytes())))
            return true;
    SQLiteStatement triggers = connection.prepare(
        QByteArrayLiteral("SELECT 1 FROM main.sqlite_schema WHERE type='trigger' AND tbl_name=? COLLATE NOCASE "
                          "LIMIT 1"),
        {SQLiteValue::text(QStringView(table))});
    return triggers.step();
}

// The names of the columns the records fill: the header's, else the first editable columns of the
// existing table `schema`, one per field of the first record, else "column_1", "column_2", ….
QStringList columnNames(const CSVRecord& first, const std::optional<TableSchema>& schema, bool header) {
    QStringList names;
    if (header) {
        names = first.texts();
    } else if (schema) {
        for (const DatabaseColumn& column : schema->columns)
            if (!column.generated && names.size() < first.size())
                names.append(column.name);
    } else {
        for (qsizetype column = 1; column <= first.size(); ++column)
            names.append(QStringLiteral("column_%1").arg(column));
    }
    return names;
}

// Refuses names the statements cannot take: the table's and the columns' names are spliced into
// them, and the columns' must be nonempty and unique (ignoring case, as SQLite compares them).
void refuseNames(const QString& table, const QStringList& names) {
    refuseNulCharacter(table);
    for (const QString& name : names)
        refuseNulCharacter(name);
    QSet<QString> seen;
    for (const QString& name : names) {
        if (name.isEmpty() || seen.contains(name.toLower()))
            refuse(QStringLiteral("CSV column names must be nonempty and unique."));
        seen.insert(name.toLower());
    }
    if (names.isEmpty())
        refuse(QStringLiteral("CSV column names must be nonempty and unique."));
}

// The declared type of the editable column of `schema` that each name fills; refused where a name
// matches none.
QStringList destinationTypes(const TableSchema& schema, const QStringList& names) {
    QStringList affinities;
    for (const QString& name : names) {
        const DatabaseColumn* match = nullptr;
        for (const DatabaseColumn& column : schema.columns)
            if (!column.generated && column.name == name)
                match = &column;
        if (!match)
            refuse(QStringLiteral("CSV headers must match editable destination columns."));
        affinities.append(match->type);
    }
    return affinities;
}

// The new table of the columns `quotedNames`, each of its inferred type.
void createTable(SQLiteConnection& connection, const QByteArray& quotedTable, const QByteArrayList& quotedNames,
                 const QStringList& types) {
    QByteArrayList definitions;
    for (qsizetype column = 0; column < quotedNames.size(); ++column)
        definitions.append(quotedNames[column] + ' ' + types[column].toUtf8());
    connection.execute(QByteArrayLiteral("CREATE TABLE ") + quotedTable + QByteArrayLiteral(" (") +
                       definitions.join(',') + ')');
}

// Inserts records into the table through one prepared statement, inside the savepoint
// "csv_batch" that it renews every `FileTransfer::progressInterval` rows, reporting progress
// there.
class RecordInserter {
public:
    // Into an existing table every field goes in as text and the column's affinity converts it,
    // as the sqlite3 shell's .import does; a new table's fields take the inferred types.
    RecordInserter(const std::shared_ptr<SQLiteConnection>& connection, const QByteArray& quotedTable,
                   const QByteArrayList& quotedNames, const QStringList& affinities, bool existingTable,
                   const FileTransfer::Progress& progress)
        : connection_(connection), columns_(quotedNames.size()),
          insert_(connection, QByteArrayLiteral("INSERT INTO ") + quotedTable + QByteArrayLiteral(" (") +
                                  quotedNames.join(',') + QByteArrayLiteral(") VALUES (") +
                                  QByteArrayList(quotedNames.size(), QByteArrayLiteral("?")).join(',') + ')'),
          progress_(progress) {
        connection_->execute(QByteArrayLiteral("SAVEPOINT csv_batch"));
        for (const QString& affinity : affinities)
            keepsText_.push_back(existingTable || SQLiteValue::keepsTypedText(affinity));
    }

    // Inserts CSV row `row`. Binds the fields of `record` straight from its bytes, which stay put
    // until the next record is read: the statement is reset and its bindings cleared before that.
    void insert(const CSVRecord& record, std::int64_t row) {
        if (record.size() != columns_)
            refuse(QStringLiteral("CSV row %1 has %2 fields; expected %3.").arg(row).arg(record.size()).arg(columns_));
        sqlite3_stmt* const handle = insert_.handle();
        try {
            for (qsizetype column = 0; column < record.size(); ++column)
                bind(handle, static_cast<int>(column) + 1, record.field(column),
                     keepsText_[static_cast<std::size_t>(column)]);
            insert_.step();
            sqlite3_reset(handle);
            sqlite3_clear_bindings(handle);
        } catch (const DatabaseError& error) {
            // An interrupt is the user's cancel, not a fault of the row.
            if (error.isCancellation())
                throw;
            refuse(QStringLiteral("CSV row %1: %2").arg(row).arg(error.errorDescription()));
        }
        if (row % FileTransfer::progressInterval == 0) {
            connection_->execute(QByteArrayLiteral("RELEASE csv_batch"));
            connection_->execute(QByteArrayLiteral("SAVEPOINT csv_batch"));
            if (progress_)
                progress_(row);
        }
    }

    // Ends the last batch.
    void finish() {
        sqlite3_reset(insert_.handle());
        connection_->execute(QByteArrayLiteral("RELEASE csv_batch"));
    }

private:
    // Binds `field` at `position` as text, or as the number it spells unless the column keeps text.
    void bind(sqlite3_stmt* handle, int position, QByteArrayView field, bool keepsText) {
        std::optional<SQLiteValue> number;
        if (!keepsText)
            number = SQLiteValue::typedNumber(field);
        int bound = SQLITE_OK;
        if (!number)
            bound = sqlite3_bind_text64(handle, position, field.data(), static_cast<sqlite3_uint64>(field.size()),
                                        SQLITE_STATIC, SQLITE_UTF8);
        else if (number->kind() == SQLiteValue::Kind::Integer)
            bound = sqlite3_bind_int64(handle, position, number->integerValue());
        else
            bound = sqlite3_bind_double(handle, position, number->realValue());
        if (bound != SQLITE_OK)
            throw connection_->error(bound);
    }

    const std::shared_ptr<SQLiteConnection> connection_;
    const qsizetype columns_;
    SQLiteStatement insert_;
    const FileTransfer::Progress& progress_;
    std::vector<bool> keepsText_;
};

} // namespace

QList<QStringList> FileTransfer::previewNow(const QString& source, const CSVOptions& options) {
    ImportStream reader(source, options);
    QList<QStringList> records;
    CSVRecord record;
    while (records.size() < previewRecords && reader.next(record))
        records.append(record.texts());
    return records;
}

CSVImportResult FileTransfer::importNow(const QString& source, const QString& database, const QString& table,
                                        const std::optional<TableSchema>& schema, const CSVOptions& options,
                                        const Progress& progress) {
    SQLiteConnection::Options openOptions;
    openOptions.readOnly = false;
    openOptions.cancellation = cancellation_;
    openOptions.singleThread = true; // only the worker's thread uses it
    const std::shared_ptr<SQLiteConnection> connection = SQLiteConnection::open(database, openOptions);

    ImportStream reader(source, options);
    CSVRecord record;
    if (!reader.next(record))
        return {};

    const QStringList names = columnNames(record, schema, options.header);
    refuseNames(table, names);
    const QStringList affinities =
        schema ? destinationTypes(*schema, names) : inferTypes(source, options, names.size());

    const QByteArray quotedTable = quoteIdentifier(QStringView(table)).toUtf8();
    QByteArrayList quotedNames;
    for (const QString& name : names)
        quotedNames.append(quoteIdentifier(QStringView(name)).toUtf8());

    CSVImportResult result;
    std::int64_t row = 0;
    CancellationToken::checkCurrent();
    connection->execute(QByteArrayLiteral("BEGIN IMMEDIATE"));
    try {
        if (schema) {
            if (insertsHaveSideEffects(*connection, table)) {
                const FileLock catalog = snapshots_->lockCatalog();
                result.recoverySnapshot = snapshots_->capture(database, QStringLiteral("Before CSV import"));
            }
        } else {
            createTable(*connection, quotedTable, quotedNames, affinities);
        }

        RecordInserter inserter(connection, quotedTable, quotedNames, affinities, schema.has_value(), progress);
        if (!options.header) {
            row = 1;
            inserter.insert(record, row);
        }
        while (reader.next(record)) {
            CancellationToken::checkCurrent();
            ++row;
            inserter.insert(record, row);
        }
        inserter.finish();
        CancellationToken::checkCurrent();
        connection->execute(QByteArrayLiteral("COMMIT"));
    } catch (...) {
        try {
            connection->execute(QByteArrayLiteral("ROLLBACK"));
        } catch (...) {
            // The transaction may already be gone; the original failure is what counts.
        }
        throw;
    }
    if (progress)
        progress(row);
    result.rows = row;
    return result;
}

} // namespace orvik
