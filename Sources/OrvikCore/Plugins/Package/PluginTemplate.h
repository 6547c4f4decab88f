#pragma once

#include "OrvikCore/Plugins/Package/PluginApp.h"
#include "OrvikCore/Plugins/Package/PluginTemplateSeed.h"
#include "OrvikCore/Plugins/Package/PluginInspectorField.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"
#include "OrvikCore/Plugins/Package/PluginWorkspace.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace orvik {

class CompactJsonWriter;
class JsonReader;

// A plugin that must be enabled, at least at this "major.minor.patch" version, for a template to
// be usable.
struct PluginTemplateDependency {
    QString id;
    QString minimumVersion;

    void writeJson(CompactJsonWriter& writer) const;
    static PluginTemplateDependency fromJson(const JsonReader& reader);

    friend bool operator==(const PluginTemplateDependency&, const PluginTemplateDependency&) = default;
};

// Binds configuration fields to columns of one App table: one seeded row, the value of
// `fields[i]` in column `columns[i]`.
struct PluginTemplateConfigurationRow {
    QString table;
    QStringList columns;
    QStringList fields;

    void writeJson(CompactJsonWriter& writer) const;
    static PluginTemplateConfigurationRow fromJson(const JsonReader& reader);

    friend bool operator==(const PluginTemplateConfigurationRow&, const PluginTemplateConfigurationRow&) = default;
};

// A plugin's recipe for a new App database: the App, optionally a workspace that fits it, sample
// rows and configuration fields whose entered values become rows.
struct PluginTemplate {
    using Seed = PluginTemplateSeed;
    using Dependency = PluginTemplateDependency;
    using ConfigurationRow = PluginTemplateConfigurationRow;

    std::optional<QList<PluginTemplateDependency>> requiredPlugins; // JSON "requires"
    std::optional<QString> appPlugin; // the plugin that owns the App; absent: this template's plugin
    // The configuration fields; each one's entered value feeds the columns bound to it.
    std::optional<QList<PluginInspectorField>> fields;
    std::optional<QList<PluginTemplateConfigurationRow>> configurationData;
    QString id;
    QString title;
    QString description;
    QString app;
    std::optional<QString> workspace;
    QList<PluginTemplateSeed> sampleData;

    // What needs no App: the fields' own rules (validateFieldDefinitions), at most 8 distinct dependencies and 8
    // configuration rows ("Template configuration or dependency limit exceeded."), each dependency
    // as a plugin identifier and version, an external App owner among the dependencies ("External
    // app owner must be a declared dependency."), every field bound ("Every configuration field
    // must initialize a declared column.") and every row's bindings ("Invalid template
    // configuration bindings."). Throws DatabaseError (code 1).
    void validateConfiguration() const;

    // The whole check against the owner plugin's Apps and workspaces: validateConfiguration();
    // identifier, title, description and at most 64 KiB of compact JSON ("Invalid template or
    // missing app dependency."); the App ("Missing template app dependency.", unless another
    // plugin owns it); the workspace's match tables among the App's tables; each configuration
    // row's table, columns, fields and types; the sample data; and the rows the initial values
    // make. Throws DatabaseError (code 1).
    void validate(const QList<PluginApp>& apps, const QList<PluginWorkspace>& workspaces) const;

    // One seed per configuration row, its one row made of the entered values, which first pass
    // validateFieldValues against the fields.
    QList<PluginTemplateSeed> configuredSeeds(const PluginInspectorValues& values) const;

    // Seeds against the App's replayed schema: at most 8 seeds, 100 rows and 64 KiB of compact
    // JSON ("Template sample data exceeds its limits."), declared tables and 1 to 32 distinct
    // declared columns with at least one row ("Sample data must target declared app columns."),
    // rows as wide as the columns ("Sample row width does not match its columns."), "null"
    // without payload ("NULL sample values must omit their payload.") and every value
    // convertible. Throws DatabaseError (code 1).
    static void validateSeeds(const QList<PluginTemplateSeed>& seeds, const PluginApp& app);

    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    // Required: "id", "title", "description", "app", "sampleData"; the rest optional (null reads
    // as absent). Throws JsonError.
    static PluginTemplate fromJson(const JsonReader& reader);
    static PluginTemplate fromJson(QByteArrayView text);

    friend bool operator==(const PluginTemplate&, const PluginTemplate&) = default;
};

// A template of an enabled plugin, with the reason it cannot be used now, if any.
struct InstalledTemplate {
    QString pluginID;
    QString pluginName;
    PluginTemplate pluginTemplate;
    std::optional<QString> dependencyError;

    QString id() const { return pluginID + u'/' + pluginTemplate.id; }

    friend bool operator==(const InstalledTemplate&, const InstalledTemplate&) = default;
};

} // namespace orvik
