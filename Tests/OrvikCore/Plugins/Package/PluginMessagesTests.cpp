/*
 * Checks the JSON form of the plugin request, the plugin reply and the database response. Most
 * tests build a message in memory, compare the written JSON with a literal text byte for byte,
 * then decode that text and expect an equal message, so key order, omitted members and number
 * spelling are all part of the contract. A separate table feeds bodies of the wrong shape to the
 * readers and expects JsonError. The last test covers the database response, whose error text is
 * cut after 500 user-perceived characters, not after 500 UTF-16 units.
 */
#include "OrvikCore/Plugins/Package/PluginMessages.h"

#include "OrvikCore/Foundation/Json.h"

#include <QTextBoundaryFinder>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace orvik;

namespace {

// Always gives the value bytes, even when they are empty, because QByteArray is built from the C
// string. An SQL null needs std::nullopt instead, as the database response test does for its null
// cell.
PluginSQLValue typed(const char* type, const char* value) {
    return PluginSQLValue{QString::fromUtf8(type), QByteArray(value)};
}

// Counts user-perceived characters. The finder starts at position 0, so each successful step
// closes one grapheme, and -1 ends the loop. Empty text gives 0, and "e" followed by U+0301 gives
// 1 although it holds two UTF-16 units.
qsizetype graphemes(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() >= 0)
        ++count;
    return count;
}

} // namespace

TEST(PluginMessages, MinimalRequestWritesExactlyTheSixRequiredKeys) {
    PluginRequest request;
    request.source = QStringLiteral("export default {}");
    const QByteArray json = request.toJson();
    // The comparison is on the whole text, so it fails on a changed key order, on added white
    // space or on an optional member written as null. The context appears as {} although nothing
    // was set in it, because it is a required key, while its unset table is left out.
    EXPECT_EQ(json.toStdString(), std::string(R"({"requiresIsolation":false,"eventsAvailable":false,"storageAvailable":false,)"
                               R"("source":"export default {}","context":{},"databaseAvailable":false})"));
    EXPECT_EQ(PluginRequest::fromJson(json), request);
}

TEST(PluginMessages, FullRequestKeepsDeclarationOrderAndReadsBack) {
    PluginRequest request;
    request.requiresIsolation = true;
    request.eventsAvailable = true;
    request.storageAvailable = true;
    request.job = QStringLiteral("j");
    request.source = QStringLiteral("s");
    request.command = QStringLiteral("c");
    request.context.table = QStringLiteral("t");
    request.databaseAvailable = true;
    request.previewer = QStringLiteral("p");
    // The two bytes of "ab" become the base64 text YWI=. The byteCount of 2 counts the raw bytes,
    // not the four characters of the encoded text, and bytes given this way get the storage type
    // blob.
    request.preview = PluginPreviewInput::fromBytes(QByteArray("ab"));
    request.exporter = QStringLiteral("e");
    request.exportData = PluginQueryResult{{QStringLiteral("x")}, {{typed("integer", "1")}}, false};
    request.importer = QStringLiteral("i");
    request.importText = QStringLiteral("it");
    request.databaseAction = QStringLiteral("da");
    request.tableAction = QStringLiteral("ta");
    request.tableName = QStringLiteral("tn");
    request.inspector = QStringLiteral("in");
    // The entries are given as n, b, l but expected as b, l, n, so this object is written sorted
    // by key, unlike the request's own members. The number 3 must come out as 3.0, while the
    // Boolean and the selections keep their own JSON kinds.
    request.fields = PluginInspectorValues{{QStringLiteral("n"), PluginInspectorValue::number(3)},
                                           {QStringLiteral("b"), PluginInspectorValue::boolean(true)},
                                           {QStringLiteral("l"), PluginInspectorValue::selections({QStringLiteral("a")})}};
    const QByteArray json = request.toJson();
    EXPECT_EQ(json.toStdString(), std::string(R"({"requiresIsolation":true,"eventsAvailable":true,"storageAvailable":true,"job":"j",)"
                               R"("source":"s","command":"c","context":{"table":"t"},"databaseAvailable":true,)"
                               R"("previewer":"p","preview":{"base64":"YWI=","byteCount":2,"storageType":"blob"},)"
                               R"("exporter":"e","exportData":{"columns":["x"],"rows":[[{"type":"integer","value":"1"}]],)"
                               R"("truncated":false},"importer":"i","importText":"it","databaseAction":"da",)"
                               R"("tableAction":"ta","tableName":"tn","inspector":"in",)"
                               R"("fields":{"b":true,"l":["a"],"n":3.0}})"));
    // Reading back guards the other direction: a member that is written but not decoded would pass
    // the text comparison and fail here.
    EXPECT_EQ(PluginRequest::fromJson(json), request);
}

