#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QMap>
#include <QString>

namespace orvik {

class CompactJsonWriter;
class JsonReader;

// The result of a job run: a title, a text and text metadata.
struct PluginJobResult {
    QString title;
    QString text;
    QMap<QString, QString> metadata;

    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    static PluginJobResult fromJson(const JsonReader& reader);
    static PluginJobResult fromJson(QByteArrayView text);

    friend bool operator==(const PluginJobResult&, const PluginJobResult&) = default;
};

} // namespace orvik
