/*
 * Checks the records that describe plugin commands, previewers, preview input, shared context,
 * cell selections and output. The preview test runs a table of inputs through validate() and
 * compares the refusal text, which also fixes which check comes first. The context and round-trip
 * tests compare toJson() with exact bytes and read records back with fromJson(). The last test
 * feeds fromJson() texts with a missing or mistyped member and expects a JsonError from each.
 */
#include "OrvikCore/Plugins/Package/PluginRegistrations.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace orvik;

namespace {

// Turns the outcome of validate() into a comparable value: empty when the input is accepted, the
// error's detail when it throws. The code is checked here, so the case table lists only messages.
// An exception of another type isn't caught and fails the test.
std::optional<QString> refusal(const PluginPreviewInput& input) {
    try {
        input.validate();
        return std::nullopt;
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.code(), 1);
        return error.detail();
    }
}

// Sets the members directly, so a case can give a byteCount that disagrees with its data.
PluginPreviewInput input(std::optional<QString> text, std::optional<QString> base64, std::int64_t byteCount,
                         const char* storageType) {
    return PluginPreviewInput{std::move(text), std::move(base64), byteCount, QString::fromUtf8(storageType)};
}

PluginSQLValue typed(const char* type, const char* value) { return PluginSQLValue{QString::fromUtf8(type), QByteArray(value)}; }

// Identity columns and values pair up by position: region is north and id is 9007199254740993.
// That id is 2^53 + 1, which a double can't hold, so a detour through one would change it.
PluginCellSelection sampleCell() {
    return PluginCellSelection{QStringLiteral("orders"), QStringLiteral("note"),
                               {QStringLiteral("region"), QStringLiteral("id")},
                               {typed("text", "north"), typed("integer", "9007199254740993")},
                               QStringLiteral("caf\u00e9")};
}

} // namespace

