// The real runner, sandbox included, driven over its pipes: the JavaScript engine, the plugin API
// and the example packages of docs/plugin-examples.

#include "PluginRunner/Support/RunnerDriver.h"

#include "OrvikCore/Plugins/Package/PluginDatabaseCall.h"
#include "OrvikCore/Plugins/Package/PluginMessages.h"
#include "OrvikCore/Plugins/Package/PluginPackage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <string>
#include <vector>

using namespace orvik;
using orvik::testing::driveRunner;
using orvik::testing::RunnerRun;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

std::string requestJson(const PluginRequest& request) { return request.toJson().toStdString(); }

// Only the source is set, so the request names no run kind, the same shape as the registration run
// in ExamplePackagesAnswerTheirRunKind. The tests using it rely on main being called all the same.
std::string requestWithSource(const std::string& source) {
    PluginRequest request;
    request.source = QString::fromStdString(source);
    return requestJson(request);
}

// A job run, which may report log lines and progress.
std::string jobWithSource(const std::string& source) {
    PluginRequest request;
    request.job = QStringLiteral("job");
    request.source = QString::fromStdString(source);
    return requestJson(request);
}

// The checks are EXPECT and not ASSERT because ASSERT returns without a value and so compiles only
// in void functions. A run without a reply is therefore marked as failed first and then parsed as
// "{}", which avoids reading an empty optional.
PluginReply replyOf(const RunnerRun& run) {
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_TRUE(run.reply.has_value());
    return PluginReply::fromJson(QByteArray::fromStdString(run.reply.value_or("{}")));
}

// The error of a reply, or the reply itself when it carries none.
std::string errorOf(const RunnerRun& run) {
    // The fallback text starts with "no error in", which matches none of the prefixes or messages
    // the tests expect. A script that wrongly succeeds thus fails the comparison and shows its
    // reply in the output.
    const PluginReply reply = replyOf(run);
    return reply.error ? reply.error->toStdString() : "no error in " + run.reply.value_or("");
}

// Reads the reply as plain JSON instead of a PluginReply, so a script may return keys of its own
// choosing, such as "bigType". A missing reply becomes an empty object whose lookups are
// undefined, so the callers' comparisons fail rather than crash.
QJsonObject replyObject(const RunnerRun& run) {
    EXPECT_EQ(run.exitStatus, 0);
    return QJsonDocument::fromJson(QByteArray::fromStdString(run.reply.value_or("{}"))).object();
}

// Builds the host's answer to a query. Both arguments are spliced in as raw JSON without escaping,
// so they must already be valid arrays: resultWith("[]") gives
// {"result":{"columns":["a"],"rows":[],"truncated":false}}.
std::string resultWith(const std::string& rows, const std::string& columns = "[\"a\"]") {
    return R"({"result":{"columns":)" + columns + R"(,"rows":)" + rows + R"(,"truncated":false}})";
}

// Answers calls whose result the script ignores; the call still needs some well-formed answer
// before the script can go on.
const std::string emptyResult = resultWith("[]");

