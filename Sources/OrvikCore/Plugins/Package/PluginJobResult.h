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

    // The bounds of what a job may report. Throws DatabaseError code 1 "Invalid or oversized job
    // result." unless: the title is not blank and at most 640 UTF-8 bytes, the text at most 65,536,
    // at most 16 metadata pairs with keys of 1 to 80 and values of at most 512 bytes, and the
    // metadata's compact JSON at most 4,096 bytes.
    void validate() const;

    friend bool operator==(const PluginJobResult&, const PluginJobResult&) = default;
};

} // namespace orvik
