/*
 * Loads the first rows of a table through a form that a workspace declares, and turns a change of
 * one record into a one-statement plan for review. loadRecordForm checks the form against the
 * table's schema and stores the rows in `recordReads` under a new id, together with the database
 * revision they belong to. prepareRecordChange needs that id, so a load must come first; it builds
 * the statement from the stored rows and keeps it as a draft. Nothing is written here: the plan
 * waits for commitJob.
 */
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Plugins/Manager/PluginManagerCore.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace orvik {

namespace {

namespace messages {
inline constexpr char unavailable[] = "Record form unavailable.";
inline constexpr char noMatch[] = "Workspace no longer matches.";
inline constexpr char withoutRowid[] = "Record creation requires an INTEGER rowid primary key.";
inline constexpr char keyAlias[] = "Form needs one ordinary INTEGER PRIMARY KEY alias.";
inline constexpr char missingColumn[] = "Form column is missing or generated.";
inline constexpr char typeMismatch[] = "Form type does not match the declared column type.";
inline constexpr char expired[] = "Record form expired or invalid operation.";
inline constexpr char insertWithRow[] = "Choose New Record for insertion.";
inline constexpr char noRow[] = "Choose a loaded record.";
inline constexpr char inexactKey[] = "Record key must remain an exact integer.";
inline constexpr char reviewText[] =
    "One record. Original values and exact bound parameters are shown below. Save requires a recovery snapshot.";
} // namespace messages


// The load asks for 51 rows, one more than this, to find out whether the table has more.
constexpr qsizetype shownRows = 50;

// Where the schema reads put what the form checks: PRAGMA table_xinfo and PRAGMA index_list.
namespace columnCell {
// Counted from zero in the column order cid, name, type, notnull, dflt_value, pk, hidden.
constexpr qsizetype name = 1, type = 2, notnull = 3, pk = 5, hidden = 6;
}
// The columns of index_list are seq, name, unique, origin and partial. The origin reads "pk" for
// an index that SQLite made for a PRIMARY KEY.
constexpr qsizetype indexOrigin = 3;

// The text of a cell of a schema read ("" for NULL).
QString textOf(const QList<PluginSQLValue>& row, qsizetype cell) {
    // A row too short to have the cell also gives "". That equals neither "0" nor "1", so an
    // incomplete row does not pass for an ordinary column.
    return cell < row.size() ? QString::fromUtf8(row[cell].value.value_or(QByteArray())) : QString();
}

// A form's reads: fixed permissions, no write, no command deadline.
QSet<QString> readPermissions() { return {QStringLiteral("database.read"), QStringLiteral("schema.read")}; }

QFuture<PluginQueryResult> tableSchema(PluginDatabase& database, const QString& table, const char* aspect) {
    // The table's name travels in `sql`, and the aspect, "columns" or "indexes", as the one text
    // parameter.
    PluginDatabaseCall call;
    call.method = QStringLiteral("tableSchema");
    call.sql = table;
    call.parameters = QList<PluginSQLValue>{{QStringLiteral("text"), QByteArray(aspect)}};
    return database.handle(std::move(call), readPermissions(), std::nullopt, nullptr,
                           std::numeric_limits<double>::infinity());
}

// The declared column type a field's values need.
QString columnTypeFor(const PluginInspectorField& field) {
    // A number field that does not say whether it is an integer counts as a fractional one and
    // needs REAL. Types other than checkbox and number fall through to TEXT.
    if (field.type == u"checkbox" || (field.type == u"number" && field.integer.value_or(false)))
        return QStringLiteral("INTEGER");
    if (field.type == u"number")
        return QStringLiteral("REAL");
    return QStringLiteral("TEXT");
}

// The key must be the table's one ordinary INTEGER PRIMARY KEY, so that it is the rowid itself.
void checkKey(const PluginRecordForm& form, const PluginQueryResult& columns, const PluginQueryResult& indexes) {
    // SQLite keeps no separate index for a primary key that is the rowid itself. An index of
    // origin "pk" therefore shows a key of another kind, such as one over two columns.
    const bool separateKeyIndex = std::any_of(indexes.rows.begin(), indexes.rows.end(), [](const auto& index) {
        return textOf(index, indexOrigin) == u"pk";
    });
    // `pk` is "0" outside the key and otherwise the column's position in it. A key over two
    // columns gives "1" and "2", so the count is 2 and the form is refused.
    const auto keyColumns = std::count_if(columns.rows.begin(), columns.rows.end(),
                                          [](const auto& column) { return textOf(column, columnCell::pk) != u"0"; });
    // The type is compared without regard to case, but it must be the whole word: "integer"
    // passes, while "INT" does not make a rowid alias in SQLite and is refused.
    const bool alias = std::any_of(columns.rows.begin(), columns.rows.end(), [&](const auto& column) {
        return textOf(column, columnCell::name) == form.key && textOf(column, columnCell::type).toUpper() == u"INTEGER"
               && textOf(column, columnCell::pk) == u"1" && textOf(column, columnCell::hidden) == u"0";
    });
    // A truncated schema read could hide a second key column or a key index, so it counts as a
    // failure.
    if (columns.truncated || indexes.truncated || separateKeyIndex || keyColumns != 1 || !alias)
        throw pluginRefusal(messages::keyAlias);
}

// Every field names an ordinary column of the field's declared type; returns the fields whose
// columns accept NULL.
QSet<QString> checkFields(const PluginRecordForm& form, const PluginQueryResult& columns) {
    QSet<QString> nullable;
    for (const PluginInspectorField& field : form.fields) {
        // Generated columns have a `hidden` value other than "0", so they are treated as missing:
        // a form could not write to them.
        const auto column = std::find_if(columns.rows.begin(), columns.rows.end(), [&](const auto& row) {
            return textOf(row, columnCell::name) == field.id && textOf(row, columnCell::hidden) == u"0";
        });
        if (column == columns.rows.end())
            throw pluginRefusal(messages::missingColumn);
        // The declared type must match exactly, not just by affinity. A text field on a
        // VARCHAR(20) column is refused, because only TEXT passes.
        if (textOf(*column, columnCell::type).toUpper() != columnTypeFor(field))
            throw pluginRefusal(messages::typeMismatch);
        if (textOf(*column, columnCell::notnull) == u"0")
            nullable.insert(field.id);
    }
    return nullable;
}

// The key and field columns, quoted, in form order.
QStringList quotedColumns(const PluginRecordForm& form, bool withKey) {
    // The key, when wanted, always comes first. The SELECT and the WHERE guard both take their
    // columns from here, which is why the loaded values can be bound to the guard as they stand.
    QStringList columns;
    if (withKey)
        columns.append(quoteIdentifier(form.key));
    for (const PluginInspectorField& field : form.fields)
        columns.append(quoteIdentifier(field.id));
    return columns;
}

// The one statement of a record change, its values bound.
PluginMutation recordStatement(const PluginRecordSet& records, std::optional<qsizetype> row, const QString& operation,
                               const PluginInspectorValues& values, const QSet<QString>& nulls) {
    const PluginRecordForm& form = records.form;
    const QString table = quoteIdentifier(form.table);
    const QStringList fields = quotedColumns(form, false);
    PluginMutation statement;
    // If the record was changed or deleted since it was loaded, the guard below matches no row,
    // and 0 changes differ from this 1.
    statement.expectedChanges = 1;
    if (operation == u"insert") {
        if (row)
            throw pluginRefusal(messages::insertWithRow);
        statement.parameters = form.values(values, nulls, records.nullable);
        // For table t with the fields a and b this reads, apart from quoting, INSERT INTO t (a,b)
        // VALUES (?,?). The key is not added, so SQLite assigns the rowid.
        statement.sql = QStringLiteral("INSERT INTO ") + table + QStringLiteral(" (") + fields.join(u',')
                        + QStringLiteral(") VALUES (") + QStringList(fields.size(), QStringLiteral("?")).join(u',')
                        + u')';
        return statement;
    }
    // `row` is a position among the loaded rows, not a key value. At most 50 rows are kept, so 49
    // is the highest position there can be.
    if (!row || *row < 0 || *row >= records.data.rows.size())
        throw pluginRefusal(messages::noRow);
    const QList<PluginSQLValue>& loaded = records.data.rows[*row];
    // The first value is the key, because the query selected it first. Any type other than integer
    // is refused, since the guard has to find exactly this rowid.
    if (loaded.isEmpty() || loaded.front().type != u"integer")
        throw pluginRefusal(messages::inexactKey);
    // Only the row exactly as it was loaded matches, NULL matching NULL.
    QStringList guard = quotedColumns(form, true);
    for (QString& column : guard)
        column += QStringLiteral(" IS ?");
    // For key id and field a the guard reads, apart from quoting, WHERE id IS ? AND a IS ?. With =
    // in place of IS, a row holding a NULL would never match.
    const QString where = QStringLiteral(" WHERE ") + guard.join(QStringLiteral(" AND "));
    if (operation == u"delete") {
        statement.sql = QStringLiteral("DELETE FROM ") + table + where;
        statement.parameters = loaded;
        return statement;
    }
    statement.parameters = form.values(values, nulls, records.nullable);
    QStringList assignments = fields;
    for (QString& column : assignments)
        column += QStringLiteral("=?");
    statement.sql = QStringLiteral("UPDATE ") + table + QStringLiteral(" SET ") + assignments.join(u',') + where;
    // The order of the parameters follows the text: new values for SET, then loaded ones for
    // WHERE. With fields a and b that is new a, new b, then the old key, a and b, five in all.
    statement.parameters += loaded;
    return statement;
}

} // namespace

// Each wait is followed by an authorization against the generation taken at the start, so losing
// access halfway ends the load. The database revision is pinned before the first read and checked
// after the last.
ActorTask<PluginRecordSet> PluginManager::Core::loadRecordForm(QString plugin, QString workspace, QString form,
                                                               std::shared_ptr<PluginDatabase> database,
                                                               CancellationToken token) {
    const Entry* entry = usable(plugin);
    const auto declared = entry ? std::find_if(entry->workspaces.begin(), entry->workspaces.end(),
                                               [&](const PluginWorkspace& item) { return item.id == workspace; })
                                : QList<PluginWorkspace>::const_iterator();
    // The test of `entry` must stay first: without an entry, `declared` is only a default iterator
    // and must not be compared or dereferenced.
    if (!entry || declared == entry->workspaces.end() || !declared->forms)
        throw pluginRefusal(messages::unavailable);
    const auto chosen = std::find_if(declared->forms->begin(), declared->forms->end(),
                                     [&](const PluginRecordForm& item) { return item.id == form; });
    if (chosen == declared->forms->end())
        throw pluginRefusal(messages::unavailable);
    if (!database)
        throw pluginRefusal(pluginManagerMessages::noDatabase);
    // Copied before the first wait, because `chosen` and `declared` point into the plugin's entry,
    // which may be rebuilt meanwhile.
    const PluginRecordForm recordForm = *chosen;
    const QStringList match = declared->match.tables;
    const std::int64_t revision = generation;

    const std::shared_ptr<PluginJobRevision> pinned = co_await database->jobRevision();
    resumed(u"jobRevision");
    authorizeDatabaseCall(plugin, revision, token);
    const bool matches = co_await database->matchesWorkspace(match);
    resumed(u"matchesWorkspace");
    authorizeDatabaseCall(plugin, revision, token);
    if (!matches)
        throw pluginRefusal(messages::noMatch);
    const PluginImportTarget target = co_await database->importTarget(recordForm.table);
    resumed(u"importTarget");
    authorizeDatabaseCall(plugin, revision, token);
    // A table WITHOUT ROWID has no rowid that the key could stand for. Upper-casing makes the
    // search independent of how the statement was typed.
    if (target.sql.toUpper().contains(QStringLiteral("WITHOUT ROWID")))
        throw pluginRefusal(messages::withoutRowid);
    const PluginQueryResult columns = co_await tableSchema(*database, recordForm.table, "columns");
    resumed(u"tableSchema");
    authorizeDatabaseCall(plugin, revision, token);
    const PluginQueryResult indexes = co_await tableSchema(*database, recordForm.table, "indexes");
    resumed(u"tableSchema");
    authorizeDatabaseCall(plugin, revision, token);
    // Both checks come before the query is built, so the SELECT names only columns known to exist
    // with the expected types.
    checkKey(recordForm, columns, indexes);
    QSet<QString> nullable = checkFields(recordForm, columns);

    PluginDatabaseCall query;
    query.method = QStringLiteral("query");
    // Ordering by the key makes this the rows with the lowest keys and keeps their order definite.
    query.sql = QStringLiteral("SELECT ") + quotedColumns(recordForm, true).join(u',') + QStringLiteral(" FROM ")
                + quoteIdentifier(recordForm.table) + QStringLiteral(" ORDER BY ") + quoteIdentifier(recordForm.key)
                + QStringLiteral(" LIMIT ") + QString::number(shownRows + 1);
    PluginQueryResult rows = co_await database->handle(std::move(query), readPermissions(), std::nullopt, nullptr,
                                                       std::numeric_limits<double>::infinity());
    resumed(u"query");
    authorizeDatabaseCall(plugin, revision, token);
    // Schema and rows come from separate calls. This check ties them to one revision, so the form
    // is not filled with rows that belong to another state of the table.
    co_await database->checkJobRevision(pinned);
    resumed(u"checkJobRevision");
    authorizeDatabaseCall(plugin, revision, token);

    PluginRecordSet records;
    records.id = QUuid::createUuid();
    records.form = recordForm;
    records.data.columns = rows.columns;
    // If 51 rows come back, the flag is true and 50 are kept. With 50 or fewer it is true only if
    // the query result was itself cut short.
    records.data.truncated = rows.truncated || rows.rows.size() > shownRows;
    records.data.rows = rows.rows.mid(0, shownRows);
    records.nullable = std::move(nullable);
    // A plugin has one stored read at a time. The old one is dropped only now, so a load that
    // fails earlier leaves it usable.
    std::erase_if(recordReads, [&](const auto& read) { return read.second.plugin == plugin; });
    recordReads[records.id] = RecordRead{plugin, revision, database, pinned, records};
    co_return records;
}

// An unknown id is ignored. A change already being prepared from this read goes on, since it works
// on its own copy.
void PluginManager::Core::discardRecordForm(const QUuid& id) { recordReads.erase(id); }

// Builds the plan for one insert, update or delete from a stored read. It does not take the read
// out of `recordReads`, so a further change can start from the same load as long as the revision
// still holds.
ActorTask<PluginJobPlan> PluginManager::Core::prepareRecordChange(QUuid read, std::optional<qsizetype> row,
                                                                  QString operation, PluginInspectorValues values,
                                                                  QSet<QString> nulls, CancellationToken token) {
    const auto found = recordReads.find(read);
    if (found == recordReads.end()
        || (operation != u"insert" && operation != u"update" && operation != u"delete"))
        throw pluginRefusal(messages::expired);
    // A copy: the read may be forgotten while this waits.
    const RecordRead loaded = found->second;
    authorizeDatabaseCall(loaded.plugin, loaded.generation, token);
    // The statement is built from the rows as they were loaded, so a database that has moved on
    // since then must stop it here.
    co_await loaded.database->checkJobRevision(loaded.revision);
    resumed(u"checkJobRevision");
    authorizeDatabaseCall(loaded.plugin, loaded.generation, token);

    const QList<PluginMutation> statements{recordStatement(loaded.records, row, operation, values, nulls)};
    validateJobPlan(statements);
    authorizeDatabaseCall(loaded.plugin, loaded.generation, token);

    const QString& table = loaded.records.form.table;
    PluginJobPlan plan;
    plan.id = QUuid::createUuid();
    plan.result.title = QStringLiteral("Review ") + operation + QStringLiteral(": ") + table;
    plan.result.text = QString::fromUtf8(messages::reviewText);
    plan.statements = statements;
    // Names the form's own table as the one this plan is meant for.
    plan.allowedTable = table;
    JobDraft draft;
    draft.plugin = loaded.plugin;
    draft.generation = loaded.generation;
    draft.database = loaded.database;
    draft.revision = loaded.revision;
    draft.plan = plan;
    // commitJob announces the insertion from this field once the row is written. Updates and
    // deletions leave it empty and announce nothing.
    if (operation == u"insert")
        draft.automationInsertionTable = table;
    // Purges the plugin's earlier plans in this same turn.
    keepDraft(std::move(draft));
    co_return plan;
}

QFuture<PluginRecordSet> PluginManager::loadRecordForm(QString plugin, QString workspace, QString form,
                                                       std::shared_ptr<PluginDatabase> database,
                                                       CancellationToken token) {
    return core_
        ->loadRecordForm(std::move(plugin), std::move(workspace), std::move(form), std::move(database),
                         std::move(token))
        .future();
}

QFuture<void> PluginManager::discardRecordForm(QUuid id) {
    return core_->call([core = core_.get(), id] { core->discardRecordForm(id); });
}

// `read` is the id of a record set from loadRecordForm and `row` an index into its rows. Leave
// `row` empty for an insert; update and delete need it.
QFuture<PluginJobPlan> PluginManager::prepareRecordChange(QUuid read, std::optional<qsizetype> row, QString operation,
                                                          PluginInspectorValues values, QSet<QString> nulls,
                                                          CancellationToken token) {
    return core_
        ->prepareRecordChange(read, row, std::move(operation), std::move(values), std::move(nulls), std::move(token))
        .future();
}

} // namespace orvik
