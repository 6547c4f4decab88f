/*
 * Turns a tree of plugin components into widgets, one view per component, with all views of a tree
 * bound to the same inspector model. build() discards the old content and asks makeContent() for
 * the new one, which dispatches on the component's type; containers and tabs make further views of
 * this class for their children, so the tree is built by recursion. Field editors, buttons and
 * progress parts each have a `follow` closure, run once when made and again on the model's
 * signals, that updates them in place. renders() is the common test of whether a component has
 * anything to show.
 */
#include "Orvik/Plugins/Inspectors/PluginPageView.h"

#include "Orvik/Kit/PluginText.h"
#include "Orvik/Kit/SheetText.h"
#include "Orvik/Plugins/Common/PluginFieldsView.h"
#include "Orvik/Plugins/Inspectors/InspectorMetricsView.h"
#include "Orvik/Plugins/Inspectors/InspectorModel.h"
#include "Orvik/Plugins/Inspectors/InspectorResultView.h"
#include "Orvik/Plugins/Inspectors/PluginCalendarView.h"
#include "Orvik/Plugins/Inspectors/PluginComposedChart.h"
#include "Orvik/Plugins/Inspectors/PluginComposedResults.h"
#include "Orvik/Plugins/Inspectors/PluginNoticeButton.h"
#include "Orvik/Preview/PreviewTreeView.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <memory>

namespace orvik {

namespace {

constexpr int stackSpacing = 12;
constexpr int tabPadding = 8;
constexpr int tabsMinimumHeight = 300;
constexpr int tableHeight = 220;
constexpr int chartHeight = 280;
constexpr int calendarMinimumHeight = 330;
constexpr int treeHeight = 240;

// The title a plugin gave a page, a stack or a form.
QLabel* headline(QWidget* parent, const QString& text) {
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("pageTitle"));
    label->setFont(headlineFont(label->font()));
    label->setWordWrap(true);
    setPlainLabel(label, isolatedPluginLines(text));
    return label;
}

// A quieter line of text in the normal font.
QLabel* secondaryLine(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// The shared condition for editors and buttons to be enabled. A null model, a run in progress and
// an unavailable model all turn them off.
bool usable(const PluginInspectorModel* model) { return model && !model->busy() && model->available(); }

// Enables or disables `widget` so that a run does not cost the user their place: focus inside it
// when it goes off returns when it comes back on, unless the user moved on meanwhile.
class FocusKeeper {
public:
    void setEnabled(QWidget* widget, bool enabled) {
        // Repeated calls with the same state must do nothing: the model may publish many times
        // during a run, and a second pass through the disabling branch would find no focus inside
        // and forget the widget held from the first.
        if (enabled == widget->isEnabled())
            return;
        QWidget* window = widget->window();
        if (!enabled) {
            QWidget* focused = window->focusWidget();
            // A window remembers its focus widget even while it is inactive; hasFocus() limits
            // this to a widget that really had the keyboard.
            const bool inside = focused && (focused == widget || widget->isAncestorOf(focused)) && focused->hasFocus();
            // The order matters. Disabling a widget makes Qt move the focus away from it, so the
            // focused widget is read before this line and the place where the focus landed after
            // it.
            widget->setEnabled(false);
            held_ = inside ? focused : nullptr;
            movedTo_ = inside ? window->focusWidget() : nullptr;
            return;
        }
        widget->setEnabled(true);
        // If the window's focus is still where Qt put it, the user did not move. For example,
        // focus in an editor goes to a neighbour when the run starts; if it is still on that
        // neighbour at the end, the editor gets it back, but if the user clicked elsewhere it
        // stays there. The focus is also left alone while another window is active.
        if (held_ && held_->isEnabled() && window->focusWidget() == movedTo_.data() && window->isActiveWindow())
            held_->setFocus(Qt::OtherFocusReason);
        held_ = nullptr;
        movedTo_ = nullptr;
    }

private:
    // Guarded pointers, because either widget may be deleted between going off and coming back on;
    // a deleted one reads as null and no focus is given back.
    QPointer<QWidget> held_;
    QPointer<QWidget> movedTo_;
};

} // namespace

PluginPageView::PluginPageView(const PluginPage& node, PluginInspectorModel* model, QWidget* parent)
    : QWidget(parent), node_(node), model_(model) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    build();
}

