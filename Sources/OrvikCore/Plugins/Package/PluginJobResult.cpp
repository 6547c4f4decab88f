#include "OrvikCore/Plugins/Package/PluginJobResult.h"

#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"

namespace orvik {

void PluginJobResult::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.key("title");
    writer.string(QStringView(title));
    writer.key("text");
    writer.string(QStringView(text));
    writer.key("metadata");
    writer.beginObject();
    for (auto it = metadata.begin(); it != metadata.end(); ++it) {
        const QByteArray key = it.key().toUtf8();
        writer.key(std::string_view(key.constData(), static_cast<std::size_t>(key.size())));
        writer.string(QStringView(it.value()));
    }
    writer.endObject();
    writer.endObject();
}

QByteArray PluginJobResult::toJson() const { return pluginItemRules::compactJson(*this); }

PluginJobResult PluginJobResult::fromJson(const JsonReader& reader) {
    PluginJobResult result;
    result.title = reader.string(u"title");
    result.text = reader.string(u"text");
    const JsonReader metadata = reader.objectMember(u"metadata");
    const QStringList keys = metadata.object().keys();
    for (const QString& key : keys) {
        // A null member is an absent optional, which a map of texts cannot hold.
        result.metadata.insert(key, metadata.string(key));
    }
    return result;
}

PluginJobResult PluginJobResult::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

} // namespace orvik
