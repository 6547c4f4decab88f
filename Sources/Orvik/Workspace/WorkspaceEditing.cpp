// The editing half of the window: the lock and its write gate, cell edits with undo, the
// new-row draft, inserting and deleting rows, schema changes behind a recovery backup, turning a
// grid selection into rows read afresh, and the window's error report.

#include "Orvik/Workspace/WorkspaceEditing.h"

#include "Orvik/Workspace/WorkspaceBrowsing.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Database/DatabaseWriter.h"
#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Database/SchemaChange.h"
#include "OrvikCore/Document/DatabaseSession.h"
#include "OrvikCore/Document/OpenDatabase.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Foundation/Published.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"
#include "Orvik/Query/QueryModel.h"
#include "Orvik/Transfer/GuidedChangeModel.h"

#include <QException>
#include <QHash>
#include <QPromise>
#include <QTimer>
#include <QUndoCommand>
#include <QUnhandledException>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>
#include <variant>

namespace orvik {

namespace {

// One undo step of a cell edit. It holds both directions: undo writes `reversal`, redo writes
// `opposite` again, and neither registers anything new, so the stack's own index is the whole
// history. The edit itself was already written when the step is pushed, so the redo that
// QUndoStack::push runs at once is skipped.
class CellEditCommand : public QUndoCommand {
public:
    CellEditCommand(WorkspaceEditing* editing, QList<CellChange> reversal, QList<CellChange> opposite,
                    TableSchema schema)
        : editing_(editing), reversal_(std::move(reversal)), opposite_(std::move(opposite)),
          schema_(std::move(schema)) {
        setText(QStringLiteral("Edit Cells"));
    }

    void undo() override { editing_->apply(reversal_, schema_, false); }

