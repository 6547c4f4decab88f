#include "Orvik/Query/QueryModel.h"

#include "OrvikCore/Foundation/Settings.h"

#include "Orvik/Preview/CellPreviewModel.h"
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLText.h"
#include "OrvikCore/Document/OpenDatabase.h"
#include "OrvikCore/Query/PendingQueries.h"

#include <QTimer>

#include <utility>

namespace orvik {

namespace {

// Whether SQL text holds no statement: only white space, comments and semicolons.
bool holdsNoStatement(QStringView text) {
    for (const SQLToken& token : sqlTokens(text)) {
        const bool semicolon = token.kind == SQLTokenKind::symbol && text.sliced(token.begin, token.size) == u";";
        if (token.kind != SQLTokenKind::space && token.kind != SQLTokenKind::comment && !semicolon)
            return false;
    }
    return true;
}

} // namespace

QueryModel::QueryModel(OpenDatabase& database, std::shared_ptr<PluginManager> plugins, QObject* parent)
    : WindowFeature(parent), database_(database), executor_(database.makeQueryExecutor()),
      cellPreview_(std::make_unique<CellPreviewModel>(std::move(plugins))) {
    history_ = Settings::value(historyKey).toStringList();
    // A write from any window to the file this executor reads ends its pending statement here.
    PendingQueries::setEnd(executor_.get(), this, [this] { return endOwnPendingStatement(); });
}

QueryModel::~QueryModel() { PendingQueries::setEnd(executor_.get(), nullptr, {}); }

// MARK: Published state

void QueryModel::setPreviewShown(bool value) {
    if (previewShown_ == value)
        return;
    previewShown_ = value;
    Q_EMIT previewShownChanged();
}

void QueryModel::setSql(const QString& value) {
    if (sql_ == value)
        return;
    sql_ = value;
    Q_EMIT sqlChanged();
}

void QueryModel::setHistory(const QStringList& value) {
    if (history_ == value)
        return;
    history_ = value;
    Q_EMIT historyChanged();
}

void QueryModel::setBusy(bool busy) {
    if (busy_ == busy)
        return;
    busy_ = busy;
    Q_EMIT busyChanged();
}

void QueryModel::setStatus(const QString& value) {
    if (status_ == value)
        return;
    status_ = value;
    Q_EMIT statusChanged();
}

void QueryModel::bumpRevision() {
    ++revision_;
    Q_EMIT revisionChanged();
}

// MARK: Running

void QueryModel::run() {
    // A query never runs while the window writes, asks a question or must reopen its file: a
    // question's event loop may deliver this very request again (Ctrl+Return while "Run a
    // potentially destructive query?" is up). On a locked window or a snapshot it runs read-only;
    // on an unlocked one it is a write and asks the gate (it does not mark the window as writing:
    // the grid stays usable while a long query runs).
    WriteGate& gate = database_.gate();
    if (!database_.path() || gate.writing() || gate.asking() || database_.requiresReopen())
        return;
    const QString text = selectedSQL ? selectedSQL() : sql_;
    if (text.trimmed().isEmpty())
        return;
    // Refused before the question: the executor would refuse the text anyway, and nothing of it
    // runs or goes into the history.
    if (holdsNulCharacter(text)) {
        report(std::make_exception_ptr(nulCharacterRefusal()));
        return;
    }
    const bool writable = gate.unlocked() && !database_.snapshot();
    std::optional<WriteGate::Binding> asked;
    QueryConsent consent = QueryConsent::unconfirmed;
    if (writable && (!needsConfirmation || needsConfirmation(text))) {
        if (!confirmDestructive)
            return;
        WriteQuestion question = gate.ask();
        if (!question)
            return;
        asked = question.binding();
        const bool answered = confirmDestructive();
        question.release();
        if (!answered)
            return;
        consent = QueryConsent::confirmed;
        // The question ran an event loop: the window may have been closed, reopened, locked or
        // started a write while it was up. The gate lets the run go ahead only on the file and
        // session the user answered for.
    }
    if (writable && !gate.permits(asked))
        return;
    cancel();
    ++generation_;
    beginRun();
    task_ = runTask(CancellationToken(), *database_.path(), text, writable, consent, generation_);
}

void QueryModel::beginRun() {
    rowCache_.clear();
    count_ = 0;
    columns_.clear();
    finished_ = false;
    truncated_ = false;
    setBusy(true);
    awaitingFirstPage_ = generation_;
    bumpRevision();
}

GuiTask QueryModel::runTask(CancellationToken token, QString path, QString text, bool writable, QueryConsent consent,
                            std::int64_t runGeneration) {
    try {
        token.throwIfCancelled();
        co_await on(this, executor_->open(path, !writable));
        token.throwIfCancelled();
        // The connection opened whatever file stood at the path by then: write only to the one
        // the window opened.
        if (writable && !database_.sameFile()) {
            executor_->close();
            throw DatabaseError::fileMoved();
        }
        // A text that may write first ends the results still being read on the file elsewhere.
        if (writable)
            co_await whenDone(this, endPendingStatement());
        OpenDatabase::OwnWrite own = writable ? database_.markOwnWrite() : OpenDatabase::OwnWrite();
        const QueryPage page = co_await on(this, executor_->start(text, database_.backupDirectory(), consent, token));
        if (generation_ != runGeneration)
            co_return;
        // A text held at its first statement ran nothing: as with a question asked before the
        // run, the status line and the history keep what they showed before Run. When statements
        // ran before the held one, what they did is shown and the text remembered.
        const bool ranNothing = page.heldAt && holdsNoStatement(QStringView(text).first(*page.heldAt));
        if (ranNothing)
            endWithoutPage();
        else
            publish(page, writable, text);
        // What the run wrote is the window's own change of the file, not another program's.
        if (writable)
            database_.acknowledgeOwnWrite(std::move(own));
        if (page.heldAt) {
            // The text stopped before a statement SQLite finds destructive. The question about
            // the rest holds the gate from now on, so nothing else of the window starts before
            // it is answered; it opens once this task has returned.
            heldGeneration_ = runGeneration;
            heldQuestion_ = database_.gate().ask();
            QTimer::singleShot(0, this, [this, runGeneration, text] { askAboutRest(runGeneration, text); });
        }
    } catch (...) {
        if (generation_ != runGeneration)
            co_return;
        endWithoutResult(std::current_exception());
    }
}

void QueryModel::publish(const QueryPage& page, bool writable, const QString& text) {
    awaitingFirstPage_.reset();
    accept(page, 0);
    remember(text);
    if (writable && onWrote)
        onWrote();
}

void QueryModel::endWithoutPage() {
    awaitingFirstPage_.reset();
    setBusy(false);
    finished_ = true;
    bumpRevision();
}

void QueryModel::endWithoutResult(const std::exception_ptr& failure) {
    endWithoutPage();
    // The run ends without a result (cancelled or failed): the figures of the one before do
    // not describe the empty grid.
    setStatus(QString());
    report(failure);
}

void QueryModel::askAboutRest(std::int64_t runGeneration, const QString& text) {
    if (heldGeneration_ != runGeneration || generation_ != runGeneration)
        return;
    WriteQuestion question = std::move(heldQuestion_);
    // A question the gate refused (the window started another write meanwhile) runs nothing.
    const bool answered = question && confirmDestructive && confirmDestructive();
    const std::optional<WriteGate::Binding> asked =
        question ? std::optional<WriteGate::Binding>(question.binding()) : std::nullopt;
    question.release();
    // The question ran an event loop: closing, locking or reopening the window, or another run,
    // ended the held text meanwhile (its connection closed, or it was abandoned).
    if (heldGeneration_ != runGeneration || generation_ != runGeneration)
        return;
    heldGeneration_.reset();
    if (!answered || !database_.gate().permits(asked)) {
        task_ = abandonTask(CancellationToken(), runGeneration);
        return;
    }
    ++generation_;
    beginRun();
    task_ = resumeTask(CancellationToken(), text, generation_);
}

GuiTask QueryModel::resumeTask(CancellationToken token, QString text, std::int64_t runGeneration) {
    try {
        // Results read on the file elsewhere while the question was up end before the rest writes.
        co_await whenDone(this, endPendingStatement());
        if (generation_ != runGeneration) {
            executor_->abandon();
            co_return;
        }
        OpenDatabase::OwnWrite own = database_.markOwnWrite();
        const QueryPage page = co_await on(this, executor_->resume(token));
        if (generation_ != runGeneration)
            co_return;
        publish(page, true, text);
        database_.acknowledgeOwnWrite(std::move(own));
    } catch (...) {
        if (generation_ != runGeneration)
            co_return;
        endWithoutResult(std::current_exception());
    }
}

GuiTask QueryModel::abandonTask(CancellationToken, std::int64_t runGeneration) {
    try {
        co_await on(this, executor_->abandon());
    } catch (...) {
        // A transaction the text began was rolled back, with what ran in it.
        if (generation_ != runGeneration)
            co_return;
        endWithoutResult(std::current_exception());
    }
}

void QueryModel::dropHeld() {
    if (!heldGeneration_)
        return;
    heldGeneration_.reset();
    heldQuestion_.release();
    // A transaction the text began must not keep the file locked; nobody waits for the answer.
    executor_->abandon();
}

void QueryModel::report(const std::exception_ptr& failure) {
    if (onFailure)
        onFailure(failure);
}

QFuture<void> QueryModel::closeExecutor() {
    cancel();
    raiseGeneration();
    return executor_->close();
}

void QueryModel::close() {
    cancel();
    raiseGeneration();
}

void QueryModel::fileReplaced() { closeExecutor(); }

QFuture<void> QueryModel::endPendingStatement() { return endPendingStatements().future(); }

FutureTask<void> QueryModel::endPendingStatements() {
    // Every end is asked at once, so no result reads past its spooled rows meanwhile.
    QList<QFuture<void>> ending{endOwnPendingStatement()};
    if (const std::optional<FileIdentity>& file = database_.identity())
        ending += PendingQueries::endAll(*file, executor_.get());
    for (const QFuture<void>& each : std::as_const(ending))
        co_await whenDone(this, each);
}

QFuture<void> QueryModel::endOwnPendingStatement() {
    if (finished_ || busy_) {
        QFutureInterface<void> done;
        done.reportStarted();
        done.reportFinished();
        return done.future();
    }
    // No page past the spooled rows is asked for from now on.
    finished_ = true;
    const std::int64_t pendingGeneration = generation_;
    return executor_->finishPending().then(this, [this, pendingGeneration](bool ended) {
        if (generation_ != pendingGeneration)
            return;
        truncated_ = truncated_ || ended;
        finished_ = true;
        bumpRevision();
    });
}

void QueryModel::cancel() {
    dropHeld();
    setPreviewShown(false);
    cellPreview_->close();
    task_.cancel();
    executor_->cancellation()->cancel();
    setBusy(false);
}

// MARK: Result cache

void QueryModel::accept(const QueryPage& page, int start) {
    columns_ = page.columns;
    rowCache_.accept(start, page.rows);
    const int end = start + static_cast<int>(page.rows.size());
    if (start >= count_) {
        count_ = end;
        finished_ = page.finished || truncated_;
    }
    truncated_ = truncated_ || page.truncated;
    setBusy(false);
    setStatus(QStringLiteral("%1 rows fetched \u00b7 %2 rows affected \u00b7 %3 s")
                  .arg(count_)
                  .arg(page.affected)
                  .arg(QString::asprintf("%.3f", page.duration)));
    bumpRevision();
}

std::optional<QList<SQLiteValue>> QueryModel::row(int index) {
    if (const QList<SQLiteValue>* cached = rowCache_.find(index))
        return *cached;
    if (rowCache_.loadCovers(index))
        return std::nullopt;
    // Until the run's first page, the executor holds no result of it: a page asked for now would
    // stand for the run without being its result.
    if (!database_.path() || awaitingFirstPage_ == generation_)
        return std::nullopt;
    const int start = std::min(index, count_);
    if (rowCache_.isLoading(start) || (index >= count_ && finished_))
        return std::nullopt;
    rowCache_.beginLoad(start, loadTask(CancellationToken(), start, generation_));
    return std::nullopt;
}

GuiTask QueryModel::loadTask(CancellationToken, int start, std::int64_t loadGeneration) {
    try {
        const QueryPage page = co_await on(this, executor_->page(start));
        if (generation_ != loadGeneration)
            co_return;
        rowCache_.endLoad(start);
        accept(page, start);
    } catch (...) {
        if (generation_ != loadGeneration)
            co_return;
        rowCache_.endLoad(start);
        report(std::current_exception());
    }
}

void QueryModel::preview(int row, int column) {
    if (row < 0 || row >= count_ || column < 0 || column >= columns_.size())
        return;
    const std::optional<QString> source = database_.path();
    cellPreview_->loadQuery(*executor_, row, column, columns_[column], source);
    setPreviewShown(true);
}

// MARK: History

void QueryModel::remember(const QString& text) {
    QStringList updated = history_;
    updated.removeAll(text);
    updated.prepend(text);
    while (updated.size() > historyLength)
        updated.removeLast();
    setHistory(updated);
    Settings::setValue(historyKey, updated);
}

void QueryModel::clearHistory() {
    setHistory({});
    Settings::remove(historyKey);
}

} // namespace orvik