void PluginPageView::setNode(const PluginPage& node) {
    // An equal component keeps its widgets, and with them focus, scroll positions and typed text.
    if (node == node_)
        return;
    node_ = node;
    build();
}

// For the payload types the answer depends on the optional being set. makeContent() dereferences
// those payloads without a check of its own, so a new payload type needs its test here as well as
// its branch there.
bool PluginPageView::renders(const PluginPage& node) {
    const QString& type = node.type;
    if (type == u"page" || type == u"stack" || type == u"form" || type == u"tabs" || type == u"text" ||
        type == u"field" || type == u"button" || type == u"results" || type == u"alert" || type == u"progress")
        return true;
    if (type == u"table")
        return node.table.has_value();
    if (type == u"metric")
        return node.metric.has_value();
    if (type == u"chart")
        return node.chart.has_value();
    if (type == u"calendar")
        return node.calendar.has_value();
    if (type == u"tree")
        return node.tree.has_value();
    return false;
}

// An answer is looked at first, so a model that holds both an answer and an error reads as
// completed.
QString PluginPageView::progressStatus(const PluginInspectorModel& model) {
    if (model.output())
        return QStringLiteral("Completed");
    if (model.error())
        return QStringLiteral("Stopped");
    return QStringLiteral("Not started");
}

void PluginPageView::build() {
    // The old widgets go at once: a page is made again only by its owner, never from inside it.
    delete content_;
    content_ = nullptr;
    setObjectName(node_.id);
    // A component that shows nothing takes no space; one that shows again is shown in its parent
    // (a view without a parent is shown by its owner).
    if (!renders(node_)) {
        hide();
        // Remembers that the hiding was done here, so that only such a view is shown again below
        // and one hidden by its owner is left as it is.
        hiddenByNode_ = true;
    } else if (hiddenByNode_) {
        hiddenByNode_ = false;
        if (parentWidget())
            show();
    }
    content_ = makeContent();
    if (content_) {
        layout()->addWidget(content_);
        // Made while the view may be on screen already, where a new child starts hidden.
        content_->show();
    }
}

// Makes the views in the order of the children; a component without a child list gives an empty
// one. The views belong to `parent`, and the caller only has to place them in its layout.
QList<QWidget*> PluginPageView::childViews(QWidget* parent) const {
    QList<QWidget*> views;
    for (const PluginPage& child : node_.children.value_or(QList<PluginPage>{}))
        if (renders(child))
            views.append(new PluginPageView(child, model_, parent));
    return views;
}