TEST(PluginMessages, EmptyAndNullRepliesHaveEveryFieldAbsent) {
    // An explicit null counts as absent, and an unknown key is ignored whatever its value, here a
    // list. All three bodies must therefore equal a reply on which nothing was set.
    for (const char* json : {"{}", R"({"error":null})", R"({"error":null,"commands":null,"output":null,"unknown":[1]})"})
        EXPECT_EQ(PluginReply::fromJson(QByteArrayView(json)), PluginReply()) << json;
    // Absent members are left out when writing, so an empty reply becomes {} and not a list of
    // nulls.
    EXPECT_EQ(PluginReply().toJson(), QByteArray("{}"));
}

TEST(PluginMessages, ReplyReadsBackEveryField) {
    PluginReply reply;
    // The std::nullopt at the end has no key in the expected text, while the false before it is
    // written as snapshotBeforeRun.
    reply.jobs = QList<PluginJob>{{QStringLiteral("j"), QStringLiteral("J"), QStringLiteral("read"), false, std::nullopt}};
    // The parameter keeps its value as text, "7", with the type beside it, whereas the trailing 2
    // is written as the JSON number expectedChanges.
    reply.jobMutations = QList<PluginMutation>{
        {QStringLiteral("DELETE FROM t WHERE id = ?"), {PluginSQLValue{QStringLiteral("integer"), QByteArray("7")}}, 2}};
    reply.jobMaterialization = PluginMaterialization{QStringLiteral("a"), QStringLiteral("t"), {QStringLiteral("x")},
                                                     QStringLiteral("SELECT 1"), {}};
    reply.jobResult = PluginJobResult{QStringLiteral("Done"), QStringLiteral("ok"), {{QStringLiteral("rows"), QStringLiteral("3")}}};
    // This command has no mode, so its object starts with id. The table action below sets "write"
    // and must show mode as its first key.
    reply.commands = QList<PluginCommand>{{std::nullopt, QStringLiteral("c"), QStringLiteral("C")}};
    reply.previewers = QList<PluginPreviewer>{{QStringLiteral("p"), QStringLiteral("P"), {QStringLiteral("text")}}};
    // An empty list is not the same as an absent one: it is written as "exporters":[] and must
    // come back as a present, empty list. The empty lists further down check the same for their
    // members.
    reply.exporters = QList<PluginExporter>{};
    reply.exportedText = QStringLiteral("x");
    reply.importers = QList<PluginImporter>{{QStringLiteral("i"), QStringLiteral("I"), QStringLiteral("csv")}};
    reply.imported = PluginQueryResult{{QStringLiteral("a")}, {}, true};
    reply.databaseActions = QList<PluginCommand>{};
    reply.tableActions = QList<PluginCommand>{{QStringLiteral("write"), QStringLiteral("t"), QStringLiteral("T")}};
    reply.templates = QList<PluginTemplate>{};
    reply.apps = QList<PluginApp>{};
    reply.workspaces = QList<PluginWorkspace>{};
    // The inspector is decoded from JSON instead of being filled in member by member. Its empty
    // description and empty field list must still be written out afterwards, so the text returns
    // unchanged.
    reply.inspectors = QList<PluginInspector>{
        PluginInspector::fromJson(QByteArrayView(R"({"id":"n","title":"N","description":"","actionTitle":"Run","fields":[]})"))};
    // An inspection with columns and rows is the table form. An object that fits neither this form
    // nor a page is refused in the table of wrong shapes below.
    reply.inspection = PluginInspection::fromJson(QByteArrayView(R"({"columns":["a"],"rows":[],"truncated":false})"));
    reply.output = PluginOutput{QStringLiteral("T"), QStringLiteral("X"), std::nullopt, std::nullopt};
    reply.error = QStringLiteral("boom");
    const QByteArray json = reply.toJson();
    EXPECT_EQ(json.toStdString(),
              std::string(R"({"jobs":[{"id":"j","title":"J","mode":"read","snapshotBeforeRun":false}],"jobMutations":[{"sql":"DELETE FROM t WHERE id = ?","parameters":[{"type":"integer","value":"7"}],)"
                         R"("expectedChanges":2}],"jobMaterialization":{"app":"a","table":"t","columns":["x"],"sql":"SELECT 1",)"
                         R"("parameters":[]},)"
                         R"("jobResult":{"title":"Done","text":"ok","metadata":{"rows":"3"}},)"
                         R"("commands":[{"id":"c","title":"C"}],"previewers":[{"id":"p","title":"P","storageTypes":["text"]}],)"
                         R"("exporters":[],"exportedText":"x","importers":[{"id":"i","title":"I","nativeFormat":"csv"}],)"
                         R"("imported":{"columns":["a"],"rows":[],"truncated":true},"databaseActions":[],)"
                         R"("tableActions":[{"mode":"write","id":"t","title":"T"}],"templates":[],"apps":[],"workspaces":[],)"
                         R"("inspectors":[{"id":"n","title":"N","description":"","actionTitle":"Run","fields":[]}],)"
                         R"("inspection":{"columns":["a"],"rows":[],"truncated":false},)"
                         R"("output":{"title":"T","text":"X"},"error":"boom"})"));
    EXPECT_EQ(PluginReply::fromJson(json), reply);
}

