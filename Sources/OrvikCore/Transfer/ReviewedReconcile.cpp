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

// The header row of the CSV, refused unless it holds exactly the headers the mapping was made
// for (one mapping each), each once.
QStringList readHeaders(CSVStream& stream, const QStringList& expectedHeaders, qsizetype mappings) {
    std::optional<QStringList> headers = stream.next();
    if (!headers || headers->size() != mappings)
        throw refusal(QStringLiteral("CSV headers changed. Reload the mapping."));
    if (*headers != expectedHeaders || QSet<QString>(headers->begin(), headers->end()).size() != headers->size())
        throw refusal(QStringLiteral("CSV headers changed or contain duplicate names. Reload the mapping."));
    return *headers;
}

// One used mapping: header position, destination, conversion.
struct UsedField {
    qsizetype field;
    QString destination;
    CSVConversion conversion;
    qsizetype column; // position among the table's columns
};

// The used mappings in header order, their destinations in the same order, and the position of
// each key column among them.
struct UsedMapping {
    QList<UsedField> fields;
    QStringList destinations;
    QList<qsizetype> keyPositions;
};

// Refuses a mapping that leaves a key column out or fills a column twice or none at all.
UsedMapping usedMapping(const QList<CSVColumnMapping>& mapping, const ComparisonIdentity& identity) {
    const QString mappingRefusal = QStringLiteral("Map each primary-key column and use each destination column only once.");
    UsedMapping used;
    for (qsizetype index = 0; index < mapping.size(); ++index) {
        const CSVColumnMapping& entry = mapping[index];
        if (entry.destination.isEmpty())
            continue;
        const qsizetype column = identity.allColumns.indexOf(entry.destination);
        if (column < 0 || used.destinations.contains(entry.destination))
            throw refusal(mappingRefusal);
        used.fields.append({index, entry.destination, entry.conversion, column});
        used.destinations.append(entry.destination);
    }
    if (used.fields.isEmpty())
        throw refusal(mappingRefusal);
    for (const QString& key : std::as_const(identity.columns)) {
        const qsizetype position = used.destinations.indexOf(key);
        if (position < 0)
            throw refusal(mappingRefusal);
        used.keyPositions.append(position);
    }
    return used;
}

// The affinity of each used field's destination column.
QStringList fieldAffinities(SQLiteConnection& read, const TableSchema& schema, const UsedMapping& used) {
    const bool strict = isStrict(read, schema.object.name);
    QStringList affinities;
    for (const UsedField& entry : std::as_const(used.fields))
        affinities.append(affinity(schema.columns[entry.column].type, strict));
    return affinities;
}

// The working tables of the staging database: `canonical` gives each converted record the values
// the table would store; `seen` holds every key read so far under the key columns' own collations.
void createWorkingTables(SQLiteConnection& store, const QStringList& affinities, const UsedMapping& used,
                         const ComparisonIdentity& identity) {
    QStringList canonicalColumns;
    for (qsizetype index = 0; index < used.fields.size(); ++index)
        canonicalColumns.append(QStringLiteral("c%1 %2").arg(index).arg(affinities[index]));
    QStringList seenColumns;
    QStringList seenKeys;
    for (qsizetype index = 0; index < used.keyPositions.size(); ++index) {
        seenColumns.append(QStringLiteral("k%1 %2 COLLATE %3 NOT NULL")
                               .arg(index)
                               .arg(affinities[used.keyPositions[index]], identity.collations[index]));
        seenKeys.append(QStringLiteral("k%1").arg(index));
    }
    store.execute(QStringLiteral("CREATE TABLE canonical (") + canonicalColumns.join(u',') + u')');
    store.execute(QStringLiteral("CREATE TABLE seen (") + seenColumns.join(u',') + QStringLiteral(",PRIMARY KEY(") +
                  seenKeys.join(u',') + QStringLiteral(")) WITHOUT ROWID"));
}

// The row of `table` with the key bound to it.
SQLiteStatement keyLookup(const std::shared_ptr<SQLiteConnection>& read, const QString& table,
                          const ComparisonIdentity& identity) {
    QStringList lookupTerms;
    for (const QString& column : identity.columns)
        lookupTerms.append(quoteIdentifier(column) + QStringLiteral(" IS ?"));
    return SQLiteStatement(read, (QStringLiteral("SELECT * FROM ") + quoteIdentifier(table) +
                                  QStringLiteral(" WHERE ") + lookupTerms.join(QStringLiteral(" AND ")))
                                     .toUtf8());
}

// The used fields of CSV row `record` (the `number`th) converted, as given to `canonical`.
QList<SQLiteValue> convertedFields(const QStringList& record, const QStringList& headers, const UsedMapping& used,
                                   const std::optional<QString>& nullToken, std::int64_t number) {
    QList<SQLiteValue> converted;
    converted.reserve(used.fields.size());
    for (const UsedField& entry : std::as_const(used.fields))
        converted.append(
            reconcileValue(record[entry.field], entry.conversion, nullToken, number, headers[entry.field]));
    return converted;
}

