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

// An importer a plugin declares: a named way of turning a file the user chooses into rows of
// one table. Without a native format the plugin parses a small UTF-8 file itself; "csv" or
// "typed-jsonl" has the application stage and parse the whole file.
struct PluginImporter {
    static constexpr qsizetype listLimit = 8;

    QString id;
    QString title;
    std::optional<QString> nativeFormat;

    // {"id", "title", "nativeFormat"}, the last only when present.
    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    // "id" and "title" required; throws JsonError.
    static PluginImporter fromJson(const JsonReader& reader);
    static PluginImporter fromJson(QByteArrayView text);

    // Checks a registered list against the plugin's manifest permissions, throwing DatabaseError
    // code 1: more than 8, a repeated id, a non-empty list without both "file.readSelected" and
    // "database.write", an id or title outside its rule: "Invalid importer or missing
    // file.readSelected/database.write permission."; then a native format other than "csv" or
    // "typed-jsonl": "Unsupported native importer.".
    static void validate(const QList<PluginImporter>& importers, const QStringList& permissions);

    friend bool operator==(const PluginImporter&, const PluginImporter&) = default;
};

// What an import shows before it writes: the rows read from the file (all of them on the plugin
// road; the first ones on the native road, with the file's whole count in `totalRows`) and the
// table they go into.
struct PluginImportPreview {
    QUuid id;
    PluginImportTarget target;
    PluginQueryResult data;
    std::optional<std::int64_t> totalRows;
    std::optional<QString> nativeFormat;
};

} // namespace orvik