    void redo() override {
        if (pushed_) {
            pushed_ = false;
            return;
        }
        editing_->apply(opposite_, schema_, false);
    }

private:
    // The stack is a member of the editing state, which so outlives every step.
    WorkspaceEditing* editing_;
    QList<CellChange> reversal_;
    QList<CellChange> opposite_;
    TableSchema schema_;
    bool pushed_ = true;
};

bool namesColumn(const QStringList& names, const QString& column) {
    // SQLite column names match without regard to ASCII case; a false match only costs a reload.
    return std::any_of(names.cbegin(), names.cend(),
                       [&](const QString& name) { return name.compare(column, Qt::CaseInsensitive) == 0; });
}

DatabaseError notLoadedError(const std::optional<QString>& sentence) {
    const QString general = QStringLiteral("Some selected rows are no longer loaded. Refresh and select them again.");
    return DatabaseError(sentence.value_or(general), 1);
}

DatabaseError movedError() {
    return DatabaseError(QStringLiteral("The selected rows moved. Refresh and select them again."), 1);
}

} // namespace

WorkspaceEditing::WorkspaceEditing(OpenDatabase& database, QueryModel& query, const ConfirmDelete& confirmDelete,
                                   WorkspaceBrowsing& browsing)
    : database_(database), query_(query), confirmDelete_(confirmDelete), browsing_(browsing) {
    connect(&browsing_, &WorkspaceBrowsing::failed, this, [this](const std::exception_ptr& failure) { show(failure); });
}

// MARK: Published state

void WorkspaceEditing::setDraft(std::optional<Draft> value) {
    publish(*this, draft_, std::move(value), &WorkspaceEditing::draftChanged);
}

void WorkspaceEditing::setError(std::optional<QString> value) {
    publish(*this, error_, std::move(value), &WorkspaceEditing::errorChanged);
}

void WorkspaceEditing::setSelectionBusy(bool value) {
    publish(*this, selectionBusy_, value, &WorkspaceEditing::selectionBusyChanged);
}

void WorkspaceEditing::setReadOnlyHint(bool value) {
    publish(*this, readOnlyHint_, value, &WorkspaceEditing::readOnlyHintChanged);
}

// MARK: The lock

bool WorkspaceEditing::allowEditing() {
    if (database_.requiresReopen() || database_.snapshot())
        return false;
    if (database_.gate().unlocked())
        return true;
    // Only the lock stands in the way: show the hint, and let a new refusal restart its time.
    readOnlyHintTask_.cancel();
    setReadOnlyHint(true);
    readOnlyHintTask_ = readOnlyHintTask(CancellationToken());
    return false;
}

GuiTask WorkspaceEditing::readOnlyHintTask(CancellationToken token) {
    co_await sleepFor(this, readOnlyHintMilliseconds);
    if (token.isCancelled())
        co_return;
    setReadOnlyHint(false);
}

void WorkspaceEditing::toggleLock() {
    if (database_.snapshot() || database_.gate().writing() || !browsing_.url())
        return;
    const bool unlocking = !database_.gate().unlocked();
    if (unlocking && database_.requiresReopen())
        return;
    // Plugins lose write access before anything else happens, so a plugin write that already
    // holds a ticket fails its final check.
    if (!unlocking)
        database_.withdrawPluginWrites();
    lockTask(CancellationToken(), database_.gate().hold(), unlocking, database_.gate().binding());
}

GuiTask WorkspaceEditing::lockTask(CancellationToken, WriteTicket ticket, bool unlocking, WriteGate::Binding asked) {
    // The query editor may hold its own connection to the file; stop it first.
    co_await whenDone(this, query_.closeExecutor());

    if (!unlocking) {
        co_await whenDone(this, database_.lock().future());
        setDraft(std::nullopt);
        browsing_.bumpRevision();
        undo_.clear();
        co_return;
    }

    try {
        co_await on(this, database_.unlock(asked).future());
    } catch (...) {
        show(std::current_exception());
        co_return;
    }
    if (database_.gate().unlocked()) {
        readOnlyHintTask_.cancel();
        setReadOnlyHint(false);
    }
    ticket.release();
}

// MARK: Cell edits and undo

void WorkspaceEditing::apply(const QList<CellChange>& changes, const std::optional<TableSchema>& schema,
                             bool registerUndo) {
    const std::optional<TableSchema>& applySchema = schema ? schema : browsing_.schema();
    if (!applySchema)
        return;
    WriteTicket ticket = database_.gate().take();
    if (!ticket)
        return;
    applyTask(CancellationToken(), std::move(ticket), changes, *applySchema, registerUndo, browsing_.generation());
}

GuiTask WorkspaceEditing::applyTask(CancellationToken, WriteTicket ticket, QList<CellChange> changes,
                                    TableSchema applySchema, bool registerUndo, std::uint64_t applyGeneration) {
    QList<CellChange> inverse;
    OpenDatabase::OwnWrite own = database_.markOwnWrite();
    try {
        // The window's own query result must not hold the file against its own write.
        co_await whenDone(this, query_.endPendingStatement());
        inverse = co_await on(this, database_.writer().apply(applySchema, changes));
    } catch (...) {
        show(std::current_exception());
        co_return;
    }
    database_.acknowledgeOwnWrite(std::move(own));
    // The step is registered even when the table was switched meanwhile: the edit happened.
    if (registerUndo)
        registerReversal(inverse, changes, applySchema);
    if (browsing_.generation() != applyGeneration) {
        co_return;
    }

    // A changed row may now sort or filter elsewhere, or be known by another identity: only a
    // reload puts it in its right place.
    const BrowseRequest& request = browsing_.request();
    bool mustReload = !request.search.isEmpty() || !request.filters.isEmpty();
    for (const CellChange& change : std::as_const(changes)) {
        if (mustReload)
            break;
        if (namesColumn(applySchema.identity, change.column) ||
            (request.sort && request.sort->column.compare(change.column, Qt::CaseInsensitive) == 0))
            mustReload = true;
    }
    if (mustReload) {
        browsing_.reload();
        co_return;
    }

    // Otherwise read the edited rows again where they are cached.
    QList<std::pair<int, QList<SQLiteValue>>> targets; // position, identity after the edit
    BrowseRowCache& cache = browsing_.rows().cache();
    for (auto it = cache.rows().cbegin(); it != cache.rows().cend(); ++it) {
        for (const CellChange& change : std::as_const(inverse)) {
            if (change.previousIdentity && *change.previousIdentity == it.value().identity) {
                targets.append({it.key(), change.row.identity});
                break;
            }
        }
    }
    bool absent = false;
    for (const auto& [position, identity] : std::as_const(targets)) {
        std::optional<DatabaseRow> fresh;
        try {
            fresh = co_await on(this, database_.reader().row(applySchema, identity));
        } catch (...) {
            show(std::current_exception());
            co_return;
        }
        if (browsing_.generation() != applyGeneration) {
            co_return;
        }
        if (!fresh)
            absent = true;
        else
            cache.replace(position, std::move(*fresh)); // a position trimmed meanwhile stays out
    }
    if (absent) {
        browsing_.reload();
    } else {
        cache.trim();
        browsing_.bumpRevision();
    }
    ticket.release();
}

void WorkspaceEditing::registerReversal(const QList<CellChange>& reversal, const QList<CellChange>& opposite,
                                 const TableSchema& schema) {
    undo_.push(new CellEditCommand(this, reversal, opposite, schema));
}

bool WorkspaceEditing::undoPermitted() const {
    return !database_.gate().refusal();
}

void WorkspaceEditing::undoEdit() {
    if (undoPermitted())
        undo_.undo();
}

void WorkspaceEditing::redoEdit() {
    if (undoPermitted())
        undo_.redo();
}

// MARK: Rows

void WorkspaceEditing::cancelDraft() {
    if (!draft_)
        return;
    setDraft(std::nullopt);
    browsing_.bumpRevision();
}

void WorkspaceEditing::startDraft() {
    if (database_.gate().refusalIgnoringWriting())
        return;
    if (!browsing_.schema() || !browsing_.schema()->editable())
        return;
    setDraft(Draft());
    browsing_.bumpRevision();
}

void WorkspaceEditing::insert(const Draft& values) {
    if (!browsing_.schema())
        return;
    WriteTicket ticket = database_.gate().take();
    if (!ticket)
        return;
    insertTask(CancellationToken(), std::move(ticket), values, *browsing_.schema());
}

GuiTask WorkspaceEditing::insertTask(CancellationToken, WriteTicket ticket, Draft values, TableSchema insertSchema) {
    QHash<QString, SQLiteValue> byColumn;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        byColumn.insert(it.key(), it.value());
    OpenDatabase::OwnWrite own = database_.markOwnWrite();
    try {
        co_await whenDone(this, query_.endPendingStatement());
        co_await on(this, database_.writer().insert(insertSchema, byColumn));
    } catch (...) {
        show(std::current_exception()); // the draft stays for another try
        co_return;
    }
    database_.acknowledgeOwnWrite(std::move(own));
    Q_EMIT rowInserted(insertSchema.object.name);
    setDraft(std::nullopt);
    browsing_.reload();
    ticket.release();
}

void WorkspaceEditing::remove(const QList<DatabaseRow>& rows) {
    if (!browsing_.schema() || database_.gate().refusal())
        return;
    if (rows.isEmpty() || !confirmDelete_)
        return;
    const std::optional<QString> keptUrl = browsing_.url();
    const TableSchema deleteSchema = *browsing_.schema(); // the schema the rows were read with
    // While the question is up the gate refuses every other question and write of the window,
    // so a second request its event loop delivers asks nothing and deletes nothing.
    WriteQuestion question = database_.gate().ask();
    if (!question)
        return;
    const bool answered = confirmDelete_(static_cast<int>(rows.size()));
    const WriteGate::Binding asked = question.binding();
    question.release();
    if (!answered)
        return;
    // The confirmation ran an event loop: the window may have been locked, closed, reopened or
    // replaced, or started another write, while the question was up.
    WriteTicket ticket = database_.gate().take(asked);
    if (!ticket || browsing_.url() != keptUrl)
        return;
    deleteTask(CancellationToken(), std::move(ticket), rows, deleteSchema);
}

GuiTask WorkspaceEditing::deleteTask(CancellationToken, WriteTicket ticket, QList<DatabaseRow> rows,
                              TableSchema deleteSchema) {
    OpenDatabase::OwnWrite own = database_.markOwnWrite();
    try {
        co_await whenDone(this, query_.endPendingStatement());
        co_await on(this, database_.writer().remove(deleteSchema, rows));
        database_.acknowledgeOwnWrite(std::move(own));
        // A deletion has no undo step of its own: undoing an older edit now would write its old
        // value back past the deletion, or into a row that is gone.
        undo_.clear();
        browsing_.reload();
    } catch (...) {
        show(std::current_exception());
    }
    ticket.release();
}

// MARK: Selections

void WorkspaceEditing::resolveSelection(const QSet<int>& indices, std::function<void(QList<DatabaseRow>)> completion,
                                 const std::optional<QString>& notLoaded) {
    if (database_.gate().writing() || indices.isEmpty() || selectionBusy_ || !browsing_.url() || !browsing_.schema())
        return;
    // Every position is checked against the identity the user was shown there. A position
    // whose identity is no longer known cannot be checked, so it is not resolved at all.
    QHash<int, QList<SQLiteValue>> seen;
    const QHash<int, QList<SQLiteValue>>& delivered = browsing_.rows().deliveredIdentities();
    for (int index : indices) {
        if (const DatabaseRow* cached = browsing_.rows().cache().find(index))
            seen.insert(index, cached->identity);
        else if (auto shown = delivered.constFind(index); shown != delivered.cend())
            seen.insert(index, *shown);
        else {
            show(std::make_exception_ptr(notLoadedError(notLoaded)));
            return;
        }
    }
    setSelectionBusy(true);
    selectionTask_ = selectionTask(CancellationToken(), browsing_.generation(), browsing_.request(),
                                   *browsing_.schema(), indices, std::move(seen), *browsing_.url(),
                                   std::move(completion), notLoaded);
}

GuiTask WorkspaceEditing::selectionTask(CancellationToken token, std::uint64_t selectionGeneration,
                                 BrowseRequest selectionRequest, TableSchema selectionSchema, QSet<int> indices,
                                 QHash<int, QList<SQLiteValue>> seen, QString path,
                                 std::function<void(QList<DatabaseRow>)> completion,
                                 std::optional<QString> notLoaded) {
    QList<DatabaseRow> rows;
    try {
        co_await on(this, database_.selectionReader().open(path, token));
        QSet<std::int64_t> positions;
        for (int index : std::as_const(indices))
            positions.insert(index);
        rows = co_await on(this, database_.selectionReader().selectedRows(selectionSchema, selectionRequest,
                                                                                   positions, token));
        token.throwIfCancelled();
    } catch (...) {
        show(std::current_exception());
        setSelectionBusy(false);
        co_return;
    }
    setSelectionBusy(false);
    if (browsing_.generation() != selectionGeneration)
        co_return;

    QList<int> ordered(indices.cbegin(), indices.cend());
    std::sort(ordered.begin(), ordered.end());
    // A position past the end of the result returns no row: something above it went away.
    if (rows.size() != ordered.size()) {
        show(std::make_exception_ptr(movedError()));
        co_return;
    }
    for (qsizetype i = 0; i < ordered.size(); ++i) {
        const auto expected = seen.constFind(ordered[i]);
        if (expected == seen.cend()) {
            show(std::make_exception_ptr(notLoadedError(notLoaded)));
            co_return;
        }
        if (rows[i].identity != *expected) {
            show(std::make_exception_ptr(movedError()));
            co_return;
        }
    }
    if (completion)
        completion(std::move(rows));
}

void WorkspaceEditing::cancelSelection() {
    selectionTask_.cancel();
    database_.selectionReader().cancellation()->cancel();
}

// MARK: Schema changes

void WorkspaceEditing::modifySchema(const SchemaChange& change, std::function<void()> completion) {
    WriteTicket ticket = database_.gate().take();
    if (!ticket)
        return;
    schemaTask(CancellationToken(), std::move(ticket), change, std::move(completion));
}

void WorkspaceEditing::askSchemaChange(const std::function<std::optional<SchemaChange>()>& ask) {
    WriteQuestion question = database_.gate().ask();
    if (!question)
        return;
    const std::optional<SchemaChange> change = ask();
    const WriteGate::Binding asked = question.binding();
    question.release();
    if (!change)
        return;
    // The prompt ran an event loop: the change goes only to the file and session it was asked about.
    WriteTicket ticket = database_.gate().take(asked);
    if (!ticket)
        return;
    schemaTask(CancellationToken(), std::move(ticket), *change, {});
}

GuiTask WorkspaceEditing::schemaTask(CancellationToken, WriteTicket ticket, SchemaChange change,
                              std::function<void()> completion) {
    OpenDatabase::OwnWrite own = database_.markOwnWrite();
    try {
        co_await whenDone(this, query_.endPendingStatement());
        co_await on(this, database_.writer().modifySchema(change, database_.backupDirectory()));
    } catch (...) {
        show(std::current_exception());
        co_return;
    }
    database_.acknowledgeOwnWrite(std::move(own));
    // Undo steps address rows by the old structure.
    undo_.clear();
    if (const auto* created = std::get_if<SchemaChange::CreateTable>(&change.payload())) {
        browsing_.setSelected(created->table);
        Q_EMIT tableCreated(created->table);
        browsing_.setRequest(BrowseRequest());
        browsing_.setSearch(QString());
    }
    Q_EMIT schemaModified();
    if (completion)
        completion();
    ticket.release();
}

// MARK: Errors

void WorkspaceEditing::show(const std::exception_ptr& error, StatementText statement) {
    if (!isSilentFailure(error))
        setError(database_.sentenceFor(error, statement));
}

} // namespace orvik
