#pragma once

// A plugin whose every text (its name among them) holds a right-to-left override followed by words
// of its own, over the real plugin manager whose runs a scripted runner answers: an inspector with
// a sectioned form (a select and a checkbox) answering tabs, metrics and a bar chart, one answering
// a page of text, a metric, an alert and tabs of stacks holding a chart, a calendar and a tree, a
// read job and a write job answering a result with metadata, a workspace over table "t" with a
// record form, an App of two versions (table "t", then table "u"), a template over that App with a
// select field and sample rows, an importer answering a column named by the override alone and an
// exporter answering a text.

#include "OrvikCore/Plugins/Package/PluginApp.h"
#include "OrvikCore/Plugins/Support/AppFiles.h"
#include "OrvikCore/Plugins/Support/ManagerRoots.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace orvik::test {

// The override and the text it would turn around: every plugin text below starts with it.
inline const QString probeText = QStringLiteral("abc\u202Edef");
inline const QString probePlugin = QStringLiteral("com.example.probe");
inline const QString probeApp = QStringLiteral("probe-app");

struct PluginTextProbe : ManagerRoots {
    PluginTextProbe() {
        runner->script = [](const PluginRequest& request) -> std::optional<PluginReply> {
            if (request.inspector)
                return reply(*request.inspector == u"tabs" ? tabsJson : pageJson);
            if (request.job)
                return reply(*request.job == u"write" ? writeJson : resultJson);
            if (request.importer)
                return reply(importedJson);
            if (request.exporter)
                return reply(exportedJson);
            return reply(QByteArray(registrationJson).replace("$APP", appJson));
        };
        addPackage(user(), probePlugin,
                   {QStringLiteral("database.read"), QStringLiteral("schema.read"), QStringLiteral("database.write"),
                    QStringLiteral("file.readSelected"), QStringLiteral("file.writeSelected")},
                   probeText + QStringLiteral(" plugin"));
        discover();
        enable(probePlugin);
    }

    // The manager as a window holds it; it lives as long as this fixture.
    std::shared_ptr<PluginManager> shared() const { return {std::shared_ptr<PluginManager>(), manager.get()}; }

    // Makes the new file `path` a database of the plugin's App at its first version, with the row
    // (1, 'a') in "t", so the App offers an upgrade to its second.
    static void createAppDatabase(const QString& path) {
        PluginApp app = PluginApp::fromJson(QByteArrayView(probed(appJson)));
        app.migrations.removeLast();
        createAppFile(app, probePlugin, path);
        SQLiteConnection::Options options;
        options.readOnly = false;
        SQLiteConnection::open(path, options)->execute(QByteArrayLiteral("INSERT INTO t VALUES (1, 'a')"));
    }

private:
    // `json` with each "@" standing for the override and what it would turn around.
    static QByteArray probed(const char* json) { return QByteArray(json).replace('@', "abc\\u202Edef"); }
    static PluginReply reply(const QByteArray& json) { return PluginReply::fromJson(probed(json.constData())); }

