/*
 * Shows one plugin inspector as a dialog or an embedded panel, in one of two layouts built up
 * front: the standard form with its results, or the page the plugin declares. Control runs in a
 * circle: buttons, fields and tabs write to the model, the model signals, and `update` brings the
 * widgets of the layout on show into line with it. Expensive parts (the form, the tabs, the pages)
 * are kept and made again only when what they were built from differs, so edits in progress and
 * column widths survive a refresh. The flag `following_` is set during a refresh so that the
 * signals it causes are not taken for user input.
 */
#include "Orvik/Plugins/Inspectors/InspectorView.h"

#include "Orvik/Kit/Buttons.h"
#include "Orvik/Kit/PluginText.h"
#include "Orvik/Kit/SheetText.h"
#include "Orvik/Plugins/Common/PluginFieldsView.h"
#include "Orvik/Plugins/Inspectors/InspectorChartView.h"
#include "Orvik/Plugins/Inspectors/InspectorMetricsView.h"
#include "Orvik/Plugins/Inspectors/InspectorModel.h"
#include "Orvik/Plugins/Inspectors/InspectorResultView.h"
#include "Orvik/Plugins/Inspectors/PluginPageView.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Plugins/Package/PluginInspection.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>
#include <variant>

namespace orvik {

// `tabKeysOf` recognises an answer that is one plain table by this id on its first tab, so it has
// to equal the id `resultTabs` gives that tab.
const QString PluginInspectorView::tableTabID = QStringLiteral("__table");
const QString PluginInspectorView::chartTabID = QStringLiteral("__chart");

namespace {

const QString hintText = QStringLiteral("Choose the criteria, then run the inspector.");

// The content is resized with the viewport. The vertical bar stays on at all times, so content
// that grows past the height does not lose width to a bar that suddenly appears.
QScrollArea* scrollArea(QWidget* parent, const QString& name) {
    auto* area = new QScrollArea(parent);
    area->setObjectName(name);
    area->setWidgetResizable(true);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    return area;
}

// `child` inside a plain widget with `margin` points on every side.
QWidget* padded(QWidget* child, int margin) {
    // Created without a parent: the caller has to hand the frame to `setWidget` or `addTab`, which
    // takes ownership. Deleting the frame later also deletes `child`.
    auto* frame = new QWidget;
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->addWidget(child);
    return frame;
}

QLabel* errorLine(QWidget* parent, const QString& name) {
    QLabel* label = sheetErrorLine(parent);
    label->setObjectName(name);
    return label;
}

// Labels marked as headings are announced as such by assistive technology.
const char* const headingProperty = "orvikHeading";

// Qt asks the factory with the class names of an object, from the derived class up to its bases. A
// null answer leaves the object to the other factories, so ordinary labels keep their usual
// interface. The key "QLabel" is what makes the cast below valid.
QAccessibleInterface* headingAccessible(const QString& key, QObject* object) {
    if (key != u"QLabel" || !object || !object->property(headingProperty).toBool())
        return nullptr;
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Heading);
}

// The factory is process-wide, so the static initialiser installs it once however many headings
// are made. The property has to be set before anything asks for the label's accessible interface,
// because Qt caches the interface it gets first; that is why it comes ahead of the accessible
// name, whose change can trigger such a request.
void markAsHeading(QLabel* label, const QString& text) {
    static const bool installed = [] {
        QAccessible::installFactory(headingAccessible);
        return true;
    }();
    Q_UNUSED(installed);
    label->setProperty(headingProperty, true);
    label->setAccessibleName(text);
}

// The fields of a section, in the section's order; ids that name no declared field are skipped.
QList<PluginInspectorField> sectionFields(const PluginInspector& inspector, const PluginInspectorSection& section) {
    // The outer loop over the section's ids sets the order, and the inner one takes the first
    // declared field that matches. With fields a and b declared, a section listing b, x, a yields
    // b, a.
    QList<PluginInspectorField> fields;
    for (const QString& id : section.fields) {
        for (const PluginInspectorField& field : inspector.fields) {
            if (field.id == id) {
                fields.append(field);
                break;
            }
        }
    }
    return fields;
}

// The tags and titles of the result tabs an answer shows, the chart last; none when the answer
// shows a single table, a page or nothing.
QList<QPair<QString, QString>> tabKeysOf(const std::optional<PluginInspection>& output) {
    QList<QPair<QString, QString>> keys;
    if (!output)
        return keys;
    // An answer with a chart needs tabs even for a single table, so the early return applies only
    // without one. A lone table plus a chart gives the keys `__table`, `__chart`; the same table
    // alone gives none and is shown in `single_`.
    const QList<PluginInspectorTab> tabs = output->resultTabs();
    const bool chart = output->chart().has_value();
    if (!chart && (tabs.isEmpty() || tabs.first().id == PluginInspectorView::tableTabID))
        return keys;
    for (const PluginInspectorTab& tab : tabs)
        keys.append({tab.id, tab.title});
    if (chart)
        keys.append({PluginInspectorView::chartTabID, QStringLiteral("Chart")});
    return keys;
}

} // namespace

