/*
 * Pins the JSON form of three plugin records: a database call, a mutation and a materialization
 * request. Each test compares toJson() byte for byte with a literal and reads it back with
 * fromJson() to get an equal record, so key order, escaping and left-out members are part of the
 * contract. Malformed texts then go through expectRefused, which wants a JsonError for each. SQL
 * values travel as a type name plus text, so numbers inside them stay strings.
 */
#include "OrvikCore/Plugins/Package/PluginDatabaseCall.h"
#include "OrvikCore/Plugins/Package/PluginMaterialization.h"
#include "OrvikCore/Plugins/Package/PluginMutation.h"

#include "OrvikCore/Foundation/Json.h"
#include "Support/TestSupport.h"

#include <cstdint>
#include <limits>

using namespace orvik;
using test::expectThrow;

namespace {

// Without a value the record is written as {"type":"null"} with no value key. Passing "" is
// different: the key stays, as "value":"".
PluginSQLValue plugin(const char* type, std::optional<QByteArray> value = std::nullopt) {
    return PluginSQLValue{QString::fromUtf8(type), std::move(value)};
}

// Record can't be deduced from the texts, so callers name it. Keep one fault per text, or a second
// fault could hide that the first is no longer refused.
template <typename Record>
void expectRefused(std::initializer_list<const char*> texts) {
    for (const char* text : texts)
        expectThrow<JsonError>([&] { Record::fromJson(QByteArrayView(text)); });
}

} // namespace

TEST(PluginRecordJsonTest, DatabaseCallWritesPresentFieldsInOrder) {
    const PluginDatabaseCall call{"transaction",
                                  QStringLiteral("SELECT 1"),
                                  QList<PluginSQLValue>{plugin("integer", "1"), plugin("null")},
                                  QList<PluginMutation>{{"UPDATE t SET x = ?", {plugin("text", "a/b")}, 1}},
                                  QStringLiteral("k"),
                                  QStringLiteral("{\"n\":1}")};
    const QByteArray json = call.toJson();
    // The slash in a/b is expected as a\/b, and the json member is a string that holds JSON text,
    // so its inner quotes come out escaped.
    EXPECT_EQ(json, R"({"method":"transaction","sql":"SELECT 1","parameters":[{"type":"integer","value":"1"},)"
                    R"({"type":"null"}],"statements":[{"sql":"UPDATE t SET x = ?","parameters":[{"type":"text",)"
                    R"("value":"a\/b"}],"expectedChanges":1}],"key":"k","json":"{\"n\":1}"})");
    EXPECT_EQ(PluginDatabaseCall::fromJson(json), call);

    const PluginDatabaseCall bare{"schema", {}, {}, {}, {}, {}};
    EXPECT_EQ(bare.toJson(), R"({"method":"schema"})");
    EXPECT_EQ(PluginDatabaseCall::fromJson(QByteArrayView(R"({"method":"schema"})")), bare);
    // Null optional members read as absent, the unknown key is ignored, and method may come last.
    EXPECT_EQ(PluginDatabaseCall::fromJson(QByteArrayView(
                  R"({"sql":null,"parameters":null,"statements":null,"key":null,"json":null,"other":[1],"method":"schema"})")),
              bare);
    // Empty lists stay present.
    const PluginDatabaseCall empty{"query", QStringLiteral(""), QList<PluginSQLValue>{}, {}, {}, {}};
    EXPECT_EQ(empty.toJson(), R"({"method":"query","sql":"","parameters":[]})");
    EXPECT_EQ(PluginDatabaseCall::fromJson(empty.toJson()), empty);

    // Optional members may be absent, but once present they must have the right type down to
    // nested items. expectedChanges written as 1.0 is refused although its value is whole.
    expectRefused<PluginDatabaseCall>({
        R"({})",
        R"({"method":null})",
        R"({"method":1})",
        R"({"method":"query","sql":1})",
        R"({"method":"query","parameters":{}})",
        R"({"method":"query","parameters":[1]})",
        R"({"method":"query","parameters":[{"value":"1"}]})",
        R"({"method":"query","parameters":[{"type":"integer","value":1}]})",
        R"({"method":"transaction","statements":[{"sql":"x","parameters":[]}]})",
        R"({"method":"transaction","statements":[{"sql":"x","parameters":[],"expectedChanges":1.0}]})",
        R"({"method":"changes","key":5})",
        R"({"method":"storage.set","key":"a","json":{}})",
        R"([{"method":"schema"}])",
    });
}