QWidget* PluginPageView::makeContent() {
    const QString& type = node_.type;
    // After this test the payload of a table, metric, chart, calendar or tree component is known
    // to be set.
    if (!renders(node_))
        return nullptr;
    if (type == u"page" || type == u"stack" || type == u"form")
        return makeContainer(this);
    if (type == u"tabs")
        return makeTabs(this);
    if (type == u"text") {
        auto* text = new QLabel(this);
        text->setObjectName(QStringLiteral("pageText"));
        text->setWordWrap(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // With the Minimum policy the layout may give the label more than its natural height but
        // not less, so text is not cut when the page is tight.
        text->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
        setPlainLabel(text, isolatedPluginLines(node_.text.value_or(QString())));
        return text;
    }
    if (type == u"field")
        return makeField(this);
    if (type == u"button")
        return makeButton(this);
    if (type == u"results")
        return new PluginComposedResults(model_, this);
    if (type == u"alert")
        return new PluginNoticeButton(node_.title.value_or(QStringLiteral("Notice")), node_.text.value_or(QString()),
                                      this);
    if (type == u"progress")
        return makeProgress(this);
    if (type == u"table") {
        auto* view = new PluginInspectorResultView(this);
        view->setResult(*node_.table);
        view->setFixedHeight(tableHeight);
        return view;
    }
    if (type == u"metric")
        return new PluginInspectorMetricsView({*node_.metric}, this);
    if (type == u"chart") {
        auto* chart = new PluginComposedChart(*node_.chart, false, this);
        chart->setFixedHeight(chartHeight);
        return chart;
    }
    if (type == u"calendar") {
        // The clock is read once, when the component is made, and cut to whole seconds: 12:00:07.9
        // becomes 12:00:07. A later publication of the model does not read it again.
        const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        auto* calendar = new PluginCalendarView(*node_.calendar, now, this);
        calendar->setMinimumHeight(calendarMinimumHeight);
        return calendar;
    }
    if (type == u"tree") {
        auto* tree = new PreviewTreeView(this);
        tree->setNodes(*node_.tree);
        tree->setFixedHeight(treeHeight);
        return tree;
    }
    return nullptr;
}

// Lays out the children in one of three ways: rows of a form, a horizontal row, or a column, which
// is also the result when no axis is given.
QWidget* PluginPageView::makeContainer(QWidget* parent) {
    auto* box = new QWidget(parent);
    if (node_.type == u"form") {
        auto* form = new QFormLayout(box);
        form->setContentsMargins(0, 0, 0, 0);
        form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
        if (node_.title)
            form->addRow(headline(box, *node_.title));
        for (QWidget* child : childViews(box))
            form->addRow(child);
        return box;
    }
    if (node_.axis == u"horizontal") {
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(stackSpacing);
        // Aligned to the top with no stretch, a short child beside a tall one keeps its own height
        // and starts at the same edge.
        for (QWidget* child : childViews(box))
            row->addWidget(child, 0, Qt::AlignTop);
        return box;
    }
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(stackSpacing);
    if (node_.title)
        column->addWidget(headline(box, *node_.title));
    for (QWidget* child : childViews(box))
        column->addWidget(child);
    // The stretch takes the spare height, so the children stay together at the top and are not
    // spread over a taller view.
    column->addStretch(1);
    return box;
}

QWidget* PluginPageView::makeTabs(QWidget* parent) {
    auto* tabs = new QTabWidget(parent);
    tabs->setMinimumHeight(tabsMinimumHeight);
    // Unlike childViews(), this loop keeps children that show nothing: they still get their tab,
    // with an empty page, so there is one tab per child.
    for (const PluginPage& child : node_.children.value_or(QList<PluginPage>{})) {
        auto* page = new QWidget(tabs);
        auto* padding = new QVBoxLayout(page);
        padding->setContentsMargins(tabPadding, tabPadding, tabPadding, tabPadding);
        padding->addWidget(new PluginPageView(child, model_, page));
        padding->addStretch(1);
        // A child without a title is labelled with its id, so no tab is left unnamed for want of a
        // title. The text then goes through withoutMnemonic, since a tab bar reads `&` as a
        // shortcut marker.
        tabs->addTab(page, withoutMnemonic(isolatedPluginText(child.title.value_or(child.id))));
    }
    return tabs;
}

// Makes the editor for the one model field that the component names. The editor reads and writes
// the model through the closures below, while `follow` keeps its field list and enabled state in
// step.
QWidget* PluginPageView::makeField(QWidget* parent) {
    // The closures hold a guarded copy, as the model is not owned here. Once it is gone, reads
    // give empty maps and edits are dropped.
    QPointer<PluginInspectorModel> model = model_;
    PluginFieldsView::Values values{[model] { return model ? model->fields() : PluginInspectorValues{}; },
                                    [model](const PluginInspectorValues& edited) {
                                        if (model)
                                            model->setFields(edited);
                                    }};
    // Number fields have their typed text beside their value, so input that is not yet a number
    // can be kept while it is being edited.
    PluginFieldsView::Drafts drafts{[model] { return model ? model->numberDrafts() : QMap<QString, QString>{}; },
                                    [model](const QMap<QString, QString>& edited) {
                                        if (model)
                                            model->setNumberDrafts(edited);
                                    }};
    auto* editors = new PluginFieldsView(std::move(values), std::move(drafts), parent);
    const std::optional<QString> id = node_.field;
    // `follow` is copied into the connection, so the focus state sits behind a shared pointer: the
    // direct call below and the later signal calls must work on the same held focus.
    auto keeper = std::make_shared<FocusKeeper>();
    // Captures this view, which is sound because the connection made below has the editor as its
    // context: it ends when the editor is deleted, and the editor is a child of this view.
    auto follow = [this, editors, id, keeper] {
        QList<PluginInspectorField> fields;
        // Without a model, an item or a field id, or when no field has that id, the list stays
        // empty and the editor has nothing to edit.
        if (model_ && model_->item() && id)
            for (const PluginInspectorField& field : model_->item()->page.fields)
                if (field.id == *id)
                    fields.append(field);
        // The field list is replaced only when it really differs. On other publications the
        // existing editors just take up the current values.
        if (fields != editors->fields())
            editors->setFields(fields);
        else
            editors->refresh();
        keeper->setEnabled(editors, usable(model_));
    };
    follow();
    if (model_)
        connect(model_, &PluginInspectorModel::changed, editors, follow);
    return editors;
}

QWidget* PluginPageView::makeButton(QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QStringLiteral("pageButton"));
    setPlainButtonText(button, node_.title ? isolatedPluginText(*node_.title) : QStringLiteral("Run"));
    button->setSizePolicy(QSizePolicy::Fixed, button->sizePolicy().verticalPolicy());
    // Only "reset" is special; any other action, or none, makes the button run.
    const bool reset = node_.action == u"reset";
    connect(button, &QPushButton::clicked, this, [this, reset] {
        if (!model_)
            return;
        if (reset)
            model_->resetFields();
        else
            model_->run();
    });
    // The keeper is shared by the copies of this closure in both connections, so a button that had
    // the focus when a run began can get it back whichever signal ends the run.
    auto follow = [this, button, keeper = std::make_shared<FocusKeeper>()] {
        keeper->setEnabled(button, usable(model_));
    };
    follow();
    if (model_) {
        connect(model_, &PluginInspectorModel::changed, button, follow);
        connect(model_, &PluginInspectorModel::busyChanged, button, follow);
    }
    return button;
}

