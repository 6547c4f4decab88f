// CSV reconciliation: brings a table in line with a CSV file, matching rows by the declared
// primary key, as a staged plan for review.

#include "OrvikCore/Transfer/ReviewedChanges.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/ReviewedTable.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Transfer/ReviewedPlan.h"

#include <QSet>

#include <sqlite3.h>

#include <cctype>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace orvik {

namespace {

constexpr qsizetype csvColumnLimit = 64;
constexpr qsizetype csvFieldLimit = 65536;
constexpr qsizetype csvRecordLimit = 1048576;

DatabaseError refusal(const QString& sentence) {
    return DatabaseError(sentence, 1);
}

// The C locale, made once: numbers in CSV files never follow the user's locale.
locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    return locale;
}

// SQLite's affinity of a declared column type. In a STRICT table an ANY column keeps every value
// exactly as given, which is what BLOB affinity does in an ordinary table.
QString affinity(const QString& declaredType, bool strict) {
    const QString type = declaredType.toUpper();
    if (strict && type.trimmed() == u"ANY")
        return QStringLiteral("BLOB");
    if (type.contains(u"INT"))
        return QStringLiteral("INTEGER");
    if (type.contains(u"CHAR") || type.contains(u"CLOB") || type.contains(u"TEXT"))
        return QStringLiteral("TEXT");
    if (type.isEmpty() || type.contains(u"BLOB"))
        return QStringLiteral("BLOB");
    if (type.contains(u"REAL") || type.contains(u"FLOA") || type.contains(u"DOUB"))
        return QStringLiteral("REAL");
    return QStringLiteral("NUMERIC");
}

// Whether PRAGMA table_list marks the table STRICT.
bool isStrict(SQLiteConnection& connection, const QString& table) {
    SQLiteStatement statement = connection.prepare(
        QStringLiteral("SELECT \"strict\" FROM pragma_table_list WHERE schema='main' AND name=?"),
        {SQLiteValue::text(table)});
    if (!statement.step())
        return false;
    const SQLiteValue value = statement.value(0);
    return value.kind() == SQLiteValue::Kind::Integer && value.integerValue() != 0;
}

// A canonical signed 64-bit decimal integer: printing it back gives exactly the field.
std::optional<std::int64_t> canonicalInteger(const QByteArray& field) {
    const char* first = field.constData();
    const char* last = first + field.size();
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(first, last, number, 10);
    if (error != std::errc() || end != last || QByteArray::number(static_cast<qlonglong>(number)) != field)
        return std::nullopt;
    return number;
}

// A finite real in the C locale's notation, the whole field consumed, no leading whitespace.
std::optional<double> finiteReal(const QByteArray& field) {
    if (field.isEmpty() || std::isspace(static_cast<unsigned char>(field.front())))
        return std::nullopt;
    const char* text = field.constData(); // NUL-terminated
    char* end = nullptr;
    const double number = strtod_l(text, &end, cLocale());
    if (end != text + field.size() || !std::isfinite(number))
        return std::nullopt;
    return number;
}

// The value of one CSV field under its conversion; throws the refusal naming the record and header.
SQLiteValue reconcileValue(const QString& field, CSVConversion conversion, const std::optional<QString>& nullToken,
                           std::int64_t record, const QString& header) {
    if (nullToken && field == *nullToken)
        return SQLiteValue::null();
    switch (conversion) {
    case CSVConversion::text:
        return SQLiteValue::text(QStringView(field));
    case CSVConversion::integer:
        if (const auto number = canonicalInteger(field.toUtf8()))
            return SQLiteValue::integer(*number);
        throw refusal(QStringLiteral("CSV row %1, %2: not a canonical signed 64-bit integer. Choose Text to "
                                     "preserve identifiers such as leading zeros.")
                          .arg(record)
                          .arg(header));
    case CSVConversion::real:
        if (const auto number = finiteReal(field.toUtf8()))
            return SQLiteValue::real(*number);
        throw refusal(QStringLiteral("CSV row %1, %2: invalid finite number.").arg(record).arg(header));
    }
    return SQLiteValue::text(QStringView(field));
}

// One statement prepared once and run again per record.
void rebind(SQLiteStatement& statement, const QList<SQLiteValue>& values) {
    sqlite3_reset(statement.handle());
    sqlite3_clear_bindings(statement.handle());
    statement.bind(values);
}

void runAgain(SQLiteStatement& statement, const QList<SQLiteValue>& values) {
    rebind(statement, values);
    while (statement.step()) {
    }
}

} // namespace

void ReviewedChanges::setStagingPageLimitForTesting(int pages) {
    stagingPageLimit_ = pages;
}

