/*
 * Tests which plugin manifests `validate` accepts, which sentence it throws for the others, which
 * JSON can be read, and the exact bytes that are written. Broken rules arrive as a `DatabaseError`
 * with code 1 and unreadable JSON as a `JsonError`, so the two stages are told apart. The
 * validation table changes a valid manifest one row at a time and compares the sentence, which
 * also fixes which rule speaks first. The last test covers reading and writing the small record of
 * a digest and an enabled flag.
 */
#include "OrvikCore/Plugins/Package/PluginManifest.h"
#include "OrvikCore/Plugins/Package/PluginPackage.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "Support/TestSupport.h"

#include <functional>
#include <optional>

using namespace orvik;
using test::expectThrow;

namespace {

// This manifest passes all the rules, so a row that changes one member tests that member's rule
// alone.
PluginManifest validManifest() {
    return PluginManifest{QStringLiteral("com.example.tools"), QStringLiteral("Tools"), QStringLiteral("1.0.0"), 1,
                          QStringLiteral("tool"), QStringLiteral("main.js"), {QStringLiteral("database.read")}};
}

// The sentence validate() throws, or nothing when it passes.
std::optional<QString> refusalOf(const PluginManifest& manifest) {
    // A pass is an unset optional, not an empty text, so a refusal with an empty sentence could
    // not be taken for one.
    try {
        manifest.validate();
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.code(), 1);
        return error.detail();
    }
    return std::nullopt;
}

const QString identifier = QStringLiteral("Invalid plugin identifier.");
const QString name = QStringLiteral("Invalid plugin name.");
const QString version = QStringLiteral("Use a major.minor.patch plugin version.");
const QString category = QStringLiteral("Unknown plugin category.");
const QString entry = QStringLiteral("Plugin entry must be a contained relative JavaScript path.");
const QString permission = QStringLiteral("Unsupported plugin permission.");

} // namespace