// `model` is held by reference and has to outlive the view. Both layouts are built before
// `connectModel`, which needs their buttons and `tabs_`, and the closing `update` fills them from
// whatever state the model already has.
PluginInspectorView::PluginInspectorView(PluginInspectorModel& model, bool embedded, QWidget* parent)
    : QDialog(parent), model_(model), embedded_(embedded) {
    setObjectName(QStringLiteral("pluginInspectorSheet"));
    // A `QDialog` is a window by default, even with a parent; the plain widget flag makes it sit
    // inside the view that holds it.
    if (embedded_)
        setWindowFlags(Qt::Widget);
    else
        setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Inspector"));
    setFixedSize(760, 640);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(buildForm());
    root->addWidget(buildPage());
    connectModel();
    update();
}

// MARK: Layout

QWidget* PluginInspectorView::buildForm() {
    legacy_ = new QWidget(this);
    legacy_->setObjectName(QStringLiteral("inspectorForm"));
    auto* legacy = new QVBoxLayout(legacy_);
    legacy->setContentsMargins(20, 20, 20, 20);
    legacy->setSpacing(12);
    buildHeading(legacy);

    formArea_ = scrollArea(legacy_, QStringLiteral("inspectorCriteria"));
    formArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The maximum policy stops the criteria from taking spare height, which goes to the results
    // below. `updateLegacy` sets the actual height limits.
    formArea_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    legacy->addWidget(formArea_);
    legacy->addWidget(buildButtonRow());
    error_ = errorLine(legacy_, QStringLiteral("inspectorError"));
    limitLines(error_, 4);
    legacy->addWidget(error_);
    buildResults(legacy);

    if (!embedded_) {
        auto* doneRow = new QHBoxLayout();
        doneRow->addStretch();
        done_ = pushButton(QStringLiteral("Done"), legacy_);
        done_->setObjectName(QStringLiteral("inspectorDone"));
        doneRow->addWidget(done_);
        legacy->addLayout(doneRow);
        connect(done_, &QPushButton::clicked, this, &PluginInspectorView::reject);
    }
    return legacy_;
}

void PluginInspectorView::buildHeading(QVBoxLayout* legacy) {
    title_ = new QLabel(legacy_);
    title_->setObjectName(QStringLiteral("inspectorTitle"));
    title_->setFont(titleFont(title_->font()));
    title_->setWordWrap(true);
    limitLines(title_, 2);
    legacy->addWidget(title_);
    description_ = new QLabel(legacy_);
    description_->setObjectName(QStringLiteral("inspectorDescription"));
    description_->setWordWrap(true);
    description_->setForegroundRole(QPalette::PlaceholderText);
    limitLines(description_, 3);
    legacy->addWidget(description_);
}

QWidget* PluginInspectorView::buildButtonRow() {
    buttonRow_ = new QWidget(legacy_);
    auto* buttons = new QHBoxLayout(buttonRow_);
    buttons->setContentsMargins(0, 0, 0, 0);
    run_ = pushButton(QString(), buttonRow_);
    run_->setObjectName(QStringLiteral("inspectorRun"));
    run_->setDefault(true);
    buttons->addWidget(run_, 0, Qt::AlignVCenter);
    cancel_ = new QPushButton(buttonRow_);
    cancel_->setObjectName(QStringLiteral("inspectorCancel"));
    busyRow_ = busyRow(buttonRow_, cancel_);
    buttons->addWidget(busyRow_, 0, Qt::AlignVCenter);
    buttons->addStretch();
    QLabel* readOnly = captionLabel(buttonRow_, true, QStringLiteral("Read-only inspector"));
    readOnly->setWordWrap(false);
    buttons->addWidget(readOnly, 0, Qt::AlignVCenter);
    return buttonRow_;
}

