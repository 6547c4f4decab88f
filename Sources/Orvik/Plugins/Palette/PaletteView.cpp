/*
 * Shows a window-modal sheet that lists plugin commands or actions, runs the chosen one through
 * the model and shows its log, result and error, along with file and clipboard grants, other
 * plugin tools and the installed plugins. The constructor builds the widgets once, connects to the
 * model's signals and then fills the sections; afterwards a signal updates just the sections that
 * depend on it. A list row carries only a string key, and the current entry is looked up afresh in
 * the filtered list whenever it is needed. Questions and file panels open without blocking, so
 * their handlers test the model pointer again when the answer arrives.
 */
#include "Orvik/Plugins/Palette/PaletteView.h"

#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Plugins/Package/PluginCapabilities.h"
#include "Orvik/Kit/Buttons.h"
#include "Orvik/Kit/PluginText.h"
#include "Orvik/Kit/SheetText.h"
#include "Orvik/Plugins/Palette/PaletteModel.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace orvik {

namespace {

using Mode = PluginPaletteModel::Mode;

// The permission that makes `runSelected` ask first. It is looked up in the plugin's own
// permission list, so the question comes for each command of such a plugin, whether or not that
// command writes.
const QString databaseWrite = QStringLiteral("database.write");

// The kinds reach `showFilePanel` as a plain int. Its switch names the first two and serves
// `installPanel` from the default branch, so a new kind needs a case of its own there and in the
// handler of the chosen file.
enum FilePanel { attachPanel, savePanel, installPanel };

// Makes a horizontal strip without margins and hands its layout back through `layout`, to which
// the caller then adds the children. Because the strip is a widget and not a bare layout, it can
// be hidden, or disabled together with its children, in one call.
QWidget* row(QWidget* parent, QHBoxLayout*& layout) {
    auto* widget = new QWidget(parent);
    layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    return widget;
}

// A column that scrolls once it is taller than `height`.
QScrollArea* scrollingColumn(QWidget* content, int height, QWidget* parent) {
    auto* area = new QScrollArea(parent);
    // The area takes ownership of `content` here, which is why the callers create it without a
    // parent.
    area->setWidget(content);
    // Lets the content follow the width of the viewport. With the horizontal scroll bar switched
    // off below, content that kept a larger width of its own would be cut off with no way to reach
    // the rest.
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setMaximumHeight(height);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return area;
}

// Describes the keys in the order given and puts the separator only between them: two keys with ";
// " give one line with a single semicolon, three keys with a line break give three lines, and an
// empty list gives an empty text.
QString permissionTexts(const QStringList& keys, const QString& separator) {
    QStringList texts;
    for (const QString& key : keys)
        texts << PluginPermissions::describe(key);
    return texts.join(separator);
}

} // namespace

// MARK: Building