TEST(PluginManifestTest, ValidationAppliesEachRuleInOrder) {
    using Change = std::function<void(PluginManifest&)>;
    // The makers capture `value` by copy, because the function they return runs later in the loop,
    // when the argument is gone. An identifier needs at least two labels joined by full stops; a
    // label starts with a lower-case letter but may end in a hyphen.
    auto id = [](QString value) -> Change { return [value](PluginManifest& m) { m.id = value; }; };
    // The limit is in UTF-8 bytes, so 80 times `é` makes 160 and fits. A name of nothing but white
    // space is refused, Unicode spaces included, while leading spaces before a word are allowed.
    auto named = [](QString value) -> Change { return [value](PluginManifest& m) { m.name = value; }; };
    // The length limit covers the whole version: "1.0." is 4 characters, so 36 nines reach 40 and
    // 37 pass it. Digits must be ASCII, so the Arabic-Indic one is refused.
    auto versioned = [](QString value) -> Change { return [value](PluginManifest& m) { m.version = value; }; };
    // The sentence contains the refused number, so these rows spell it out instead of sharing a
    // constant.
    auto api = [](std::int64_t value) -> Change { return [value](PluginManifest& m) { m.apiVersion = value; }; };
    auto typed = [](QString value) -> Change { return [value](PluginManifest& m) { m.type = value; }; };
    // The path is judged as written, not resolved: `src/../main.js` is refused although it leads
    // back to `main.js`. The ending counts towards the size, so 237 letters and `.js` make 240
    // bytes.
    auto entered = [](QString value) -> Change { return [value](PluginManifest& m) { m.entry = value; }; };
    // A known permission is refused when it is listed twice, even with another one in between.
    auto permitted = [](QStringList value) -> Change { return [value](PluginManifest& m) { m.permissions = value; }; };
    // "a." and 158 letters make 160 bytes, the longest identifier allowed; one more letter makes
    // 161.
    const QString label160 = QStringLiteral("a.") + QString(158, u'b');
    // The NUL is added as a `QChar`, because a `const char*` turned into a `QString` ends at its
    // first NUL. The row would then test just `ma`, which fails for its missing `.js`.
    const QString nul = QStringLiteral("ma") + QChar(u'\0') + QStringLiteral("in.js");

    // The last two rows break several rules at once to fix the order. With all seven members bad
    // the identifier is reported, and with a bad entry and a bad permission the entry is. Moving a
    // check in `validate` can therefore change the sentence without changing what is refused.
    const struct {
        const char* label;
        Change change;
        std::optional<QString> expected;
    } cases[] = {
        {"valid", [](PluginManifest&) {}, std::nullopt},
        // Identifier
        {"three labels", id("com.example.tools"), std::nullopt},
        {"digits and a trailing hyphen", id("a1.b-2-"), std::nullopt},
        {"160 bytes", id(label160), std::nullopt},
        {"161 bytes", id(label160 + u'c'), identifier},
        {"single label", id("tools"), identifier},
        {"upper case", id("com.Example"), identifier},
        {"two full stops", id("com..example"), identifier},
        {"trailing full stop", id("com.example."), identifier},
        {"leading full stop", id(".com.example"), identifier},
        {"label starts with a digit", id("com.1example"), identifier},
        {"label starts with a hyphen", id("com.-example"), identifier},
        {"underscore", id("com.ex_ample"), identifier},
        {"trailing line break", id("com.example\n"), identifier},
        {"empty", id(""), identifier},
        // Name
        {"leading spaces kept", named("  Tools"), std::nullopt},
        {"name of 160 bytes", named(QString(80, QChar(0xe9))), std::nullopt},
        {"name of 161 bytes", named(QString(80, QChar(0xe9)) + u'x'), name},
        {"spaces and line breaks only", named(" \n\t\r "), name},
        {"Unicode white space only", named(QStringLiteral(u"\u00a0\u2028\u3000")), name},
        {"empty name", named(""), name},
        // Version
        {"1.0.0", versioned("1.0.0"), std::nullopt},
        {"10.20.30", versioned("10.20.30"), std::nullopt},
        {"0.0.0", versioned("0.0.0"), std::nullopt},
        {"40 characters", versioned(QStringLiteral("1.0.") + QString(36, u'9')), std::nullopt},
        {"41 characters", versioned(QStringLiteral("1.0.") + QString(37, u'9')), version},
        {"two numbers", versioned("1.0"), version},
        {"four numbers", versioned("1.0.0.0"), version},
        {"leading zero", versioned("01.0.0"), version},
        {"prefix letter", versioned("v1.0.0"), version},
        {"empty number", versioned("1..0"), version},
        {"version with a line break", versioned("1.0.0\n"), version},
        {"non-ASCII digit", versioned(QStringLiteral(u"1.0.\u0661")), version},
        // Interface version
        {"api 2", api(2), QStringLiteral("Unsupported plugin API version 2.")},
        {"api 0", api(0), QStringLiteral("Unsupported plugin API version 0.")},
        {"api -1", api(-1), QStringLiteral("Unsupported plugin API version -1.")},
        // Category
        {"extension", typed("extension"), std::nullopt},
        {"workspace", typed("workspace"), std::nullopt},
        {"app", typed("app"), std::nullopt},
        {"Tool", typed("Tool"), category},
        {"unknown category", typed("plugin"), category},
        // Entry path
        {"src/main.js", entered("src/main.js"), std::nullopt},
        {".js alone", entered(".js"), std::nullopt},
        {"240 bytes", entered(QString(237, u'a') + QStringLiteral(".js")), std::nullopt},
        {"241 bytes", entered(QString(238, u'a') + QStringLiteral(".js")), entry},
        {"empty entry", entered(""), entry},
        {"leading slash", entered("/main.js"), entry},
        {"upper-case ending", entered("main.JS"), entry},
        {".mjs", entered("main.mjs"), entry},
        {"backslash", entered("src\\main.js"), entry},
        {"NUL", entered(nul), entry},
        {"./ prefix", entered("./main.js"), entry},
        {"doubled slash", entered("src//main.js"), entry},
        {".. piece", entered("src/../main.js"), entry},
        {"leading ..", entered("../main.js"), entry},
        {". piece", entered("src/./main.js"), entry},
        // Permissions
        {"no permissions", permitted({}), std::nullopt},
        {"every key", permitted(PluginManifest::acceptedPermissions()), std::nullopt},
        {"twice", permitted({"storage", "database.read", "storage"}), permission},
        {"letter case", permitted({"Storage"}), permission},
        {"unknown key", permitted({"database.read", "network"}), permission},
        // The first failing rule is the one reported.
        {"identifier before everything", [](PluginManifest& m) { m = PluginManifest{"x", "", "1", 2, "?", "/", {"?"}}; },
         identifier},
        {"entry before permissions", [](PluginManifest& m) { m.entry = "/"; m.permissions = {"?"}; }, entry},
    };
    for (const auto& row : cases) {
        PluginManifest manifest = validManifest();
        row.change(manifest);
        EXPECT_EQ(refusalOf(manifest), row.expected) << row.label;
    }
    // The row with every key takes its list from this same function, so it would still pass if a
    // key were added or lost. The count notices that.
    EXPECT_EQ(PluginManifest::acceptedPermissions().size(), 10);
}