// Adds every form an answer can take to the same column; `updateLegacy` then decides which are
// visible. Hidden widgets take no room, so the stretch factors matter only among those on show.
void PluginInspectorView::buildResults(QVBoxLayout* legacy) {
    answerArea_ = scrollArea(legacy_, QStringLiteral("inspectorAnswerPage"));
    legacy->addWidget(answerArea_, 1);

    metrics_ = new PluginInspectorMetricsView({}, legacy_);
    metrics_->setObjectName(QStringLiteral("inspectorMetrics"));
    legacy->addWidget(metrics_);

    tabs_ = new QTabWidget(legacy_);
    tabs_->setObjectName(QStringLiteral("inspectorTabs"));
    tabs_->setAccessibleName(QStringLiteral("Inspector result tabs"));
    tabs_->setMinimumHeight(160);
    legacy->addWidget(tabs_, 1);

    single_ = new PluginInspectorResultView(legacy_);
    single_->setObjectName(QStringLiteral("inspectorResult"));
    legacy->addWidget(single_, 1);

    hint_ = new QLabel(hintText, legacy_);
    hint_->setObjectName(QStringLiteral("inspectorHint"));
    hint_->setForegroundRole(QPalette::PlaceholderText);
    legacy->addWidget(hint_);
    // Takes up the spare height when no part with a stretch factor is visible, for example while
    // only the hint shows, so the form stays at the top.
    legacy->addStretch(0);
}

QWidget* PluginInspectorView::buildPage() {
    page_ = new QWidget(this);
    page_->setObjectName(QStringLiteral("inspectorPage"));
    auto* page = new QVBoxLayout(page_);
    page->setContentsMargins(20, 20, 20, 20);
    layoutArea_ = scrollArea(page_, QStringLiteral("inspectorLayout"));
    page->addWidget(layoutArea_, 1);
    pageError_ = errorLine(page_, QStringLiteral("inspectorPageError"));
    // Without a line limit: the whole sentence stays readable and selectable.
    pageError_->setMaximumHeight(QWIDGETSIZE_MAX);
    page->addWidget(pageError_);
    page->addLayout(buildPageButtons());
    return page_;
}

QHBoxLayout* PluginInspectorView::buildPageButtons() {
    auto* pageButtons = new QHBoxLayout();
    pageRun_ = pushButton(QString(), page_);
    pageRun_->setObjectName(QStringLiteral("inspectorPageRun"));
    pageButtons->addWidget(pageRun_, 0, Qt::AlignVCenter);
    pageCancel_ = pushButton(QStringLiteral("Cancel"), page_);
    pageCancel_->setObjectName(QStringLiteral("inspectorPageCancel"));
    pageButtons->addWidget(pageCancel_, 0, Qt::AlignVCenter);
    pageButtons->addStretch();
    if (!embedded_) {
        pageDone_ = pushButton(QStringLiteral("Done"), page_);
        pageDone_->setObjectName(QStringLiteral("inspectorPageDone"));
        pageButtons->addWidget(pageDone_, 0, Qt::AlignVCenter);
        connect(pageDone_, &QPushButton::clicked, this, &PluginInspectorView::reject);
    }
    return pageButtons;
}

// Both layouts drive the same model slots, so it makes no difference which pair of buttons is on
// show. The two model signals both lead to a full `update`, which may therefore run more than once
// for one action and has to cost little when nothing differs.
void PluginInspectorView::connectModel() {
    for (QPushButton* runButton : {run_, pageRun_})
        connect(runButton, &QPushButton::clicked, &model_, &PluginInspectorModel::run);
    for (QPushButton* cancelButton : {cancel_, pageCancel_})
        connect(cancelButton, &QPushButton::clicked, &model_, &PluginInspectorModel::cancel);
    connect(tabs_, &QTabWidget::currentChanged, this, &PluginInspectorView::chooseTab);
    connect(&model_, &PluginInspectorModel::changed, this, &PluginInspectorView::update);
    connect(&model_, &PluginInspectorModel::busyChanged, this, &PluginInspectorView::update);
}

PluginInspectorView::~PluginInspectorView() = default;

// Done, and Escape or closing the window through `QDialog`, all end here. The model is closed
// first, which stops a running inspection before the dialog goes away.
void PluginInspectorView::reject() {
    // An embedded panel leaves the model to its owner.
    if (embedded_)
        return;
    model_.close();
    QDialog::reject();
}