PluginPaletteView::PluginPaletteView(PluginPaletteModel& model, QWidget* parent) : QDialog(parent), model_(&model) {
    setObjectName(QStringLiteral("pluginPalette"));
    setWindowTitle(QStringLiteral("Plugin Commands"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(620);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    // Binds the sheet to the size its layout asks for, so it grows and shrinks as the running row,
    // the log or the result appear and vanish, and the user cannot resize it.
    column->setSizeConstraint(QLayout::SetFixedSize);
    // The sections are built in the order in which they stand from top to bottom. All of them must
    // exist before the first `refresh`, which touches widgets from several sections at once.
    buildCommandList(column);
    column->addWidget(buildGrantRow());
    column->addWidget(buildRunningRow());
    error_ = captionLabel(this, false);
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    markAsError(error_);
    column->addWidget(error_);
    column->addWidget(buildLog());
    column->addWidget(buildOutput());
    column->addWidget(buildTools());
    buildInstalled(column);
    empty_ = captionLabel(this, true);
    column->addWidget(empty_);
    auto* closing = new QHBoxLayout();
    closing->addStretch();
    done_ = pushButton(QStringLiteral("Done"), this);
    connect(done_, &QPushButton::clicked, this, &QDialog::reject);
    closing->addWidget(done_);
    column->addLayout(closing);

    // Connecting to a signal tells nothing about what the model already holds, so after the
    // connections are made each section is filled once by hand. That includes an install review
    // that was already waiting when the sheet was created.
    followModel();
    refresh();
    rebuildCommands();
    rebuildMenus();
    rebuildPlugins();
    refreshLogs();
    refreshOutput();
    followInstallReview();
}

void PluginPaletteView::buildCommandList(QVBoxLayout* column) {
    title_ = new QLabel(this);
    title_->setFont(titleFont(font()));
    column->addWidget(title_);

    search_ = new QLineEdit(this);
    search_->setClearButtonEnabled(true);
    // Each edit filters the list again. `rebuildCommands` ends in `refresh`, so the Run button,
    // the empty notice and the grant row follow the typing too.
    connect(search_, &QLineEdit::textChanged, this, [this] { rebuildCommands(); });
    column->addWidget(search_);

    list_ = new QListWidget(this);
    // The width is the sheet's 620 less the column's margin of 20 on either side: 620 - 2 * 20 =
    // 580. Changing one of these numbers means changing the others.
    list_->setFixedSize(580, 100);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    followSelectionInRows(list_);
    // A null item means that no row is current any more. The remembered key is kept in that case,
    // so the same command can be found again later; only a real row replaces it.
    connect(list_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
        if (item)
            selectedCommand_ = item->data(Qt::UserRole).toString();
        refreshGrant();
    });
    // Activation, by double click or the Enter key depending on the platform, takes the same way
    // as the Run button and so passes the same checks.
    connect(list_, &QListWidget::itemActivated, this, [this] { runSelected(); });
    column->addWidget(list_);

    QHBoxLayout* footer = nullptr;
    QWidget* footerRow = row(this, footer);
    hint_ = captionLabel(footerRow, true);
    footer->addWidget(hint_, 1);
    run_ = new QPushButton(QStringLiteral("Run"), footerRow);
    // As the default button, Run is what Enter presses while the search field has the focus: the
    // user can type a few letters and run the remembered command or, if that is not listed, the
    // first match.
    run_->setDefault(true);
    run_->setAutoDefault(true);
    connect(run_, &QPushButton::clicked, this, [this] { runSelected(); });
    footer->addWidget(run_);
    column->addWidget(footerRow);
}

// The one-shot grants of the current plugin.
QWidget* PluginPaletteView::buildGrantRow() {
    QHBoxLayout* grants = nullptr;
    grantRow_ = row(this, grants);
    attach_ = new QPushButton(QStringLiteral("Attach File…"), grantRow_);
    connect(attach_, &QPushButton::clicked, this, [this] { showFilePanel(attachPanel); });
    grants->addWidget(attach_);
    share_ = new QPushButton(QStringLiteral("Share Clipboard"), grantRow_);
    connect(share_, &QPushButton::clicked, this, [this] {
        // Looked up at the click and not captured when the button was built, so the text is
        // granted to the plugin that is current now.
        const std::optional<Entry> entry = currentEntry();
        if (!model_ || !entry)
            return;
        // The text as it is at the click, untrimmed; none when the clipboard holds no text.
        const QMimeData* data = QApplication::clipboard()->mimeData();
        const std::optional<QString> text =
            data && data->hasText() ? std::optional<QString>(QApplication::clipboard()->text()) : std::nullopt;
        model_->shareClipboard(text, entry->first);
    });
    grants->addWidget(share_);
    grantStatus_ = captionLabel(grantRow_, false);
    grantStatus_->setWordWrap(false);
    grants->addWidget(grantStatus_);
    clearGrant_ = new QPushButton(QStringLiteral("Clear"), grantRow_);
    connect(clearGrant_, &QPushButton::clicked, this, [this] {
        if (model_)
            model_->clearGrant();
    });
    grants->addWidget(clearGrant_);
    grants->addStretch();
    return grantRow_;
}

// The row that `refresh` shows while the model is busy. It stands beside the sections that are
// disabled during that time and not inside one of them, so Cancel stays usable.
QWidget* PluginPaletteView::buildRunningRow() {
    QHBoxLayout* running = nullptr;
    runningRow_ = row(this, running);
    running->addWidget(busyIndicator(runningRow_));
    running->addWidget(new QLabel(QStringLiteral("Working…"), runningRow_));
    running->addStretch();
    cancel_ = pushButton(QStringLiteral("Cancel"), runningRow_);
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (model_)
            model_->cancel();
    });
    running->addWidget(cancel_);
    return runningRow_;
}

// The log is a single label that `refreshLogs` rewrites as a whole, so a mouse selection can run
// over several lines. The scroll area keeps it to a height of 100 however many events arrive.
QWidget* PluginPaletteView::buildLog() {
    auto* logContent = new QWidget();
    auto* logLayout = new QVBoxLayout(logContent);
    logLayout->setContentsMargins(0, 0, 0, 0);
    logLines_ = captionLabel(logContent, false);
    logLines_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    logLines_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    logLayout->addWidget(logLines_);
    logLayout->addStretch();
    logGroup_ = new CollapsibleGroup(scrollingColumn(logContent, 100, nullptr), this);
    return logGroup_;
}