TEST(PluginEngine, ExamplePackagesAnswerTheirRunKind) {
    // Each cell tests one rule of the markdown export. 9007199254740993 is 2^53 + 1, which a
    // double would round to ...992, "a|b" contains the table's own separator, the null has no
    // value at all, and "AAE=" is base64 for the two bytes 00 01.
    PluginQueryResult exportData;
    exportData.columns = {QStringLiteral("id"), QStringLiteral("name")};
    exportData.rows = {{{QStringLiteral("integer"), QByteArray("9007199254740993")}, {QStringLiteral("text"), QByteArray("a|b")}},
                       {{QStringLiteral("null"), std::nullopt}, {QStringLiteral("blob"), QByteArray("AAE=")}}};
    const std::string count42 = resultWith(R"([[{"type":"integer","value":"42"}]])");
    // One table and one index, so the summary must count one of each. The table row comes first
    // here while the expected text lists index first, so the output does not simply follow row
    // order.
    const std::string schemaRows =
        resultWith(R"([[{"type":"text","value":"people"},{"type":"text","value":"table"}],)"
                   R"([{"type":"text","value":"people_name"},{"type":"text","value":"index"}]])",
                   R"(["name","type","tbl_name","sql"])");

    // One example package and its run: ask adds the run kind and its inputs to a request that
    // already holds the source, responses are the host's answers in the order the plugin's calls
    // use them up, and check inspects the parsed reply.
    struct Case {
        const char* package;
        std::function<void(PluginRequest&)> ask;
        std::vector<std::string> responses;
        std::function<void(const PluginReply&)> check;
    };
    const Case cases[] = {
        {"offerings", [](PluginRequest&) {}, {},
         [](const PluginReply& reply) {
             // An ASSERT inside a check lambda returns from that lambda only, so the loop still
             // goes on to the next package. It has to be fatal here because the next line
             // dereferences commands.
             ASSERT_TRUE(reply.commands && reply.previewers && reply.exporters && reply.importers &&
                         reply.databaseActions && reply.tableActions);
             EXPECT_EQ(reply.commands->at(0).id, QStringLiteral("say-hello"));
         }},
        {"row-count",
         [](PluginRequest& r) {
             r.command = QStringLiteral("count");
             // A command finds its table in the context, whereas the table action further down is
             // given it in tableName.
             r.context.table = QStringLiteral("people");
             r.databaseAvailable = true;
         },
         {count42},
         [](const PluginReply& reply) {
             ASSERT_TRUE(reply.output);
             EXPECT_EQ(reply.output->text, QStringLiteral("people has 42 rows."));
         }},
        {"schema-summary",
         [](PluginRequest& r) {
             r.databaseAction = QStringLiteral("summary");
             r.databaseAvailable = true;
         },
         {schemaRows},
         [](const PluginReply& reply) {
             ASSERT_TRUE(reply.output);
             EXPECT_EQ(reply.output->text, QStringLiteral("index: 1\ntable: 1"));
         }},
        {"table-columns",
         [](PluginRequest& r) {
             r.tableAction = QStringLiteral("columns");
             r.tableName = QStringLiteral("people");
             r.databaseAvailable = true;
         },
         {resultWith(R"([[{"type":"integer","value":"0"},{"type":"text","value":"id"},{"type":"text","value":"INTEGER"}],)"
                     R"([{"type":"integer","value":"1"},{"type":"text","value":"name"},{"type":"text","value":""}]])",
                     R"(["cid","name","type"])")},
         [](const PluginReply& reply) {
             ASSERT_TRUE(reply.output);
             // The second column comes with an empty type string, which must be shown as "(no
             // type)" instead of leaving a trailing space after the name.
             EXPECT_EQ(reply.output->text, QStringLiteral("id INTEGER\nname (no type)"));
         }},
        {"hex-preview",
         [](PluginRequest& r) {
             r.previewer = QStringLiteral("hex");
             // The explicit length of 4 is needed because the data starts with a zero byte;
             // without it QByteArray would stop there and the preview input would be empty.
             r.preview = PluginPreviewInput::fromBytes(QByteArray("\x00\x01\xfe\xff", 4));
         },
         {},
         [](const PluginReply& reply) {
             ASSERT_TRUE(reply.output);
             EXPECT_EQ(reply.output->text, QStringLiteral("00 01 fe ff"));
         }},
        {"markdown-export",
         [&](PluginRequest& r) {
             r.exporter = QStringLiteral("markdown");
             // exportData is captured by reference and copied when the loop calls ask, so it has
             // to outlive the cases array.
             r.exportData = exportData;
         },
         {},
         [](const PluginReply& reply) {
             // The integer keeps all its digits, the pipe is escaped as \|, the null becomes an
             // empty cell and the blob is shown by its size, not its content.
             EXPECT_EQ(reply.exportedText,
                       QStringLiteral("| id | name |\n| --- | --- |\n| 9007199254740993 | a\\|b |\n|  | (2 bytes) |\n"));
         }},
        {"lines-import",
         [](PluginRequest& r) {
             r.importer = QStringLiteral("lines");
             // The text mixes a CRLF ending, a blank line and a final newline. Two rows must come
             // out: the carriage return and line feed end one line together, the blank line is
             // dropped, and the final newline adds no empty row.
             r.importText = QStringLiteral("first\r\n\nsecond\n");
         },
         {},
         [](const PluginReply& reply) {
             ASSERT_TRUE(reply.imported);
             EXPECT_EQ(reply.imported->rows.size(), 2);
             // The line's text is the second cell of its row, hence at(1) twice: row 1, then cell
             // 1.
             EXPECT_EQ(reply.imported->rows.at(1).at(1).value, QByteArray("second"));
         }},
        {"largest-tables",
         [](PluginRequest& r) {
             r.inspector = QStringLiteral("largest");
             // This plugin takes two answers: first the table list, with "people" not virtual,
             // then that table's count of 42, which becomes the first metric.
             r.fields = PluginInspectorValues{{QStringLiteral("limit"), PluginInspectorValue::number(1)}};
             r.databaseAvailable = true;
         },
         {resultWith(R"([[{"type":"text","value":"people"},{"type":"integer","value":"0"}]])", R"(["name","virtual"])"),
          count42},
         [](const PluginReply& reply) {
             ASSERT_TRUE(reply.inspection);
             ASSERT_FALSE(reply.inspection->metrics().isEmpty());
             EXPECT_EQ(reply.inspection->metrics().at(0).value, QStringLiteral("42"));
         }},
        {"integrity-job",
         [](PluginRequest& r) {
             // Again the table list is answered first and the count second. With a single table
             // the total equals its count, so 42 appears both in the text and in the metadata
             // under the table's name.
             r.job = QStringLiteral("count-all");
             r.databaseAvailable = true;
         },
         {resultWith(R"([[{"type":"text","value":"people"},{"type":"integer","value":"1"},{"type":"integer","value":"0"}]])",
                     R"(["name","tables","virtual"])"),
          count42},
         [](const PluginReply& reply) {
             ASSERT_TRUE(reply.jobResult);
             EXPECT_EQ(reply.jobResult->text, QStringLiteral("42 rows"));
             EXPECT_EQ(reply.jobResult->metadata.value(QStringLiteral("people")), QStringLiteral("42"));
         }},
    };
    // ORVIK_PLUGIN_EXAMPLES must expand to a string literal, since QStringLiteral builds its data
    // at compile time.
    const QString root = QStringLiteral(ORVIK_PLUGIN_EXAMPLES);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.package);
        const PluginPackage package =
            PluginPackage::read(root + u'/' + QString::fromUtf8(c.package) + QStringLiteral(".orvik-plugin"), root);
        PluginRequest request;
        request.source = package.source;
        c.ask(request);
        const RunnerRun run = driveRunner(requestJson(request), c.responses);
        // Each call the plugin sent must be readable by PluginDatabaseCall's own parser. Only the
        // form is checked here; EachHostFunctionSendsItsCallRecord compares the contents.
        for (const std::string& call : run.bodies('c'))
            EXPECT_NO_THROW(PluginDatabaseCall::fromJson(QByteArray::fromStdString(call))) << call;
        const PluginReply reply = replyOf(run);
        // Not fatal, so check still runs after a plugin error; the raw reply in the message then
        // explains why its expectations fail.
        EXPECT_FALSE(reply.error) << run.reply.value_or("");
        c.check(reply);

        // Every example also answers the registration run.
        PluginRequest registration;
        registration.source = package.source;
        EXPECT_FALSE(replyOf(driveRunner(requestJson(registration))).error);
    }
}