void PluginInspectorView::keyPressEvent(QKeyEvent* event) {
    // Done has no key in the page layout, whose fields may want Escape for themselves; an embedded
    // panel leaves Escape to the view holding it.
    if (event->key() == Qt::Key_Escape && (showsPageLayout() || embedded_)) {
        event->ignore();
        return;
    }
    // The base class turns Escape into `reject` and Return into a click on the default button,
    // which `update` keeps on the Run button of the current layout.
    QDialog::keyPressEvent(event);
}

// Chooses between the two layouts. It is false when no inspector is open, so the standard form is
// also the empty state; when it is true, both `item()` and its `layout` can be dereferenced, as
// `updatePage` does.
bool PluginInspectorView::showsPageLayout() const {
    return model_.item() && model_.item()->page.layout.has_value();
}

// These four accessors pick the widget of the layout on show at the time of the call, so a pointer
// obtained earlier may belong to the hidden layout after another inspector is opened.
QLabel* PluginInspectorView::errorLabel() const { return showsPageLayout() ? pageError_ : error_; }
QPushButton* PluginInspectorView::runButton() const { return showsPageLayout() ? pageRun_ : run_; }
QPushButton* PluginInspectorView::cancelButton() const { return showsPageLayout() ? pageCancel_ : cancel_; }
QPushButton* PluginInspectorView::doneButton() const { return showsPageLayout() ? pageDone_ : done_; }

void PluginInspectorView::update() {
    // Filling the widgets can emit signals that lead back here or to `chooseTab`. A nested call is
    // dropped, not queued.
    if (following_)
        return;
    following_ = true;
    const bool pageLayout = showsPageLayout();
    // The Return key runs the inspector of the layout on show.
    run_->setDefault(!pageLayout);
    pageRun_->setDefault(pageLayout);
    if (pageLayout)
        updatePage();
    else
        updateLegacy();
    legacy_->setVisible(!pageLayout);
    page_->setVisible(pageLayout);
    following_ = false;
}

// Call only while `showsPageLayout` is true, since the item and its layout are dereferenced
// without a check.
void PluginInspectorView::updatePage() {
    const PluginInspector& inspector = model_.item()->page;
    // The declared page is built once; its widgets follow the model themselves, and only another
    // layout makes them again.
    if (!layoutPage_) {
        // The scroll area owns the page through its padding frame. The page is kept when a form
        // inspector is opened in between, and the next declared layout reuses it through
        // `setNode`.
        layoutPage_ = new PluginPageView(*inspector.layout, &model_);
        layoutArea_->setWidget(padded(layoutPage_, 12));
    } else {
        layoutPage_->setNode(*inspector.layout);
    }
    setPlainButtonText(pageRun_, isolatedPluginText(inspector.actionTitle));
    pageRun_->setEnabled(!model_.busy() && model_.available());
    pageCancel_->setVisible(model_.busy());
    const std::optional<QString>& error = model_.error();
    setPlainLabel(pageError_, error.value_or(QString()));
    pageError_->setVisible(error.has_value());
}