QWidget* PluginPaletteView::buildOutput() {
    outputArea_ = new QWidget(this);
    auto* output = new QVBoxLayout(outputArea_);
    output->setContentsMargins(0, 0, 0, 0);
    output->setSpacing(6);
    outputTitle_ = new QLabel(outputArea_);
    outputTitle_->setFont(headlineFont(font()));
    output->addWidget(outputTitle_);
    outputText_ = new QPlainTextEdit(outputArea_);
    outputText_->setReadOnly(true);
    outputText_->setFont(monospacedCaptionFont());
    outputText_->setFixedHeight(140);
    // Has to come after `setReadOnly`, which sets these flags itself and would take the keyboard
    // selection away again.
    outputText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    output->addWidget(outputText_);
    QHBoxLayout* outputButtons = nullptr;
    QWidget* outputRow = row(outputArea_, outputButtons);
    copy_ = pushButton(QStringLiteral("Copy Result"), outputRow);
    connect(copy_, &QPushButton::clicked, this, [this] {
        // The copy is left to the run output and is not taken from the text field, whose text went
        // through `isolatedPluginLines` for display.
        if (model_)
            model_->runOutput().copy();
    });
    outputButtons->addWidget(copy_);
    save_ = pushButton(QStringLiteral("Save Result…"), outputRow);
    connect(save_, &QPushButton::clicked, this, [this] { showFilePanel(savePanel); });
    outputButtons->addWidget(save_);
    outputButtons->addStretch();
    output->addWidget(outputRow);
    return outputArea_;
}

// The other plugin tools of the window.
QWidget* PluginPaletteView::buildTools() {
    QHBoxLayout* toolLayout = nullptr;
    tools_ = row(this, toolLayout);
    // `rebuildMenus` fills the menus of these buttons later and calls `menu()` on them without
    // creating one, so a button made here must already come with its menu.
    inspectors_ = menuButton(QStringLiteral("Inspectors"), tools_);
    toolLayout->addWidget(inspectors_);
    jobs_ = menuButton(QStringLiteral("Jobs"), tools_);
    toolLayout->addWidget(jobs_);
    workspaces_ = pushButton(QStringLiteral("Workspaces…"), tools_);
    connect(workspaces_, &QPushButton::clicked, this, [this] {
        if (model_)
            model_->openWorkspaces();
    });
    toolLayout->addWidget(workspaces_);
    appDatabase_ = pushButton(QStringLiteral("App Database…"), tools_);
    connect(appDatabase_, &QPushButton::clicked, this, [this] {
        if (model_)
            model_->openAppUpgrade();
    });
    toolLayout->addWidget(appDatabase_);
    importers_ = menuButton(QStringLiteral("Importers"), tools_);
    toolLayout->addWidget(importers_);
    exporters_ = menuButton(QStringLiteral("Exporters"), tools_);
    toolLayout->addWidget(exporters_);
    toolLayout->addStretch();
    return tools_;
}

// Local installation and the installed plugins.
void PluginPaletteView::buildInstalled(QVBoxLayout* column) {
    install_ = pushButton(QStringLiteral("Install Local Plugin…"), this);
    connect(install_, &QPushButton::clicked, this, [this] { showFilePanel(installPanel); });
    auto* installRow = new QHBoxLayout();
    installRow->addWidget(install_);
    installRow->addStretch();
    column->addLayout(installRow);

    auto* pluginContent = new QWidget();
    // Only the layout is kept as a member: `rebuildPlugins` empties and refills it, and gets the
    // parent for new rows from its `parentWidget()`.
    pluginRows_ = new QVBoxLayout(pluginContent);
    pluginRows_->setContentsMargins(0, 0, 0, 0);
    pluginRows_->setSpacing(10);
    pluginsGroup_ = new CollapsibleGroup(scrollingColumn(pluginContent, 120, nullptr), this);
    pluginsGroup_->setTitle(QStringLiteral("Installed plugins"));
    column->addWidget(pluginsGroup_);
}

// Connects each signal to the sections that read what it reports. A change of mode leaves the
// plugin rows alone, since they look the same in each mode, while a change of busy rebuilds them,
// because their buttons take their enabled state when they are made. The view is the context of
// the connections, so Qt drops them when it is destroyed.
void PluginPaletteView::followModel() {
    PluginPaletteModel& model = *model_;
    connect(&model.catalog(), &PluginCatalogModel::listsChanged, this, [this] {
        rebuildCommands();
        rebuildMenus();
        rebuildPlugins();
    });
    connect(&model, &PluginPaletteModel::modeChanged, this, [this] {
        refresh();
        rebuildCommands();
        rebuildMenus();
    });
    connect(&model, &PluginPaletteModel::busyChanged, this, [this] {
        refresh();
        rebuildPlugins();
    });
    connect(&model, &PluginPaletteModel::errorChanged, this, &PluginPaletteView::refresh);
    connect(&model.runOutput(), &PluginRunOutput::logsChanged, this, &PluginPaletteView::refreshLogs);
    connect(&model.runOutput(), &PluginRunOutput::outputChanged, this, &PluginPaletteView::refreshOutput);
    connect(&model, &PluginPaletteModel::grantChanged, this, &PluginPaletteView::refreshGrant);
    connect(&model.catalog(), &PluginCatalogModel::installReviewChanged, this,
            &PluginPaletteView::followInstallReview);
}

PluginPaletteView::~PluginPaletteView() = default;

// Puts the focus into the search field each time the sheet is shown, after the base class has
// handled the event, so typing filters at once.
void PluginPaletteView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    search_->setFocus(Qt::OtherFocusReason);
}

