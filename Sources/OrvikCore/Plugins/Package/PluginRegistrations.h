#pragma once

#include "OrvikCore/Plugins/Package/PluginCellSelection.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"
#include "OrvikCore/Preview/PreviewTreeNode.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <cstdint>
#include <optional>

namespace orvik {

class CompactJsonWriter;
class JsonReader;

// The records a plugin run takes and gives apart from database data. JSON forms: keys are the
// field names, written compact in declaration order, optional members only when present; reading
// ignores unknown keys, takes a missing or null optional member as absent and throws JsonError
// when a required member is missing or a member has the wrong JSON type.

// Writes a parsed JSON value as it stands (objects keep their Qt key order). A number that Qt
// holds as a whole 64-bit value is written as an integer, any other as a real.
void writeJsonValue(CompactJsonWriter& writer, const QJsonValue& value);

// One command, table action or database action a plugin registers.
struct PluginCommand {
    std::optional<QString> mode; // "read" (also when absent) or "write"; actions only
    QString id;
    QString title;

    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    static PluginCommand fromJson(const JsonReader& reader);
    static PluginCommand fromJson(QByteArrayView text);

    friend bool operator==(const PluginCommand&, const PluginCommand&) = default;
};

// A cell previewer a plugin registers.
struct PluginPreviewer {
    QString id;
    QString title;
    QStringList storageTypes; // one or two distinct of "text" and "blob"

    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    static PluginPreviewer fromJson(const JsonReader& reader);
    static PluginPreviewer fromJson(QByteArrayView text);

    friend bool operator==(const PluginPreviewer&, const PluginPreviewer&) = default;
};

// A previewer of an installed, enabled plugin.
struct InstalledPreviewer {
    QString pluginID;
    QString pluginName;
    PluginPreviewer previewer;

    QString id() const { return pluginID + u'/' + previewer.id; }
    friend bool operator==(const InstalledPreviewer&, const InstalledPreviewer&) = default;
};

// One row of the plugin list.
struct InstalledPlugin {
    QString id;   // the plugin identifier, or the package folder's path when it could not be read
    QString name; // the display name, or the folder's last path component
    QStringList permissions; // manifest order
    bool trusted = false;
    bool enabled = false;
    QList<PluginCommand> commands; // learned from the registration run
    std::optional<QString> error;  // why the package cannot be used
    bool executionAllowed = false;

    friend bool operator==(const InstalledPlugin&, const InstalledPlugin&) = default;
};

// The complete value a previewer receives: text, or bytes as Base64.
struct PluginPreviewInput {
    std::optional<QString> text;
    std::optional<QString> base64;
    std::int64_t byteCount = 0;
    QString storageType;

    static constexpr std::int64_t byteLimit = 65536;

    static PluginPreviewInput fromText(const QString& text, const QString& storageType);
    static PluginPreviewInput fromBytes(const QByteArray& bytes);

    // Throws DatabaseError (code 1) unless the input is whole, consistent and within 64 KiB.
    void validate() const;

    // Keys "text", "base64", "byteCount", "storageType".
    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    static PluginPreviewInput fromJson(const JsonReader& reader);
    static PluginPreviewInput fromJson(QByteArrayView text);

    friend bool operator==(const PluginPreviewInput&, const PluginPreviewInput&) = default;
};

// The shared input of one plugin run. Every member is optional and independent of the others;
// an empty context is the JSON object {}.
struct PluginContext {
    std::optional<std::int64_t> permissionRevision;
    std::optional<PluginQueryResult> grid;
    std::optional<PluginSQLValue> value;
    // A file granted to this one run, {"name","base64","byteCount"[,"text"]}; kept as the JSON
    // object here and read and checked by PluginFileInput.
    std::optional<QJsonObject> file;
    std::optional<QString> clipboard;
    std::optional<QString> table;
    std::optional<QString> selection;
    std::optional<PluginCellSelection> cell;

    static PluginContext withSelection(std::optional<QString> selection, std::optional<PluginCellSelection> cell);

    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    static PluginContext fromJson(const JsonReader& reader);
    static PluginContext fromJson(QByteArrayView text);

    friend bool operator==(const PluginContext&, const PluginContext&) = default;
};

// What a plugin command, action or previewer gives back.
struct PluginOutput {
    QString title;
    QString text;
    std::optional<QList<PreviewTreeNode>> tree;
    // Written as the 36-character form in upper case; read from that form in either case.
    std::optional<QUuid> publicationID;

    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    static PluginOutput fromJson(const JsonReader& reader);
    static PluginOutput fromJson(QByteArrayView text);

    friend bool operator==(const PluginOutput&, const PluginOutput&) = default;
};

} // namespace orvik