TEST(PluginManifestTest, DecodingRequiresEveryKeyWithItsType) {
    // The keys stand in reverse order with an unknown `extra` in front, and neither matters to
    // reading. The spaces in the name and the order of the permissions have to survive.
    const QByteArray full =
        R"({"extra":{"x":1},"permissions":["storage","database.read"],"entry":"src/main.js","type":"tool",)"
        R"("apiVersion":1,"version":"1.0.0","name":"  Tools ","id":"com.example.tools"})";
    const PluginManifest expected{"com.example.tools", "  Tools ", "1.0.0", 1, "tool", "src/main.js",
                                  {"storage", "database.read"}};
    EXPECT_EQ(PluginManifest::fromJson(full), expected);

    const QByteArray base = R"({"id":"a.b","name":"N","version":"1.0.0","apiVersion":1,"type":"tool","entry":"m.js","permissions":[]})";
    // The first seven texts each lack one key, and those after them give a wrong type.
    // `apiVersion` must be written as a whole number, so 1.0 is refused although it equals 1. A
    // repeated `id`, an array at the top and an empty text are refused as well.
    const char* failing[] = {
        R"({"name":"N","version":"1.0.0","apiVersion":1,"type":"tool","entry":"m.js","permissions":[]})",
        R"({"id":"a.b","version":"1.0.0","apiVersion":1,"type":"tool","entry":"m.js","permissions":[]})",
        R"({"id":"a.b","name":"N","apiVersion":1,"type":"tool","entry":"m.js","permissions":[]})",
        R"({"id":"a.b","name":"N","version":"1.0.0","type":"tool","entry":"m.js","permissions":[]})",
        R"({"id":"a.b","name":"N","version":"1.0.0","apiVersion":1,"entry":"m.js","permissions":[]})",
        R"({"id":"a.b","name":"N","version":"1.0.0","apiVersion":1,"type":"tool","permissions":[]})",
        R"({"id":"a.b","name":"N","version":"1.0.0","apiVersion":1,"type":"tool","entry":"m.js"})",
        R"({"id":null,"name":"N","version":"1.0.0","apiVersion":1,"type":"tool","entry":"m.js","permissions":[]})",
        R"({"id":"a.b","name":5,"version":"1.0.0","apiVersion":1,"type":"tool","entry":"m.js","permissions":[]})",
        R"({"id":"a.b","name":"N","version":1,"apiVersion":1,"type":"tool","entry":"m.js","permissions":[]})",
        R"({"id":"a.b","name":"N","version":"1.0.0","apiVersion":"1","type":"tool","entry":"m.js","permissions":[]})",
        R"({"id":"a.b","name":"N","version":"1.0.0","apiVersion":1.0,"type":"tool","entry":"m.js","permissions":[]})",
        R"({"id":"a.b","name":"N","version":"1.0.0","apiVersion":1.5,"type":"tool","entry":"m.js","permissions":[]})",
        R"({"id":"a.b","name":"N","version":"1.0.0","apiVersion":1,"type":["tool"],"entry":"m.js","permissions":[]})",
        R"({"id":"a.b","name":"N","version":"1.0.0","apiVersion":1,"type":"tool","entry":false,"permissions":[]})",
        R"({"id":"a.b","name":"N","version":"1.0.0","apiVersion":1,"type":"tool","entry":"m.js","permissions":"storage"})",
        R"({"id":"a.b","name":"N","version":"1.0.0","apiVersion":1,"type":"tool","entry":"m.js","permissions":[null]})",
        R"({"id":"a.b","name":"N","version":"1.0.0","apiVersion":1,"type":"tool","entry":"m.js","permissions":[1]})",
        R"({"id":"a.b","id":"a.c","name":"N","version":"1.0.0","apiVersion":1,"type":"tool","entry":"m.js","permissions":[]})",
        R"([])",
        "",
    };
    // Most failing texts are small changes of this one, so it has to be readable for their
    // failures to mean anything.
    EXPECT_NO_THROW(PluginManifest::fromJson(base));
    for (const char* text : failing)
        expectThrow<JsonError>([&] { PluginManifest::fromJson(QByteArrayView(text)); });
}