// The Done button, Escape and the window's close button all end in `done`, so the model is closed
// in this one place. It is told first, before the base class hides the sheet and emits `finished`.
void PluginPaletteView::done(int result) {
    if (model_)
        model_->close();
    QDialog::done(result);
}

// MARK: The command list

QString PluginPaletteView::rowKey(const Entry& entry) { return entry.first.id + u'/' + entry.second.id; }

// Builds the list anew on each call: enabled plugins in catalog order, each with its entries in
// their own order, picked by mode and narrowed by the search text. Rows, the current entry and the
// empty notice all come from here and so agree with each other. Without a model the list is empty.
QList<PluginPaletteView::Entry> PluginPaletteView::commands() const {
    QList<Entry> listed;
    if (!model_)
        return listed;
    const Mode current = model_->mode();
    // The field's text is used as typed, spaces included: "run " with a trailing space matches
    // "Run all" but not "Rerun". Case does not matter, as both sides are lowered by the rules of
    // the user's locale.
    const QString needle = search_->text();
    const QLocale locale;
    const auto contains = [&](const QString& text) {
        return locale.toLower(text).contains(locale.toLower(needle));
    };
    for (const InstalledPlugin& plugin : model_->catalog().plugins()) {
        if (!plugin.enabled)
            continue;
        const PluginCatalogModel& catalog = model_->catalog();
        // A plugin with no entry under its id gets an empty list from `value` and so adds no rows
        // in that mode.
        const QList<PluginCommand> entries = current == Mode::databaseActions ? catalog.databaseActions().value(plugin.id)
                                             : current == Mode::tableActions ? catalog.tableActions().value(plugin.id)
                                                                             : plugin.commands;
        for (const PluginCommand& entry : entries) {
            // A match on the plugin's name lists all its entries. Searching "exp" in a plugin
            // named "Export Kit" keeps "Count rows" as well, while in one named "Tools" it keeps
            // "Export rows" and drops "Count rows".
            if (needle.isEmpty() || contains(entry.title) || contains(plugin.name))
                listed.append(Entry{plugin, entry});
        }
    }
    return listed;
}

// Finds the remembered command by key and falls back to the first listed one; only an empty list
// gives nothing. The fallback does not change the remembered key: if "x/2" is filtered out, "x/1"
// may stand in for it, and clearing the search brings "x/2" back.
std::optional<PluginPaletteView::Entry> PluginPaletteView::currentEntry() const {
    const QList<Entry> listed = commands();
    for (const Entry& entry : listed) {
        if (rowKey(entry) == selectedCommand_)
            return entry;
    }
    if (listed.isEmpty())
        return std::nullopt;
    return listed.first();
}

void PluginPaletteView::runSelected() {
    // Repeats in code what the disabled list and button express on screen, so a request that
    // arrives by another way during a run starts nothing either.
    if (!model_ || model_->busy())
        return;
    const std::optional<Entry> entry = currentEntry();
    if (!entry)
        return;
    // Database and table actions go straight to their own model methods; the question before a run
    // belongs to command mode alone.
    switch (model_->mode()) {
    case Mode::databaseActions:
        model_->runDatabaseAction(entry->first, entry->second);
        return;
    case Mode::tableActions:
        model_->runTableAction(entry->first, entry->second);
        return;
    case Mode::command:
        // A plugin that may write runs only once the user confirmed it.
        if (entry->first.permissions.contains(databaseWrite)) {
            showEditingAlert(*entry);
            return;
        }
        // The last argument says whether the user confirmed the run. It is false here, for a
        // plugin without the write permission, and true only when the editing alert was answered
        // with its confirming button.
        model_->run(entry->first, entry->second, false);
        return;
    }
}

void PluginPaletteView::rebuildCommands() {
    const QList<Entry> listed = commands();
    // Silences the list until the method returns. Otherwise a change of the current row during the
    // rebuild would run the selection handler, which writes `selectedCommand_` and refreshes the
    // grant row while the rows are still being replaced.
    const QSignalBlocker blocker(list_);
    list_->clear();
    for (const Entry& entry : listed) {
        auto* item = new QListWidgetItem(list_);
        // The key joins plugin id and command id with a slash, such as "a/b", so two plugins can
        // use the same command id and their rows are still told apart.
        item->setData(Qt::UserRole, rowKey(entry));
        auto* line = new QWidget();
        auto* layout = new QHBoxLayout(line);
        layout->setContentsMargins(6, 2, 6, 2);
        // The row keeps to the list's width however long its texts are: the plugin's name takes at
        // most a third of it, the title what is left, and a text cut short is whole in its tool tip.
        layout->addWidget(elidedPlainLabel(line, entry.second.title), 1);
        auto* plugin = new QLabel(line);
        const QString name = isolatedPluginText(entry.first.name);
        // The list has a fixed width, so the limit is known before the sheet is first shown: 580 /
        // 3 gives 193 pixels in whole numbers.
        setPlainLabel(plugin, elidedIsolatedText(plugin->fontMetrics(), name, list_->width() / 3));
        setPlainToolTip(plugin, name);
        plugin->setForegroundRole(QPalette::PlaceholderText);
        layout->addWidget(plugin);
        // The item has no text of its own, so its height must come from the widget that is laid
        // over it.
        item->setSizeHint(line->sizeHint());
        // The list takes over the row widget here and deletes it with its item, so `clear` at the
        // next rebuild leaves none behind.
        list_->setItemWidget(item, line);
        // The items are new objects after each rebuild, so the current row is restored by key. If
        // the remembered command is filtered out, no row is made current here.
        if (rowKey(entry) == selectedCommand_)
            list_->setCurrentItem(item);
    }
    // The filter may have emptied the list or changed which entry is current, so everything that
    // depends on either is brought up to date, even when the mode and busy are unchanged.
    refresh();
}

