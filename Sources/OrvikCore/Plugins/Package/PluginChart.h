#pragma once

#include "OrvikCore/Plugins/Package/PluginValues.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>

namespace orvik {

class CompactJsonWriter;
class JsonReader;

// The chart of a page's "chart" component: up to 100 points in up to 8 series, every value the
// plugin's own decimal text. JSON keys are the member names in this order; all required but a
// point's "series", which is written only when present.
struct PluginChart {
    struct Point {
        QString id;
        QString x; // the category; for "scatter" the X value as decimal text
        QString y; // a decimal string
        std::optional<QString> series; // absent: the series "Values"

        void writeJson(CompactJsonWriter& writer) const;
        static Point fromJson(const JsonReader& reader);
        friend bool operator==(const Point&, const Point&) = default;
    };

    QString type; // "bar", "line", "area", "scatter", "pie" or "donut"
    QString title;
    QList<Point> points;

    // Throws DatabaseError (code 1) at the first rule broken.
    void validate() const;
    // The exact values beside the drawing: columns "X", "Exact value", "Series", one text row per
    // point in point order, the texts as supplied.
    PluginQueryResult values() const;

    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    static PluginChart fromJson(const JsonReader& reader);
    static PluginChart fromJson(QByteArrayView text);

    friend bool operator==(const PluginChart&, const PluginChart&) = default;
};

// The older bar chart that may come with a table or tabs inspection: at most 12 categories, each
// value a canonical non-negative 64-bit integer text. JSON keys are the member names, all required.
struct PluginInspectorChart {
    struct Point {
        QString id;
        QString label;
        QString value;

        void writeJson(CompactJsonWriter& writer) const;
        static Point fromJson(const JsonReader& reader);
        friend bool operator==(const Point&, const Point&) = default;
    };

    QString type; // always "bar"
    QString title;
    QList<Point> points;

    // Throws DatabaseError (code 1) at the first rule broken.
    void validate() const;
    // Columns "Category" (text) and "Exact value" (integer), one row per point in point order.
    PluginQueryResult valuesTable() const;

    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    static PluginInspectorChart fromJson(const JsonReader& reader);
    static PluginInspectorChart fromJson(QByteArrayView text);

    friend bool operator==(const PluginInspectorChart&, const PluginInspectorChart&) = default;
};

// What a chart draws of a value's text (a point's value of either chart): the number the whole
// text reads as, 0 when it reads as no finite number. The exact text is what the values show.
double plottedNumber(const QString& text);

} // namespace orvik
