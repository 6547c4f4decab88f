/*
 * Reads, checks and writes the reply of an inspector run, held in a variant as a page, a table or
 * tabs. fromJson() picks the shape from the keys present and refuses mixtures, but leaves the size
 * and content limits to validate(), which has to run before the result is shown. Metrics and chart
 * are stored separately in the table and the tabs shape; the accessors hide that difference from
 * the checks. Writing produces the keys by which fromJson() finds the same shape again.
 */
#include "OrvikCore/Plugins/Package/PluginInspection.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include <QSet>

namespace orvik {

using namespace pluginItemRules;

namespace {

constexpr qsizetype maxMetrics = 4;
constexpr qsizetype maxMetricLabelBytes = 80;
constexpr qsizetype maxJsonBytes = 262144;
constexpr qsizetype maxTabs = 6;
// Counted over all tabs together, so two tabs of 100 rows each already reach it.
constexpr qsizetype maxTabRows = 200;
constexpr qsizetype maxTabTitleBytes = 80;

[[noreturn]] void refuse(const char* sentence) { throw DatabaseError(QString::fromUtf8(sentence), 1); }

// Present even when null: the shape of a reply is decided by the names it uses.
bool names(const JsonReader& reader, std::initializer_list<const char16_t*> keys) {
    return std::any_of(keys.begin(), keys.end(), [&](const char16_t* key) { return reader.has(QStringView(key)); });
}

void checkMetrics(const QList<PluginInspectorMetric>& metrics) {
    QSet<QString> ids;
    for (const PluginInspectorMetric& metric : metrics)
        ids.insert(metric.id);
    // Repeated ids collapse in the set: a, b, a leaves two ids for three metrics and is refused.
    if (metrics.size() > maxMetrics || ids.size() != metrics.size())
        refuse("Inspector supports at most four uniquely identified metrics.");
    for (const PluginInspectorMetric& metric : metrics)
        if (!isItemIdentifier(metric.id) || isBlank(metric.label) || utf8Size(metric.label) > maxMetricLabelBytes
            || !isCanonicalInt64(metric.value))
            refuse("Invalid inspector metric. Values must be canonical Int64 strings.");
}

void checkTabs(const QList<PluginInspectorTab>& tabs) {
    QSet<QString> ids;
    QSet<QString> titles;
    qsizetype rows = 0;
    for (const PluginInspectorTab& tab : tabs) {
        ids.insert(tab.id);
        titles.insert(tab.title);
        rows += tab.table.rows.size();
    }
    // An empty "tabs" list can be parsed but is refused here. The limits over the whole list come
    // before the checks of single tabs.
    if (tabs.isEmpty() || tabs.size() > maxTabs || ids.size() != tabs.size() || titles.size() != tabs.size()
        || rows > maxTabRows)
        refuse("Inspector tabs require unique IDs/titles, at most six tabs and 200 total rows.");
    for (const PluginInspectorTab& tab : tabs) {
        if (!isItemIdentifier(tab.id) || isBlank(tab.title) || utf8Size(tab.title) > maxTabTitleBytes)
            refuse("Invalid inspector tab label or ID.");
        // The holder is the inspection: validate() has measured its complete JSON before it gets
        // here.
        tab.table.validateInspectorResult(PluginQueryResult::JsonBytes::boundedByHolder);
    }
}

void writeExtras(CompactJsonWriter& writer, const QList<PluginInspectorMetric>& metrics,
                 const std::optional<PluginInspectorChart>& chart) {
    // An empty list is written as no key at all, which fromJson() reads back as an empty list.
    if (!metrics.isEmpty())
        writer.member("metrics", metrics);
    writer.optionalMember("chart", chart);
}

} // namespace

// MARK: - Tabs

void PluginInspectorTab::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("id", id);
    writer.member("title", title);
    writer.member("table", table);
    writer.endObject();
}

PluginInspectorTab PluginInspectorTab::fromJson(const JsonReader& reader) {
    return PluginInspectorTab{reader.string(u"id"), reader.string(u"title"),
                              PluginQueryResult::fromJson(reader.objectMember(u"table"))};
}

// MARK: - Inspection

