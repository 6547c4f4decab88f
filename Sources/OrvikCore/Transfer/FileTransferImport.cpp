#include "OrvikCore/Transfer/FileTransfer.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/ReviewedTable.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Snapshots/SnapshotService.h"

#include <QRegularExpression>
#include <QSet>

#include <charconv>
#include <cmath>

#include <sqlite3.h>

namespace orvik {

namespace {

constexpr QChar byteOrderMark(0xFEFF);
// From here on a double no longer holds every integer exactly.
constexpr std::int64_t largeIntegerMark = std::int64_t(1) << 53;

const QString integerType = QStringLiteral("INTEGER");
const QString realType = QStringLiteral("REAL");
const QString textType = QStringLiteral("TEXT");

[[noreturn]] void refuse(const QString& detail) {
    throw DatabaseError(detail, 1);
}

void removeByteOrderMarks(QStringList& record) {
    if (!record.isEmpty())
        record.first().remove(byteOrderMark);
}

// Every import and preview reads within these limits.
struct ImportStream : CSVStream {
    ImportStream(const QString& source, const CSVOptions& options)
        : CSVStream(source, options, FileTransfer::importColumnLimit, CSVStream::defaultFieldBytes,
                    FileTransfer::importRecordBytes) {}
};

// The value when `text` is an integer written exactly as its canonical decimal text.
std::optional<std::int64_t> canonicalInteger(const QString& text) {
    if (text.isEmpty() || text.size() > 20)
        return std::nullopt;
    const QByteArray bytes = text.toLatin1();
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(bytes.constData(), bytes.constData() + bytes.size(), value);
    if (error != std::errc() || end != bytes.constData() + bytes.size())
        return std::nullopt;
    if (QString::number(value) != text)
        return std::nullopt;
    return value;
}

bool plainDecimal(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^-?(0|[1-9][0-9]*)\\.[0-9]+$"));
    if (!pattern.match(text).hasMatch())
        return false;
    bool ok = false;
    const double value = text.toDouble(&ok);
    return ok && std::isfinite(value);
}

// The column types of a new table, read from a second pass over the file.
QStringList inferTypes(const QString& source, const CSVOptions& options, qsizetype columns) {
    QStringList types(columns, integerType);
    QList<bool> large(columns, false);
    ImportStream reader(source, options);
    bool first = true;
    bool anyData = false;
    while (std::optional<QStringList> record = reader.next()) {
        if (first) {
            first = false;
            if (options.header)
                continue;
            removeByteOrderMarks(*record);
        }
        CancellationToken::checkCurrent();
        anyData = true;
        if (record->size() != columns)
            refuse(QStringLiteral("CSV row has an unexpected number of fields."));
        for (qsizetype column = 0; column < columns; ++column) {
            QString& type = types[column];
            if (type == textType)
                continue;
            const QString& value = record->at(column);
            if (const std::optional<std::int64_t> integer = canonicalInteger(value)) {
                if (*integer >= largeIntegerMark || *integer <= -largeIntegerMark) {
                    large[column] = true;
                    if (type == realType)
                        type = textType;
                }
            } else if (plainDecimal(value)) {
                type = large[column] ? textType : realType;
            } else {
                type = textType;
            }
        }
    }
    if (!anyData)
        types.fill(textType);
    return types;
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

} // namespace

QList<QStringList> FileTransfer::previewNow(const QString& source, const CSVOptions& options) {
    ImportStream reader(source, options);
    QList<QStringList> records;
    while (records.size() < previewRecords) {
        std::optional<QStringList> record = reader.next();
        if (!record)
            break;
        records.append(std::move(*record));
    }
    if (!records.isEmpty())
        removeByteOrderMarks(records.first());
    return records;
}

CSVImportResult FileTransfer::importNow(const QString& source, const QString& database, const QString& table,
                                        const std::optional<TableSchema>& schema, const CSVOptions& options,
                                        const Progress& progress) {
    SQLiteConnection::Options openOptions;
    openOptions.readOnly = false;
    openOptions.cancellation = cancellation_;
    const std::shared_ptr<SQLiteConnection> connection = SQLiteConnection::open(database, openOptions);

    ImportStream reader(source, options);
    std::optional<QStringList> first = reader.next();
    if (!first)
        return {};
    removeByteOrderMarks(*first);

    QStringList names;
    if (options.header) {
        names = *first;
    } else if (schema) {
        for (const DatabaseColumn& column : schema->columns)
            if (!column.generated && names.size() < first->size())
                names.append(column.name);
    } else {
        for (qsizetype column = 1; column <= first->size(); ++column)
            names.append(QStringLiteral("column_%1").arg(column));
    }

    QSet<QString> seen;
    for (const QString& name : std::as_const(names)) {
        if (name.isEmpty() || seen.contains(name.toLower()))
            refuse(QStringLiteral("CSV column names must be nonempty and unique."));
        seen.insert(name.toLower());
    }
    if (names.isEmpty())
        refuse(QStringLiteral("CSV column names must be nonempty and unique."));

    QStringList affinities;
    if (schema) {
        for (const QString& name : std::as_const(names)) {
            const DatabaseColumn* match = nullptr;
            for (const DatabaseColumn& column : schema->columns)
                if (!column.generated && column.name == name)
                    match = &column;
            if (!match)
                refuse(QStringLiteral("CSV headers must match editable destination columns."));
            affinities.append(match->type);
        }
    } else {
        affinities = inferTypes(source, options, names.size());
    }

    const QByteArray quotedTable = quoteIdentifier(QStringView(table)).toUtf8();
    QByteArrayList quotedNames;
    for (const QString& name : std::as_const(names))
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
            QByteArrayList definitions;
            for (qsizetype column = 0; column < names.size(); ++column)
                definitions.append(quotedNames[column] + ' ' + affinities[column].toUtf8());
            connection->execute(QByteArrayLiteral("CREATE TABLE ") + quotedTable + QByteArrayLiteral(" (") +
                                definitions.join(',') + ')');
        }