// MARK: Sections

void PluginPaletteView::refresh() {
    if (!model_)
        return;
    // Mode picks the wording, busy locks the controls, and an empty list decides on Run and the
    // notice. All three are read anew on each call, so the method can be called at any time and in
    // any order with the rebuilds.
    const Mode current = model_->mode();
    const bool busy = model_->busy();
    const bool empty = commands().isEmpty();
    switch (current) {
    case Mode::databaseActions:
        title_->setText(QStringLiteral("Database Actions"));
        search_->setPlaceholderText(QStringLiteral("Find a database action"));
        hint_->setText(QStringLiteral("Actions for this database. Writes require review and a recovery snapshot."));
        break;
    case Mode::tableActions:
        title_->setText(QStringLiteral("Table Actions"));
        search_->setPlaceholderText(QStringLiteral("Find a table action"));
        hint_->setText(QStringLiteral("Actions for table: ") + isolatedName(model_->tableName().value_or(QString())));
        break;
    case Mode::command:
        title_->setText(QStringLiteral("Commands"));
        search_->setPlaceholderText(QStringLiteral("Find a command"));
        hint_->setText(QStringLiteral("Commands use the loaded selection captured when this panel opened."));
        break;
    }
    // The controls locked in this method would start another operation during a run. The grant row
    // and the plugin buttons are locked in their own methods, and the search field stays open,
    // since filtering starts nothing.
    list_->setEnabled(!busy);
    run_->setEnabled(!busy && !empty);
    runningRow_->setVisible(busy);
    // The line may be what a plugin wrote.
    error_->setText(isolatedPluginText(model_->error().value_or(QString())));
    error_->setVisible(model_->error().has_value());
    tools_->setEnabled(!busy);
    install_->setEnabled(!busy);
    save_->setEnabled(!busy);
    const QList<InstalledPlugin>& plugins = model_->catalog().plugins();
    // An empty list has two causes that need different advice: nothing matches the mode and
    // search, or no plugin is enabled. A catalog without plugins counts as the second, because
    // `any_of` is false for an empty range.
    const bool anyEnabled = std::any_of(plugins.cbegin(), plugins.cend(),
                                        [](const InstalledPlugin& plugin) { return plugin.enabled; });
    empty_->setText(anyEnabled ? QStringLiteral("No matching actions available. Plugins may provide other kinds of tools.")
                               : QStringLiteral("Enable a plugin under Installed plugins to use its actions."));
    empty_->setVisible(empty && !busy);
    refreshGrant();
}

// Runs after each change of row, grant, mode or busy. The row is shown only in command mode and
// with a current entry, so the rest of the method can rely on that entry.
void PluginPaletteView::refreshGrant() {
    if (!model_)
        return;
    const std::optional<Entry> entry = currentEntry();
    const bool shown = model_->mode() == Mode::command && entry;
    grantRow_->setVisible(shown);
    if (!shown)
        return;
    grantRow_->setEnabled(!model_->busy());
    const InstalledPlugin& plugin = entry->first;
    // Each button is offered only if the plugin's permission list names what it grants; a plugin
    // that lists neither permission is offered neither button.
    attach_->setVisible(plugin.permissions.contains(QStringLiteral("file.readSelected")));
    share_->setVisible(plugin.permissions.contains(QStringLiteral("clipboard.read")));
    // A grant held for another plugin shows nothing here.
    const bool held = model_->grantPlugin() == plugin.id;
    // With a file attached for one plugin, moving to a command of another hides the status and
    // Clear, and moving back shows them again; this view clears nothing on the way.
    grantStatus_->setVisible(held);
    clearGrant_->setVisible(held);
    if (held)
        setPlainLabel(grantStatus_, model_->fileGrant() ? QStringLiteral("Attached: ") + model_->fileGrant()->name
                                                        : QStringLiteral("Clipboard shared for next run"));
}