QList<PluginInspectorMetric> PluginInspection::metrics() const {
    if (const Table* table = std::get_if<Table>(&content))
        return table->metrics;
    if (const Tabs* tabs = std::get_if<Tabs>(&content))
        return tabs->metrics;
    return {};
}

std::optional<PluginInspectorChart> PluginInspection::chart() const {
    if (const Table* table = std::get_if<Table>(&content))
        return table->chart;
    if (const Tabs* tabs = std::get_if<Tabs>(&content))
        return tabs->chart;
    return std::nullopt;
}

QList<PluginInspectorTab> PluginInspection::resultTabs() const {
    // Wrapping the table lets a caller treat both shapes as a list of tabs. This made-up tab does
    // not go through checkTabs(), as validate() checks the table directly.
    if (const Table* table = std::get_if<Table>(&content))
        return {PluginInspectorTab{QStringLiteral("__table"), QStringLiteral("Results"), table->result}};
    if (const Tabs* tabs = std::get_if<Tabs>(&content))
        return tabs->tabs;
    return {};
}

void PluginInspection::validate() const {
    // A page has its own check, and the metric and 256 KiB limits below do not apply to it.
    // Returning here also keeps the std::get<Tabs> at the end from meeting a page, where it would
    // throw.
    if (const PluginPage* page = std::get_if<PluginPage>(&content)) {
        page->validate(std::nullopt);
        return;
    }
    if (const std::optional<PluginInspectorChart> legacy = chart())
        legacy->validate();
    checkMetrics(metrics());
    // Metrics, chart and tables count together: two tabs of 150 and 120 KiB are refused although
    // each alone is below the limit.
    if (pluginItemRules::compactJsonSize(*this) > maxJsonBytes)
        refuse("Inspector results exceed 256 KiB in total.");
    if (const Table* table = std::get_if<Table>(&content))
        table->result.validateInspectorResult(PluginQueryResult::JsonBytes::boundedByHolder);
    else
        checkTabs(std::get<Tabs>(content).tabs);
}

void PluginInspection::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    if (const PluginPage* page = std::get_if<PluginPage>(&content)) {
        writer.member("page", *page);
    } else if (const Table* table = std::get_if<Table>(&content)) {
        // The table's members go straight into this object, not under a key of their own, which is
        // why fromJson() can pass its whole reader to PluginQueryResult.
        table->result.writeMembers(writer);
        writeExtras(writer, table->metrics, table->chart);
    } else {
        const Tabs& tabs = std::get<Tabs>(content);
        writer.member("tabs", tabs.tabs);
        writeExtras(writer, tabs.metrics, tabs.chart);
    }
    writer.endObject();
}

QByteArray PluginInspection::toJson() const { return compactJson(*this); }

PluginInspection PluginInspection::fromJson(const JsonReader& reader) {
    if (names(reader, {u"page"})) {
        // Presence alone counts, so a page next to "chart": null is refused as well.
        if (names(reader, {u"tabs", u"columns", u"rows", u"metrics", u"chart", u"truncated"}))
            refuse("Page cannot be combined with legacy output.");
        return PluginInspection{PluginPage::fromJson(reader.objectMember(u"page"))};
    }
    // Read before the shape is settled, because tabs and table share both members. A missing list
    // becomes an empty one.
    QList<PluginInspectorMetric> metrics =
        optionalRecordListMember<PluginInspectorMetric>(reader, u"metrics").value_or(QList<PluginInspectorMetric>());
    std::optional<PluginInspectorChart> chart;
    if (const std::optional<JsonReader> legacy = reader.optionalObject(u"chart"))
        chart = PluginInspectorChart::fromJson(*legacy);
    if (names(reader, {u"tabs"})) {
        // "metrics" and "chart" are not in this list because they may accompany tabs.
        if (names(reader, {u"columns", u"rows", u"truncated"}))
            refuse("Inspector must return a table or tabs, not both.");
        return PluginInspection{
            Tabs{recordListMember<PluginInspectorTab>(reader, u"tabs"), std::move(metrics), std::move(chart)}};
    }
    // With neither "page" nor "tabs" the object is taken for a table, so a reply with no known key
    // is also judged as one.
    return PluginInspection{Table{PluginQueryResult::fromJson(reader), std::move(metrics), std::move(chart)}};
}

PluginInspection PluginInspection::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

} // namespace orvik