// The statements of the working tables, run once per CSV row inside the staging transaction.
class WorkingTables {
public:
    WorkingTables(const std::shared_ptr<SQLiteConnection>& store, const UsedMapping& used)
        : used_(used), clearCanonical_(store, QByteArrayLiteral("DELETE FROM canonical")),
          fillCanonical_(store, "INSERT INTO canonical VALUES(" + placeholders(used.fields.size()) + ')'),
          readCanonical_(store, QByteArrayLiteral("SELECT * FROM canonical")),
          addSeen_(store, "INSERT INTO seen VALUES(" + placeholders(used.keyPositions.size()) + ')') {}

    // The values the table would store for the `converted` fields of CSV row `number`.
    QList<SQLiteValue> canonical(const QList<SQLiteValue>& converted, std::int64_t number) {
        runAgain(clearCanonical_, {});
        runAgain(fillCanonical_, converted);
        sqlite3_reset(readCanonical_.handle());
        if (!readCanonical_.step())
            throw refusal(QStringLiteral("CSV row %1: the converted row could not be read back.").arg(number));
        const QList<SQLiteValue> canonical =
            ReviewedTable::values(readCanonical_, static_cast<int>(used_.fields.size()));
        sqlite3_reset(readCanonical_.handle());
        return canonical;
    }

    // The key of the `canonical` values of CSV row `number`, noted as seen; refused when it is
    // NULL or was seen before.
    QList<SQLiteValue> noteKey(const QList<SQLiteValue>& canonical, std::int64_t number) {
        QList<SQLiteValue> key;
        for (const qsizetype position : std::as_const(used_.keyPositions)) {
            if (canonical[position].isNull())
                throw refusal(QStringLiteral("CSV row %1: matching keys cannot be NULL.").arg(number));
            key.append(canonical[position]);
        }
        try {
            runAgain(addSeen_, key);
        } catch (const DatabaseError& failure) {
            // Only the key's own uniqueness means the CSV repeats a key; a full staging
            // database or an I/O failure is reported as itself.
            if (failure.code() == SQLITE_CONSTRAINT_PRIMARYKEY)
                throw refusal(QStringLiteral("CSV row %1: duplicate matching key. No changes saved.").arg(number));
            throw;
        }
        return key;
    }

private:
    static QByteArray placeholders(qsizetype count) {
        return QStringList(count, QStringLiteral("?")).join(u',').toUtf8();
    }

    const UsedMapping& used_;
    SQLiteStatement clearCanonical_;
    SQLiteStatement fillCanonical_;
    SQLiteStatement readCanonical_;
    SQLiteStatement addSeen_;
};

// What the `canonical` values of a CSV row with `key` change under `mode`: the mapped columns that
// differ in the row `lookup` finds by the key, or a new row where it finds none; none when the
// row changes nothing or `mode` leaves it alone.
std::optional<StagedChange> recordChange(SQLiteStatement& lookup, int tableColumns, const QList<SQLiteValue>& key,
                                         const QList<SQLiteValue>& canonical, const UsedMapping& used,
                                         CSVReconcileMode mode) {
    rebind(lookup, key);
    if (!lookup.step()) {
        sqlite3_reset(lookup.handle());
        if (mode == CSVReconcileMode::updateOnly)
            return std::nullopt;
        StagedChange change;
        change.after = canonical;
        change.columns = used.destinations;
        return change;
    }
    const QList<SQLiteValue> row = ReviewedTable::values(lookup, tableColumns);
    sqlite3_reset(lookup.handle());
    if (mode == CSVReconcileMode::insertOnly)
        return std::nullopt;
    StagedChange change;
    QList<SQLiteValue> after = row;
    for (qsizetype index = 0; index < used.fields.size(); ++index) {
        if (used.keyPositions.contains(index))
            continue;
        const qsizetype column = used.fields[index].column;
        if (!ReviewedTable::equal(after[column], canonical[index])) {
            after[column] = canonical[index];
            change.columns.append(used.fields[index].destination);
        }
    }
    if (change.columns.isEmpty())
        return std::nullopt;
    change.before = row;
    change.after = std::move(after);
    return change;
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
    const QStringList headers = readHeaders(stream, expectedHeaders, mapping.size());
    const UsedMapping used = usedMapping(mapping, plan->identity);

    SQLiteConnection& store = *plan->store;
    createWorkingTables(store, fieldAffinities(*plan->read, schema, used), used, plan->identity);
    SQLiteStatement lookup = keyLookup(plan->read, schema.object.name, plan->identity);
    const int tableColumns = static_cast<int>(schema.columns.size());

    CancellationToken::checkCurrent();
    store.execute(QByteArrayLiteral("BEGIN IMMEDIATE"));
    try {
        WorkingTables working(plan->store, used);
        const qsizetype headerCount = headers.size();
        while (std::optional<QStringList> record = stream.next()) {
            reviewed::requireAccess(*plan);
            const std::int64_t n = ++plan->scanned;
            if (n > csvRowLimit || record->size() != headerCount)
                throw refusal(
                    QStringLiteral("CSV row %1: field count mismatch or 100,000-row limit exceeded.").arg(n));
            const QList<SQLiteValue> canonical =
                working.canonical(convertedFields(*record, headers, used, nullToken, n), n);
            const QList<SQLiteValue> key = working.noteKey(canonical, n);
            if (const std::optional<StagedChange> change =
                    recordChange(lookup, tableColumns, key, canonical, used, mode))
                append(*change, *plan);
            else
                ++plan->unchanged;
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