// Brings the standard form into line with the model from top to bottom. Every part is set on each
// call, including the hidden ones, because what was on show may belong to an earlier answer or to
// an inspector that has since been closed.
void PluginInspectorView::updateLegacy() {
    const std::optional<InstalledInspector>& item = model_.item();
    const std::optional<PluginInspection>& output = model_.output();
    const bool open = item.has_value();
    const bool busy = model_.busy();

    title_->setVisible(open);
    description_->setVisible(open);
    buttonRow_->setVisible(open);
    if (open) {
        setPlainLabel(title_, isolatedPluginText(item->page.title));
        setPlainLabel(description_, isolatedPluginLines(item->page.description));
        setPlainButtonText(run_, isolatedPluginText(item->page.actionTitle));
    }
    // Has to run before the height is computed below, which measures the form that is now in
    // place. With nothing open it leaves an empty form, never a null one.
    rebuildForm(open ? std::optional<PluginInspector>(item->page) : std::nullopt);
    formArea_->setVisible(open && !item->page.fields.isEmpty());
    const bool withMetrics = output && !output->metrics().isEmpty();
    // As tall as the form, up to the limit; beyond it the form scrolls.
    const int limit = withMetrics ? 140 : 220;
    formArea_->setMaximumHeight(limit);
    // The frame is added on both edges so that a form that fits needs no scrolling. With a frame
    // width of 1, a form 100 high gets 102, while one 300 high is held to 220, or to 140 when
    // metrics need the room.
    formArea_->setMinimumHeight(form_ ? std::min(form_->sizeHint().height() + 2 * formArea_->frameWidth(), limit) : 0);
    formArea_->setEnabled(!busy && model_.available());
    // The form is not rebuilt when only values change, so this is how a change made in the model,
    // such as `resetFields`, reaches the editors.
    if (form_)
        for (PluginFieldsView* fields : form_->findChildren<PluginFieldsView*>())
            fields->refresh();
    run_->setEnabled(!busy && model_.available());
    busyRow_->setVisible(busy);

    const std::optional<QString>& error = model_.error();
    setPlainLabel(error_, error.value_or(QString()));
    error_->setVisible(error.has_value());

    // A page answer, in its own scroll area; built again only when the answer's page changes.
    const PluginPage* answer = output ? std::get_if<PluginPage>(&output->content) : nullptr;
    // Three cases: the answer is no longer a page, so the old one is taken out and deleted
    // (`takeWidget` passes ownership back); it is the first page, so a view is made; or a page
    // follows a page, and the existing view takes the new node. When there is neither an answer
    // page nor an old view, nothing happens.
    if (!answer && answerPage_) {
        delete answerArea_->takeWidget();
        answerPage_ = nullptr;
    } else if (answer && !answerPage_) {
        answerPage_ = new PluginPageView(*answer, &model_);
        answerArea_->setWidget(answerPage_);
    } else if (answer) {
        answerPage_->setNode(*answer);
    }
    answerArea_->setVisible(answer != nullptr);

    metrics_->setMetrics(withMetrics ? output->metrics() : QList<PluginInspectorMetric>());
    metrics_->setVisible(withMetrics);

    // Refreshes `tabKeys_`, which decides just below between the tabs and the single table.
    rebuildTabs();
    const bool tabbed = !tabKeys_.isEmpty();
    tabs_->setVisible(tabbed);
    // With tabs on show the model's `result` would be the selected tab's table, which the tab
    // already displays, so it is not asked for.
    const std::optional<PluginQueryResult> result = tabbed ? std::nullopt : model_.result();
    if (result)
        single_->setResult(*result);
    single_->setVisible(result.has_value());
    // The hint is for an inspector that has nothing to show yet: a run in progress, an error or an
    // answer of any kind hides it.
    hint_->setVisible(!tabbed && !result && !busy && !error && !output);
}

void PluginInspectorView::rebuildForm(const std::optional<PluginInspector>& inspector) {
    // Compares only what the form is built from: id, fields and sections. Titles and the action
    // text are set directly by `updateLegacy`. Two absent inspectors count as the same form.
    const auto sameForm = [](const std::optional<PluginInspector>& a, const std::optional<PluginInspector>& b) {
        if (a.has_value() != b.has_value())
            return false;
        return !a || (a->id == b->id && a->fields == b->fields && a->sections == b->sections);
    };
    // Every edit of a field can come back here through the model's signal. Rebuilding then would
    // delete the editor the user is typing in.
    if (form_ && sameForm(formOf_, inspector))
        return;
    formOf_ = inspector;
    // The labels belong to the form deleted on the next line, so the list is emptied first and
    // never holds dangling pointers.
    sectionHeaders_.clear();
    delete formArea_->takeWidget();
    form_ = new QWidget;
    auto* layout = new QVBoxLayout(form_);
    layout->setContentsMargins(0, 0, 8, 0);
    layout->setSpacing(12);
    // The field views are given functions instead of values: they read from and write to the model
    // each time, so several sections share one set of criteria and drafts.
    const auto fieldsView = [this](const QList<PluginInspectorField>& fields) {
        auto* view = new PluginFieldsView(
            {[this] { return model_.fields(); },
             [this](const PluginInspectorValues& values) { model_.setFields(values); }},
            {[this] { return model_.numberDrafts(); },
             [this](const QMap<QString, QString>& drafts) { model_.setNumberDrafts(drafts); }},
            form_);
        view->setFields(fields);
        return view;
    };
    // When an inspector declares sections, only the fields they name appear; a declared field that
    // no section lists has no editor in the form.
    if (inspector && inspector->sections) {
        for (const PluginInspectorSection& section : *inspector->sections) {
            auto* header = new QWidget(form_);
            auto* headerLayout = new QVBoxLayout(header);
            headerLayout->setContentsMargins(0, 0, 0, 0);
            headerLayout->setSpacing(4);
            auto* title = new QLabel;
            // Marked before the label gets its parent and its text, so that it is already a
            // heading by the time it becomes part of the form.
            markAsHeading(title, section.title);
            title->setParent(header);
            title->setFont(headlineFont(title->font()));
            setPlainLabel(title, isolatedPluginLines(section.title));
            headerLayout->addWidget(title);
            sectionHeaders_.append(title);
            if (section.description && !section.description->isEmpty()) {
                QLabel* description = captionLabel(header, true);
                setPlainLabel(description, isolatedPluginLines(*section.description));
                headerLayout->addWidget(description);
            }
            layout->addWidget(header);
            layout->addWidget(fieldsView(sectionFields(*inspector, section)));
        }
    } else if (inspector) {
        layout->addWidget(fieldsView(inspector->fields));
    }
    layout->addStretch();
    formArea_->setWidget(form_);
}