void PluginPaletteView::refreshLogs() {
    if (!model_)
        return;
    const QList<PluginJobEvent>& logs = model_->runOutput().logs();
    logGroup_->setVisible(!logs.isEmpty());
    logGroup_->setTitle(QStringLiteral("Command Log (%1)").arg(logs.size()));
    QStringList lines;
    // Missing parts get defaults: an event without a level and with the message "done" reads
    // "info: done", and one without a message ends after the colon.
    for (const PluginJobEvent& event : logs)
        lines << event.level.value_or(QStringLiteral("info")) + QStringLiteral(": ") +
                     isolatedPluginText(event.message.value_or(QString()));
    setPlainLabel(logLines_, lines.join(u'\n'));
}

void PluginPaletteView::refreshOutput() {
    if (!model_)
        return;
    const PluginRunOutput& run = model_->runOutput();
    const std::optional<PluginOutput>& output = run.output();
    outputArea_->setVisible(output.has_value());
    // Without a result the old title and text are removed and not merely hidden with the area, so
    // nothing of an earlier run stays in the widgets.
    if (output) {
        setPlainLabel(outputTitle_, isolatedPluginText(output->title));
        outputText_->setPlainText(isolatedPluginLines(output->text));
    } else {
        outputTitle_->clear();
        outputText_->clear();
    }
    // Whether a result may be copied or saved is the run output's decision, asked again at each
    // change. A result can therefore be on screen with one button, both or neither.
    copy_->setVisible(run.canCopy());
    save_->setVisible(run.canSave());
    // The output can change while the model is still busy, so the state is set here too and not
    // only in `refresh`.
    save_->setEnabled(!model_->busy());
}

void PluginPaletteView::rebuildMenus() {
    if (!model_)
        return;
    PluginPaletteModel& model = *model_;
    const PluginCatalogModel& catalog = model.catalog();
    const bool commandMode = model.mode() == Mode::command;
    const bool database = model.database() != nullptr;

    QMenu* menu = inspectors_->menu();
    // Clearing also deletes the actions the menu owns, and their connections go with them, so
    // repeated rebuilds do not pile up handlers.
    menu->clear();
    for (const InstalledInspector& inspector : catalog.inspectors()) {
        QAction* action = menu->addAction(QString());
        setPlainActionText(action, pluginItemTitle(inspector.page.title, inspector.pluginName));
        // The inspector is captured by value: the catalog may replace its lists while this action
        // still exists, and a captured reference would then point at nothing.
        connect(action, &QAction::triggered, this, [this, inspector] {
            if (model_)
                model_->openInspector(inspector);
        });
    }
    inspectors_->setVisible(commandMode && !catalog.inspectors().isEmpty());

    menu = jobs_->menu();
    menu->clear();
    for (const InstalledJob& job : catalog.jobs()) {
        QAction* action = menu->addAction(QString());
        setPlainActionText(action, pluginItemTitle(job.job.title, job.pluginName));
        connect(action, &QAction::triggered, this, [this, job] {
            if (model_)
                model_->openJob(job);
        });
    }
    // Jobs, workspaces and the app database need an open database besides command mode; inspectors
    // need command mode only.
    jobs_->setVisible(commandMode && database && !catalog.jobs().isEmpty());
    workspaces_->setVisible(commandMode && database);
    appDatabase_->setVisible(commandMode && database);

    // Plugin after plugin in the model's order, each in its own order.
    const bool addressed = model.importTable() && database;
    menu = importers_->menu();
    menu->clear();
    for (const InstalledPlugin& plugin : catalog.plugins()) {
        for (const PluginImporter& importer : catalog.importers().value(plugin.id)) {
            QAction* action = menu->addAction(QString());
            setPlainActionText(action, pluginItemTitle(importer.title, plugin.name));
            // Only the two ids are copied into the handler, as `openImporter` takes nothing else.
            connect(action, &QAction::triggered, this, [this, plugin = plugin.id, id = importer.id] {
                if (model_)
                    model_->openImporter(plugin, id);
            });
        }
    }
    // Asks the filled menu and not the catalog's map, which may hold a plugin with an empty list.
    // The mode plays no part here: importers and exporters depend on the import table and the
    // database.
    importers_->setVisible(addressed && !menu->isEmpty());
    menu = exporters_->menu();
    menu->clear();
    for (const InstalledPlugin& plugin : catalog.plugins()) {
        for (const PluginExporter& exporter : catalog.exporters().value(plugin.id)) {
            QAction* action = menu->addAction(QString());
            setPlainActionText(action, pluginItemTitle(exporter.title, plugin.name));
            connect(action, &QAction::triggered, this, [this, plugin = plugin.id, id = exporter.id] {
                if (model_)
                    model_->openExporter(plugin, id);
            });
        }
    }
    exporters_->setVisible(addressed && !menu->isEmpty());
}

