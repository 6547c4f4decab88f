/*
 * Builds and runs a window page that creates database files: a blank-file button, a scrolled list
 * of templates and Apps, a list of plugins to enable, and a bottom button that cancels or closes.
 * The model holds the entered values, the busy flag and the error, while the widgets read them
 * back when its signals arrive. List changes rebuild rows, entry changes only refresh editors, and
 * busy or error changes only switch states. A creation goes from a row's button through a save
 * panel to the model, and enabling a plugin goes through a confirmation alert. Closing or hiding
 * the page closes the model, which cancels the running operation.
 */
#include "Orvik/Plugins/Apps/AppCreationView.h"

#include "Orvik/Kit/PluginText.h"
#include "Orvik/Kit/SheetText.h"
#include "Orvik/Plugins/Apps/AppCreationModel.h"
#include "Orvik/Plugins/Common/CollapsibleGroup.h"
#include "Orvik/Plugins/Common/PluginFieldsView.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

#include <exception>
#include <utility>

namespace orvik {

namespace {

// The save panel shows this for blank files and for template files; panelMessage() picks between
// it and the App wording below.
const QString filenameMessage =
    QStringLiteral("Choose a new filename. Existing files and SQLite companion files cannot be replaced.");
const QString appFilenameMessage =
    QStringLiteral("Choose a new filename. Existing files and their companion files cannot be replaced.");

// One row of the creation list: a column with 6 points between items and above and below.
QWidget* listRow(QWidget* parent, const QString& name, QVBoxLayout*& column) {
    auto* row = new QWidget(parent);
    // The name carries the item's key, such as "app:" plus its id, and is what
    // PluginAppCreationView::row() searches for.
    row->setObjectName(name);
    // Handed back through the reference parameter so the caller can go on adding items; it belongs
    // to the row widget.
    column = new QVBoxLayout(row);
    column->setContentsMargins(10, 6, 10, 6);
    column->setSpacing(6);
    return row;
}

QLabel* sectionHeader(QWidget* parent, const QString& text) {
    auto* header = captionLabel(parent, true, text);
    QFont font = header->font();
    font.setBold(true);
    header->setFont(font);
    header->setContentsMargins(10, 8, 10, 2);
    return header;
}

QFrame* separator(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    return line;
}

// Empties a layout for a rebuild. takeAt() gives up the item but leaves the widget a child of its
// parent, so the widget must be removed separately. Stretches come out here too, which is why each
// rebuild adds its own again.
void clearLayout(QVBoxLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Deletion waits for the event loop, so that a widget still handling an event is not
            // destroyed under it. Hiding it first keeps the old row from being drawn over the new
            // ones until then.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

} // namespace

// MARK: Building

PluginAppCreationView::PluginAppCreationView(PluginAppCreationModel& model, std::function<void()> close,
                                             QWidget* parent)
    : QWidget(parent), model_(&model), close_(std::move(close)) {
    setObjectName(QStringLiteral("appCreationView"));
    // The width is fixed because the height is derived from it: wrapped labels need a known width
    // before sizeHint() and event() can work out how tall the page is.
    setFixedWidth(620);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    buildHeading(column);
    column->addLayout(buildBlankRow());
    column->addWidget(buildList());
    hint_ = new QLabel(
        QStringLiteral("Enable an app-providing plugin below. Notes App includes a three-table example."), this);
    hint_->setFont(calloutFont(font()));
    hint_->setForegroundRole(QPalette::PlaceholderText);
    hint_->setWordWrap(true);
    column->addWidget(hint_);
    column->addWidget(buildPlugins());
    column->addWidget(buildBusyRow());
    error_ = sheetErrorLine(this);
    error_->setObjectName(QStringLiteral("creationError"));
    column->addWidget(error_);
    column->addLayout(buildBottomRow());
    column->addWidget(captionLabel(this, true, QStringLiteral("Cancelling does not delete a file already created.")));
    column->addStretch();

    // The window's cancel action: Escape presses the bottom button, whichever it reads.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, bottom_, &QPushButton::click);

    // Connected before the first fill below, which is needed because the signals report only later
    // changes, not what the model already holds.
    connectModel(model);
    // Both rebuilds end in refreshState(), which touches blank_, hint_, busy_, error_ and bottom_.
    // All of these must exist by now, so a new widget that refreshState() uses has to be created
    // above this point.
    rebuildLists();
    rebuildPlugins();
}

void PluginAppCreationView::buildHeading(QVBoxLayout* column) {
    title_ = new QLabel(QStringLiteral("New Database"), this);
    title_->setFont(titleFont(font()));
    column->addWidget(title_);
    auto* description = new QLabel(
        QStringLiteral("Creates a new ordinary SQLite file. Existing databases are never adopted or replaced. The new "
                       "file opens read-only after creation."),
        this);
    description->setWordWrap(true);
    column->addWidget(description);
}

QHBoxLayout* PluginAppCreationView::buildBlankRow() {
    blank_ = new QPushButton(QStringLiteral("Blank SQLite Database…"), this);
    blank_->setAutoDefault(false);
    connect(blank_, &QPushButton::clicked, this, [this] {
        // The panel does not block, so the path arrives in the callback some time after the click.
        // That is why model_ is tested again there.
        choose(QString::fromLatin1(blankName), false, [this](const QString& path) {
            if (model_)
                model_->createBlank(path);
        });
    });
    auto* blankRow = new QHBoxLayout();
    blankRow->addWidget(blank_);
    blankRow->addStretch();
    return blankRow;
}

QScrollArea* PluginAppCreationView::buildList() {
    auto* rows = new QWidget();
    rows->setObjectName(QStringLiteral("creationRows"));
    rows->setAutoFillBackground(true);
    // The Base role also decides the default text role of the labels inside, which
    // makeTemplateRow() has to override for its error line.
    rows->setBackgroundRole(QPalette::Base);
    listRows_ = new QVBoxLayout(rows);
    listRows_->setContentsMargins(0, 0, 0, 0);
    listRows_->setSpacing(0);
    list_ = new QScrollArea(this);
    list_->setObjectName(QStringLiteral("creationList"));
    // The scroll area takes ownership of rows, which is why it was made without a parent. Its
    // layout has to be in place before this call.
    list_->setWidget(rows);
    // Lets the rows follow the viewport's width, so long texts wrap instead of being cut off; the
    // horizontal scroll bar is switched off.
    list_->setWidgetResizable(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A constant height keeps the page from growing with the number of templates and Apps; longer
    // lists scroll.
    list_->setFixedHeight(260);
    return list_;
}

CollapsibleGroup* PluginAppCreationView::buildPlugins() {
    auto* plugins = new QWidget();
    pluginRows_ = new QVBoxLayout(plugins);
    // The right margin of 8 leaves a gap between the rows' buttons and the vertical scroll bar.
    pluginRows_->setContentsMargins(0, 0, 8, 0);
    pluginRows_->setSpacing(0);
    auto* pluginArea = new QScrollArea();
    pluginArea->setObjectName(QStringLiteral("installedPlugins"));
    pluginArea->setWidget(plugins);
    pluginArea->setWidgetResizable(true);
    pluginArea->setFrameShape(QFrame::NoFrame);
    pluginArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pluginArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // A maximum rather than a fixed height: a short plugin list may take less, a longer one
    // scrolls within 120.
    pluginArea->setMaximumHeight(120);
    pluginsGroup_ = new CollapsibleGroup(pluginArea, this);
    pluginsGroup_->setTitle(QStringLiteral("Installed plugins"));
    return pluginsGroup_;
}

QWidget* PluginAppCreationView::buildBusyRow() {
    // Kept as one widget so that refreshState() can show or hide the indicator and its label
    // together.
    busy_ = new QWidget(this);
    busy_->setObjectName(QStringLiteral("working"));
    auto* busyLayout = new QHBoxLayout(busy_);
    busyLayout->setContentsMargins(0, 0, 0, 0);
    busyLayout->setSpacing(8);
    busyLayout->addWidget(busyIndicator(busy_));
    busyLayout->addWidget(new QLabel(QStringLiteral("Working…"), busy_));
    busyLayout->addStretch();
    return busy_;
}

QHBoxLayout* PluginAppCreationView::buildBottomRow() {
    auto* bottomRow = new QHBoxLayout();
    bottomRow->addStretch();
    bottom_ = new QPushButton(QStringLiteral("Close"), this);
    bottom_->setObjectName(QStringLiteral("bottomButton"));
    bottom_->setAutoDefault(false);
    // The same slot serves both labels, "Cancel" and "Close": finish() closes the model in either
    // case, and that also stops a running operation.
    connect(bottom_, &QPushButton::clicked, this, &PluginAppCreationView::finish);
    bottomRow->addWidget(bottom_);
    return bottomRow;
}

void PluginAppCreationView::connectModel(PluginAppCreationModel& model) {
    // Templates and Apps share one scrolled list, so a change to either rebuilds the whole of it.
    connect(&model, &PluginAppCreationModel::templatesChanged, this, &PluginAppCreationView::rebuildLists);
    connect(&model, &PluginAppCreationModel::appsChanged, this, &PluginAppCreationView::rebuildLists);
    connect(&model, &PluginAppCreationModel::pluginsChanged, this, &PluginAppCreationView::rebuildPlugins);
    // Entry changes must not rebuild the rows: each edit comes back through these signals, and a
    // rebuild would destroy the editor the user is typing in.
    connect(&model, &PluginAppCreationModel::configurationChanged, this, &PluginAppCreationView::refreshEntries);
    connect(&model, &PluginAppCreationModel::numberDraftsChanged, this, &PluginAppCreationView::refreshEntries);
    connect(&model, &PluginAppCreationModel::sampleChoicesChanged, this, &PluginAppCreationView::refreshEntries);
    connect(&model, &PluginAppCreationModel::busyChanged, this, &PluginAppCreationView::refreshState);
    connect(&model, &PluginAppCreationModel::errorChanged, this, &PluginAppCreationView::refreshState);
}

PluginAppCreationView::~PluginAppCreationView() = default;

// Asks the layout for the height that the wrapped texts need at the current width, so the hint
// changes when rows such as the error line appear or go.
QSize PluginAppCreationView::sizeHint() const { return QSize(width(), layout()->totalHeightForWidth(width())); }

bool PluginAppCreationView::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // A layout request follows when a child is shown, hidden or changes its text. The base class
    // handles it first, then the minimum height is raised or lowered to the new need, so that an
    // error line appearing does not squeeze the rest. An unchanged height is left alone.
    if (event->type() == QEvent::LayoutRequest) {
        const int needed = layout()->totalHeightForWidth(width());
        if (minimumHeight() != needed)
            setMinimumHeight(needed);
    }
    return handled;
}

QString PluginAppCreationView::panelMessage(bool app) { return app ? appFilenameMessage : filenameMessage; }

// Searches all descendants and returns null when no widget has that name.
QWidget* PluginAppCreationView::row(const QString& name) const { return findChild<QWidget*>(name); }

// With latest version 3 and 3 migrations this reads "Schema version 3 · 3 transactional
// migrations".
QString PluginAppCreationView::versionLine(const PluginApp& app) {
    return QStringLiteral("Schema version ") + QString::number(app.latestVersion()) + QStringLiteral(" · ") +
           QString::number(app.migrations.size()) + QStringLiteral(" transactional migrations");
}

QString PluginAppCreationView::tablesLine(const PluginApp& app) {
    QStringList names;
    // The catch covers both the schema() call and the loop, so an exception from one App's
    // declaration cannot abort rebuilding the list. Tables "notes" and "tags" give "Tables: notes,
    // tags"; after a failure only the prefix "Tables: " is left.
    try {
        for (const PluginAppTable& table : app.schema())
            names.append(table.name);
    } catch (...) {
        // A declaration whose schema cannot be replayed still has its row, without tables.
        names.clear();
    }
    return QStringLiteral("Tables: ") + names.join(QStringLiteral(", "));
}

void PluginAppCreationView::rebuildLists() {
    if (!model_)
        return;
    // The row records hold plain pointers to the widgets being removed, so they must be emptied
    // together with the layout, before anything calls refreshEntries() or refreshState().
    clearLayout(listRows_);
    templateRows_.clear();
    appButtons_.clear();
    QWidget* content = list_->widget();
    // The old header goes with the cleared layout. The pointer stays null when there are no
    // templates, because that section is then left out, heading included.
    templatesHeader_ = nullptr;
    if (!model_->templates().isEmpty()) {
        templatesHeader_ = sectionHeader(content, QStringLiteral("Templates"));
        templatesHeader_->setObjectName(QStringLiteral("templatesHeader"));
        listRows_->addWidget(templatesHeader_);
        for (const InstalledTemplate& item : model_->templates()) {
            listRows_->addWidget(separator(content));
            listRows_->addWidget(makeTemplateRow(item, content));
        }
    }
    // Unlike the templates heading, this one is shown even when the list below it is empty.
    appsHeader_ = sectionHeader(content, QStringLiteral("Empty App Databases"));
    appsHeader_->setObjectName(QStringLiteral("appsHeader"));
    listRows_->addWidget(appsHeader_);
    for (const InstalledApp& item : model_->apps()) {
        listRows_->addWidget(separator(content));
        listRows_->addWidget(makeAppRow(item, content));
    }
    listRows_->addStretch();
    // New rows start with default states, so the stored entries, the busy flag and dependency
    // errors have to be applied to them again.
    refreshEntries();
    refreshState();
}

// Builds one template's row and records its editors and button in templateRows_, through which the
// refresh methods reach them. The lambdas capture item by value, so they stay usable when the
// model replaces its template list.
QWidget* PluginAppCreationView::makeTemplateRow(const InstalledTemplate& item, QWidget* parent) {
    const PluginTemplate& recipe = item.pluginTemplate;
    QVBoxLayout* column = nullptr;
    QWidget* widget = listRow(parent, QStringLiteral("template:") + item.id(), column);
    column->addWidget(plainLabel(widget, headlineFont(font()), isolatedPluginLines(recipe.title)));
    column->addWidget(plainLabel(widget, calloutFont(font()), isolatedPluginLines(recipe.description)));
    const QString origin = QStringLiteral("App: ") + isolatedPluginText(recipe.app) + QStringLiteral(" · Plugin: ") +
                           isolatedPluginText(item.pluginName);
    column->addWidget(captionLabel(widget, true, origin));
    if (recipe.workspace)
        column->addWidget(
            captionLabel(widget, true,
                         QStringLiteral("Workspace available in Tools: ") + isolatedPluginText(*recipe.workspace)));
    // A template with a dependency error still gets its full row, with the reason shown;
    // refreshState() keeps its create button disabled.
    if (item.dependencyError) {
        QLabel* dependency = plainLabel(widget, font(), *item.dependencyError);
        dependency->setObjectName(QStringLiteral("dependencyError"));
        // On the list's base the text role would be Text, which the error colour does not set.
        dependency->setForegroundRole(QPalette::WindowText);
        markAsError(dependency);
        column->addWidget(dependency);
    }

    // The null pointers matter: fields and samples stay null when the template has none, and the
    // refresh methods test for that. The create button is set for every row, so it is used without
    // a test.
    TemplateRow made{item, nullptr, nullptr, nullptr};
    const QList<PluginInspectorField> fields = recipe.fields.value_or(QList<PluginInspectorField>());
    if (!fields.isEmpty()) {
        // The view gets two pairs of functions, each reading from and writing to the model under
        // this template's key. Number fields travel separately as text drafts, so text that is not
        // yet a number can stay in the editor until create() judges it. Without a model the
        // readers return empty maps.
        made.fields = new PluginFieldsView(
            {[this, item] { return model_ ? model_->inputs(item) : PluginInspectorValues(); },
             [this, item](const PluginInspectorValues& values) {
                 if (model_)
                     model_->setConfiguration(item, values);
             }},
            {[this, item] { return model_ ? model_->numbers(item) : QMap<QString, QString>(); },
             [this, item](const QMap<QString, QString>& drafts) {
                 if (model_)
                     model_->setNumberDrafts(item, drafts);
             }},
            widget);
        made.fields->setObjectName(QStringLiteral("fields"));
        made.fields->layout()->setContentsMargins(0, 0, 0, 0);
        made.fields->setFields(fields);
        column->addWidget(made.fields);
    }
    const qsizetype sampleRows = PluginAppCreationModel::sampleRowCount(recipe);
    if (!recipe.sampleData.isEmpty()) {
        made.samples = new QCheckBox(
            QStringLiteral("Include sample data (") + QString::number(sampleRows) + QStringLiteral(" rows)"), widget);
        made.samples->setObjectName(QStringLiteral("sampleSwitch"));
        // Uses clicked, not toggled: refreshEntries() calls setChecked(), which emits toggled but
        // not clicked, so updating the box from the model does not write back into the model.
        connect(made.samples, &QCheckBox::clicked, this, [this, item](bool on) {
            if (model_)
                model_->setSampleChoice(item, on);
        });
        column->addWidget(made.samples);
    }
    made.create = new QPushButton(QStringLiteral("Create from Template…"), widget);
    made.create->setObjectName(QStringLiteral("createFromTemplate"));
    made.create->setAutoDefault(false);
    connect(made.create, &QPushButton::clicked, this, [this, item] {
        // The suggested filename comes from the template's id, so the id "notes" proposes
        // "notes.sqlite". The user can change it in the panel.
        choose(item.pluginTemplate.id + QStringLiteral(".sqlite"), false, [this, item](const QString& path) {
            if (model_)
                model_->create(item, path);
        });
    });
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(made.create);
    buttons->addStretch();
    column->addLayout(buttons);
    // Appended last because the record is stored as a copy; pointers set on made after this would
    // not reach the refresh methods.
    templateRows_.append(made);
    return widget;
}

// Builds one App's row. An App has no values to enter, so only its button is recorded, for
// refreshState() to switch.
QWidget* PluginAppCreationView::makeAppRow(const InstalledApp& item, QWidget* parent) {
    QVBoxLayout* column = nullptr;
    QWidget* widget = listRow(parent, QStringLiteral("app:") + item.id(), column);
    column->addWidget(plainLabel(widget, headlineFont(font()), isolatedPluginLines(item.app.title)));
    column->addWidget(plainLabel(widget, calloutFont(font()), isolatedPluginLines(item.app.description)));
    QLabel* version = captionLabel(widget, true, versionLine(item.app));
    version->setObjectName(QStringLiteral("versionLine"));
    column->addWidget(version);
    QLabel* tables = captionLabel(widget, false, tablesLine(item.app));
    tables->setObjectName(QStringLiteral("tablesLine"));
    limitLines(tables, 3);
    column->addWidget(tables);
    auto* create = new QPushButton(QStringLiteral("Create New File…"), widget);
    create->setObjectName(QStringLiteral("createNewFile"));
    create->setAutoDefault(false);
    connect(create, &QPushButton::clicked, this, [this, item] {
        // Passing true selects the App wording of the panel's message.
        choose(item.app.id + QStringLiteral(".sqlite"), true, [this, item](const QString& path) {
            if (model_)
                model_->create(item, path);
        });
    });
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(create);
    buttons->addStretch();
    column->addLayout(buttons);
    appButtons_.append(ItemButton{item.id(), create});
    return widget;
}

void PluginAppCreationView::rebuildPlugins() {
    if (!model_)
        return;
    clearLayout(pluginRows_);
    pluginButtons_.clear();
    // The layout's parent is the widget inside the plugins' scroll area, and the new lines need it
    // as their parent.
    QWidget* content = pluginRows_->parentWidget();
    for (const InstalledPlugin& plugin : model_->plugins()) {
        // Only the built-in plugins are offered here; others are managed in the command palette.
        if (!plugin.trusted)
            continue;
        auto* line = new QWidget(content);
        line->setObjectName(QStringLiteral("plugin:") + plugin.id);
        auto* layout = new QHBoxLayout(line);
        layout->setContentsMargins(0, 4, 0, 4);
        layout->setSpacing(8);
        // The stretch factor gives the name all the spare width, pushing the label or button to
        // the right edge.
        layout->addWidget(elidedPlainLabel(line, plugin.name), 1);
        if (plugin.enabled) {
            auto* enabled = new QLabel(QStringLiteral("Enabled"), line);
            enabled->setForegroundRole(QPalette::PlaceholderText);
            layout->addWidget(enabled);
        } else {
            auto* button = new QPushButton(QStringLiteral("Enable…"), line);
            button->setObjectName(QStringLiteral("enable"));
            button->setAutoDefault(false);
            // Captures a copy of the plugin, so the alert describes the entry this row showed even
            // if the model's list changes afterwards.
            connect(button, &QPushButton::clicked, this, [this, plugin] { askToEnable(plugin); });
            layout->addWidget(button);
            pluginButtons_.append(ItemButton{plugin.id, button});
        }
        pluginRows_->addWidget(line);
    }
    pluginRows_->addStretch();
    refreshState();
}

// MARK: Following the model

void PluginAppCreationView::refreshEntries() {
    if (!model_)
        return;
    for (const TemplateRow& row : std::as_const(templateRows_)) {
        if (row.fields)
            row.fields->refresh();
        // A template without a stored choice counts as off, so sample data is shown as included
        // only after the user ticks the box.
        if (row.samples)
            row.samples->setChecked(model_->sampleChoices().value(row.item.id(), false));
    }
}

// Sets every state that depends on the busy flag, the error or the App list. It can run at any
// time after construction and derives each state afresh from the model, so the order of the
// model's signals does not matter.
void PluginAppCreationView::refreshState() {
    if (!model_)
        return;
    const bool busy = model_->busy();
    // The model drops a request made while an operation runs, so the controls that could start one
    // are disabled until it ends.
    blank_->setEnabled(!busy);
    for (const TemplateRow& row : std::as_const(templateRows_)) {
        if (row.fields)
            row.fields->setEnabled(!busy);
        if (row.samples)
            row.samples->setEnabled(!busy);
        // The only button with a second condition: being idle is not enough while the template's
        // dependency error stands.
        row.create->setEnabled(!busy && !row.item.dependencyError);
    }
    for (const ItemButton& app : std::as_const(appButtons_))
        app.button->setEnabled(!busy);
    for (const ItemButton& plugin : std::as_const(pluginButtons_))
        plugin.button->setEnabled(!busy);
    // Waits for the operation to end, so the advice to enable a plugin does not flash up while the
    // Apps are still being loaded.
    hint_->setVisible(model_->apps().isEmpty() && !busy);
    busy_->setVisible(busy);
    const std::optional<QString>& error = model_->error();
    error_->setText(error.value_or(QString()));
    // Visibility follows whether an error is present, so clearing the error in the model also
    // takes its line out of the layout.
    error_->setVisible(error.has_value());
    bottom_->setText(busy ? QStringLiteral("Cancel") : QStringLiteral("Close"));
}

// MARK: Actions

void PluginAppCreationView::choose(const QString& name, bool app, std::function<void(const QString&)> chosen) {
    // Only one panel may be open, and none opens during an operation, whose model would drop the
    // request anyway.
    if (savePanel_ || !model_ || model_->busy())
        return;
    auto* panel = new QFileDialog(this);
    panel->setObjectName(QStringLiteral("creationSavePanel"));
    panel->setWindowModality(Qt::WindowModal);
    // Qt's own dialog is needed for the message below: it has a grid layout to add to, which a
    // native dialog does not offer. This option has to be set before the other dialog properties.
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    // AnyFile accepts a name that does not exist yet, which is the normal case here.
    panel->setFileMode(QFileDialog::AnyFile);
    // The creation never replaces a file: asking before replacing one would promise what it refuses.
    panel->setOption(QFileDialog::DontConfirmOverwrite);
    panel->selectFile(name);
    // If the dialog's layout is not a grid, the panel still opens, only without the message.
    if (auto* grid = qobject_cast<QGridLayout*>(panel->layout())) {
        auto* message = new QLabel(panelMessage(app), panel);
        message->setObjectName(QStringLiteral("panelMessage"));
        message->setWordWrap(true);
        // rowCount() is one past the last row, so the message goes beneath everything else. In a
        // grid of 4 rows and 3 columns it lands in row 4 and spans all 3.
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    }
    connect(panel, &QFileDialog::fileSelected, this, [chosen = std::move(chosen)](const QString& file) {
        if (!file.isEmpty())
            chosen(file);
    });
    // finished arrives for both accepting and cancelling. Deferring the deletion lets the dialog
    // finish delivering its signals for this close.
    connect(panel, &QFileDialog::finished, panel, &QObject::deleteLater);
    savePanel_ = panel;
    // Returns at once; the result comes through the connections above, so they have to be made
    // first.
    panel->open();
}

QString PluginAppCreationView::enableTitle(const std::optional<InstalledPlugin>& plugin) {
    // Without a plugin the title falls back to "Enable plugin?".
    return QStringLiteral("Enable ") + (plugin ? isolatedPluginText(plugin->name) : QStringLiteral("plugin")) + u'?';
}

QString PluginAppCreationView::enableMessage(const std::optional<InstalledPlugin>& plugin) {
    // Two permissions "read" and "write" give "Requested permissions: read, write." The word
    // "none" appears when no plugin is given.
    const QString permissions = plugin ? plugin->permissions.join(QStringLiteral(", ")) : QStringLiteral("none");
    return QStringLiteral("Requested permissions: ") + permissions +
           QStringLiteral(". Enabling does not create or modify databases. Creation only runs after you choose Create "
                          "New File and a destination.");
}

void PluginAppCreationView::askToEnable(const InstalledPlugin& plugin) {
    // A second alert would overwrite approval_ while the first still asks about another plugin, so
    // only one may be open.
    if (enableAlert_ || !model_ || model_->busy())
        return;
    // Held as a copy until the alert closes, so the plugin that gets enabled is the one named in
    // the question.
    approval_ = plugin;
    QMessageBox* alert = plainMessageBox(this, QMessageBox::Question, enableTitle(approval_), enableMessage(approval_),
                                         QMessageBox::NoButton);
    alert->setObjectName(QStringLiteral("enableAlert"));
    QPushButton* confirm = alert->addButton(QStringLiteral("Enable"), QMessageBox::AcceptRole);
    confirm->setObjectName(QStringLiteral("confirmEnable"));
    alert->addButton(QMessageBox::Cancel);
    // Enter therefore cancels; granting the permissions takes a deliberate choice of the other
    // button.
    alert->setDefaultButton(QMessageBox::Cancel);
    connect(alert, &QMessageBox::finished, this, [this, alert, confirm] {
        // Only "Enable" enables; every other way of closing the alert only forgets the plugin.
        const std::optional<InstalledPlugin> held = std::exchange(approval_, std::nullopt);
        // approval_ has already been emptied here, so a single answer can enable a plugin at most
        // once and held carries it into the call.
        if (model_ && held && alert->clickedButton() == confirm)
            model_->enable(*held);
        alert->deleteLater();
    });
    enableAlert_ = alert;
    alert->open();
}

// The model is closed first, so the running operation is cancelled before the owner's callback
// takes the window away. If that callback hides the view, hideEvent() closes the model again, so
// PluginAppCreationModel::close() must stand repeated calls.
void PluginAppCreationView::finish() {
    if (model_)
        model_->close();
    if (close_)
        close_();
}

// Catches the ways of leaving that do not pass through finish(), such as the owner hiding the
// window. Closing the model also empties its lists, so a view shown again has no rows until the
// model is loaded anew.
void PluginAppCreationView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Leaving the screen stops what runs; being minimized does not.
    if (!event->spontaneous() && model_)
        model_->close();
}

} // namespace orvik
