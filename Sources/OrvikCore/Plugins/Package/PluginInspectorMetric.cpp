/*
 * Reads and writes one labelled figure as compact JSON. The value stays text both ways, so no
 * floating-point step can round it, and its digits are not examined here.
 */
#include "OrvikCore/Plugins/Package/PluginInspectorMetric.h"

#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"

namespace orvik {

void PluginInspectorMetric::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("id", id);
    writer.member("label", label);
    writer.member("value", value);
    writer.endObject();
}

QByteArray PluginInspectorMetric::toJson() const { return pluginItemRules::compactJson(*this); }

PluginInspectorMetric PluginInspectorMetric::fromJson(const JsonReader& reader) {
    // Braces evaluate in order, so "id" is read before "label" and "value".
    return PluginInspectorMetric{reader.string(u"id"), reader.string(u"label"), reader.string(u"value")};
}

PluginInspectorMetric PluginInspectorMetric::fromJson(QByteArrayView text) {
    return fromJson(JsonReader::parse(text));
}

} // namespace orvik