void PluginPaletteView::rebuildPlugins() {
    if (!model_)
        return;
    // `takeAt` only removes an item from the layout, so the widget and the item are deleted
    // separately. The stretch at the end is an item without a widget, for which the first delete
    // does nothing.
    while (QLayoutItem* item = pluginRows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    QWidget* content = pluginRows_->parentWidget();
    for (const InstalledPlugin& plugin : model_->catalog().plugins()) {
        QHBoxLayout* layout = nullptr;
        QWidget* line = row(content, layout);
        auto* names = new QVBoxLayout();
        names->setSpacing(2);
        // A long name is cut short (whole in its tool tip), so the sheet keeps its width and the
        // button beside it stays whole.
        names->addWidget(elidedPlainLabel(line, plugin.name));
        if (plugin.error)
            names->addWidget(captionLabel(line, true, *plugin.error));
        layout->addLayout(names, 1);
        // A plugin that is not allowed to execute is still listed, with its name and any error,
        // but gets no button and so cannot be switched on from here.
        if (plugin.executionAllowed) {
            QPushButton* button =
                pushButton(plugin.enabled ? QStringLiteral("Disable") : QStringLiteral("Enable…"), line);
            button->setEnabled(!model_->busy());
            connect(button, &QPushButton::clicked, this, [this, plugin] {
                if (!model_)
                    return;
                // The copy of the plugin made with the button decides, so a click does what the
                // caption said. Disabling happens at once, while enabling goes through the
                // question about permissions.
                if (plugin.enabled)
                    model_->enable(plugin, false);
                else
                    askToEnable(plugin);
            });
            layout->addWidget(button);
        }
        pluginRows_->addWidget(line);
    }
    // Takes up the spare height so that a few rows stay together at the top; the next rebuild
    // removes it along with the rows.
    pluginRows_->addStretch();
}

// MARK: Confirmations

void PluginPaletteView::showEditingAlert(const Entry& entry) {
    // One question at a time: a request while it is up runs nothing of its own.
    if (editingAlert_)
        return;
    // Keeps the command the question is about, so the answer applies to that one and not to
    // whatever row is current when the answer comes.
    editingCommand_ = entry;
    QMessageBox* alert = plainMessageBox(
        this, QMessageBox::Warning, QStringLiteral("Run editing command?"),
        isolatedPluginText(entry.second.title) +
            QStringLiteral(" can save changes to the current database. Changes commit as one transaction and are not "
                           "added to cell Undo. Create a snapshot first if you need a restore point."),
        QMessageBox::NoButton);
    alert->setObjectName(QStringLiteral("editingAlert"));
    QPushButton* confirm = alert->addButton(QStringLiteral("Run and Save Changes"), QMessageBox::AcceptRole);
    alert->addButton(QMessageBox::Cancel);
    // Cancel is the default in all three questions of this sheet, so pressing Enter straight away
    // declines.
    alert->setDefaultButton(QMessageBox::Cancel);
    connect(alert, &QMessageBox::finished, this, [this, alert, confirm] {
        // Only the confirming button runs; every other way of closing runs nothing.
        const std::optional<Entry> pending = std::exchange(editingCommand_, std::nullopt);
        // The box lives on until the event loop deletes it, so the pointer is cleared by hand;
        // otherwise the check at the top would turn away a new request made in the meantime.
        if (editingAlert_ == alert)
            editingAlert_.clear();
        if (model_ && pending && alert->clickedButton() == confirm)
            model_->run(pending->first, pending->second, true);
        // The box is the sender of the signal being handled and must outlive this call, so its
        // deletion waits for the event loop.
        alert->deleteLater();
    });
    editingAlert_ = alert;
    // Unlike `exec`, `open` returns at once; the answer arrives in the handler, which is why that
    // is connected first.
    alert->open();
}

void PluginPaletteView::askToEnable(const InstalledPlugin& plugin) {
    // Keeps the plugin as it was when asked about, permissions included. Confirming passes on this
    // same record, even if the catalog has changed while the question was open.
    approval_ = plugin;
    const QString permissions = permissionTexts(plugin.permissions, QStringLiteral("; "));
    QMessageBox* alert = plainMessageBox(
        this, QMessageBox::Question, QStringLiteral("Enable ") + isolatedPluginText(plugin.name) + u'?',
        QStringLiteral("Requested permissions: ") + permissions +
            QStringLiteral(". Cell data is provided only when you run a command or request a plugin preview. "
                           "Exporters receive previewed rows only after you request a preview and save only to your "
                           "chosen destination. Importer file contents are shared only after you choose a file. "
                           "Import writes require preview, mapping and confirmation. Clipboard changes require Copy "
                           "Result. Storage permission allows bounded local plugin preferences, separate from "
                           "database files. Command logs stay in this panel until the next operation or close. "
                           "Database writes require an unlocked database and your confirmation each time a "
                           "write-capable command runs."),
        QMessageBox::NoButton);
    alert->setObjectName(QStringLiteral("consentAlert"));
    alert->addButton(QMessageBox::Cancel);
    QPushButton* confirm = alert->addButton(QStringLiteral("Enable"), QMessageBox::AcceptRole);
    alert->setDefaultButton(QMessageBox::Cancel);
    connect(alert, &QMessageBox::finished, this, [this, alert, confirm] {
        const std::optional<InstalledPlugin> pending = std::exchange(approval_, std::nullopt);
        if (model_ && pending && alert->clickedButton() == confirm)
            model_->enable(*pending, true);
        alert->deleteLater();
    });
    consentAlert_ = alert;
    alert->open();
}

// Keeps the install question in step with the catalog's review: a new review opens the box, and a
// review that has gone closes it. It runs at construction and on each `installReviewChanged`.
void PluginPaletteView::followInstallReview() {
    if (!model_)
        return;
    const std::optional<PluginInstallReview>& review = model_->catalog().installReview();
    if (!review) {
        // The question has lost its subject. Closing the box this way is not a click on Install,
        // so its handler installs nothing.
        if (installAlert_)
            installAlert_->close();
        return;
    }
    if (installAlert_)
        return;
    // One line per permission, in manifest order, then the fixed paragraph after an empty line.
    QMessageBox* alert = plainMessageBox(
        this, QMessageBox::Question, QStringLiteral("Install ") + isolatedPluginText(review->manifest.name) + u'?',
        permissionTexts(review->manifest.permissions, QStringLiteral("\n")) +
            QStringLiteral("\n\nThis local package will be installed disabled. Enabling it separately requires the "
                           "signed isolated helper and approval of these permissions. This package\u2019s code does "
                           "not run during installation."),
        QMessageBox::NoButton);
    alert->setObjectName(QStringLiteral("installAlert"));
    QPushButton* confirm = alert->addButton(QStringLiteral("Install"), QMessageBox::AcceptRole);
    alert->addButton(QMessageBox::Cancel);
    alert->setDefaultButton(QMessageBox::Cancel);
    // Confirming installs first and dismisses second. In the other order the review would be
    // dropped before `install` could use it.
    connect(alert, &QMessageBox::finished, this, [this, alert, confirm] {
        if (model_ && alert->clickedButton() == confirm)
            model_->install();
        // Whatever closed it: after Install the catalog has taken the review, so nothing is left.
        if (model_)
            model_->catalog().dismissInstall();
        alert->deleteLater();
    });
    installAlert_ = alert;
    alert->open();
}

// MARK: Panels

void PluginPaletteView::showFilePanel(int kind) {
    // One panel at a time, and none during a run, since each kind of panel ends in a call on the
    // model or its parts.
    if (!model_ || filePanel_ || model_->busy())
        return;
    const std::optional<Entry> entry = currentEntry();
    // Only attaching needs a current plugin. Saving a result and installing work with an empty
    // command list too.
    if (kind == attachPanel && !entry)
        return;
    auto* panel = new QFileDialog(this);
    panel->setObjectName(QStringLiteral("filePanel"));
    panel->setWindowModality(Qt::WindowModal);
    // Qt's own widget panel has a layout that the save case below can extend with its message; a
    // native panel offers none. The option therefore has to be set before the layout is asked for.
    panel->setOption(QFileDialog::DontUseNativeDialog);
    switch (kind) {
    case attachPanel:
        panel->setFileMode(QFileDialog::ExistingFile);
        break;
    case savePanel: {
        panel->setAcceptMode(QFileDialog::AcceptSave);
        // Accepts a name that does not exist yet, which is the normal case when saving.
        panel->setFileMode(QFileDialog::AnyFile);
        // The file is created exclusively: the host never replaces, so the panel need not ask.
        panel->setOption(QFileDialog::DontConfirmOverwrite);
        panel->selectFile(QStringLiteral("Result.txt"));
        if (auto* grid = qobject_cast<QGridLayout*>(panel->layout())) {
            auto* message = new QLabel(QStringLiteral("Choose a new filename. Existing files are never replaced."),
                                       panel);
            // `rowCount` is the first free row index, as rows count from 0: in a grid of 4 rows
            // and 3 columns the message goes into row 4 and spans columns 0 to 2.
            grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
        }
        break;
    }
    default:
        // Folders only, packages included.
        panel->setFileMode(QFileDialog::Directory);
        panel->setOption(QFileDialog::ShowDirsOnly);
        break;
    }
    // Fixes the plugin when the panel opens, so the file goes to the plugin it was requested for.
    // For saving and installing this may be empty and is not used.
    const std::optional<InstalledPlugin> plugin = entry ? std::optional<InstalledPlugin>(entry->first) : std::nullopt;
    connect(panel, &QFileDialog::fileSelected, this, [this, kind, plugin](const QString& file) {
        if (!model_ || file.isEmpty())
            return;
        // Choosing a folder does not install it yet: `reviewInstall` hands it to the catalog, and
        // the question follows through `followInstallReview` once a review is there.
        if (kind == attachPanel && plugin)
            model_->attachFile(file, *plugin);
        else if (kind == savePanel)
            model_->runOutput().save(file);
        else if (kind == installPanel)
            model_->catalog().reviewInstall(file);
    });
    // Choosing and cancelling both end in `finished`, so the panel is freed either way, and only
    // after the handlers of the current event have run.
    connect(panel, &QFileDialog::finished, panel, &QObject::deleteLater);
    filePanel_ = panel;
    panel->open();
}

} // namespace orvik
