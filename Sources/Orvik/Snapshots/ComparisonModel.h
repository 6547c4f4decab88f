#pragma once

#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Snapshots/DatabaseDiffService.h"
#include "OrvikCore/Snapshots/PatchSQL.h"
#include "OrvikCore/Snapshots/PreparedSnapshotComparison.h"
#include "OrvikCore/Snapshots/Snapshot.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

class SnapshotService;

// The model of the comparison sheet: compares two snapshots of one database with its own
// comparison engine, lists the per-table results, pages through the change rows of the selected
// table, loads the cell differences of the selected row, keeps the rows marked for the patch and
// asks the engine for a guarded SQL patch of them. Comparisons and patches publish only while
// `generation` is current; page and cell loads only while `selectionGeneration` is.
class ComparisonModel : public QObject {
    Q_OBJECT
public:
    // Change rows per page.
    static constexpr int pageSize = 100;
    // The most page cursors kept.
    static constexpr int cursorLimit = 1000;

    explicit ComparisonModel(std::shared_ptr<SnapshotService> service, QObject* parent = nullptr);
    // Stops what still runs: no result can be published any more.
    ~ComparisonModel() override;

    DatabaseDiffService& engine() { return *engine_; }
    SnapshotService& service() { return *service_; }

    // Published state
    const std::optional<QUuid>& before() const { return before_; }
    void setBefore(std::optional<QUuid> value);
    const std::optional<QUuid>& after() const { return after_; }
    void setAfter(std::optional<QUuid> value);
    const QList<TableDifference>& tables() const { return tables_; }
    const QList<DifferenceRow>& rows() const { return rows_; }
    const QList<DifferenceCell>& cells() const { return cells_; }
    bool busy() const { return busy_; }
    bool completed() const { return completed_; }
    bool loading() const { return loading_; }
    const QString& status() const { return status_; }
    const std::optional<QString>& error() const { return error_; }
    const std::optional<QString>& selectedTable() const { return selectedTable_; }
    const std::optional<std::int64_t>& selectedRow() const { return selectedRow_; }
    int pageNumber() const { return pageNumber_; }
    // The change rows of the selected table marked "Include in patch"; the view edits the set.
    const QSet<std::int64_t>& patchRowIDs() const { return patchRowIDs_; }
    void setPatchRowIDs(QSet<std::int64_t> value);
    void setRowIncluded(std::int64_t rowID, bool included);
    // Why no patch of the selected table can be made, once the engine said so for that table.
    std::optional<QString> patchRefusal() const;
    // While present the patch sheet is shown.
    const std::optional<SQLPatch>& patch() const { return patch_; }
    void setPatch(std::optional<SQLPatch> value);

    // Page cursors: page k holds the rows whose id is above entry k; the last is the current page's.
    const QList<std::int64_t>& starts() const { return starts_; }
    GuiTask task() const { return task_; }
    GuiTask detailTask() const { return detailTask_; }
    std::uint64_t generation() const { return generation_.current(); }
    std::uint64_t selectionGeneration() const { return selectionGeneration_.current(); }

    // The result whose id is `selectedTable`.
    std::optional<TableDifference> table() const;
    // Whether another page of change rows follows the current one.
    bool hasNext() const;

    // Compares the snapshots of `snapshots` whose ids are `before` and `after`, opening them from
    // the store, or using the leases of `prepared`, which must hold those two snapshots.
    void compare(const QList<Snapshot>& snapshots, const std::optional<PreparedSnapshotComparison>& prepared = {});
    // Stops whatever runs and invalidates all pending results. Never fails.
    void cancel();
    // Before or After was changed: the previous result goes.
    void selectionChanged();
    // Selects the result with this id (kind, colon, name) and loads its first page.
    void selectTable(const QString& tableID);
    void next();
    void previous();
    // Loads the cell differences of one change row.
    void selectRow(std::int64_t rowID);
    // Asks the engine for a patch of the marked rows.
    void preparePatch(PatchDirection direction);
    // Cancels, then lets the engine release its leases, connection and result store.
    void close();

Q_SIGNALS:
    void beforeChanged();
    void afterChanged();
    void tablesChanged();
    void rowsChanged();
    void cellsChanged();
    void busyChanged();
    void completedChanged();
    void loadingChanged();
    void statusChanged();
    void errorChanged();
    void selectedTableChanged();
    void selectedRowChanged();
    void pageNumberChanged();
    void patchRowIDsChanged();
    void patchChanged();

private:
    void setTables(QList<TableDifference> value);
    void setRows(QList<DifferenceRow> value);
    void setCells(QList<DifferenceCell> value);
    void setBusy(bool value);
    void setCompleted(bool value);
    void setLoading(bool value);
    void setStatus(const QString& value);
    void setError(std::optional<QString> value);
    void setSelectedTable(std::optional<QString> value);
    void setSelectedRow(std::optional<std::int64_t> value);
    void setPageNumber(int value);

    // Drops the result shown: its tables, rows, cells, selection and patch refusals.
    void forgetResult();
    void loadRows();
    void progressed(std::uint64_t ticket, const QString& table);

    GuiTask compareTask(CancellationToken token, QList<Snapshot> pair,
                        std::optional<PreparedSnapshotComparison> prepared, std::uint64_t ticket);
    GuiTask rowsTask(CancellationToken token, QString tableID, std::int64_t cursor, std::uint64_t ticket);
    GuiTask cellsTask(CancellationToken token, QString tableID, std::int64_t rowID, std::uint64_t ticket);
    // `status` is the status line to show again once the patch is ready or refused.
    GuiTask patchTask(CancellationToken token, QString tableID, QSet<std::int64_t> rowIDs, PatchDirection direction,
                      std::uint64_t ticket, QString status);
    GuiTask closeTask(CancellationToken token);

    std::optional<QUuid> before_;
    std::optional<QUuid> after_;
    QList<TableDifference> tables_;
    QList<DifferenceRow> rows_;
    QList<DifferenceCell> cells_;
    bool busy_ = false;
    bool completed_ = false;
    bool loading_ = false;
    QString status_;
    std::optional<QString> error_;
    std::optional<QString> selectedTable_;
    std::optional<std::int64_t> selectedRow_;
    int pageNumber_ = 0;
    QSet<std::int64_t> patchRowIDs_;
    std::optional<SQLPatch> patch_;
    // The tables of the result shown that cannot be patched, with the engine's sentence.
    QHash<QString, QString> refusedTables_;

    QList<std::int64_t> starts_{0};
    GuiTask task_;
    GuiTask detailTask_;
    GuiTask closing_;
    GenerationGuard generation_;
    GenerationGuard selectionGeneration_;
    const std::shared_ptr<SnapshotService> service_;
    // Last: waits for its running job before the rest goes.
    std::unique_ptr<DatabaseDiffService> engine_ = std::make_unique<DatabaseDiffService>();
};

} // namespace orvik
