#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace orvik {

class CompactJsonWriter;
class JsonReader;

// One exact figure an inspection or a page shows: its value is the decimal text of a signed
// 64-bit integer, shown as the plugin wrote it. JSON keys "id", "label", "value", all required.
// Its limits are checked by the inspection and the page that carry it.
struct PluginInspectorMetric {
    QString id;
    QString label;
    QString value;

    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    static PluginInspectorMetric fromJson(const JsonReader& reader);
    static PluginInspectorMetric fromJson(QByteArrayView text);

    friend bool operator==(const PluginInspectorMetric&, const PluginInspectorMetric&) = default;
};

} // namespace orvik