TEST(PluginRecordJsonTest, MutationRequiresAllThreeKeys) {
    // The integer is the smallest 64-bit value, kept exact because it travels as text. The empty
    // blob keeps its value key, unlike a null.
    const PluginMutation mutation{"DELETE FROM t WHERE id = ?",
                                  {plugin("integer", "-9223372036854775808"), plugin("blob", "")},
                                  -1};
    const QByteArray json = mutation.toJson();
    EXPECT_EQ(json, R"({"sql":"DELETE FROM t WHERE id = ?","parameters":[{"type":"integer",)"
                    R"("value":"-9223372036854775808"},{"type":"blob","value":""}],"expectedChanges":-1})");
    // A negative count decodes: the bounds belong to the users of the record.
    EXPECT_EQ(PluginMutation::fromJson(json), mutation);
    // This count is the largest std::int64_t. The list below adds one to it and expects a refusal,
    // not a wrapped or rounded number.
    EXPECT_EQ(PluginMutation::fromJson(QByteArrayView(
                  R"({"expectedChanges":9223372036854775807,"extra":{},"parameters":[],"sql":"x"})")),
              (PluginMutation{"x", {}, std::numeric_limits<std::int64_t>::max()}));

    // Unlike the optional members of a database call, these keys don't accept null. The count must
    // be an integer literal: 1e2 is refused even though it equals 100.
    expectRefused<PluginMutation>({
        R"({"parameters":[],"expectedChanges":1})",
        R"({"sql":"x","expectedChanges":1})",
        R"({"sql":"x","parameters":[]})",
        R"({"sql":"x","parameters":null,"expectedChanges":1})",
        R"({"sql":"x","parameters":[],"expectedChanges":null})",
        R"({"sql":1,"parameters":[],"expectedChanges":1})",
        R"({"sql":"x","parameters":[],"expectedChanges":1.0})",
        R"({"sql":"x","parameters":[],"expectedChanges":1e2})",
        R"({"sql":"x","parameters":[],"expectedChanges":1.5})",
        R"({"sql":"x","parameters":[],"expectedChanges":"1"})",
        R"({"sql":"x","parameters":[],"expectedChanges":9223372036854775808})",
        R"({"sql":"x","parameters":[null],"expectedChanges":1})",
    });
}

TEST(PluginRecordJsonTest, MaterializationWritesAllFiveKeys) {
    const PluginMaterialization request{"tasks",
                                        "summary",
                                        {"day", "total"},
                                        "SELECT day, sum(n) FROM t WHERE n > ? GROUP BY day",
                                        {plugin("real", "0.5")}};
    const QByteArray json = request.toJson();
    EXPECT_EQ(json, R"({"app":"tasks","table":"summary","columns":["day","total"],)"
                    R"("sql":"SELECT day, sum(n) FROM t WHERE n > ? GROUP BY day",)"
                    R"("parameters":[{"type":"real","value":"0.5"}]})");
    EXPECT_EQ(PluginMaterialization::fromJson(json), request);
    // A default-constructed request has no absent members: empty strings and lists are written
    // out, so its text still has the keys fromJson() demands.
    const PluginMaterialization empty;
    EXPECT_EQ(empty.toJson(), R"({"app":"","table":"","columns":[],"sql":"","parameters":[]})");
    EXPECT_EQ(PluginMaterialization::fromJson(empty.toJson()), empty);

    // The first five texts each leave out one key, in the order app, table, columns, sql,
    // parameters. The others keep the five keys and spoil one value each.
    expectRefused<PluginMaterialization>({
        R"({"table":"t","columns":[],"sql":"","parameters":[]})",
        R"({"app":"a","columns":[],"sql":"","parameters":[]})",
        R"({"app":"a","table":"t","sql":"","parameters":[]})",
        R"({"app":"a","table":"t","columns":[],"parameters":[]})",
        R"({"app":"a","table":"t","columns":[],"sql":""})",
        R"({"app":"a","table":"t","columns":null,"sql":"","parameters":[]})",
        R"({"app":"a","table":"t","columns":["x",1],"sql":"","parameters":[]})",
        R"({"app":"a","table":"t","columns":"x","sql":"","parameters":[]})",
        R"({"app":"a","table":"t","columns":[],"sql":"","parameters":[{"value":"x"}]})",
        R"({"app":7,"table":"t","columns":[],"sql":"","parameters":[]})",
    });
}
