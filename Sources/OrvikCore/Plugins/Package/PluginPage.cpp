/*
 * Checks a plugin page, which is a tree of components, against fixed limits and per-kind rules,
 * and converts it to and from compact JSON. Reading applies none of these rules, so a parsed page
 * still has to go through validate. There, visit walks depth first and tests the shared limits,
 * then the payload match, then the rules of the component's kind in checkKind. One Walk is passed
 * by reference through the recursion; its row total and field references are judged after the walk
 * has ended.
 */
#include "OrvikCore/Plugins/Package/PluginPage.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include <QSet>

namespace orvik {

using namespace pluginItemRules;

namespace {

// Some refusal sentences spell these limits out (6 tabs, 200 rows, 256 KiB), so a changed number
// needs its sentence changed too. Text is measured in UTF-8 bytes, not characters.
constexpr int maxNodes = 64;
// The root has depth 0 and depth 8 still passes, so a page may have nine levels.
constexpr int maxDepth = 8;
constexpr qsizetype maxIdBytes = 80;
constexpr qsizetype maxTitleBytes = 160;
constexpr qsizetype maxTextBytes = 8192;
constexpr qsizetype maxTabs = 6;
constexpr qsizetype maxTableRows = 200;
constexpr qsizetype maxJsonBytes = 262144;
constexpr qsizetype maxMetricLabelBytes = 80;

// The sentence is decoded as UTF-8 because the one about tabs contains an en dash, which is not
// ASCII.
[[noreturn]] void refuse(const char* sentence) { throw DatabaseError(QString::fromUtf8(sentence), 1); }

bool isContainer(const QString& type) {
    return type == u"page" || type == u"stack" || type == u"form" || type == u"tabs";
}

// Absent and empty count the same here, unlike the plain presence tests in checkKind, which let an
// empty text through.
bool hasText(const std::optional<QString>& text) { return text && !text->isEmpty(); }

// What one walk over a page gathers.
struct Walk {
    // Borrowed from the parameter of validate, so a Walk must not outlive that call. A list that
    // is present but empty still marks a registered layout.
    const std::optional<QList<PluginInspectorField>>& fields;
    int nodes = 0;
    QSet<QString> ids;
    // A list rather than a set, so that a field referenced twice still shows in the count validate
    // makes.
    QStringList referencedFields;
    qsizetype tableRows = 0;
};

// The first payload member present on a kind it does not belong to, in the order they are checked.
bool hasForeignPayload(const PluginPage& node) {
    // A "text" carrying an axis is refused by the last row of this table. A new payload member
    // needs a row here, or it would pass unnoticed on other kinds. That a required payload is
    // missing is found by checkKind.
    const struct {
        bool present;
        const char16_t* kind;
    } payloads[] = {
        {node.table.has_value(), u"table"}, {node.metric.has_value(), u"metric"},
        {node.chart.has_value(), u"chart"}, {node.calendar.has_value(), u"calendar"},
        {node.tree.has_value(), u"tree"},   {node.field.has_value(), u"field"},
        {node.action.has_value(), u"button"}, {node.axis.has_value(), u"stack"},
    };
    for (const auto& payload : payloads)
        if (payload.present && node.type != QStringView(payload.kind))
            return true;
    return false;
}

void checkKind(const PluginPage& node, Walk& walk) {
    const QString& type = node.type;
    if (type == u"page" || type == u"stack" || type == u"form") {
        // An axis on a page or form was already refused by hasForeignPayload, so this test matters
        // for a stack. A stack without an axis is accepted.
        if (node.axis && *node.axis != u"horizontal" && *node.axis != u"vertical")
            refuse("Invalid stack axis.");
    } else if (type == u"tabs") {
        // The test for an empty list is needed because all_of is true when there are no children.
        const bool labelled = node.children && !node.children->isEmpty() && node.children->size() <= maxTabs
                              && std::all_of(node.children->begin(), node.children->end(),
                                             [](const PluginPage& child) { return hasText(child.title); });
        if (!labelled)
            refuse("Tabs need 1\u20136 labeled children.");
    } else if (type == u"text") {
        if (!node.text)
            refuse("Text is required.");
    } else if (type == u"field") {
        if (!walk.fields || !node.field)
            refuse("Fields belong in the registered form layout.");
        // Whether the name is a declared one is settled in validate, once all references are
        // known.
        walk.referencedFields.append(*node.field);
    } else if (type == u"button") {
        if (!walk.fields || !node.action || (*node.action != u"run" && *node.action != u"reset") || !hasText(node.title))
            refuse("Buttons require a run/reset action in the registered layout.");
    } else if (type == u"results") {
        if (!walk.fields)
            refuse("Result slots belong in the registered layout.");
    } else if (type == u"alert") {
        if (!hasText(node.title) || !node.text)
            refuse("Alert requires title and message.");
    } else if (type == u"progress") {
        // Any title or text will do.
    } else if (type == u"table") {
        if (!node.table)
            refuse("Table required.");
        node.table->validateInspectorResult();
        // Rows add up over the whole page and are compared with the limit after the walk.
        walk.tableRows += node.table->rows.size();
    } else if (type == u"metric") {
        if (!node.metric || !isCanonicalInt64(node.metric->value) || node.metric->label.isEmpty()
            || utf8Size(node.metric->label) > maxMetricLabelBytes)
            refuse("Invalid exact metric.");
    } else if (type == u"chart") {
        if (!node.chart)
            refuse("Chart required.");
        node.chart->validate();
    } else if (type == u"calendar") {
        if (!node.calendar)
            refuse("Calendar required.");
        node.calendar->validate();
    } else if (type == u"tree") {
        if (!node.tree)
            refuse("Tree required.");
        PreviewTreeNode::validate(*node.tree);
    } else {
        refuse("Unknown page component.");
    }
}

void visit(const PluginPage& node, int depth, Walk& walk) {
    ++walk.nodes;
    // Looked up before the insert, since afterwards the id would be found every time.
    const bool fresh = !walk.ids.contains(node.id);
    walk.ids.insert(node.id);
    // Tested before any descent, so the recursion ends at the 65th component or at depth 9 instead
    // of following a larger page to its end.
    if (walk.nodes > maxNodes || depth > maxDepth || node.id.isEmpty() || utf8Size(node.id) > maxIdBytes || !fresh
        || (node.title && utf8Size(*node.title) > maxTitleBytes) || (node.text && utf8Size(*node.text) > maxTextBytes))
        refuse("Page exceeds node/depth/text limits or repeats IDs.");
    // An empty child list on a component that is no container is let through.
    if (!isContainer(node.type) && node.children && !node.children->isEmpty())
        refuse("Only containers accept children.");
    if (hasForeignPayload(node))
        refuse("Component payload does not match its type.");
    checkKind(node, walk);
    if (node.children)
        for (const PluginPage& child : *node.children)
            visit(child, depth + 1, walk);
}

} // namespace

void PluginPage::validate(const std::optional<QList<PluginInspectorField>>& fields) const {
    Walk walk{fields, 0, {}, {}, 0};
    visit(*this, 0, walk);
    // Two tables of 120 rows each make 240 and are refused here, whatever their own checks allow.
    if (walk.tableRows > maxTableRows || pluginItemRules::compactJsonSize(*this) > maxJsonBytes)
        refuse("Page exceeds 200 table rows / 256 KiB.");
    if (fields) {
        QSet<QString> declared;
        for (const PluginInspectorField& declaredField : *fields)
            declared.insert(declaredField.id);
        const QSet<QString> referenced(walk.referencedFields.begin(), walk.referencedFields.end());
        // Both tests are needed. With a and b declared, the references a, b, b fail on the count
        // (3 against 2), while a, a has the right count but gives the set {a} instead of {a, b}.
        if (walk.referencedFields.size() != fields->size() || referenced != declared)
            refuse("Layout must reference each declared field exactly once.");
    }
}

void PluginPage::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("id", id);
    writer.member("type", type);
    writer.optionalMember("title", title);
    writer.optionalMember("text", text);
    writer.optionalMember("axis", axis);
    writer.optionalMember("field", field);
    writer.optionalMember("action", action);
    writer.optionalMember("children", children);
    writer.optionalMember("table", table);
    writer.optionalMember("metric", metric);
    writer.optionalMember("chart", chart);
    writer.optionalMember("calendar", calendar);
    // The tree is a list of nodes with a writer of its own, so the key is written by hand, and
    // only when there is a tree.
    if (tree) {
        writer.key("tree");
        PreviewTreeNode::writeJson(writer, *tree);
    }
    writer.endObject();
}

