#pragma once

#include "OrvikCore/Query/QueryExecutor.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Document/PagedRowCache.h"
#include "OrvikCore/Document/WriteGate.h"
#include "OrvikCore/Document/WindowFeature.h"
#include "OrvikCore/Foundation/GuiTask.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace orvik {

class CellPreviewModel;
class OpenDatabase;
class PluginManager;

// Query mode of a window: the editor text, the statement history, the run of a text through the
// window's own executor on the window's open database (writable exactly when its write gate lets
// the window write) and a bounded cache of result pages that the result grid draws from.
// Lives on the GUI thread; every task captures `generation` and publishes only while it is current.
class QueryModel : public WindowFeature {
    Q_OBJECT
public:
    static constexpr int historyLength = 100;
    static inline const QString historyKey = QStringLiteral("QueryHistory");
    static constexpr int pageSpan = RowCacheLimits{}.pageSpan;
    static constexpr int cacheRowLimit = RowCacheLimits{}.rows;
    static constexpr std::int64_t cacheByteLimit = RowCacheLimits{}.bytes;
    static_assert(pageSpan == QueryExecutor::pageRowLimit, "a load reads one executor page");

    // The result's cell previews use the window's plugin manager (`plugins`).
    QueryModel(OpenDatabase& database, std::shared_ptr<PluginManager> plugins, QObject* parent = nullptr);
    ~QueryModel() override;

    const std::shared_ptr<QueryExecutor>& executor() const { return executor_; }
    CellPreviewModel& cellPreview() { return *cellPreview_; }
    std::int64_t generation() const { return generation_; }
    // Raised before the executor closes: late results are then dropped.
    void raiseGeneration() { ++generation_; }
    // Stops the running query, drops late results and closes the executor's connection (so the
    // next run opens one that matches the lock). Never fails.
    QFuture<void> closeExecutor();

    // Set by the window: where failures go, and what follows a run that may have written.
    std::function<void(const std::exception_ptr&)> onFailure;
    std::function<void()> onWrote;
    // Sends a failure where `onFailure` says; cancellations included (the receiver drops them).
    void report(const std::exception_ptr& failure);

    // Set by the editor: the selected text, or the whole text when nothing is selected.
    std::function<QString()> selectedSQL;
    // Asked of the view before a text that can change or remove data runs on a writable
    // connection ("Run a potentially destructive query?"); true for "Run Anyway". Without it such
    // a text does not run. It is asked again, for the rest of the text, when a text that was not
    // asked about reaches a statement SQLite finds destructive: the statements before it ran.
    std::function<bool()> confirmDestructive;
    // The word rule that decides whether a text is asked about before it runs; tests replace it
    // to reach what SQLite says about each statement.
    std::function<bool(const QString&)> needsConfirmation = &QuerySafety::needsConfirmation;

    // MARK: Published state
    bool previewShown() const { return previewShown_; }
    void setPreviewShown(bool value);
    const QString& sql() const { return sql_; }
    void setSql(const QString& value);
    const QStringList& history() const { return history_; }
    void setHistory(const QStringList& value);
    bool busy() const { return busy_; }
    void setBusy(bool busy);
    const QString& status() const { return status_; }
    std::int64_t revision() const { return revision_; }

    // MARK: Result
    const QStringList& columns() const { return columns_; }
    int count() const { return count_; }
    bool finished() const { return finished_; }
    // The result ends early: reading it failed, or its statement was ended before its last row
    // (`endPendingStatement`). Its rows stop where that happened.
    bool truncated() const { return truncated_; }
    int cachedRowCount() const { return rowCache_.rowCount(); }
    int runningLoadCount() const { return rowCache_.runningLoadCount(); }

    // Runs the selected or whole editor text. Refused while the window asks a question (this
    // model's among them), writes, or must reopen its file.
    void run();
    // Ends the statement of a result still being read, so that the window's own write does not
    // wait for it: the rows spooled so far stay, and the result is finished and truncated. A run
    // still in progress is left alone. The pending statements of every other window and tab on
    // the same file (PendingQueries) are ended alike, each in its own window. Never fails.
    QFuture<void> endPendingStatement();
    // Stops the running query: closes the preview, cancels the run task, interrupts the statement
    // running on the query connection, clears busy. The generation stays.
    void cancel();
    // The cached row at a result position, or nothing while it is not loaded (the load starts).
    std::optional<QList<SQLiteValue>> row(int index);
    // Opens the cell preview of a result cell.
    void preview(int row, int column);
    // Empties the history and removes it from the settings.
    void clearHistory();

    // MARK: The window's file
    void close() override;
    void fileReplaced() override;
    bool blocksUpdate() const override { return busy_; }

Q_SIGNALS:
    void previewShownChanged();
    void sqlChanged();
    void historyChanged();
    void busyChanged();
    void statusChanged();
    void revisionChanged();

private:
    GuiTask runTask(CancellationToken token, QString path, QString text, bool writable, QueryConsent consent,
                    std::int64_t runGeneration);
    // Runs the rest of a held text once "Run Anyway" was answered; the text enters the history
    // when it succeeds.
    GuiTask resumeTask(CancellationToken token, QString text, std::int64_t runGeneration);
    GuiTask abandonTask(CancellationToken token, std::int64_t runGeneration);
    // Publishes a run's first page: its result, the history, the window's own write.
    void publish(const QueryPage& page, bool writable, const QString& text);
    // The run shows no page: the grid is empty and finished, the status line stays.
    void endWithoutPage();
    // A run ends without a result, cancelled or failed.
    void endWithoutResult(const std::exception_ptr& failure);
    // Clears the result for a run about to start.
    void beginRun();
    // A held text: asks about the rest of it, then runs or ends it.
    void askAboutRest(std::int64_t runGeneration, const QString& text);
    // Ends a held text without running the rest (its transaction rolled back quietly).
    void dropHeld();
    FutureTask<void> endPendingStatements();
    // Ends this window's own pending statement (what another window's write asks of it).
    QFuture<void> endOwnPendingStatement();
    GuiTask loadTask(CancellationToken token, int start, std::int64_t loadGeneration);
    void accept(const QueryPage& page, int start);
    void remember(const QString& text);
    void setStatus(const QString& value);
    void bumpRevision();

    OpenDatabase& database_;
    std::shared_ptr<QueryExecutor> executor_;
    std::unique_ptr<CellPreviewModel> cellPreview_;
    bool previewShown_ = false;
    QString sql_;
    QStringList history_;
    bool busy_ = false;
    QString status_;
    std::int64_t revision_ = 0;
    QStringList columns_;
    QueryRowCache rowCache_;
    int count_ = 0;
    std::int64_t generation_ = 0;
    bool finished_ = true;
    bool truncated_ = false;
    // The generation of the run whose first page has not arrived; loads wait for it.
    std::optional<std::int64_t> awaitingFirstPage_;
    // A text held before a statement it may not run unasked: the window's question about the
    // rest stays up (for the gate) from the moment the text stops until it is answered.
    std::optional<std::int64_t> heldGeneration_;
    WriteQuestion heldQuestion_;
    GuiTask task_;
};

} // namespace orvik