// Separates the tabs' structure from their rows. The structure is made again when an id, a title,
// the order or the chart differs; otherwise only the tables inside are filled.
void PluginInspectorView::rebuildTabs() {
    const std::optional<PluginInspection>& output = model_.output();
    const QList<QPair<QString, QString>> keys = tabKeysOf(output);
    const std::optional<PluginInspectorChart> chart = output ? output->chart() : std::nullopt;
    const QList<PluginInspectorTab> tabs = output ? output->resultTabs() : QList<PluginInspectorTab>();
    if (keys != tabKeys_ || chart != tabChart_) {
        tabKeys_ = keys;
        tabChart_ = chart;
        tabResults_.clear();
        // `removeTab` does not delete the page, so that is done by hand. Each page is the padding
        // frame, and the result view or chart inside goes with it; `tabResults_` was cleared above
        // for that reason.
        while (tabs_->count() > 0) {
            QWidget* page = tabs_->widget(0);
            tabs_->removeTab(0);
            delete page;
        }
        // A table answer's one tab is the program's own "Results"; a tab answer's titles are the plugin's.
        const bool ownTitles = output && std::holds_alternative<PluginInspection::Table>(output->content);
        for (const PluginInspectorTab& tab : tabs) {
            auto* view = new PluginInspectorResultView;
            tabResults_.append(view);
            tabs_->addTab(padded(view, 8), withoutMnemonic(ownTitles ? tab.title : isolatedPluginText(tab.title)));
        }
        // The chart tab is added last, as in `tabKeysOf`. Tab index and key index have to match,
        // because `followSelectedTab` and `chooseTab` convert between them by position.
        if (!keys.isEmpty() && chart)
            tabs_->addTab(padded(new PluginInspectorChartView(*chart), 8), QStringLiteral("Chart"));
        for (int index = 0; index < tabs_->count(); ++index)
            tabs_->setTabToolTip(index, plainToolTip(tabs_->tabText(index)));
    }
    // Without keys the tab widget is hidden and `single_` shows the table, so there are no rows to
    // fill in and no selection to follow.
    if (keys.isEmpty())
        return;
    // Rows that change under the same tabs keep the tables and their column widths.
    for (qsizetype index = 0; index < tabResults_.size() && index < tabs.size(); ++index)
        tabResults_[index]->setResult(tabs[index].table);
    followSelectedTab();
}

// Takes the selection from the model. An id that matches no key, or an empty list of keys, leaves
// the current tab as it is.
void PluginInspectorView::followSelectedTab() {
    for (qsizetype index = 0; index < tabKeys_.size(); ++index) {
        if (tabKeys_[index].first == model_.selectedTabID()) {
            tabs_->setCurrentIndex(static_cast<int>(index));
            return;
        }
    }
}

void PluginInspectorView::chooseTab(int index) {
    // Only a change made by the user may reach the model. While tabs a and b are rebuilt with b
    // selected, adding a makes it current and emits index 0; without the `following_` check that
    // would overwrite the selection with a. Removing the last tab emits -1, which the range check
    // rejects.
    if (following_ || index < 0 || index >= tabKeys_.size())
        return;
    model_.setSelectedTabID(tabKeys_[index].first);
}

} // namespace orvik