// Makes a label, a bar and a status line and shows them in one of three states: a bar with counts,
// a bar without an end while the model is busy, or the status line alone.
QWidget* PluginPageView::makeProgress(QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(box);
    label->setObjectName(QStringLiteral("progressLabel"));
    label->setWordWrap(true);
    auto* bar = new QProgressBar(box);
    bar->setObjectName(QStringLiteral("progressBar"));
    // `%v` and `%m` are QProgressBar's current value and maximum, so 3 of 10 steps reads "3 of
    // 10".
    bar->setFormat(QStringLiteral("%v of %m"));
    QLabel* status = secondaryLine(box);
    status->setObjectName(QStringLiteral("progressStatus"));
    column->addWidget(label);
    column->addWidget(bar);
    column->addWidget(status);

    const std::optional<QString> title = node_.title;
    auto follow = [this, label, bar, status, title] {
        const std::optional<PluginJobEvent> event = model_ ? model_->progress() : std::nullopt;
        // Known counts are tested before busy(), so the bar with its last count stays on show
        // after the run for as long as the model keeps the event.
        if (event && event->completed && event->total) {
            // Counts are checked to lie within 0...1,000,000,000 before they arrive.
            const auto whole = [](std::int64_t count) {
                // Clamping before the cast keeps the number inside int, which QProgressBar works
                // with: 1,500,000,000 would become 1,000,000,000, well below the 32-bit limit of
                // 2,147,483,647.
                return static_cast<int>(std::clamp<std::int64_t>(count, 0, 1'000'000'000));
            };
            setPlainLabel(label, title ? isolatedPluginLines(*title) : QStringLiteral("Progress"));
            // The range has to be set before the value, since QProgressBar ignores a value outside
            // its current range: 12 of 40 would be lost if the range were still 0 to 10 from an
            // earlier event.
            bar->setRange(0, whole(*event->total));
            bar->setValue(whole(*event->completed));
            bar->setTextVisible(true);
            bar->setAccessibleDescription(QString::number(*event->completed) + QStringLiteral(" of ") +
                                          QString::number(*event->total));
            label->show();
            bar->show();
            status->hide();
        } else if (model_ && model_->busy()) {
            setPlainLabel(label, title ? isolatedPluginLines(*title) : QStringLiteral("Working…"));
            // Equal limits of zero put QProgressBar in its busy form, which moves without claiming
            // a share of the work; the text is switched off with it, there being no counts to
            // print.
            bar->setRange(0, 0);
            bar->setTextVisible(false);
            bar->setAccessibleDescription(QString());
            label->show();
            bar->show();
            status->hide();
        } else {
            status->setText(model_ ? progressStatus(*model_) : QStringLiteral("Not started"));
            label->hide();
            bar->hide();
            status->show();
        }
    };
    follow();
    if (model_) {
        // The box is the context of both connections, so they end when build() deletes the content
        // or the view goes.
        connect(model_, &PluginInspectorModel::changed, box, follow);
        connect(model_, &PluginInspectorModel::busyChanged, box, follow);
    }
    return box;
}

} // namespace orvik
