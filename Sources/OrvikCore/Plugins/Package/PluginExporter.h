#pragma once

#include "OrvikCore/Plugins/Package/PluginImportTarget.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <cstdint>
#include <optional>

namespace orvik {

class CompactJsonWriter;
class JsonReader;

// An exporter a plugin declares: a named way of turning one table into a file with the given
// extension. Without a native format the plugin produces the file's text; "csv" or
// "typed-jsonl" has the application encode the whole table itself.
struct PluginExporter {
    static constexpr qsizetype listLimit = 8;

    QString id;
    QString title;
    QString fileExtension; // without the dot
    std::optional<QString> nativeFormat;

    // {"id", "title", "fileExtension", "nativeFormat"}, the last only when present.
    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    // "id", "title" and "fileExtension" required; throws JsonError.
    static PluginExporter fromJson(const JsonReader& reader);
    static PluginExporter fromJson(QByteArrayView text);

    // Checks a registered list against the plugin's manifest permissions, throwing DatabaseError
    // code 1: more than 8, a repeated id, a non-empty list without both "database.read" and
    // "file.writeSelected", an id or title outside its rule, an extension not matching
    // "^[a-z0-9]{1,10}$": "Invalid exporter or missing read/save permission."; then a native
    // format other than "csv" or "typed-jsonl": "Unsupported native exporter.".
    static void validate(const QList<PluginExporter>& exporters, const QStringList& permissions);

    friend bool operator==(const PluginExporter&, const PluginExporter&) = default;
};

// What an export shows before it writes: the table's rows read and the text to be saved (the
// first 64 KiB of it on the native road, which saves every row).
struct PluginExportPreview {
    QUuid id;
    QString table;
    PluginQueryResult data;
    QString text;
    QString fileExtension;
    std::optional<QString> nativeFormat;
};

} // namespace orvik