QStringList ReviewedChanges::csvHeadersNow(const QString& csv, const CSVOptions& options) {
    CSVStream stream(csv, options, csvColumnLimit, csvFieldLimit, csvRecordLimit);
    std::optional<QStringList> names = stream.next();
    if (!names || names->isEmpty())
        throw refusal(QStringLiteral("The CSV is empty."));
    QSet<QString> seen;
    for (const QString& name : std::as_const(*names)) {
        if (name.isEmpty() || seen.contains(name))
            throw refusal(QStringLiteral("CSV headers must be nonempty and unique."));
        seen.insert(name);
    }
    return *names;
}

ChangeReview ReviewedChanges::reconcileCSVNow(const QString& source, const TableSchema& schema, const QString& csv,
                                              const CSVOptions& options, const QStringList& expectedHeaders,
                                              const QList<CSVColumnMapping>& mapping, CSVReconcileMode mode,
                                              const std::optional<QString>& nullToken,
                                              const std::shared_ptr<PluginWritePolicy>& policy) {
    std::unique_ptr<Plan> plan = begin(source, schema, policy);
    if (stagingPageLimit_ > 0)
        plan->store->execute(QStringLiteral("PRAGMA max_page_count=%1").arg(stagingPageLimit_));

    if (!options.header)
        throw refusal(QStringLiteral("CSV reconciliation requires a header row."));
    CSVOptions streamOptions = options;
    streamOptions.header = true;
    CSVStream stream(csv, streamOptions, csvColumnLimit, csvFieldLimit, csvRecordLimit);
    std::optional<QStringList> headers = stream.next();
    if (!headers || headers->size() != mapping.size())
        throw refusal(QStringLiteral("CSV headers changed. Reload the mapping."));
    if (*headers != expectedHeaders || QSet<QString>(headers->begin(), headers->end()).size() != headers->size())
        throw refusal(QStringLiteral("CSV headers changed or contain duplicate names. Reload the mapping."));

    // The used mappings in header order: header position, destination, conversion.
    struct Used {
        qsizetype field;
        QString destination;
        CSVConversion conversion;
        qsizetype column; // position among the table's columns
    };
    const QString mappingRefusal = QStringLiteral("Map each primary-key column and use each destination column only once.");
    QList<Used> used;
    QStringList destinations;
    for (qsizetype index = 0; index < mapping.size(); ++index) {
        const CSVColumnMapping& entry = mapping[index];
        if (entry.destination.isEmpty())
            continue;
        const qsizetype column = plan->identity.allColumns.indexOf(entry.destination);
        if (column < 0 || destinations.contains(entry.destination))
            throw refusal(mappingRefusal);
        used.append({index, entry.destination, entry.conversion, column});
        destinations.append(entry.destination);
    }
    if (used.isEmpty())
        throw refusal(mappingRefusal);
    QList<qsizetype> keyPositions;
    for (const QString& key : std::as_const(plan->identity.columns)) {
        const qsizetype position = destinations.indexOf(key);
        if (position < 0)
            throw refusal(mappingRefusal);
        keyPositions.append(position);
    }

    // The working tables: `canonical` gives each converted record the values the table would
    // store; `seen` holds every key read so far under the key columns' own collations.
    const bool strict = isStrict(*plan->read, schema.object.name);
    QStringList affinities;
    for (const Used& entry : std::as_const(used))
        affinities.append(affinity(schema.columns[entry.column].type, strict));
    QStringList canonicalColumns;
    QStringList placeholders;
    for (qsizetype index = 0; index < used.size(); ++index) {
        canonicalColumns.append(QStringLiteral("c%1 %2").arg(index).arg(affinities[index]));
        placeholders.append(QStringLiteral("?"));
    }
    QStringList seenColumns;
    QStringList seenKeys;
    QStringList seenPlaceholders;
    QStringList lookupTerms;
    for (qsizetype index = 0; index < keyPositions.size(); ++index) {
        seenColumns.append(QStringLiteral("k%1 %2 COLLATE %3 NOT NULL")
                               .arg(index)
                               .arg(affinities[keyPositions[index]], plan->identity.collations[index]));
        seenKeys.append(QStringLiteral("k%1").arg(index));
        seenPlaceholders.append(QStringLiteral("?"));
        lookupTerms.append(quoteIdentifier(plan->identity.columns[index]) + QStringLiteral(" IS ?"));
    }
    SQLiteConnection& store = *plan->store;
    store.execute(QStringLiteral("CREATE TABLE canonical (") + canonicalColumns.join(u',') + u')');
    store.execute(QStringLiteral("CREATE TABLE seen (") + seenColumns.join(u',') + QStringLiteral(",PRIMARY KEY(") +
                  seenKeys.join(u',') + QStringLiteral(")) WITHOUT ROWID"));
    SQLiteStatement lookup(plan->read, (QStringLiteral("SELECT * FROM ") + quoteIdentifier(schema.object.name) +
                                        QStringLiteral(" WHERE ") + lookupTerms.join(QStringLiteral(" AND ")))
                                           .toUtf8());
    const int tableColumns = static_cast<int>(schema.columns.size());

    CancellationToken::checkCurrent();
    store.execute(QByteArrayLiteral("BEGIN IMMEDIATE"));
    try {
        SQLiteStatement clearCanonical(plan->store, QByteArrayLiteral("DELETE FROM canonical"));
        SQLiteStatement fillCanonical(
            plan->store, (QStringLiteral("INSERT INTO canonical VALUES(") + placeholders.join(u',') + u')').toUtf8());
        SQLiteStatement readCanonical(plan->store, QByteArrayLiteral("SELECT * FROM canonical"));
        SQLiteStatement addSeen(
            plan->store, (QStringLiteral("INSERT INTO seen VALUES(") + seenPlaceholders.join(u',') + u')').toUtf8());
        const qsizetype headerCount = headers->size();
        while (std::optional<QStringList> record = stream.next()) {
            reviewed::requireAccess(*plan);
            const std::int64_t n = ++plan->scanned;
            if (n > csvRowLimit || record->size() != headerCount)
                throw refusal(
                    QStringLiteral("CSV row %1: field count mismatch or 100,000-row limit exceeded.").arg(n));

            QList<SQLiteValue> converted;
            converted.reserve(used.size());
            for (const Used& entry : std::as_const(used))
                converted.append(
                    reconcileValue((*record)[entry.field], entry.conversion, nullToken, n, (*headers)[entry.field]));

            runAgain(clearCanonical, {});
            runAgain(fillCanonical, converted);
            sqlite3_reset(readCanonical.handle());
            if (!readCanonical.step())
                throw refusal(QStringLiteral("CSV row %1: the converted row could not be read back.").arg(n));
            const QList<SQLiteValue> canonical = ReviewedTable::values(readCanonical, static_cast<int>(used.size()));
            sqlite3_reset(readCanonical.handle());

            QList<SQLiteValue> key;
            for (const qsizetype position : std::as_const(keyPositions)) {
                if (canonical[position].isNull())
                    throw refusal(QStringLiteral("CSV row %1: matching keys cannot be NULL.").arg(n));
                key.append(canonical[position]);
            }
            try {
                runAgain(addSeen, key);
            } catch (const DatabaseError& failure) {
                // Only the key's own uniqueness means the CSV repeats a key; a full staging
                // database or an I/O failure is reported as itself.
                if (failure.code() == SQLITE_CONSTRAINT_PRIMARYKEY)
                    throw refusal(QStringLiteral("CSV row %1: duplicate matching key. No changes saved.").arg(n));
                throw;
            }

            rebind(lookup, key);
            if (lookup.step()) {
                const QList<SQLiteValue> row = ReviewedTable::values(lookup, tableColumns);
                sqlite3_reset(lookup.handle());
                if (mode == CSVReconcileMode::insertOnly) {
                    ++plan->unchanged;
                    continue;
                }
                StagedChange change;
                QList<SQLiteValue> after = row;
                for (qsizetype index = 0; index < used.size(); ++index) {
                    if (keyPositions.contains(index))
                        continue;
                    const qsizetype column = used[index].column;
                    if (!ReviewedTable::equal(after[column], canonical[index])) {
                        after[column] = canonical[index];
                        change.columns.append(used[index].destination);
                    }
                }
                if (change.columns.isEmpty()) {
                    ++plan->unchanged;
                    continue;
                }
                change.before = row;
                change.after = std::move(after);
                append(change, *plan);
            } else {
                sqlite3_reset(lookup.handle());
                if (mode == CSVReconcileMode::updateOnly) {
                    ++plan->unchanged;
                    continue;
                }
                StagedChange change;
                change.after = canonical;
                change.columns = destinations;
                append(change, *plan);
            }
        }
        CancellationToken::checkCurrent();
        store.execute(QByteArrayLiteral("COMMIT"));
    } catch (...) {
        store.rollbackQuietly();
        throw;
    }
    plan->read->execute(QByteArrayLiteral("ROLLBACK"));
    check(*plan);
    plan_ = std::move(plan);
    return plan_->review();
}

} // namespace orvik
