#pragma once

#include "OrvikCore/Plugins/Package/PluginChart.h"
#include "OrvikCore/Plugins/Package/PluginInspectorMetric.h"
#include "OrvikCore/Plugins/Package/PluginPage.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>
#include <variant>

namespace orvik {

class CompactJsonWriter;
class JsonReader;

// One tab of an inspection: JSON keys "id", "title", "table", all required.
struct PluginInspectorTab {
    QString id;
    QString title;
    PluginQueryResult table;

    void writeJson(CompactJsonWriter& writer) const;
    static PluginInspectorTab fromJson(const JsonReader& reader);

    friend bool operator==(const PluginInspectorTab&, const PluginInspectorTab&) = default;
};

// What an inspector run returns: a composed page, one result table, or one to six tabs; the
// table and tabs forms may add up to four metrics and one bar chart.
//
// JSON: one object. A page is {"page": ...} alone; a table carries the members of its
// PluginQueryResult ("columns", "rows", "truncated"); tabs carry "tabs" and none of those three;
// both may carry "metrics" (written only when not empty) and "chart".
struct PluginInspection {
    struct Table {
        PluginQueryResult result;
        QList<PluginInspectorMetric> metrics;
        std::optional<PluginInspectorChart> chart;
        friend bool operator==(const Table&, const Table&) = default;
    };
    struct Tabs {
        QList<PluginInspectorTab> tabs;
        QList<PluginInspectorMetric> metrics;
        std::optional<PluginInspectorChart> chart;
        friend bool operator==(const Tabs&, const Tabs&) = default;
    };

    std::variant<PluginPage, Table, Tabs> content;

    // The metrics of a table or tabs inspection; none for a page.
    QList<PluginInspectorMetric> metrics() const;
    // The bar chart of a table or tabs inspection, when there is one.
    std::optional<PluginInspectorChart> chart() const;
    // The tabs to show: the tabs themselves, a table as one tab "__table" titled "Results", and
    // none for a page.
    QList<PluginInspectorTab> resultTabs() const;

    // The check that runs on every inspection before anything shows it. Throws DatabaseError
    // (code 1); the errors of the page, chart and table checks pass through.
    void validate() const;

    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    // Throws DatabaseError (code 1) for a page combined with other output or tabs combined with a
    // table, and JsonError for anything malformed.
    static PluginInspection fromJson(const JsonReader& reader);
    static PluginInspection fromJson(QByteArrayView text);

    friend bool operator==(const PluginInspection&, const PluginInspection&) = default;
};

} // namespace orvik
