#pragma once

#include "OrvikCore/Plugins/Package/PluginInspector.h"
#include "OrvikCore/Plugins/Package/PluginJob.h"
#include "OrvikCore/Plugins/Package/PluginRecordForm.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace orvik {

class CompactJsonWriter;
class JsonReader;

// The tables a database must all contain (ordinary tables, names compared byte for byte) for a
// workspace to apply; none: every readable database.
struct PluginWorkspaceMatch {
    QStringList tables;

    friend bool operator==(const PluginWorkspaceMatch&, const PluginWorkspaceMatch&) = default;
};

// One page of a workspace: one of the same plugin's inspectors.
struct PluginWorkspacePage {
    QString id;
    QString title;
    QString inspector;

    friend bool operator==(const PluginWorkspacePage&, const PluginWorkspacePage&) = default;
};

// A task panel a plugin offers for databases of a known shape: pages, some of the same plugin's
// jobs and up to four record forms.
struct PluginWorkspace {
    using Match = PluginWorkspaceMatch;
    using Page = PluginWorkspacePage;

    QString id;
    QString title;
    QString description;
    PluginWorkspaceMatch match;
    QList<PluginWorkspacePage> pages;
    std::optional<QStringList> jobs;
    std::optional<QList<PluginRecordForm>> forms;

    // Checks the declaration against the inspectors and jobs the same plugin declares. First
    // failure thrown as DatabaseError (code 1): identifier, title, description, 1 to 8 pages with
    // distinct ids and inspectors, at most 8 distinct match tables (not empty, no NUL, at most 512
    // bytes), each page's id, title (at most 80 bytes) and declared inspector ("Invalid workspace
    // metadata, matching rules or inspector page references."); at most 4 forms with distinct ids
    // ("Duplicate or excessive record forms."); each form's own rules (PluginRecordForm::validate,
    // its error passed on), then its table among the match tables ("Record form table must be a
    // workspace match requirement."); at most 8 distinct declared job identifiers
    // ("Invalid workspace job references."); at most 8,192 bytes of compact JSON ("Workspace
    // metadata exceeds 8 KiB."). Names compare under canonical equivalence.
    void validate(const QList<PluginInspector>& inspectors, const QList<PluginJob>& declaredJobs) const;

    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    // Required: "id", "title", "description", "match" ({"tables"}), "pages" (each "id", "title",
    // "inspector"); optional "jobs" and "forms" (each read as a record form). Throws JsonError.
    static PluginWorkspace fromJson(const JsonReader& reader);
    static PluginWorkspace fromJson(QByteArrayView text);

    friend bool operator==(const PluginWorkspace&, const PluginWorkspace&) = default;
};

// A workspace of an enabled plugin, with every inspector the plugin declares and the plugin's
// jobs that the workspace names, in the order of its `jobs` list.
struct InstalledWorkspace {
    QString pluginID;
    QString pluginName;
    PluginWorkspace workspace;
    QList<InstalledInspector> inspectors;
    QList<InstalledJob> jobs;

    QString id() const { return pluginID + u'/' + workspace.id; }

    friend bool operator==(const InstalledWorkspace&, const InstalledWorkspace&) = default;
};

// Ties an inspector run to the workspace page that shows it.
struct PluginWorkspacePageContext {
    QString workspace; // the workspace's own id, without the plugin's
    QString page;

    friend bool operator==(const PluginWorkspacePageContext&, const PluginWorkspacePageContext&) = default;
};

} // namespace orvik
