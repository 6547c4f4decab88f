/*
 * Checks two kinds of plugin chart, converts them to and from JSON and lists their exact values as
 * a table. Both keep each value as the plugin's own text, and numbers are parsed only to check or
 * to draw them. Decoding does not call validate, so a chart read from JSON can still break the
 * rules until validate has run. Each validate first checks the chart as a whole, then its points
 * one by one, and throws at the first failure.
 */
#include "OrvikCore/Plugins/Package/PluginChart.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Foundation/Numbers.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include <QRegularExpression>
#include <QSet>

#include <cmath>

namespace orvik {

using namespace pluginItemRules;

namespace {

constexpr qsizetype maxTitleBytes = 160;
constexpr qsizetype maxPoints = 100;
constexpr qsizetype maxSeries = 8;
constexpr qsizetype maxPointTextBytes = 80;
constexpr qsizetype maxDecimalBytes = 32;
constexpr double maxMagnitude = 1e15;
constexpr qsizetype maxCategories = 12;

[[noreturn]] void refuse(const char* sentence) { throw DatabaseError(QString::fromUtf8(sentence), 1); }

// Used by both validate and values, so a point without a series and one that names "Values" count
// as the same series.
const QString defaultSeries = QStringLiteral("Values");

// Accepts an optional minus, no leading zeros, and digits on both sides of a point: "-0.5" and
// "1e3" pass, while "+1", ".5", "01" and "1." do not. The length is tested first, so the pattern
// only runs on short text.
bool isDecimalString(const QString& text) {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("-?(0|[1-9][0-9]*)([.][0-9]+)?([eE][+-]?[0-9]+)?")));
    return utf8Size(text) <= maxDecimalBytes && pattern.match(text).hasMatch();
}

// The whole text as strtod reads it, finite and of magnitude at most 1e15.
std::optional<double> boundedReal(const QString& text) {
    const std::optional<double> value = parseReal(QStringView(text));
    // The finite test is needed beside the magnitude test because NaN compares false with any
    // number and would slip past the latter. Exactly 1e15 is still accepted.
    if (!value || !std::isfinite(*value) || std::fabs(*value) > maxMagnitude)
        return std::nullopt;
    return value;
}

// The limit counts UTF-8 bytes, not characters, so 40 two-byte letters fill it.
bool isPointText(const QString& text) { return !text.isEmpty() && utf8Size(text) <= maxPointTextBytes; }

PluginSQLValue cell(const char* type, const QString& text) { return {QString::fromLatin1(type), text.toUtf8()}; }

// One writer for both chart types keeps their key order identical: type, title, points.
template <typename Point>
void writeChart(CompactJsonWriter& writer, const QString& type, const QString& title, const QList<Point>& points) {
    writer.beginObject();
    writer.member("type", type);
    writer.member("title", title);
    writer.member("points", points);
    writer.endObject();
}

} // namespace

// MARK: - Page charts

void PluginChart::validate() const {
    static const QSet<QString> types{QStringLiteral("bar"),     QStringLiteral("line"), QStringLiteral("area"),
                                     QStringLiteral("scatter"), QStringLiteral("pie"),  QStringLiteral("donut")};
    // Duplicates show up as a size difference: ids a, b, a make a set of 2 against 3 points.
    // Series are collected to count the distinct ones, not to forbid repeats.
    QSet<QString> ids;
    QSet<QString> series;
    for (const Point& point : points) {
        ids.insert(point.id);
        series.insert(point.series.value_or(defaultSeries));
    }
    // A chart without points passes, as all the counts are then 0.
    if (!types.contains(type) || title.isEmpty() || utf8Size(title) > maxTitleBytes || points.size() > maxPoints
        || ids.size() != points.size() || series.size() > maxSeries)
        refuse("Invalid chart (100 points / 8 series maximum).");

    // Slices show shares of a whole, so these two types take no negative values.
    const bool positive = type == u"pie" || type == u"donut";
    for (const Point& point : points) {
        // The pattern limits the form and boundedReal the size: "1e16" has a valid form but is
        // above 1e15, so y ends up empty and the point is refused.
        const std::optional<double> y = isDecimalString(point.y) ? boundedReal(point.y) : std::nullopt;
        // -0 reads as a negative zero, which is not below zero.
        if (!isPointText(point.id) || !isPointText(point.x)
            || (point.series && utf8Size(*point.series) > maxPointTextBytes) || !y || (positive && *y < 0))
            refuse("Chart values must be finite bounded decimal strings.");
        // The other types use x as a category label, so only here must it read as a number.
        if (type == u"scatter" && !boundedReal(point.x))
            refuse("Scatter X values must be finite bounded decimal strings.");
    }
}