TEST(PluginMessages, BodiesOfTheWrongShapeFailToDecode) {
    // Holds a decode call to be run later. The name is a plain pointer, so the text behind it must
    // outlive the case.
    struct Case {
        const char* name;
        std::function<void()> read;
    };
    // The returned lambda keeps just the pointer, which stays valid until the later call because
    // the replies passed in are string literals.
    const auto reply = [](const char* json) { return [json] { PluginReply::fromJson(QByteArrayView(json)); }; };
    // A fragment without braces, source or context. Each request adds the missing parts around it,
    // so it can leave one out or give it the wrong kind. The case with a Boolean left out spells
    // its whole body because the fragment holds all four.
    const char* minimal = R"("requiresIsolation":false,"eventsAvailable":false,"storageAvailable":false,"databaseAvailable":false)";
    // Owns the names and bodies of the request cases. It must outlive the list of cases and stay
    // unmodified, since that list points into the names held here.
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"missing source", std::string("{") + minimal + R"(,"context":{}})"},
        {"missing context", std::string("{") + minimal + R"(,"source":""})"},
        {"context a list", std::string("{") + minimal + R"(,"source":"","context":[]})"},
        {"Boolean left out", R"({"requiresIsolation":false,"eventsAvailable":false,"source":"","context":{},"databaseAvailable":false})"},
        {"Boolean as a number", std::string("{") + minimal + R"(,"source":"","context":{},"requiresIsolation":0})"},
        {"fields a list", std::string("{") + minimal + R"(,"source":"","context":{},"fields":[]})"},
        {"field value an object", std::string("{") + minimal + R"(,"source":"","context":{},"fields":{"a":{}}})"},
        {"bad preview", std::string("{") + minimal + R"(,"source":"","context":{},"preview":{"storageType":"text"}})"},
    };
    std::vector<Case> cases = {
        {"commands an object", reply(R"({"commands":{"id":"a","title":"A"}})")},
        {"command not an object", reply(R"({"commands":["a"]})")},
        {"table action without id", reply(R"({"tableActions":[{"title":"A"}]})")},
        {"previewers an object", reply(R"({"previewers":{}})")},
        {"jobs an object", reply(R"({"jobs":{}})")},
        {"job mutations an object", reply(R"({"jobMutations":{}})")},
        {"job mutation without its count", reply(R"({"jobMutations":[{"sql":"DELETE FROM t","parameters":[]}]})")},
        {"job mutation count a text", reply(R"({"jobMutations":[{"sql":"DELETE FROM t","parameters":[],"expectedChanges":"1"}]})")},
        {"job mutation parameter untyped", reply(R"({"jobMutations":[{"sql":"DELETE FROM t","parameters":[1],"expectedChanges":1}]})")},
        {"materialization a list", reply(R"({"jobMaterialization":[]})")},
        {"materialization without sql", reply(R"({"jobMaterialization":{"app":"a","table":"t","columns":["x"],"parameters":[]}})")},
        {"materialization columns not text", reply(R"({"jobMaterialization":{"app":"a","table":"t","columns":[1],"sql":"SELECT 1","parameters":[]}})")},
        {"inspection a list", reply(R"({"inspection":[]})")},
        {"inspection neither a page nor a table", reply(R"({"inspection":{"metrics":[]}})")},
        {"templates a text", reply(R"({"templates":"t"})")},
        {"template not an object", reply(R"({"templates":[1.5]})")},
        {"job without its mode", reply(R"({"jobs":[{"id":"j","title":"J","snapshotBeforeRun":false}]})")},
        {"importer id a number", reply(R"({"importers":[{"id":1,"title":"I"}]})")},
        {"exporter without its extension", reply(R"({"exporters":[{"id":"e","title":"E"}]})")},
        {"app without migrations", reply(R"({"apps":[{"id":"a","title":"A"}]})")},
        {"workspace a list", reply(R"({"workspaces":[[]]})")},
        {"inspector fields an object", reply(R"({"inspectors":[{"id":"n","title":"N","fields":{}}]})")},
        {"job result metadata not text", reply(R"({"jobResult":{"title":"","text":"","metadata":{"n":1}}})")},
        {"job result without metadata", reply(R"({"jobResult":{"title":"","text":""}})")},
        {"output with a bad publicationID", reply(R"({"output":{"title":"","text":"","publicationID":"nope"}})")},
        {"error a number", reply(R"({"error":5})")},
        {"response result a list", [] { PluginDatabaseResponse::fromJson(QByteArrayView(R"({"result":[]})")); }},
    };
    // The entry has to be taken by reference. With a copy, the pointer from c_str() would dangle
    // as soon as the iteration ended.
    for (const auto& entry : requests) {
        // The lambda captures this string by value, so the view it makes later refers to its own
        // copy of the body.
        const std::string json = entry.second;
        cases.push_back({entry.first.c_str(), [json] { PluginRequest::fromJson(QByteArrayView(json)); }});
    }
    for (const Case& c : cases) {
        // Only JsonError counts as a refusal. Any other exception leaves the loop and fails the
        // test at once, without trying the remaining cases.
        bool threw = false;
        try {
            c.read();
        } catch (const JsonError&) {
            threw = true;
        }
        EXPECT_TRUE(threw) << c.name;
    }
}