TEST(PluginEngine, TheRequestReachesMainWithoutItsSource) {
    PluginRequest request;
    // The script returns the names of the request's keys as the title and two of its values as the
    // text, so one reply shows both what main can see and that the values arrived.
    request.source = QStringLiteral("function main(request) { return { output: { title: Object.keys(request).join(), "
                                    "text: request.command + ' ' + request.context.clipboard } }; }");
    request.command = QStringLiteral("go");
    request.context.clipboard = QStringLiteral("copied");
    const PluginReply reply = replyOf(driveRunner(requestJson(request)));
    ASSERT_TRUE(reply.output);
    // The list is exact and in order, so adding a field that is written to every request changes
    // it. Neither "source" nor unset fields such as job or previewer may appear.
    EXPECT_EQ(reply.output->title,
              QStringLiteral("requiresIsolation,eventsAvailable,storageAvailable,command,context,databaseAvailable"));
    EXPECT_EQ(reply.output->text, QStringLiteral("go copied"));
}

TEST(PluginEngine, EachHostFunctionSendsItsCallRecord) {
    struct Case {
        const char* expression;
        // The values below fill this in member order: the function's name, the SQL or table name,
        // the parameters, the mutations of a transaction, the key or change token, and the JSON
        // value to store. Slots a function does not use must be nullopt.
        PluginDatabaseCall call;
    };
    const auto text = [](const char* value) { return PluginSQLValue{QStringLiteral("text"), QByteArray(value)}; };
    // The first case fixes how JavaScript values map to SQL ones: 5n is integer "5", 1.5 is real
    // "1.5", the plain number 2 is real "2.0", null has no value and true is integer "1". A whole
    // number thus becomes an integer only as a BigInt or through orvik.integer. Calling query
    // without a list must give nullopt, which differs from an empty list, and tableSchema without
    // a second argument asks for "columns".
    const Case cases[] = {
        {"orvik.query('SELECT ?, ?, ?, ?, ?, ?', [5n, 1.5, 2, 'é', null, true])",
         {QStringLiteral("query"), QStringLiteral("SELECT ?, ?, ?, ?, ?, ?"),
          QList<PluginSQLValue>{{QStringLiteral("integer"), QByteArray("5")}, {QStringLiteral("real"), QByteArray("1.5")},
                                {QStringLiteral("real"), QByteArray("2.0")}, text("é"), {QStringLiteral("null"), std::nullopt},
                                {QStringLiteral("integer"), QByteArray("1")}},
          std::nullopt, std::nullopt, std::nullopt}},
        {"orvik.query('SELECT 1')", {QStringLiteral("query"), QStringLiteral("SELECT 1"), std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {"orvik.query('SELECT ?', [orvik.integer(7), orvik.real(3)])",
         {QStringLiteral("query"), QStringLiteral("SELECT ?"),
          QList<PluginSQLValue>{{QStringLiteral("integer"), QByteArray("7")}, {QStringLiteral("real"), QByteArray("3.0")}},
          std::nullopt, std::nullopt, std::nullopt}},
        {"orvik.tableSchema('my \"t\"', 'indexes')",
         {QStringLiteral("tableSchema"), QStringLiteral("my \"t\""), QList<PluginSQLValue>{text("indexes")}, std::nullopt,
          std::nullopt, std::nullopt}},
        {"orvik.tableSchema('t')",
         {QStringLiteral("tableSchema"), QStringLiteral("t"), QList<PluginSQLValue>{text("columns")}, std::nullopt, std::nullopt,
          std::nullopt}},
        {"orvik.schema()", {QStringLiteral("schema"), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {"orvik.transaction([{ sql: 'DELETE FROM t WHERE id = ?', parameters: [3n], expectedChanges: 1 }])",
         {QStringLiteral("transaction"), std::nullopt, std::nullopt,
          QList<PluginMutation>{{QStringLiteral("DELETE FROM t WHERE id = ?"), {{QStringLiteral("integer"), QByteArray("3")}}, 1}},
          std::nullopt, std::nullopt}},
        {"orvik.changes()", {QStringLiteral("changes"), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {"orvik.onChange('abc:4')",
         {QStringLiteral("onChange"), std::nullopt, std::nullopt, std::nullopt, QStringLiteral("abc:4"), std::nullopt}},
        {"orvik.storage.get('k')",
         {QStringLiteral("storage.get"), std::nullopt, std::nullopt, std::nullopt, QStringLiteral("k"), std::nullopt}},
        {"orvik.storage.set('k', { a: [1, 'x'] })",
         {QStringLiteral("storage.set"), std::nullopt, std::nullopt, std::nullopt, QStringLiteral("k"),
          QStringLiteral("{\"a\":[1,\"x\"]}")}},
        {"orvik.storage.remove('k')",
         {QStringLiteral("storage.remove"), std::nullopt, std::nullopt, std::nullopt, QStringLiteral("k"), std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        // Every expression gets the same empty query result, storage and change calls included,
        // because the script drops what the function returns.
        const RunnerRun run = driveRunner(
            requestWithSource(std::string("function main() { ") + c.expression + "; return {}; }"), {emptyResult});
        const std::vector<std::string> calls = run.bodies('c');
        // Guards calls[0] below. Being fatal, it ends the whole test, so later expressions are not
        // tried once one sends no call or more than one.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(PluginDatabaseCall::fromJson(QByteArray::fromStdString(calls[0])), c.call) << calls[0];
        EXPECT_FALSE(replyOf(run).error) << run.reply.value_or("");
    }
}

TEST(PluginEngine, IntegersAndBlobsCrossTheWireExactly) {
    // Makes a round trip: values are sent, the answer is decoded by orvik.rows, and the decoded
    // values are sent again, so a loss in either direction shows in the second call. 2n ** 63n -
    // 1n is the largest signed 64-bit integer, which a double would round up to 2^63.
    const std::string source = R"(function main() {
        const first = orvik.query('SELECT ?, ?', [2n ** 63n - 1n, new Uint8Array([0, 1, 254, 255])]);
        const [big, bytes, smallest, textBytes] = orvik.rows(first)[0];
        orvik.query('SELECT ?, ?, ?', [big, bytes, smallest]);
        return { big: String(big), bigType: typeof big, smallest: String(smallest),
                 bytes: Array.from(bytes).join(), textBytes: Array.from(textBytes).join(),
                 isBytes: bytes instanceof Uint8Array };
    })";
    // "AAH+/w==" is base64 for the bytes 0, 1, 254, 255. The last column is text holding the
    // single byte 255, which is not valid UTF-8, so it has to reach the script as bytes and not as
    // a string.
    const std::string answer =
        resultWith(R"([[{"type":"integer","value":"9223372036854775807"},{"type":"blob","value":"AAH+/w=="},)"
                   R"({"type":"integer","value":"-9223372036854775808"},{"type":"textBytes","value":"/w=="}]])",
                   R"(["a","b","c","d"])");
    const RunnerRun run = driveRunner(requestWithSource(source), {answer, emptyResult});
    const std::vector<std::string> calls = run.bodies('c');
    ASSERT_EQ(calls.size(), 2u);
    const PluginSQLValue big{QStringLiteral("integer"), QByteArray("9223372036854775807")};
    const PluginSQLValue blob{QStringLiteral("blob"), QByteArray("AAH+/w==")};
    const PluginSQLValue smallest{QStringLiteral("integer"), QByteArray("-9223372036854775808")};
    EXPECT_EQ(PluginDatabaseCall::fromJson(QByteArray::fromStdString(calls[0])).parameters, (QList<PluginSQLValue>{big, blob}));
    // The second call carries what the script got back from the answer, so it must match the
    // answer's own encoding digit for digit and byte for byte.
    EXPECT_EQ(PluginDatabaseCall::fromJson(QByteArray::fromStdString(calls[1])).parameters,
              (QList<PluginSQLValue>{big, blob, smallest}));
    const QJsonObject reply = replyObject(run);
    // The script turns its integers into strings first, because a BigInt in the returned object
    // cannot be serialized as JSON, as PluginFailuresTravelInTheReply shows.
    EXPECT_EQ(reply[QStringLiteral("big")], QStringLiteral("9223372036854775807"));
    EXPECT_EQ(reply[QStringLiteral("bigType")], QStringLiteral("bigint"));
    EXPECT_EQ(reply[QStringLiteral("smallest")], QStringLiteral("-9223372036854775808"));
    EXPECT_EQ(reply[QStringLiteral("bytes")], QStringLiteral("0,1,254,255"));
    EXPECT_EQ(reply[QStringLiteral("textBytes")], QStringLiteral("255"));
    EXPECT_EQ(reply[QStringLiteral("isBytes")], true);
}

TEST(PluginEngine, ValuesTheDatabaseCannotHoldAreRefusedBeforeAnyCall) {
    // 2n ** 63n is one above the largest signed 64-bit integer, NaN and a plain object have no SQL
    // form, 0.5 is not a whole number, and 5 is not a parameter list.
    const char* const expressions[] = {
        "orvik.query('SELECT ?', [2n ** 63n])",
        "orvik.query('SELECT ?', [NaN])",
        "orvik.query('SELECT ?', [{}])",
        "orvik.integer(0.5)",
        "orvik.query('SELECT ?', 5)",
    };
    for (const char* expression : expressions) {
        SCOPED_TRACE(expression);
        const RunnerRun run = driveRunner(requestWithSource(std::string("function main() { ") + expression + "; return {}; }"));
        // No answers are queued and no call may be sent: the refusal has to come from inside the
        // runner, before the host hears of the value.
        EXPECT_TRUE(run.bodies('c').empty());
        EXPECT_THAT(errorOf(run), ::testing::AnyOf(StartsWith("TypeError: "), StartsWith("RangeError: ")));
    }
}

TEST(PluginEngine, AHostErrorIsACatchableErrorWithTheHostsSentence) {
    const std::string hostError = R"({"error":"Missing database.read permission."})";
    // The caught error's message must be the host's sentence alone, and it must be a real Error so
    // that instanceof works in plugin code. The "Error: " prefix appears only when the error
    // leaves main, as in the second run.
    const RunnerRun caught = driveRunner(
        requestWithSource("function main() { try { orvik.query('SELECT 1'); } catch (e) {"
                          " return { output: { title: String(e instanceof Error), text: e.message } }; } }"),
        {hostError});
    const PluginReply reply = replyOf(caught);
    ASSERT_TRUE(reply.output);
    EXPECT_EQ(reply.output->title, QStringLiteral("true"));
    EXPECT_EQ(reply.output->text, QStringLiteral("Missing database.read permission."));

    const RunnerRun uncaught = driveRunner(requestWithSource("function main() { orvik.query('SELECT 1'); }"), {hostError});
    EXPECT_EQ(errorOf(uncaught), "Error: Missing database.read permission.");
}

TEST(PluginEngine, LogAndProgressWaitForTheirAcknowledgement) {
    // The console.log call must neither send a frame nor throw, even though its object holds a
    // BigInt: the warning after it still arrives. The job request is needed because only job runs
    // may report log lines and progress.
    const RunnerRun run = driveRunner(jobWithSource(
        "function main() { orvik.log('info', 'start'); orvik.progress(1, 3); console.log('diagnostics', { a: 1n });"
        " orvik.log('warning', 'done \"now\"'); return {}; }"));
    // Three events and the final frame. The count is fatal because the lines below index into
    // frames, and it also proves that console.log added nothing.
    ASSERT_EQ(run.frames.size(), 4u);
    EXPECT_EQ(run.frames[0].kind, 'e');
    EXPECT_EQ(run.frames[0].body, R"({"kind":"log","level":"info","message":"start"})");
    EXPECT_EQ(run.frames[1].body, R"({"kind":"progress","completed":1,"total":3})");
    EXPECT_EQ(run.frames[2].body, R"({"kind":"log","level":"warning","message":"done \"now\""})");
    EXPECT_EQ(run.frames[3].kind, 'f');
    EXPECT_EQ(run.exitStatus, 0);

    // "debug" is not an accepted level, and the script gets a TypeError for it instead of a log
    // line under an unknown level.
    EXPECT_THAT(errorOf(driveRunner(jobWithSource("function main() { orvik.log('debug', 'x'); }"))),
                StartsWith("TypeError: "));
}

TEST(PluginEngine, AnAnswerOfTheWrongKindEndsTheRunnerWithoutAReply) {
    // The call is answered with kind 'a' here, and the progress event below with kind 'r'. In both
    // cases the runner must stop with a failing status after that one frame and not hand the
    // mismatched answer to the script. replyOf cannot be used, since it expects status 0 and a
    // reply.
    const RunnerRun call =
        driveRunner(requestWithSource("function main() { orvik.query('SELECT 1'); return {}; }"), {emptyResult}, 'a');
    EXPECT_EQ(call.bodies('c').size(), 1u);
    EXPECT_FALSE(call.reply);
    EXPECT_GT(call.exitStatus, 0);
    const RunnerRun event =
        driveRunner(jobWithSource("function main() { orvik.progress(0, 1); return {}; }"), {}, 'r', 'r');
    EXPECT_EQ(event.bodies('e').size(), 1u);
    EXPECT_FALSE(event.reply);
    EXPECT_GT(event.exitStatus, 0);
}

TEST(PluginEngine, NothingButTheApiAndTheStandardClassesExists) {
    // In each expression the first name looked up is the one that must be missing, and looking up
    // an undeclared name throws a ReferenceError. A function that existed but refused to work
    // would fail with some other error, so the prefix proves absence and not mere denial.
    const char* const expressions[] = {
        "read('/etc/passwd')", "os.getenv('HOME')", "load('x.js')", "print(1)", "new Worker('x.js')",
        "fetch('https://example.com')", "new XMLHttpRequest()", "WebAssembly.compile(new Uint8Array(8))",
        "setTimeout(() => {}, 0)", "require('fs')",
    };
    for (const char* expression : expressions) {
        SCOPED_TRACE(expression);
        const RunnerRun run = driveRunner(requestWithSource(std::string("function main() { return ") + expression + "; }"));
        EXPECT_THAT(errorOf(run), StartsWith("ReferenceError: "));
    }
    // import is syntax and not a global name, so it cannot give a ReferenceError. It must fail by
    // rejecting its promise, tried once with the promise returned from main and once with it
    // awaited.
    EXPECT_THAT(errorOf(driveRunner(requestWithSource("function main() { return import('x'); }"))), StartsWith("Error: "));
    EXPECT_THAT(errorOf(driveRunner(requestWithSource("async function main() { await import('./x.js'); return {}; }"))),
                HasSubstr("import"));
}

TEST(PluginEngine, PluginFailuresTravelInTheReply) {
    // A script and the exact error text of its reply. Many of the texts are the JavaScript
    // engine's own wording, so a different engine version may require new ones.
    struct Case {
        const char* source;
        const char* error;
    };
    // The failures come from different stages: loading the source, finding main, running it,
    // settling its promise and serializing its result. The million nested arrays are built by a
    // plain loop, so the recursion limit is hit only when the result is turned into JSON. The
    // write to orvik.query needs 'use strict', as sloppy mode would ignore it silently. In the
    // last case each array takes 80 MB (1e7 values of 8 bytes), so the endless loop soon runs out
    // of memory.
    const Case cases[] = {
        {"function f(n) { return f(n + 1) + 1; } function main() { return f(0); }", "InternalError: too much recursion"},
        {"function main() { let a = []; for (let i = 0; i < 1e6; ++i) a = [a]; return { a }; }",
         "InternalError: too much recursion"},
        {"function main() { const o = {}; o.self = o; return o; }", "TypeError: cyclic object value"},
        {"function main() { return { n: 1n }; }", "TypeError: BigInt value can't be serialized in JSON"},
        {"function main() { return { get x() { throw new RangeError('from a getter'); } }; }", "RangeError: from a getter"},
        {"function main() { return new Promise(() => {}); }", "The plugin's result never settled."},
        {"async function main() { await null; throw new TypeError('late'); }", "TypeError: late"},
        {"function main() { return Promise.reject('plain text'); }", "plain text"},
        {"function main() { return undefined.x; }", "TypeError: undefined has no properties"},
        {"throw new Error('at load');", "Error: at load"},
        {"function main() { return 1 +; }", "SyntaxError: expected expression, got ';'"},
        {"var main = 5;", "The plugin's entry defines no main function."},
        {"function main() { return [1]; }", "The plugin's result is not an object."},
        {"function main() { return 'text'; }", "The plugin's result is not an object."},
        {"function main() { 'use strict'; orvik.query = null; }",
         "TypeError: \"query\" is read-only"},
        {"function main() { const a = []; for (;;) a.push(new Float64Array(1e7)); }", "out of memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        // errorOf also expects exit status 0, so even endless recursion and exhausted memory must
        // end in an ordinary reply and not in a crashed runner.
        EXPECT_EQ(errorOf(driveRunner(requestWithSource(c.source))), c.error);
    }
}

TEST(PluginEngine, EverydayBuiltInsWorkInsideTheSandbox) {
    // The script touches built-ins that need more than the bare language: locale and time zone
    // data, Unicode tables, random numbers and a string of 50,000,001 characters. All results go
    // into one object, so an exception in any of them leaves every expectation below unmet.
    const std::string source = R"(function main() {
        const epoch = new Date(0);
        const big = 'x'.repeat(5e7) + 'y';
        const first = Math.random(), second = Math.random();
        return {
            local: epoch.toString().includes('1970') && epoch.toLocaleString().length > 0,
            iso: epoch.toISOString(),
            german: new Intl.DateTimeFormat('de-DE', { dateStyle: 'full', timeZone: 'UTC' }).format(epoch),
            zoned: new Intl.DateTimeFormat('en-US', { timeZone: 'Asia/Tokyo', hour: 'numeric', hour12: false }).format(epoch),
            sorted: ['b', 'a', 'ä', 'Z'].sort((x, y) => x.localeCompare(y)).join(),
            collated: new Intl.Collator('sv').compare('ä', 'z'),
            number: new Intl.NumberFormat('en-US').format(1234567.891),
            currency: new Intl.NumberFormat('de-DE', { style: 'currency', currency: 'EUR' }).format(1.5),
            letters: 'Grüße Ωmega'.match(/\p{L}+/gu).join('|'),
            upper: 'straße'.toUpperCase(),
            random: first >= 0 && first < 1 && first !== second,
            bigString: big.length === 50000001 && big.indexOf('y') === 5e7,
            zones: Intl.supportedValuesOf('timeZone').includes('Europe/Berlin'),
        };
    })";
    const QJsonObject reply = replyObject(driveRunner(requestWithSource(source)));
    EXPECT_EQ(reply[QStringLiteral("local")], true);
    EXPECT_EQ(reply[QStringLiteral("iso")], QStringLiteral("1970-01-01T00:00:00.000Z"));
    EXPECT_EQ(reply[QStringLiteral("german")], QStringLiteral("Donnerstag, 1. Januar 1970"));
    // Tokyo is nine hours ahead of UTC, so the epoch falls at 9 o'clock there.
    EXPECT_EQ(reply[QStringLiteral("zoned")], QStringLiteral("09"));
    // Comparing by code unit would give "Z,a,b,ä", so this order shows that localeCompare uses
    // real collation data.
    EXPECT_EQ(reply[QStringLiteral("sorted")], QStringLiteral("a,ä,b,Z"));
    // Swedish places ä after z, unlike the default order checked above, where ä comes next to a. A
    // positive result therefore shows that the requested locale is applied.
    EXPECT_EQ(reply[QStringLiteral("collated")], 1);
    EXPECT_EQ(reply[QStringLiteral("number")], QStringLiteral("1,234,567.891"));
    // German formatting puts a no-break space, U+00A0, before the euro sign; an ordinary space
    // would not compare equal.
    EXPECT_EQ(reply[QStringLiteral("currency")], QStringLiteral("1,50\u00a0€"));
    EXPECT_EQ(reply[QStringLiteral("letters")], QStringLiteral("Grüße|Ωmega"));
    EXPECT_EQ(reply[QStringLiteral("zones")], true);
    // Uppercasing ß yields two letters, so the result is one character longer than the input.
    EXPECT_EQ(reply[QStringLiteral("upper")], QStringLiteral("STRASSE"));
    EXPECT_EQ(reply[QStringLiteral("random")], true);
    EXPECT_EQ(reply[QStringLiteral("bigString")], true);
}

} // namespace