    static constexpr const char* registrationJson = R"({"commands": [],
        "inspectors": [
          {"id": "tabs", "title": "@ inspector", "description": "@ description", "actionTitle": "@ run",
           "fields": [{"id": "choice", "type": "select", "label": "@ choice", "initialValue": "a",
                       "options": [{"value": "a", "label": "@ option"}, {"value": "b", "label": "@ other option"}]},
                      {"id": "flag", "type": "checkbox", "label": "@ flag", "initialValue": false}],
           "sections": [{"id": "scope", "title": "@ section", "description": "@ section description",
                         "fields": ["choice", "flag"]}]},
          {"id": "page", "title": "@ page inspector", "description": "@ page description", "actionTitle": "@ show",
           "fields": []}],
        "jobs": [{"id": "read", "title": "@ read job", "mode": "read", "snapshotBeforeRun": false},
                 {"id": "write", "title": "@ write job", "mode": "write", "snapshotBeforeRun": true}],
        "workspaces": [{"id": "desk", "title": "@ workspace", "description": "@ workspace description",
                        "match": {"tables": ["t"]}, "pages": [{"id": "main", "title": "@ workspace page", "inspector": "page"}],
                        "jobs": ["read"],
                        "forms": [{"id": "records", "title": "@ form", "table": "t", "key": "id",
                                   "fields": [{"id": "x", "type": "text", "label": "@ field", "initialValue": ""}]}]}],
        "apps": [$APP],
        "templates": [{"id": "starter", "title": "@ template", "description": "@ template description",
                       "app": "probe-app", "workspace": "desk",
                       "fields": [{"id": "kind", "type": "select", "label": "@ kind", "initialValue": "a",
                                   "options": [{"value": "a", "label": "@ kind option"}]}],
                       "configurationData": [{"table": "t", "columns": ["x"], "fields": ["kind"]}],
                       "sampleData": [{"table": "t", "columns": ["x"], "rows": [[{"type": "text", "value": "@"}]]}]}],
        "importers": [{"id": "rows", "title": "@ importer"}],
        "exporters": [{"id": "text", "title": "@ exporter", "fileExtension": "txt"}]})";
    static constexpr const char* appJson = R"({"id": "probe-app", "title": "@ app", "description": "@ app description",
        "migrations": [
          {"version": 1, "tables": [{"name": "t", "columns": [{"name": "id", "type": "INTEGER", "primaryKey": true},
                                                              {"name": "x", "type": "TEXT"}]}]},
          {"version": 2, "tables": [{"name": "u",
                                     "columns": [{"name": "id", "type": "INTEGER", "primaryKey": true}]}]}]})";
    static constexpr const char* importedJson = R"({"imported": {"columns": ["@"],
        "rows": [[{"type": "text", "value": "@"}]], "truncated": false}})";
    static constexpr const char* exportedJson = R"({"exportedText": "@ exported\n@ second line"})";
    static constexpr const char* tabsJson = R"({"inspection": {
        "tabs": [{"id": "rows", "title": "@ tab", "table": {"columns": ["@"], "rows": [[{"type": "text", "value": "@"}]],
                                                            "truncated": false}}],
        "metrics": [{"id": "count", "label": "@ metric", "value": "3"}],
        "chart": {"type": "bar", "title": "@ chart", "points": [{"id": "p", "label": "@ bar", "value": "2"}]}}})";
    static constexpr const char* pageJson = R"({"inspection": {"page": {"id": "root", "type": "page", "title": "@ page title",
        "children": [
          {"id": "intro", "type": "text", "text": "@ text\n@ second line"},
          {"id": "count", "type": "metric", "metric": {"id": "m", "label": "@ metric", "value": "3"}},
          {"id": "notice", "type": "alert", "title": "@ alert", "text": "@ alert text"},
          {"id": "views", "type": "tabs", "children": [
            {"id": "bars", "type": "stack", "title": "@ stack", "children": [
              {"id": "chart", "type": "chart", "chart": {"type": "bar", "title": "@ chart",
                                                          "points": [{"id": "p", "x": "@ category", "y": "2", "series": "@ series"}]}}]},
            {"id": "days", "type": "stack", "title": "@ calendar stack", "children": [
              {"id": "calendar", "type": "calendar", "calendar": {"title": "@ calendar", "events": [
                {"id": "e", "title": "@ event", "start": "2026-01-05T09:00:00Z", "end": "2026-01-05T17:00:00Z",
                 "detail": "@ detail"}]}}]},
            {"id": "shape", "type": "stack", "title": "@ tree stack", "children": [
              {"id": "tree", "type": "tree", "tree": [{"id": "n", "label": "@ node", "value": "@ value"}]}]}]}]}}})";
    static constexpr const char* resultJson =
        R"({"jobResult": {"title": "@ result", "text": "@ text\n@ second line", "metadata": {"@ key": "@ value"}}})";
    static constexpr const char* writeJson =
        R"({"jobResult": {"title": "@ review", "text": "@ review text", "metadata": {}},
            "jobMutations": [{"sql": "UPDATE t SET x = 'y' WHERE id = 1", "parameters": [], "expectedChanges": 1}]})";
};

} // namespace orvik::test
