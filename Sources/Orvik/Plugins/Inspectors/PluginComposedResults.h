#pragma once

#include "OrvikCore/Plugins/Package/PluginInspection.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;
class QTabWidget;
class QVBoxLayout;

namespace orvik {

class PluginInspectorMetricsView;
class PluginInspectorModel;
class PluginInspectorResultView;
class PluginPageView;

// The result slot of an inspector's page: whatever the latest run returned, in the form that fits
// it. A page is rendered over the same model; before any answer one quiet line says "Working…"
// or "Run to load results."; a table or tabs answer shows its metrics, then either a tab per
// result table (and "Chart" last for a bar chart), whose selection is the model's selected tab,
// or the one table on show. The widgets are made again only when the answer changes.
class PluginComposedResults : public QWidget {
    Q_OBJECT
public:
    explicit PluginComposedResults(PluginInspectorModel* model, QWidget* parent = nullptr);

    // The parts on show; null when not shown.
    QLabel* statusLine() const { return status_; }
    PluginPageView* pageView() const { return page_; }
    PluginInspectorMetricsView* metricsView() const { return metrics_; }
    QTabWidget* tabView() const { return tabs_; }
    PluginInspectorResultView* resultView() const { return single_; }

    // The reserved id of the chart tab.
    static QString chartTabID() { return QStringLiteral("__chart"); }

private:
    void follow();
    void rebuild();
    void selectModelTab();

    QPointer<PluginInspectorModel> model_;
    QVBoxLayout* layout_;
    QWidget* content_ = nullptr;
    bool built_ = false;
    // The answer the widgets were made for.
    std::optional<PluginInspection> shown_;
    // The table the single result view shows.
    std::optional<PluginQueryResult> shownResult_;
    QLabel* status_ = nullptr;
    PluginPageView* page_ = nullptr;
    PluginInspectorMetricsView* metrics_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    PluginInspectorResultView* single_ = nullptr;
    // Set while the tab view follows the model, so its change is not written back.
    bool syncing_ = false;
};

} // namespace orvik