TEST(PluginMessages, DatabaseResponseCarriesOneAnswerAndCutsTheErrorByCharacters) {
    // The cell has a type but no value, so it is written as {"type":"null"} with no value key.
    const PluginQueryResult nullResult{{QStringLiteral("n")}, {{PluginSQLValue{QStringLiteral("null"), std::nullopt}}}, false};
    const PluginDatabaseResponse success = PluginDatabaseResponse::success(nullResult);
    EXPECT_EQ(success.toJson(), QByteArray(R"({"result":{"columns":["n"],"rows":[[{"type":"null"}]],"truncated":false}})"));
    EXPECT_EQ(PluginDatabaseResponse::fromJson(success.toJson()), success);
    EXPECT_EQ(PluginDatabaseResponse::failure(QStringLiteral("no such table: t")).toJson(),
              QByteArray(R"({"error":"no such table: t"})"));
    // Nulls for both members decode to a response that carries neither a result nor an error,
    // equal to a default one.
    EXPECT_EQ(PluginDatabaseResponse::fromJson(QByteArrayView(R"({"error":null,"result":null})")), PluginDatabaseResponse());

    const QString accented = QStringLiteral("e\u0301");   // two units, one character
    const QString emoji = QStringLiteral("\U0001F600");   // a surrogate pair
    // Three surrogate pairs and two joiners make eight units that must stay together. After 499
    // letters the first family is character 500, so the cut falls behind it, at unit 507.
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467"); // one character
    const QString flag = QStringLiteral("\U0001F1FA\U0001F1F8");                         // two indicators, one flag
    const QString pictograph = QStringLiteral("\U0001F44D");
    struct Case {
        const char* name;
        QString description;
        QString expected;
    };
    // The expected texts are whole characters, so a cut by units or code points fails. 600
    // accented letters are 1,200 units and keep 1,000 of them. For flags after a pictograph,
    // pairing must begin at the first indicator: the pictograph is character 1, so 499 whole flags
    // fit. A joiner after the pictograph extends that character and leaves the count the same.
    const std::vector<Case> cases = {
        {"short", QStringLiteral("short"), QStringLiteral("short")},
        {"500 ASCII", QString(500, u'a'), QString(500, u'a')},
        {"501 ASCII", QString(501, u'a'), QString(500, u'a')},
        {"combining marks", accented.repeated(600), accented.repeated(500)},
        {"surrogate pairs", emoji.repeated(501), emoji.repeated(500)},
        {"joined sequences", QString(499, u'b') + family + family, QString(499, u'b') + family},
        {"flags", flag.repeated(501), flag.repeated(500)},
        {"flags after a pictograph", pictograph + flag.repeated(500), pictograph + flag.repeated(499)},
        {"flags after a pictograph and a joiner", pictograph + QStringLiteral("\u200D") + flag.repeated(500),
         pictograph + QStringLiteral("\u200D") + flag.repeated(499)},
    };
    for (const Case& c : cases) {
        // Dereferencing relies on failure() setting the error, which it must do for each
        // description in the table.
        const QString error = *PluginDatabaseResponse::failure(c.description).error;
        EXPECT_EQ(error, c.expected) << c.name;
    }

    // A run of combining marks without end is one character, kept whole.
    const QString marks = QStringLiteral("a") + QStringLiteral("\U0001D167").repeated(20'000);
    // Each mark is a surrogate pair, so the text has 1 + 2 × 20,000 + 1 = 40,002 units but just
    // two characters. That is far below 500, so nothing may be cut.
    const QString cut = *PluginDatabaseResponse::failure(marks + QStringLiteral("b")).error;
    // Comparing inside EXPECT_TRUE keeps a failure message short, where EXPECT_EQ would print both
    // long texts.
    EXPECT_TRUE(cut == marks + QStringLiteral("b"));
    EXPECT_EQ(graphemes(cut), 2);
}
