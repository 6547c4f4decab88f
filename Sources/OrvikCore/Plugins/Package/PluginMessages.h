#pragma once

#include "OrvikCore/Plugins/Package/PluginMaterialization.h"
#include "OrvikCore/Plugins/Package/PluginMutation.h"
#include "OrvikCore/Plugins/Package/PluginRegistrations.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace orvik {

class CompactJsonWriter;
class JsonReader;

// The JSON bodies of the runner's request, final reply and database response frames. Same JSON
// rules as the plugin registrations: keys in declaration order, optional members written only
// when present, unknown keys ignored, missing or null optional members absent, JsonError for a
// missing required member or a member of the wrong JSON type.

// The first `count` user-perceived characters of `text`; never cuts inside a character.
QString firstCharacters(const QString& text, qsizetype count);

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

// The body of the request frame that opens every run. The four Booleans, `source` and `context`
// are always written; a request that names no command, job, previewer, exporter, importer,
// action or inspector asks the plugin for its offerings.
struct PluginRequest {
    bool requiresIsolation = false;
    bool eventsAvailable = false;
    bool storageAvailable = false;
    std::optional<QString> job;
    QString source;
    std::optional<QString> command;
    PluginContext context;
    bool databaseAvailable = false;
    std::optional<QString> previewer;
    std::optional<PluginPreviewInput> preview;
    std::optional<QString> exporter;
    std::optional<PluginQueryResult> exportData;
    std::optional<QString> importer;
    std::optional<QString> importText;
    std::optional<QString> databaseAction;
    std::optional<QString> tableAction;
    std::optional<QString> tableName;
    std::optional<QString> inspector;
    // Entered inspector field values by field id, each a bare JSON value read by
    // PluginInspectorValue.
    std::optional<QJsonObject> fields;

    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    static PluginRequest fromJson(const JsonReader& reader);
    static PluginRequest fromJson(QByteArrayView text);

    friend bool operator==(const PluginRequest&, const PluginRequest&) = default;
};

// The body of the final reply frame. Every member is optional; which ones a run must produce is
// for the requester to check. A job plan's statements and materialization are read with their
// records' readers here, so a malformed one fails the reply (their limits are the requester's,
// `PluginMaterialization::validate()` among them). Records owned by the job, import and export,
// inspector and app features are kept as their JSON values (a list or an object, as noted) and
// read by those records' own readers.
struct PluginReply {
    std::optional<QJsonArray> jobs; // PluginJob
    std::optional<QList<PluginMutation>> jobMutations;
    std::optional<PluginMaterialization> jobMaterialization;
    std::optional<PluginJobResult> jobResult;
    std::optional<QList<PluginCommand>> commands;
    std::optional<QList<PluginPreviewer>> previewers;
    std::optional<QJsonArray> exporters; // PluginExporter
    std::optional<QString> exportedText;
    std::optional<QJsonArray> importers; // PluginImporter
    std::optional<PluginQueryResult> imported;
    std::optional<QList<PluginCommand>> databaseActions;
    std::optional<QList<PluginCommand>> tableActions;
    std::optional<QJsonArray> templates;   // PluginTemplate
    std::optional<QJsonArray> apps;        // PluginApp
    std::optional<QJsonArray> workspaces;  // PluginWorkspace
    std::optional<QJsonArray> inspectors;  // PluginInspector
    std::optional<QJsonObject> inspection; // PluginInspection
    std::optional<PluginOutput> output;
    std::optional<QString> error;

    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    static PluginReply fromJson(const JsonReader& reader);
    static PluginReply fromJson(QByteArrayView text);

    friend bool operator==(const PluginReply&, const PluginReply&) = default;
};

// The body of a database response frame: the result of a call that succeeded or why it failed.
struct PluginDatabaseResponse {
    std::optional<PluginQueryResult> result;
    std::optional<QString> error;

    // Longest error text handed back, in user-perceived characters.
    static constexpr qsizetype errorCharacterLimit = 500;

    static PluginDatabaseResponse success(PluginQueryResult result);
    // `description` cut to its first 500 characters.
    static PluginDatabaseResponse failure(const QString& description);

    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    static PluginDatabaseResponse fromJson(const JsonReader& reader);
    static PluginDatabaseResponse fromJson(QByteArrayView text);

    friend bool operator==(const PluginDatabaseResponse&, const PluginDatabaseResponse&) = default;
};

} // namespace orvik
