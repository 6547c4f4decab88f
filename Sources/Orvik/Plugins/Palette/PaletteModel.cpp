/*
 * Holds what one opening of the palette captured, and runs plugin commands and read actions on it.
 * The three ways to open all start with close(), set their mode, table and database, and end in
 * finishOpening, which lists what the mode offers. Work runs as coroutines on the one task shared
 * with the catalog and the output; each awaited step yields nothing when the run must not go on,
 * and the coroutine then returns without publishing. A file or clipboard grant waits in four
 * fields until a run, a cancel or a permission change takes it. Write actions and the other sheets
 * are only requested by signal.
 */
#include "Orvik/Plugins/Palette/PaletteModel.h"

#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Manager/PluginManager.h"

#include <QtConcurrent/QtConcurrentRun>

#include <utility>

namespace orvik {

namespace {

// Permission names as plugins hold them. Each is tested here before the palette passes on a
// selection, takes a grant, notes a write or lets output be saved.
const QString selectionRead = QStringLiteral("selection.read");
const QString databaseWrite = QStringLiteral("database.write");
const QString fileReadSelected = QStringLiteral("file.readSelected");
const QString fileWriteSelected = QStringLiteral("file.writeSelected");
const QString clipboardRead = QStringLiteral("clipboard.read");

// The native format of the listed importer or exporter `id` of `plugin`; none when unlisted.
template <class Listed>
std::optional<QString> nativeFormatOf(const QMap<QString, QList<Listed>>& lists, const QString& plugin,
                                      const QString& id) {
    // An unknown plugin yields an empty list, so the loop is skipped and the result is nullopt.
    for (const Listed& listed : lists.value(plugin)) {
        if (listed.id == id)
            return listed.nativeFormat;
    }
    return std::nullopt;
}

} // namespace

// The catalog and the output are built from the members `manager_` and `task_`, not from the
// parameter, which has been moved from by then. This relies on the declaration order in the class.
PluginPaletteModel::PluginPaletteModel(std::shared_ptr<PluginManager> manager, QObject* parent)
    : WindowFeature(parent), manager_(std::move(manager)), catalog_(manager_, task_), output_(manager_, task_) {
    connect(&task_, &PluginPaletteTask::busyChanged, this, &PluginPaletteModel::busyChanged);
    connect(&task_, &PluginPaletteTask::errorChanged, this, &PluginPaletteModel::errorChanged);
}

PluginPaletteModel::~PluginPaletteModel() = default;

void PluginPaletteModel::clearGrant() {
    // Noted before the fields are reset, so that listeners hear only of a real change; clearing
    // twice signals once.
    const bool held = fileGrant_ || clipboardGrant_ || grantPlugin_ || grantRevision_;
    fileGrant_.reset();
    clipboardGrant_.reset();
    grantPlugin_.reset();
    grantRevision_.reset();
    if (held)
        Q_EMIT grantChanged();
}

PluginPaletteModel::Mode PluginPaletteModel::mode() const {
    // close() resets both fields and each opening sets at most one, so the order of these tests
    // decides nothing in practice.
    if (databaseActionMode_)
        return Mode::databaseActions;
    return tableName_ ? Mode::tableActions : Mode::command;
}

// MARK: Opening and closing

void PluginPaletteModel::open(const Opening& opening) {
    // Comes first because it resets the very fields set below, and it cancels a task still running
    // for the previous opening.
    close();
    database_ = opening.database;
    importTable_ = opening.importTable;
    // A cell identity exists only for a text cell.
    const std::optional<SQLiteValue>& selection = opening.selection;
    // A selected integer 7 gives a default context, without text or cell identity, but its value
    // is still captured below. The fields that follow must be set after this assignment, which
    // replaces the whole context.
    context_ = selection && selection->kind() == SQLiteValue::Kind::Text
                   ? PluginContext::withSelection(selection->textValue(), opening.cell)
                   : PluginContext();
    context_.grid = opening.grid;
    context_.table = opening.importTable;
    context_.value = selection ? PluginSQLValue::capture(*selection) : std::nullopt;
    finishOpening();
}

void PluginPaletteModel::openTableActions(const QString& table, const std::shared_ptr<PluginDatabase>& database) {
    close();
    tableName_ = table;
    // Lets the importers and exporters address the same table as the actions. The context stays
    // the empty one left by close().
    importTable_ = table;
    database_ = database;
    finishOpening();
}

void PluginPaletteModel::openDatabaseActions(const std::shared_ptr<PluginDatabase>& database) {
    close();
    // No table is set in this mode, so openImporter and openExporter do nothing.
    databaseActionMode_ = true;
    database_ = database;
    finishOpening();
}

void PluginPaletteModel::finishOpening() {
    attemptedWrite_ = false;
    Q_EMIT opened();
    Q_EMIT modeChanged();
    // Listed last, since mode() depends on the fields the opening has just set.
    catalog_.list(mode());
}

void PluginPaletteModel::close() {
    output_.discard();
    // Emitted while the database and the tables are still set, so the sheets close before the
    // palette lets go of them. `attemptedWrite_` is left alone below, for the window to read
    // afterwards.
    Q_EMIT closing();
    importTable_.reset();
    databaseActionMode_ = false;
    tableName_.reset();
    cancel();
    output_.clear();
    task_.setError(std::nullopt);
    context_ = PluginContext();
    database_.reset();
    catalog_.close();
    Q_EMIT modeChanged();
}

void PluginPaletteModel::cancel() {
    clearGrant();
    catalog_.dismissInstall();
    output_.cancel();
    // Also keeps a file that is still being read from becoming a grant after the pending one was
    // dropped.
    task_.cancel();
}

// MARK: Running

void PluginPaletteModel::run(const InstalledPlugin& plugin, const PluginCommand& command, bool writeApproved) {
    output_.clear();
    // A copy, so the grant added below never enters `context_` and cannot reach a later run.
    PluginContext input = plugin.permissions.contains(selectionRead) ? context_ : PluginContext();
    // With a file granted to plugin A, running plugin B gives B no file, and A's grant is gone
    // afterwards all the same. The revision passed on is the one noted when the grant was made,
    // not the current one.
    if (grantPlugin_ && *grantPlugin_ == plugin.id) {
        input.file = fileGrant_ ? std::optional<QJsonObject>(fileGrant_->toJsonObject()) : std::nullopt;
        input.clipboard = clipboardGrant_;
        input.permissionRevision = grantRevision_;
    } else {
        input.file.reset();
        input.clipboard.reset();
        input.permissionRevision.reset();
    }
    // The next run consumes the grant, whichever plugin it runs.
    clearGrant();
    task_.start([&](std::uint64_t ticket) {
        return runTask(CancellationToken(), ticket, plugin, command, std::move(input), writeApproved);
    });
}

// The coroutines take their arguments by value, because the caller's references may have ended
// when they resume.
GuiTask PluginPaletteModel::runTask(CancellationToken token, std::uint64_t ticket, InstalledPlugin plugin,
                                    PluginCommand command, PluginContext input, bool writeApproved) {
    // Set before the run starts, so a command that fails or is cancelled halfway still counts as a
    // possible write.
    if (plugin.permissions.contains(databaseWrite) && writeApproved)
        attemptedWrite_ = true;
    std::optional<PluginOutput> output =
        co_await task_.step(this, ticket, token,
                            manager_->run(plugin.id, command.id, std::move(input), database_, writeApproved,
                                          output_.log(ticket), token));
    if (!output)
        co_return;
    // A second step: if it yields nothing, the output of the finished command is not shown.
    const std::optional<bool> mayCopy = co_await task_.step(this, ticket, token, manager_->mayCopy(plugin.id));
    if (!mayCopy)
        co_return;
    output_.show(std::move(*output), plugin.id, *mayCopy, plugin.permissions.contains(fileWriteSelected));
    task_.end(ticket, token, {});
}

void PluginPaletteModel::runTableAction(const InstalledPlugin& plugin, const PluginCommand& action) {
    if (!tableName_)
        return;
    startAction(plugin, action, tableName_);
}

void PluginPaletteModel::runDatabaseAction(const InstalledPlugin& plugin, const PluginCommand& action) {
    if (!databaseActionMode_)
        return;
    startAction(plugin, action, std::nullopt);
}

void PluginPaletteModel::startAction(const InstalledPlugin& plugin, const PluginCommand& action,
                                     std::optional<QString> table) {
    // The job is built from the action's id and title, and a missing table marks a database
    // action. The palette's own output and task are left as they are.
    if (action.mode == u"write" && database_) {
        // The job panel prepares, reviews and commits the change.
        PluginJob job{action.id, action.title, QStringLiteral("write"), true, std::nullopt};
        Q_EMIT jobRequested(InstalledJob{plugin.id, plugin.name, std::move(job)},
                            PluginJobActionContext{action.id, std::move(table)});
        return;
    }
    output_.clear();
    task_.start([&](std::uint64_t ticket) {
        return actionTask(CancellationToken(), ticket, plugin.id, action.id, std::move(table));
    });
}

GuiTask PluginPaletteModel::actionTask(CancellationToken token, std::uint64_t ticket, QString plugin, QString action,
                                       std::optional<QString> table) {
    // Whether a table was given picks the manager's call, and only that call is made.
    std::optional<PluginOutput> output =
        co_await task_.step(this, ticket, token,
                            table ? manager_->runTableAction(plugin, action, *table, database_, token)
                                  : manager_->runDatabaseAction(plugin, action, database_, token));
    if (!output)
        co_return;
    const std::optional<bool> mayCopy = co_await task_.step(this, ticket, token, manager_->mayCopy(plugin));
    if (!mayCopy)
        co_return;
    // An action's output is never saved.
    output_.show(std::move(*output), plugin, *mayCopy, false);
    task_.end(ticket, token, {});
}

void PluginPaletteModel::attachFile(const QString& path, const InstalledPlugin& plugin) {
    if (!plugin.permissions.contains(fileReadSelected))
        return;
    // The old grant goes before the read, so a read that fails leaves no grant at all.
    clearGrant();
    // Noted before the read starts, so the grant carries the revision under which the file was
    // chosen, even if permissions change meanwhile.
    const std::optional<std::int64_t> revision = catalog_.permissionRevision();
    task_.start(
        [&](std::uint64_t ticket) { return attachTask(CancellationToken(), ticket, path, plugin.id, revision); });
}

GuiTask PluginPaletteModel::attachTask(CancellationToken token, std::uint64_t ticket, QString path, QString plugin,
                                       std::optional<std::int64_t> revision) {
    // Off the GUI thread: the GUI never waits on file input.
    std::optional<PluginFileInput> file = co_await task_.step(
        this, ticket, token, QtConcurrent::run([path, token] { return PluginFileInput::read(path, token); }));
    if (!file)
        co_return;
    // File, plugin and revision are set together before the signal, so listeners never see a grant
    // without its owner.
    fileGrant_ = std::move(file);
    grantPlugin_ = plugin;
    grantRevision_ = revision;
    Q_EMIT grantChanged();
    task_.end(ticket, token, {});
}

void PluginPaletteModel::shareClipboard(const std::optional<QString>& text, const InstalledPlugin& plugin) {
    // Refused while busy, and an existing grant is kept then. Past this point the old grant is
    // dropped even if the new text is turned down.
    if (busy() || !plugin.permissions.contains(clipboardRead))
        return;
    clearGrant();
    // Counted in UTF-8 bytes, not characters: 40,000 letters "é" take 80,000 bytes and are
    // refused, while exactly 65,536 bytes pass. Empty text is accepted; absent text gives the same
    // error as text that is too long.
    if (!text || text->toUtf8().size() > clipboardByteLimit) {
        task_.setError(QStringLiteral("Clipboard must contain at most 64 KiB of text."));
        return;
    }
    clipboardGrant_ = *text;
    grantPlugin_ = plugin.id;
    grantRevision_ = catalog_.permissionRevision();
    Q_EMIT grantChanged();
}

void PluginPaletteModel::install() {
    // Without a review waiting there is nothing to install, and the pending grant stays.
    if (!catalog_.installReview())
        return;
    clearGrant();
    catalog_.install();
}

void PluginPaletteModel::enable(const InstalledPlugin& plugin, bool enabled) {
    // Applies to disabling as well as enabling, and drops the grant whichever plugin it was made
    // for.
    clearGrant();
    output_.clear();
    catalog_.enable(plugin, enabled);
}

// MARK: The other sheets

void PluginPaletteModel::openJob(const InstalledJob& job) {
    if (database_)
        Q_EMIT jobRequested(job, std::nullopt);
}

void PluginPaletteModel::openInspector(const InstalledInspector& inspector) { Q_EMIT inspectorRequested(inspector); }

void PluginPaletteModel::openWorkspaces() {
    if (database_ && !busy())
        Q_EMIT workspacesRequested();
}

void PluginPaletteModel::openAppUpgrade() {
    if (database_)
        Q_EMIT appUpgradeRequested();
}

void PluginPaletteModel::openImporter(const QString& plugin, const QString& importer) {
    // The table comes from the window's selection in command mode or from the actions' table. The
    // native format is looked up in the catalog at the moment of the request.
    if (importTable_ && database_)
        Q_EMIT importerRequested(plugin, importer, *importTable_,
                                 nativeFormatOf(catalog_.importers(), plugin, importer));
}

void PluginPaletteModel::openExporter(const QString& plugin, const QString& exporter) {
    if (importTable_ && database_)
        Q_EMIT exporterRequested(plugin, exporter, *importTable_,
                                 nativeFormatOf(catalog_.exporters(), plugin, exporter));
}

} // namespace orvik
