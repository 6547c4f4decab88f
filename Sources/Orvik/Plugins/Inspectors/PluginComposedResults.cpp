/*
 * Follows an inspector model and shows its latest answer as widgets. The model's two signals both
 * lead to follow(), which compares the model's output with the answer the widgets were made for
 * and calls rebuild() only when they differ. rebuild() picks one shape for the content, and the
 * pointers it leaves non-null tell follow() what to refresh in place: the status words, the
 * selected tab or the single table. Tab selection runs both ways between the tab view and the
 * model, with a flag that stops the echo.
 */
#include "Orvik/Plugins/Inspectors/PluginComposedResults.h"

#include "Orvik/Kit/PluginText.h"
#include "Orvik/Plugins/Inspectors/InspectorChartView.h"
#include "Orvik/Plugins/Inspectors/InspectorMetricsView.h"
#include "Orvik/Plugins/Inspectors/InspectorModel.h"
#include "Orvik/Plugins/Inspectors/InspectorResultView.h"
#include "Orvik/Plugins/Inspectors/PluginPageView.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include <QLabel>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <variant>

namespace orvik {

namespace {

constexpr int partSpacing = 12;
constexpr int tabsHeight = 280;
constexpr int tablePadding = 8;
constexpr int tableHeight = 220;

// `view` inside a page of `tabs` with padding on every edge.
QWidget* padded(QWidget* view, QTabWidget* tabs) {
    // The caller makes `view` without a parent; from here the page owns it, and the tab view owns
    // the page.
    auto* page = new QWidget(tabs);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(tablePadding, tablePadding, tablePadding, tablePadding);
    view->setParent(page);
    layout->addWidget(view);
    return page;
}

} // namespace

PluginComposedResults::PluginComposedResults(PluginInspectorModel* model, QWidget* parent)
    : QWidget(parent), model_(model), layout_(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("composedResults"));
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    // The first pass runs before any signal, so the slot has content at once, and with a null
    // model too: the output then counts as absent and the status line is made.
    follow();
    if (model_) {
        connect(model_, &PluginInspectorModel::changed, this, &PluginComposedResults::follow);
        connect(model_, &PluginInspectorModel::busyChanged, this, &PluginComposedResults::follow);
    }
}

void PluginComposedResults::follow() {
    const std::optional<PluginInspection> output = model_ ? model_->output() : std::nullopt;
    // On the first call the output and `shown_` may both be empty and so compare equal; `built_`
    // makes that case build as well.
    if (!built_ || output != shown_) {
        shown_ = output;
        built_ = true;
        rebuild();
    }
    if (status_)
        status_->setText(model_ && model_->busy() ? QStringLiteral("Working…")
                                                  : QStringLiteral("Run to load results."));
    // The model's selection can change while the answer stays the same, so it is applied on every
    // pass and not only after a rebuild.
    if (tabs_)
        selectModelTab();
    if (single_) {
        std::optional<PluginQueryResult> result = model_ ? model_->result() : std::nullopt;
        // The view is filled only when the table differs from the one it has. When the result goes
        // away the view is hidden with its old table still in it, and the empty `shownResult_`
        // makes the next table count as new.
        if (result != shownResult_) {
            if (result)
                single_->setResult(*result);
            shownResult_ = std::move(result);
        }
        single_->setVisible(shownResult_.has_value());
    }
}

void PluginComposedResults::rebuild() {
    // The old parts go at once: an answer changes only through the model's own operations, which
    // no part of the old answer calls.
    delete content_;
    content_ = new QWidget(this);
    // These pointed into the content just deleted. Null is also how follow() and the accessors
    // know that a part is not on show.
    status_ = nullptr;
    page_ = nullptr;
    metrics_ = nullptr;
    tabs_ = nullptr;
    single_ = nullptr;
    // A new single view starts empty, so the remembered table is forgotten too; otherwise an equal
    // result would be skipped in follow() and the new view would stay blank.
    shownResult_.reset();
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(partSpacing);
    layout_->addWidget(content_);
    // Made while the slot may be on screen already, where a new child starts hidden.
    content_->show();

    if (!shown_) {
        status_ = new QLabel(content_);
        status_->setObjectName(QStringLiteral("resultsStatus"));
        status_->setTextFormat(Qt::PlainText);
        status_->setForegroundRole(QPalette::PlaceholderText);
        column->addWidget(status_);
        return;
    }
    if (const auto* page = std::get_if<PluginPage>(&shown_->content)) {
        page_ = new PluginPageView(*page, model_, content_);
        column->addWidget(page_);
        return;
    }

    const QList<PluginInspectorMetric> metrics = shown_->metrics();
    if (!metrics.isEmpty()) {
        metrics_ = new PluginInspectorMetricsView(metrics, content_);
        column->addWidget(metrics_);
    }
    const QList<PluginInspectorTab> resultTabs = shown_->resultTabs();
    const std::optional<PluginInspectorChart> chart = shown_->chart();
    // A chart needs tabs even beside one table: one table with a chart gives two tabs, two tables
    // without a chart give two, and one table alone falls through to the single view below.
    if (chart || resultTabs.size() > 1) {
        tabs_ = new QTabWidget(content_);
        tabs_->setObjectName(QStringLiteral("resultTabs"));
        tabs_->setFixedHeight(tabsHeight);
        // A table answer's one tab is the program's own "Results"; a tab answer's titles are the plugin's.
        const bool ownTitles = std::holds_alternative<PluginInspection::Table>(shown_->content);
        for (const PluginInspectorTab& tab : resultTabs) {
            auto* view = new PluginInspectorResultView();
            view->setResult(tab.table);
            const QString title = ownTitles ? tab.title : isolatedPluginText(tab.title);
            const int index = tabs_->addTab(padded(view, tabs_), withoutMnemonic(title));
            // Each tab carries its id as tab data, so the selection is matched with the model by
            // id and does not depend on the order of tabs.
            tabs_->tabBar()->setTabData(index, tab.id);
        }
        if (chart) {
            auto* view = new PluginInspectorChartView(*chart);
            view->setShowsValues(false);
            const int index = tabs_->addTab(padded(view, tabs_), QStringLiteral("Chart"));
            tabs_->tabBar()->setTabData(index, chartTabID());
        }
        // Selecting comes before connecting: QTabWidget makes the first added tab current by
        // itself and reports it, which would overwrite the model's selection with the first tab's
        // id.
        selectModelTab();
        connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
            // Qt reports -1 when no tab is current, as when the last one is removed; that is no
            // choice to store.
            if (syncing_ || !model_ || index < 0)
                return;
            model_->setSelectedTabID(tabs_->tabBar()->tabData(index).toString());
        });
        column->addWidget(tabs_);
        return;
    }
    single_ = new PluginInspectorResultView(content_);
    single_->setFixedHeight(tableHeight);
    // Hidden until follow(), which called this, goes on to fill it and decide whether there is a
    // table to show.
    single_->hide();
    column->addWidget(single_);
}

// Makes the tab with the model's selected id current. When no tab has that id, the current tab
// stays and the model is left alone. Callers make sure that `tabs_` is set.
void PluginComposedResults::selectModelTab() {
    if (!model_)
        return;
    const QString id = model_->selectedTabID();
    for (int index = 0; index < tabs_->count(); ++index) {
        if (tabs_->tabBar()->tabData(index).toString() == id) {
            if (tabs_->currentIndex() != index) {
                // setCurrentIndex emits currentChanged before it returns, so the flag needs to be
                // up only around this call.
                syncing_ = true;
                tabs_->setCurrentIndex(index);
                syncing_ = false;
            }
            return;
        }
    }
}

} // namespace orvik