TEST(PluginRegistrations, PreviewInputLimitComesFirstAndCountsUtf8Bytes) {
    const QString limit = QStringLiteral("Plugin previews are limited to 64 KiB of complete data.");
    const QString badText = QStringLiteral("Invalid text preview input.");
    const QString badBlob = QStringLiteral("Invalid binary preview input.");
    struct Case {
        const char* name;
        PluginPreviewInput input;
        std::optional<QString> expected;
    };
    // The limit is inclusive: 65,536 bytes pass and one more fails. A count of -1 gets the limit
    // message even with storage type integer and no data, so that check runs before the others.
    // The mixed text has 7 characters but 11 UTF-8 bytes (ï takes 2, the emoji 4), so a count of 7
    // is refused. YWI= is the Base64 of ab; YWJ= carries the same two bytes but sets a bit that
    // should be zero before the padding, so it is refused as not canonical.
    const std::vector<Case> cases = {
        {"65,536 bytes", PluginPreviewInput::fromText(QString(65'536, u'a'), QStringLiteral("text")), std::nullopt},
        {"65,537 bytes", PluginPreviewInput::fromText(QString(65'537, u'a'), QStringLiteral("text")), limit},
        // Two-byte characters: 32,769 characters are 65,538 bytes.
        {"65,538 bytes in fewer characters", PluginPreviewInput::fromText(QString(32'769, u'\u00e9'), QStringLiteral("text")),
         limit},
        {"minus one, text", input(QString(), std::nullopt, -1, "text"), limit},
        {"minus one, blob", input(std::nullopt, QString(), -1, "blob"), limit},
        {"minus one before storage type", input(std::nullopt, std::nullopt, -1, "integer"), limit},
        {"characters instead of bytes", input(QStringLiteral("na\u00efve \U0001F600"), std::nullopt, 7, "text"), badText},
        {"ASCII characters are bytes", input(QStringLiteral("naive"), std::nullopt, 5, "text"), std::nullopt},
        {"empty blob", input(std::nullopt, QString(), 0, "blob"), std::nullopt},
        {"canonical", input(std::nullopt, QStringLiteral("YWI="), 2, "blob"), std::nullopt},
        {"padding left out", input(std::nullopt, QStringLiteral("YWI"), 2, "blob"), badBlob},
        {"too much padding", input(std::nullopt, QStringLiteral("YWI=="), 2, "blob"), badBlob},
        {"stray bits", input(std::nullopt, QStringLiteral("YWJ="), 2, "blob"), badBlob},
        {"trailing line break", input(std::nullopt, QStringLiteral("YWI=\n"), 2, "blob"), badBlob},
        {"inner space", input(std::nullopt, QStringLiteral("YW I="), 2, "blob"), badBlob},
        {"Latin-1 letter", input(std::nullopt, QStringLiteral("YW\u00e9="), 2, "blob"), badBlob},
        {"integer storage", input(QStringLiteral("1"), std::nullopt, 1, "integer"),
         QStringLiteral("Unsupported preview storage type.")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(refusal(c.input), c.expected) << c.name;
}

TEST(PluginRegistrations, ContextWritesOnlyWhatIsShared) {
    EXPECT_EQ(PluginContext().toJson(), QByteArray("{}"));
    PluginContext tableOnly;
    tableOnly.table = QStringLiteral("t");
    EXPECT_EQ(tableOnly.toJson(), QByteArray(R"({"table":"t"})"));
    EXPECT_EQ(PluginContext::fromJson(QByteArrayView("{}")), PluginContext());
    // The second argument is empty and the JSON holds the selection alone: an absent part is left
    // out, not written as null.
    const PluginContext selected = PluginContext::withSelection(QStringLiteral("x"), std::nullopt);
    EXPECT_EQ(selected.toJson(), QByteArray(R"({"selection":"x"})"));

    PluginContext full;
    // 2^53 + 1 again, this time as a JSON number, so both writing and reading must keep 64-bit
    // integers exact.
    full.permissionRevision = 9'007'199'254'740'993;
    full.grid = PluginQueryResult{{QStringLiteral("a")}, {{typed("real", "1.5")}}, true};
    full.value = typed("blob", "AA==");
    // QJsonObject keeps its keys sorted, so the expected text lists base64, byteCount, name
    // although name is given first here.
    full.file = QJsonObject{{QStringLiteral("name"), QStringLiteral("n.txt")},
                            {QStringLiteral("base64"), QStringLiteral("YQ==")},
                            {QStringLiteral("byteCount"), 1}};
    full.clipboard = QStringLiteral("c");
    full.table = QStringLiteral("t");
    full.selection = QStringLiteral("s");
    full.cell = sampleCell();
    const QByteArray json = full.toJson();
    EXPECT_EQ(json,
              QByteArray(R"({"permissionRevision":9007199254740993,)"
                         R"("grid":{"columns":["a"],"rows":[[{"type":"real","value":"1.5"}]],"truncated":true},)"
                         R"("value":{"type":"blob","value":"AA=="},)"
                         R"("file":{"base64":"YQ==","byteCount":1,"name":"n.txt"},)"
                         R"("clipboard":"c","table":"t","selection":"s",)"
                         R"("cell":{"table":"orders","column":"note","identityColumns":["region","id"],)"
                         R"("identityValues":[{"type":"text","value":"north"},)"
                         R"({"type":"integer","value":"9007199254740993"}],"text":"caf)"
                         "\xc3\xa9\"}}"));
    EXPECT_EQ(PluginContext::fromJson(json), full);
}

TEST(PluginRegistrations, CommandsPreviewersAndOutputsReadBackWhatTheyWrite) {
    // Without a mode the key is left out; with one, mode is written ahead of id and title. Reading
    // doesn't depend on that order.
    const PluginCommand plain{std::nullopt, QStringLiteral("format-json"), QStringLiteral("Format JSON")};
    EXPECT_EQ(plain.toJson(), QByteArray(R"({"id":"format-json","title":"Format JSON"})"));
    EXPECT_EQ(PluginCommand::fromJson(plain.toJson()), plain);
    const PluginCommand write{QStringLiteral("write"), QStringLiteral("fix"), QStringLiteral("Fix")};
    EXPECT_EQ(write.toJson(), QByteArray(R"({"mode":"write","id":"fix","title":"Fix"})"));
    EXPECT_EQ(PluginCommand::fromJson(QByteArrayView(R"({"title":"Fix","extra":[1],"id":"fix","mode":"write"})")), write);

    const PluginPreviewer previewer{QStringLiteral("hex"), QStringLiteral("Hex"),
                                    {QStringLiteral("blob"), QStringLiteral("text")}};
    EXPECT_EQ(previewer.toJson(), QByteArray(R"({"id":"hex","title":"Hex","storageTypes":["blob","text"]})"));
    EXPECT_EQ(PluginPreviewer::fromJson(previewer.toJson()), previewer);

    const PluginPreviewInput text = PluginPreviewInput::fromText(QStringLiteral("\u00e9"), QStringLiteral("text"));
    EXPECT_EQ(PluginPreviewInput::fromJson(text.toJson()), text);

    // The plugin's identifier comes first, then a slash and the previewer's own id, so two plugins
    // can both have a previewer called hex.
    const InstalledPreviewer installed{QStringLiteral("com.example.hex"), QStringLiteral("Hex"), previewer};
    EXPECT_EQ(installed.id(), QStringLiteral("com.example.hex/hex"));

    PluginOutput output{QStringLiteral("T"), QStringLiteral("body"), std::nullopt, std::nullopt};
    EXPECT_EQ(output.toJson(), QByteArray(R"({"title":"T","text":"body"})"));
    EXPECT_EQ(PluginOutput::fromJson(QByteArrayView(R"({"title":"T","text":"body","tree":null})")), output);
    // The root's null QString is written as "" and still compares equal after reading, since
    // QString treats null and empty as equal. The child has no children list, so that key is left
    // out for it.
    output.tree = QList<PreviewTreeNode>{
        {QStringLiteral("r"), QStringLiteral("root"), QString(),
         QList<PreviewTreeNode>{{QStringLiteral("c"), QStringLiteral("child"), QStringLiteral("1"), std::nullopt}}}};
    // Parsed from lower case but written in upper case. Reading accepts either, as the last
    // publicationID check shows with the lower-case form.
    output.publicationID = QUuid::fromString(u"0f8fad5b-d9cb-469f-a165-70867728950e");
    const QByteArray json = output.toJson();
    EXPECT_EQ(json, QByteArray(R"({"title":"T","text":"body","tree":[{"id":"r","label":"root","value":"",)"
                               R"("children":[{"id":"c","label":"child","value":"1"}]}],)"
                               R"("publicationID":"0F8FAD5B-D9CB-469F-A165-70867728950E"})"));
    EXPECT_EQ(PluginOutput::fromJson(json), output);
    EXPECT_EQ(PluginOutput::fromJson(QByteArrayView(
                  R"({"title":"T","text":"","publicationID":"0f8fad5b-d9cb-469f-a165-70867728950e"})"))
                  .publicationID,
              output.publicationID);

    const PluginCellSelection cell = sampleCell();
    EXPECT_EQ(PluginCellSelection::fromJson(cell.toJson()), cell);
}

TEST(PluginRegistrations, ReadingRefusesMissingAndMistypedMembers) {
    struct Case {
        const char* name;
        std::function<void()> read;
    };
    // The returned lambda captures just the pointer. That works because the arguments are string
    // literals, which outlive the table; a temporary buffer would dangle by the time read() runs.
    const auto output = [](const char* json) { return [json] { PluginOutput::fromJson(QByteArrayView(json)); }; };
    const auto context = [](const char* json) { return [json] { PluginContext::fromJson(QByteArrayView(json)); }; };
    // A publicationID must be hyphenated hexadecimal without braces. Counts and revisions must be
    // integer literals, so 1.0 and 2.0 are refused although whole.
    const std::vector<Case> cases = {
        {"publicationID in braces", output(R"({"title":"T","text":"","publicationID":"{0f8fad5b-d9cb-469f-a165-70867728950e}"})")},
        {"publicationID without hyphens", output(R"({"title":"T","text":"","publicationID":"0f8fad5bd9cb469fa16570867728950e"})")},
        {"publicationID not hex", output(R"({"title":"T","text":"","publicationID":"0f8fad5b-d9cb-469f-a165-70867728950g"})")},
        {"publicationID a number", output(R"({"title":"T","text":"","publicationID":1})")},
        {"output without text", output(R"({"title":"T"})")},
        {"tree an object", output(R"({"title":"T","text":"","tree":{}})")},
        {"command without title", [] { PluginCommand::fromJson(QByteArrayView(R"({"id":"a"})")); }},
        {"command mode a Boolean", [] { PluginCommand::fromJson(QByteArrayView(R"({"id":"a","title":"A","mode":true})")); }},
        {"storage types a text",
         [] { PluginPreviewer::fromJson(QByteArrayView(R"({"id":"a","title":"A","storageTypes":"text"})")); }},
        {"storage type a number",
         [] { PluginPreviewer::fromJson(QByteArrayView(R"({"id":"a","title":"A","storageTypes":[1]})")); }},
        {"byte count a real literal",
         [] { PluginPreviewInput::fromJson(QByteArrayView(R"({"text":"a","byteCount":1.0,"storageType":"text"})")); }},
        {"byte count missing", [] { PluginPreviewInput::fromJson(QByteArrayView(R"({"text":"a","storageType":"text"})")); }},
        {"permission revision a real literal", context(R"({"permissionRevision":2.0})")},
        {"value a list", context(R"({"value":[]})")},
        {"file a text", context(R"({"file":"a.txt"})")},
        {"clipboard a number", context(R"({"clipboard":1})")},
        {"cell without identity values",
         context(R"({"cell":{"table":"t","column":"c","identityColumns":["id"],"text":""}})")},
        {"cell identity column a number",
         context(R"({"cell":{"table":"t","column":"c","identityColumns":[1],"identityValues":[],"text":""}})")},
    };
    for (const Case& c : cases) {
        bool threw = false;
        try {
            // If read() returns normally, threw stays false and the row is reported by name. An
            // exception of another type would leave the loop and end the test.
            c.read();
        } catch (const JsonError&) {
            threw = true;
        }
        EXPECT_TRUE(threw) << c.name;
    }
}