PluginQueryResult PluginChart::values() const {
    PluginQueryResult table;
    table.columns = {QStringLiteral("X"), QStringLiteral("Exact value"), QStringLiteral("Series")};
    // The y text is copied into a text cell without parsing, so "1.50" stays "1.50" and no digits
    // are lost to a double.
    for (const Point& point : points)
        table.rows.append({cell("text", point.x), cell("text", point.y), cell("text", point.series.value_or(defaultSeries))});
    return table;
}

void PluginChart::Point::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("id", id);
    writer.member("x", x);
    writer.member("y", y);
    writer.optionalMember("series", series);
    writer.endObject();
}

PluginChart::Point PluginChart::Point::fromJson(const JsonReader& reader) {
    // The values fill the members by position. Three of them are plain strings, so reordering the
    // fields of Point would still compile but swap their contents.
    return Point{reader.string(u"id"), reader.string(u"x"), reader.string(u"y"), reader.optionalString(u"series")};
}

void PluginChart::writeJson(CompactJsonWriter& writer) const { writeChart(writer, type, title, points); }

QByteArray PluginChart::toJson() const { return compactJson(*this); }

PluginChart PluginChart::fromJson(const JsonReader& reader) {
    return PluginChart{reader.string(u"type"), reader.string(u"title"), recordListMember<Point>(reader, u"points")};
}

PluginChart PluginChart::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

// MARK: - Inspector charts

void PluginInspectorChart::validate() const {
    // Labels are collected as well as ids because each label is a category of its own and may
    // appear once only.
    QSet<QString> ids;
    QSet<QString> labels;
    for (const Point& point : points) {
        ids.insert(point.id);
        labels.insert(point.label);
    }
    // Unlike a page chart, the title must hold more than white space, and "bar" is the only type.
    if (type != u"bar" || isBlank(title) || utf8Size(title) > maxTitleBytes || points.size() > maxCategories
        || ids.size() != points.size() || labels.size() != points.size())
        refuse("Invalid chart type, title or categories (maximum 12).");
    for (const Point& point : points) {
        // The largest Int64, 9223372036854775807, has 19 digits, so longer text is refused before
        // it is parsed. Negative numbers can be canonical too, hence the separate test for the
        // minus sign.
        if (!isItemIdentifier(point.id) || isBlank(point.label) || utf8Size(point.label) > maxPointTextBytes
            || point.value.size() > 19 || !isCanonicalInt64(point.value) || point.value.startsWith(u'-'))
            refuse("Chart values must be canonical nonnegative Int64 strings with unique bounded categories.");
    }
}

PluginQueryResult PluginInspectorChart::valuesTable() const {
    PluginQueryResult table;
    table.columns = {QStringLiteral("Category"), QStringLiteral("Exact value")};
    // The value is tagged "integer" here, which relies on validate having accepted it as a
    // canonical Int64.
    for (const Point& point : points)
        table.rows.append({cell("text", point.label), cell("integer", point.value)});
    return table;
}

void PluginInspectorChart::Point::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("id", id);
    writer.member("label", label);
    writer.member("value", value);
    writer.endObject();
}

PluginInspectorChart::Point PluginInspectorChart::Point::fromJson(const JsonReader& reader) {
    return Point{reader.string(u"id"), reader.string(u"label"), reader.string(u"value")};
}

void PluginInspectorChart::writeJson(CompactJsonWriter& writer) const { writeChart(writer, type, title, points); }

QByteArray PluginInspectorChart::toJson() const { return compactJson(*this); }

PluginInspectorChart PluginInspectorChart::fromJson(const JsonReader& reader) {
    return PluginInspectorChart{reader.string(u"type"), reader.string(u"title"),
                                recordListMember<Point>(reader, u"points")};
}

PluginInspectorChart PluginInspectorChart::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

// Works without a prior validate: text that is no finite number is drawn as 0 instead of failing.
// The 1e15 limit is not applied here.
double plottedNumber(const QString& text) {
    const std::optional<double> value = parseReal(QStringView(text));
    return value && std::isfinite(*value) ? *value : 0.0;
}

} // namespace orvik
