#include "Orvik/Query/QueryModel.h"

#include "OrvikCore/Foundation/Settings.h"

#include "Orvik/Plugins/PluginServices.h"
#include "Orvik/Preview/CellPreviewModel.h"
#include "OrvikCore/Document/LiveDatabaseModel.h"
#include "Orvik/Workspace/Workspace.h"

#include <QMessageBox>
#include <QPushButton>

namespace orvik {

QueryModel::QueryModel(QObject* parent)
    : QObject(parent), cellPreview_(std::make_unique<CellPreviewModel>(PluginServices::manager())) {
    history_ = Settings::value(historyKey).toStringList();
}

QueryModel::~QueryModel() = default;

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

bool QueryModel::confirmDestructiveQuery(QWidget* parent) {
    QMessageBox alert(QMessageBox::Warning, QStringLiteral("Run a potentially destructive query?"),
                      QStringLiteral("Run a potentially destructive query?"), QMessageBox::NoButton, parent);
    alert.setInformativeText(QStringLiteral("This SQL can change or remove data. Schema changes should be made in "
                                            "Structure to create a safety backup."));
    QPushButton* runAnyway = alert.addButton(QStringLiteral("Run Anyway"), QMessageBox::AcceptRole);
    QPushButton* cancel = alert.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    alert.setDefaultButton(cancel);
    alert.setEscapeButton(cancel);
    alert.setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    alert.exec();
    return alert.clickedButton() == runAnyway;
}

void QueryModel::run() {
    Workspace* owner = workspace.data();
    if (!owner || !owner->url())
        return;
    if (owner->writing() || owner->liveDatabase().requiresReopen())
        return;
    const QString text = selectedSQL ? selectedSQL() : sql_;
    if (text.trimmed().isEmpty())
        return;
    if (owner->unlocked() && !owner->readOnlySnapshot() && QuerySafety::needsConfirmation(text)) {
        if (!confirmDestructive)
            return;
        const std::optional<QString> keptUrl = owner->url();
        const std::shared_ptr<DatabaseSession> keptSession = owner->session();
        if (!confirmDestructive())
            return;
        // The question ran an event loop: the window may have been closed, reopened, locked or
        // started a write while it was up. Run only on the window the user answered for.
        owner = workspace.data();
        if (!owner || owner->url() != keptUrl || owner->session() != keptSession || owner->writing() ||
            !owner->unlocked() || owner->liveDatabase().requiresReopen())
            return;
    }
    cancel();
    ++generation_;
    rows_.clear();
    loaded_.clear();
    loading_.clear();
    count_ = 0;
    columns_.clear();
    finished_ = false;
    setBusy(true);
    bumpRevision();
    const bool writable = owner->unlocked() && !owner->readOnlySnapshot();
    task_ = runTask(CancellationToken(), QPointer<Workspace>(owner), *owner->url(), text, writable, generation_);
}

GuiTask QueryModel::runTask(CancellationToken token, QPointer<Workspace> owner, QString path, QString text,
                            bool writable, std::int64_t runGeneration) {
    try {
        token.throwIfCancelled();
        co_await on(this, executor_->open(path, !writable));
        token.throwIfCancelled();
        const QString backups = owner ? owner->backupDirectory() : QString();
        const QueryPage page = co_await on(this, executor_->start(text, backups, token));
        if (generation_ != runGeneration)
            co_return;
        accept(page, 0);
        remember(text);
        if (writable && owner)
            owner->refresh();
    } catch (...) {
        if (generation_ != runGeneration)
            co_return;
        setBusy(false);
        finished_ = true;
        bumpRevision();
        if (owner)
            owner->show(std::current_exception());
    }
}

void QueryModel::cancel() {
    setPreviewShown(false);
    cellPreview_->close();
    task_.cancel();
    executor_->cancellation()->cancel();
    setBusy(false);
}

// MARK: Result cache

void QueryModel::accept(const QueryPage& page, int start) {
    columns_ = page.columns;
    std::int64_t bytes = 0;
    for (qsizetype j = 0; j < page.rows.size(); ++j) {
        for (const SQLiteValue& value : page.rows[j])
            bytes += value.memorySize();
        rows_.insert(start + static_cast<int>(j), page.rows[j]);
    }
    const int end = start + static_cast<int>(page.rows.size());
    loaded_.append({start, end, bytes});
    const auto loadedBytes = [this] {
        std::int64_t total = 0;
        for (const Page& entry : std::as_const(loaded_))
            total += entry.bytes;
        return total;
    };
    while (loaded_.size() >= 2 && (rows_.size() > cacheRowLimit || loadedBytes() > cacheByteLimit)) {
        const Page oldest = loaded_.takeFirst();
        for (int position = oldest.start; position < oldest.end; ++position)
            rows_.remove(position);
    }
    if (start >= count_) {
        count_ = end;
        finished_ = page.finished;
    }
    setBusy(false);
    setStatus(QStringLiteral("%1 rows fetched \u00b7 %2 rows affected \u00b7 %3 s")
                  .arg(count_)
                  .arg(page.affected)
                  .arg(QString::asprintf("%.3f", page.duration)));
    bumpRevision();
}

std::optional<QList<SQLiteValue>> QueryModel::row(int index) {
    if (const auto cached = rows_.constFind(index); cached != rows_.cend())
        return *cached;
    for (int start : std::as_const(loading_)) {
        if (start <= index && index < start + pageSpan)
            return std::nullopt;
    }
    if (!workspace)
        return std::nullopt;
    const int start = std::min(index, count_);
    if (loading_.contains(start) || (index >= count_ && finished_))
        return std::nullopt;
    loading_.insert(start);
    loadTask(CancellationToken(), start, generation_);
    return std::nullopt;
}

GuiTask QueryModel::loadTask(CancellationToken, int start, std::int64_t loadGeneration) {
    try {
        const QueryPage page = co_await on(this, executor_->page(start));
        if (generation_ != loadGeneration)
            co_return;
        loading_.remove(start);
        accept(page, start);
    } catch (...) {
        if (generation_ != loadGeneration)
            co_return;
        loading_.remove(start);
        if (workspace)
            workspace->show(std::current_exception());
    }
}

void QueryModel::preview(int row, int column) {
    if (row < 0 || row >= count_ || column < 0 || column >= columns_.size())
        return;
    const std::optional<QString> source = workspace ? workspace->url() : std::nullopt;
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
