#pragma once

#include "OrvikCore/Plugins/Package/PluginExporter.h"
#include "OrvikCore/Plugins/Package/PluginImporter.h"
#include "OrvikCore/Plugins/Package/PluginInspection.h"
#include "OrvikCore/Plugins/Package/PluginInspector.h"
#include "OrvikCore/Plugins/Package/PluginInspectorField.h"
#include "OrvikCore/Plugins/Package/PluginJob.h"
#include "OrvikCore/Plugins/Package/PluginJobResult.h"
#include "OrvikCore/Plugins/Package/PluginMaterialization.h"
#include "OrvikCore/Plugins/Package/PluginMutation.h"
#include "OrvikCore/Plugins/Package/PluginTemplate.h"
#include "OrvikCore/Plugins/Package/PluginRegistrations.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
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
    // Entered inspector field values by field id.
    std::optional<PluginInspectorValues> fields;

    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    static PluginRequest fromJson(const JsonReader& reader);
    static PluginRequest fromJson(QByteArrayView text);

    friend bool operator==(const PluginRequest&, const PluginRequest&) = default;
};

// The body of the final reply frame. Every member is optional; which ones a run must produce is
// for the requester to check. Every nested record is read by its own reader here, so a malformed
// one fails the reply; the limits and cross-checks of what was read (`validate()` of each
// record, the registration rules) are the requester's.
struct PluginReply {
    std::optional<QList<PluginJob>> jobs;
    std::optional<QList<PluginMutation>> jobMutations;
    std::optional<PluginMaterialization> jobMaterialization;
    std::optional<PluginJobResult> jobResult;
    std::optional<QList<PluginCommand>> commands;
    std::optional<QList<PluginPreviewer>> previewers;
    std::optional<QList<PluginExporter>> exporters;
    std::optional<QString> exportedText;
    std::optional<QList<PluginImporter>> importers;
    std::optional<PluginQueryResult> imported;
    std::optional<QList<PluginCommand>> databaseActions;
    std::optional<QList<PluginCommand>> tableActions;
    std::optional<QList<PluginTemplate>> templates;
    std::optional<QList<PluginApp>> apps;
    std::optional<QList<PluginWorkspace>> workspaces;
    std::optional<QList<PluginInspector>> inspectors;
    std::optional<PluginInspection> inspection;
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