QByteArray PluginPage::toJson() const { return compactJson(*this); }

PluginPage PluginPage::fromJson(const JsonReader& reader) {
    PluginPage page;
    page.id = reader.string(u"id");
    page.type = reader.string(u"type");
    page.title = reader.optionalString(u"title");
    page.text = reader.optionalString(u"text");
    page.axis = reader.optionalString(u"axis");
    page.field = reader.optionalString(u"field");
    page.action = reader.optionalString(u"action");
    page.children = optionalRecordListMember<PluginPage>(reader, u"children");
    if (const std::optional<JsonReader> table = reader.optionalObject(u"table"))
        page.table = PluginQueryResult::fromJson(*table);
    if (const std::optional<JsonReader> metric = reader.optionalObject(u"metric"))
        page.metric = PluginInspectorMetric::fromJson(*metric);
    if (const std::optional<JsonReader> chart = reader.optionalObject(u"chart"))
        page.chart = PluginChart::fromJson(*chart);
    if (const std::optional<JsonReader> calendar = reader.optionalObject(u"calendar"))
        page.calendar = PluginCalendar::fromJson(*calendar);
    if (const std::optional<QJsonArray> tree = reader.optionalArray(u"tree"))
        page.tree = PreviewTreeNode::fromJson(*tree);
    return page;
}

PluginPage PluginPage::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

} // namespace orvik
