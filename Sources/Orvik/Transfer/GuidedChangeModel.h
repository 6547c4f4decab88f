#pragma once

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Document/WindowFeature.h"
#include "OrvikCore/Document/WriteGate.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"
#include "OrvikCore/Transfer/ReviewedChanges.h"

#include <QFuture>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

class OpenDatabase;
class SnapshotService;

// What the guided change model needs of its window. The window model's access class implements it
// (this folder cannot name the window model, which owns the guided change model).
class GuidedChangeWorkspace {
public:
    virtual WriteGate& gate() = 0;
    virtual OpenDatabase& database() = 0;
    // Ends the window's own query statement still being read, so that the commit does not wait
    // for it; finishes once it has ended. Never fails.
    virtual QFuture<void> endOwnQuery() = 0;
    virtual const std::optional<QString>& url() const = 0;
    virtual const std::optional<TableSchema>& schema() const = 0;
    virtual const BrowseRequest& request() const = 0;
    // Whether the window may be edited now; a locked window shows its read-only hint instead.
    virtual bool allowEditing() = 0;
    // The selected grid positions (empty without a grid selection).
    virtual QSet<int> selectedGridPositions() const = 0;
    // The browsed row held at a grid position, without loading anything.
    virtual std::optional<DatabaseRow> cachedRow(int index) const = 0;
    // Empties the window's cell-edit undo history.
    virtual void clearUndo() = 0;
    // Reads the selected table's schema and first page again.
    virtual void reload() = 0;

protected:
    ~GuidedChangeWorkspace() = default;
};

// The model of a window's guided clean-ups and CSV reconciliations: asks its stager to prepare a
// reviewed plan, publishes the review with a status line and an error line, and commits exactly
// the reviewed plan behind a recovery snapshot, under the window's write gate. One preparation or
// commit at a time; a preparation's result counts only while its generation is current. Its own
// write policy lets a staged plan commit only while the window allows writing. Lives on the GUI
// thread; failed preconditions make its operations return silently.
class GuidedChangeModel : public WindowFeature {
    Q_OBJECT
public:
    // A commit takes its recovery snapshot in `snapshots`.
    explicit GuidedChangeModel(std::shared_ptr<SnapshotService> snapshots, QObject* parent = nullptr);
    ~GuidedChangeModel() override;

    ReviewedChanges& worker() { return worker_; }
    // Shared with the stager, which takes its tickets from it on its own thread.
    const std::shared_ptr<PluginWritePolicy>& policy() const { return policy_; }

    // Weak reference to the window model, which must implement GuidedChangeWorkspace; set by the
    // window each time it opens one of the two sheets.
    QPointer<QObject> workspace;
    // The window this model works for, while it exists.
    GuidedChangeWorkspace* window() const;

    // Published state
    bool busy() const { return busy_; }
    void setBusy(bool value);
    const std::optional<ChangeReview>& review() const { return review_; }
    const std::optional<QString>& error() const { return error_; }
    void setError(std::optional<QString> value);
    const QString& status() const { return status_; }

    // The last preparation or commit; the window waits for it when it closes.
    GuiTask task;

    std::uint64_t generation() const { return generation_.current(); }

    // Pushes the window's current write permission into the policy.
    void updateAccess();
    // Drops the current review, error and status unless busy.
    void invalidate();
    // Stages a clean-up of `column` over the selected grid rows (`selectedOnly`) or the window's
    // filtered result.
    void prepareCleanup(const QString& column, CleanupOperation operation, const QString& find,
                        const QString& replacement, bool selectedOnly);
    // Stages the reconciliation of the CSV file `file` into the window's table.
    void prepareCSV(const QString& file, const QStringList& headers, const CSVOptions& options,
                    const QList<CSVColumnMapping>& mapping, CSVReconcileMode mode,
                    const std::optional<QString>& nullToken);
    // Commits the reviewed plan behind a recovery snapshot, holding the window's write gate until
    // the commit ends. When the gate turns the commit away, the error line says why (a locked
    // window shows its read-only hint instead) and the review stays.
    void commit();
    // Stops the running preparation or commit.
    void cancel();

    // Guided changes may write only while the window is unlocked, its file need not be reopened
    // and it does not show a snapshot.
    void accessChanged(WriteAccess access) override;
    bool blocksUpdate() const override { return busy_; }
    QFuture<void> pendingWork() const override { return task.finished(); }
    // Stops the running work, revokes write access and drops the review at once; `busy` clears
    // and the staged plan is discarded when the stopped work has ended, unless newer work started
    // meanwhile. Never fails.
    void close() override;

Q_SIGNALS:
    void busyChanged();
    void reviewChanged();
    void errorChanged();
    void statusChanged();

private:
    void setReview(std::optional<ChangeReview> value);
    void setStatus(const QString& value);
    GuiTask cleanupTask(CancellationToken token, std::uint64_t started, QString source, TableSchema schema,
                        BrowseRequest request, std::optional<QList<int>> positions, QHash<int, DatabaseRow> cached,
                        QString column, CleanupOperation operation, QString find, QString replacement);
    GuiTask csvTask(CancellationToken token, std::uint64_t started, QString source, TableSchema schema, QString file,
                    CSVOptions options, QStringList headers, QList<CSVColumnMapping> mapping, CSVReconcileMode mode,
                    std::optional<QString> nullToken);
    GuiTask commitTask(CancellationToken token, WriteTicket ticket, QPointer<QObject> host, ChangeReview reviewed);
    GuiTask settleTask(CancellationToken token, QFuture<void> stopped, std::uint64_t closeGeneration);

    const std::shared_ptr<SnapshotService> snapshots_;
    ReviewedChanges worker_;
    const std::shared_ptr<PluginWritePolicy> policy_ = std::make_shared<PluginWritePolicy>();
    bool busy_ = false;
    std::optional<ChangeReview> review_;
    std::optional<QString> error_;
    QString status_;
    GenerationGuard generation_;
};

} // namespace orvik