        QByteArrayList placeholders(names.size(), QByteArrayLiteral("?"));
        SQLiteStatement insert(connection, QByteArrayLiteral("INSERT INTO ") + quotedTable + QByteArrayLiteral(" (") +
                                               quotedNames.join(',') + QByteArrayLiteral(") VALUES (") +
                                               placeholders.join(',') + ')');
        connection->execute(QByteArrayLiteral("SAVEPOINT csv_batch"));

        QList<SQLiteValue> values;
        values.reserve(names.size());
        const auto insertRow = [&](const QStringList& record) {
            if (record.size() != names.size())
                refuse(QStringLiteral("CSV row %1 has %2 fields; expected %3.")
                           .arg(row)
                           .arg(record.size())
                           .arg(names.size()));
            sqlite3_reset(insert.handle());
            sqlite3_clear_bindings(insert.handle());
            values.clear();
            for (qsizetype column = 0; column < record.size(); ++column)
                values.append(SQLiteValue::input(record.at(column), affinities.at(column)));
            try {
                insert.bind(values);
                insert.step();
            } catch (const DatabaseError& error) {
                // An interrupt is the user's cancel, not a fault of the row.
                if (error.isCancellation())
                    throw;
                refuse(QStringLiteral("CSV row %1: %2").arg(row).arg(error.errorDescription()));
            }
            if (row % progressInterval == 0) {
                connection->execute(QByteArrayLiteral("RELEASE csv_batch"));
                connection->execute(QByteArrayLiteral("SAVEPOINT csv_batch"));
                if (progress)
                    progress(row);
            }
        };

        if (!options.header) {
            row = 1;
            insertRow(*first);
        }
        first.reset();
        while (std::optional<QStringList> record = reader.next()) {
            CancellationToken::checkCurrent();
            ++row;
            insertRow(*record);
        }
        sqlite3_reset(insert.handle());
        connection->execute(QByteArrayLiteral("RELEASE csv_batch"));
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