TEST(PluginManifestTest, EncodingWritesEveryKeyInDeclarationOrder) {
    const PluginManifest manifest{"com.example.tools", " T\u00e9 \"x\" ", "1.2.3", 1, "app", "src/main.js",
                                  {"storage", "database.read"}};
    // Quotes and the slash are escaped, but `é` is written as its two UTF-8 bytes. Those stand in
    // an ordinary literal of their own, because a raw string does not interpret `\x`.
    EXPECT_EQ(manifest.toJson(),
              QByteArray(R"({"id":"com.example.tools","name":" T)") + "\xc3\xa9" +
                  R"( \"x\" ","version":"1.2.3","apiVersion":1,"type":"app","entry":"src\/main.js",)"
                  R"("permissions":["storage","database.read"]})");
    EXPECT_EQ(PluginManifest::fromJson(manifest.toJson()), manifest);
    // Writing does not validate: a default manifest still yields all seven keys, with empty values
    // and 0.
    EXPECT_EQ(PluginManifest{}.toJson(),
              R"({"id":"","name":"","version":"","apiVersion":0,"type":"","entry":"","permissions":[]})");
}

TEST(PluginManifestTest, ApprovalJsonRequiresBothKeys) {
    const PluginApproval approval{QString(64, u'a'), true};
    EXPECT_EQ(approval.toJson(), QByteArray(R"({"digest":")") + QByteArray(64, 'a') + R"(","enabled":true})");
    EXPECT_EQ(PluginApproval::fromJson(approval.toJson()), approval);
    // Reading does not check the digest's length, as the single `d` shows, and it ignores key
    // order and the extra `note`.
    EXPECT_EQ(PluginApproval::fromJson(R"({"enabled":false,"note":[1],"digest":"d"})"), (PluginApproval{"d", false}));

    // Neither 1 nor "true" is taken for a boolean, and a null digest is refused like a missing
    // one.
    const char* failing[] = {
        R"({"digest":"d","enabled":"true"})", R"({"digest":"d","enabled":1})", R"({"digest":"d"})",
        R"({"enabled":true})",                R"({"digest":5,"enabled":true})", R"({"digest":null,"enabled":true})",
    };
    for (const char* text : failing)
        expectThrow<JsonError>([&] { PluginApproval::fromJson(QByteArrayView(text)); });
}
