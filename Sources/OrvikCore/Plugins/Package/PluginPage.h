#pragma once

#include "OrvikCore/Plugins/Package/PluginCalendar.h"
#include "OrvikCore/Plugins/Package/PluginChart.h"
#include "OrvikCore/Plugins/Package/PluginInspectorField.h"
#include "OrvikCore/Plugins/Package/PluginInspectorMetric.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"
#include "OrvikCore/Preview/PreviewTreeNode.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>

namespace orvik {

class CompactJsonWriter;
class JsonReader;

// One component of a declarative plugin page, the root included. `type` names one of fifteen
// kinds: the containers "page", "stack", "form" and "tabs" hold `children`; "text", "field",
// "button", "results", "alert", "progress", "table", "metric", "chart", "calendar" and "tree"
// do not. Each payload member (`table`, `metric`, `chart`, `calendar`, `tree`, `field`,
// `action`, `axis`) belongs to one kind only. JSON keys are the member names in this order;
// "id" and "type" are required, the rest written only when present.
struct PluginPage {
    QString id;
    QString type;
    std::optional<QString> title;
    std::optional<QString> text;
    std::optional<QString> axis;   // "horizontal" or "vertical", on a "stack"
    std::optional<QString> field;  // the id of a declared field, on a "field"
    std::optional<QString> action; // "run" or "reset", on a "button"
    std::optional<QList<PluginPage>> children;
    std::optional<PluginQueryResult> table;
    std::optional<PluginInspectorMetric> metric;
    std::optional<PluginChart> chart;
    std::optional<PluginCalendar> calendar;
    std::optional<QList<PreviewTreeNode>> tree;

    // Checks the whole page in one depth-first walk: at most 64 components nested at most 8
    // below the root, unique ids, each kind's rules and payload, at most 200 table rows and
    // 256 KiB of compact JSON in all. With `fields` the page is an inspector's registered layout,
    // which alone may hold "field", "button" and "results" components, and whose "field"
    // components name each declared field exactly once. Throws DatabaseError (code 1); the errors
    // of the table, chart, calendar and tree checks pass through.
    void validate(const std::optional<QList<PluginInspectorField>>& fields) const;

    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    static PluginPage fromJson(const JsonReader& reader);
    static PluginPage fromJson(QByteArrayView text);

    friend bool operator==(const PluginPage&, const PluginPage&) = default;
};

} // namespace orvik
