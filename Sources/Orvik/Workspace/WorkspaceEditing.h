#pragma once

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Document/WriteGate.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "Orvik/Grid/GridWorkspace.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUndoStack>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

namespace orvik {

class OpenDatabase;
class QueryModel;
class SchemaChange;
class WorkspaceBrowsing;

// What a window writes, each behind the write gate of its open file: the lock, cell edits with
// their undo steps, the new-row draft, inserting and deleting rows, schema changes behind a
// recovery backup; the turning of a grid selection into rows read afresh through the selection
// reader and checked against the rows the user was shown; the read-only hint of a refused edit;
// and the window's error line, which the browsing state's failures and every other failure of
// the window reach. Edits the browsed table of the browsing state it is given and reloads it;
// before each write it ends the statement of the window's own query result still being read,
// and before each lock change it closes the query's connection. What the window does about a
// write (showing a created table, reading the file again after a schema change, telling its
// automation of an inserted row) it hears by signals.
class WorkspaceEditing : public QObject, public FailureSink {
    Q_OBJECT
public:
    using Draft = GridWorkspace::Draft;
    using ConfirmDelete = std::function<bool(int rowCount)>;

    static constexpr int readOnlyHintMilliseconds = 5000;

    // `confirmDelete` is the window's question before a deletion, installed later by the grid and
    // read at each deletion; while it is empty nothing is deleted.
    WorkspaceEditing(OpenDatabase& database, QueryModel& query, const ConfirmDelete& confirmDelete,
                     WorkspaceBrowsing& browsing);

    const std::optional<Draft>& draft() const { return draft_; }
    void setDraft(std::optional<Draft> value);
    // A selection is being resolved.
    bool selectionBusy() const { return selectionBusy_; }
    bool readOnlyHint() const { return readOnlyHint_; }
    // The read-only hint's timer, which hides the hint when it ends; a new refusal cancels it and
    // starts another.
    const GuiTask& readOnlyHintTimer() const { return readOnlyHintTask_; }
    QUndoStack& undo() { return undo_; }
    const std::optional<QString>& error() const { return error_; }
    void setError(std::optional<QString> value);

    // Whether the window may be edited now; a locked window shows its read-only hint instead.
    bool allowEditing();
    void toggleLock();
    void apply(const QList<CellChange>& changes, const std::optional<TableSchema>& schema, bool registerUndo);
    // Undo and redo of cell edits, for every entry that steps the undo list (menu, grid keys).
    // While a write would be refused (one runs, the window is locked, its file must be reopened)
    // the step could not write, so the list stays where it is, in step with the file.
    bool undoPermitted() const;
    void undoEdit();
    void redoEdit();
    void startDraft();
    // Drops the new-row draft and redraws.
    void cancelDraft();
    void insert(const Draft& values);
    // Deletes `rows` once `confirmDelete` says so.
    void remove(const QList<DatabaseRow>& rows);
    // A paste reaches rows the user has not scrolled to: its `notLoaded` sentence names them.
    void resolveSelection(const QSet<int>& indices, std::function<void(QList<DatabaseRow>)> completion,
                          const std::optional<QString>& notLoaded = std::nullopt);
    // Stops a running selection resolution and interrupts the selection reader.
    void cancelSelection();
    void modifySchema(const SchemaChange& change, std::function<void()> completion = {});
    // Asks first (`ask`, the window's prompt, which gives the change to make or nothing), then
    // makes the change on the file and session the question was asked about. Nothing while the
    // window asks another question or writes: the prompt's event loop cannot start a second one.
    void askSchemaChange(const std::function<std::optional<SchemaChange>()>& ask);
    // Ends the read-only hint's timer; the hint stays as it is.
    void stopReadOnlyHintTimer() { readOnlyHintTask_.cancel(); }
    // The alert leaves out the text of the statement that failed: it is the program's own SQL.
    void show(const std::exception_ptr& error, StatementText statement = StatementText::omitted);

    void reportFailure(const std::exception_ptr& failure) override { show(failure); }

Q_SIGNALS:
    void draftChanged();
    void selectionBusyChanged();
    void readOnlyHintChanged();
    void errorChanged();
    // A row was inserted into `table` by the window itself.
    void rowInserted(const QString& table);
    // The window created `table`, which is now the browsed object; the window shows its structure.
    void tableCreated(const QString& table);
    // The window changed the file's schema; the window reads the file again.
    void schemaModified();

private:
    void setSelectionBusy(bool value);
    void setReadOnlyHint(bool value);
    void registerReversal(const QList<CellChange>& reversal, const QList<CellChange>& opposite,
                          const TableSchema& schema);
    GuiTask lockTask(CancellationToken token, WriteTicket ticket, bool unlocking, WriteGate::Binding asked);
    GuiTask applyTask(CancellationToken token, WriteTicket ticket, QList<CellChange> changes, TableSchema applySchema,
                      bool registerUndo, std::uint64_t applyGeneration);
    GuiTask insertTask(CancellationToken token, WriteTicket ticket, Draft values, TableSchema insertSchema);
    GuiTask deleteTask(CancellationToken token, WriteTicket ticket, QList<DatabaseRow> rows, TableSchema deleteSchema);
    GuiTask schemaTask(CancellationToken token, WriteTicket ticket, SchemaChange change,
                       std::function<void()> completion);
    GuiTask selectionTask(CancellationToken token, std::uint64_t selectionGeneration, BrowseRequest selectionRequest,
                          TableSchema selectionSchema, QSet<int> indices, QHash<int, QList<SQLiteValue>> seen,
                          QString path, std::function<void(QList<DatabaseRow>)> completion,
                          std::optional<QString> notLoaded);
    GuiTask readOnlyHintTask(CancellationToken token);

    OpenDatabase& database_;
    QueryModel& query_;
    const ConfirmDelete& confirmDelete_;
    WorkspaceBrowsing& browsing_;
    std::optional<Draft> draft_;
    GuiTask selectionTask_;
    bool selectionBusy_ = false;
    // The undo steps of cell edits; the window groups each reversal it registers itself, and
    // QUndoStack never merges commands that do not ask to be merged.
    QUndoStack undo_;
    bool readOnlyHint_ = false;
    GuiTask readOnlyHintTask_;
    std::optional<QString> error_;
};

} // namespace orvik
