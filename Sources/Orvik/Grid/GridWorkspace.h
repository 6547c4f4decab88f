#pragma once

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Plugins/Package/PluginCellSelection.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"

#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

class QUndoStack;

namespace orvik {

struct CellChange;

// What the data grid and its table model need of their window: the browsed table and its row
// cache, the new-row draft, the cell edits and the window's undo. The window model implements it
// (the grid folder cannot name the window model, which shows the grid).
class GridWorkspace {
public:
    using Draft = QMap<QString, SQLiteValue>;

    // What the window asks of its grid, installed once when the grid is made.
    struct GridCalls {
        // The workspace changed what the grid shows.
        std::function<void()> changed;
        std::function<QSet<int>()> selectedIndices;
        std::function<std::optional<SQLiteValue>()> pluginSelection;
        std::function<std::optional<PluginCellSelection>()> pluginCellSelection;
        std::function<std::optional<PluginQueryResult>()> pluginGridSelection;
        // Asks the user to confirm deleting `rowCount` rows; true for "Delete".
        std::function<bool(int rowCount)> confirmDelete;
    };
    virtual void installGrid(GridCalls calls) = 0;

    // The browsed table
    virtual const std::optional<TableSchema>& schema() const = 0;
    virtual const BrowseRequest& request() const = 0;
    virtual void sort(const QString& column) = 0;
    virtual int rowCount() const = 0;
    virtual bool finished() const = 0;
    virtual std::int64_t revision() const = 0;
    // The row at a position; one not cached yet starts its page load and is none for now.
    virtual std::optional<DatabaseRow> row(int index) = 0;
    // The cached row at a position, without scheduling any load.
    virtual std::optional<DatabaseRow> cachedRow(int index) const = 0;
    // Set around a live resize; clearing it asks once for the largest position seen meanwhile.
    virtual void setGridResizing(bool resizing) = 0;

    // Editing
    virtual const std::optional<Draft>& draft() const = 0;
    virtual void setDraft(std::optional<Draft> value) = 0;
    // Whether the window may be edited now; a locked window shows its read-only hint instead.
    virtual bool allowEditing() = 0;
    virtual bool writing() const = 0;
    virtual bool selectionBusy() const = 0;
    virtual void apply(const QList<CellChange>& changes, const std::optional<TableSchema>& schema,
                       bool registerUndo) = 0;
    virtual void remove(const QList<DatabaseRow>& rows) = 0;
    // Reads the rows at `indices` from the file, checked against the rows the user was shown
    // there, and hands them to `completion`; `notLoaded`, when given, is the sentence shown for
    // positions that were never delivered.
    virtual void resolveSelection(const QSet<int>& indices, std::function<void(QList<DatabaseRow>)> completion,
                                  const std::optional<QString>& notLoaded = std::nullopt) = 0;
    virtual QUndoStack& undo() = 0;
    // Whether an undo or redo step may write now.
    virtual bool undoPermitted() const = 0;

    // Hand-offs and failures
    virtual void showCellPreview(const DatabaseRow& row, const QString& column) = 0;
    virtual void setError(std::optional<QString> value) = 0;
    // Reports a failure in the window; cancellations and interrupted statements stay silent.
    virtual void show(const std::exception_ptr& error) = 0;

    // Each calls `slot` in `receiver`'s context whenever its value changes, while `receiver` lives.
    virtual QMetaObject::Connection onSchemaChanged(QObject* receiver, std::function<void()> slot) = 0;
    virtual QMetaObject::Connection onDraftChanged(QObject* receiver, std::function<void()> slot) = 0;
    virtual QMetaObject::Connection onRevisionChanged(QObject* receiver, std::function<void()> slot) = 0;

protected:
    ~GridWorkspace() = default;
};

} // namespace orvik
