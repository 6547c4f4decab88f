#pragma once

// A plugin whose every text holds a right-to-left override followed by words of its own, over the
// real plugin manager whose runs a scripted runner answers: an inspector with a sectioned form
// (a select and a checkbox) answering tabs, metrics and a bar chart, one answering a page of text,
// a metric, an alert and tabs of stacks holding a chart, a calendar and a tree, a read job and a
// write job answering a result with metadata, and a workspace over table "t".

#include "OrvikCore/Plugins/Support/ManagerRoots.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace orvik::test {

// The override and the text it would turn around: every plugin text below starts with it.
inline const QString probeText = QStringLiteral("abc\u202Edef");
inline const QString probePlugin = QStringLiteral("com.example.probe");

struct PluginTextProbe : ManagerRoots {
    PluginTextProbe() {
        runner->script = [](const PluginRequest& request) -> std::optional<PluginReply> {
            if (request.inspector)
                return reply(*request.inspector == u"tabs" ? tabsJson : pageJson);
            if (request.job)
                return reply(*request.job == u"write" ? writeJson : resultJson);
            return reply(registrationJson);
        };
        addPackage(user(), probePlugin,
                   {QStringLiteral("database.read"), QStringLiteral("schema.read"), QStringLiteral("database.write")},
                   QStringLiteral("Probe"));
        discover();
        enable(probePlugin);
    }

    // The manager as a window holds it; it lives as long as this fixture.
    std::shared_ptr<PluginManager> shared() const { return {std::shared_ptr<PluginManager>(), manager.get()}; }

private:
    // `json` with each "@" standing for the override and what it would turn around.
    static PluginReply reply(const char* json) {
        QByteArray text(json);
        text.replace('@', "abc\\u202Edef");
        return PluginReply::fromJson(text);
    }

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
                        "jobs": ["read"]}]})";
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
