/*
 * Tests a plugin template: a recipe that names an app, an optional workspace, configuration fields
 * and sample rows. starter() builds one that passes validation against libraryApp() and desk(),
 * and each validation case changes a new copy, so a refusal points to that change.
 * configuredSeeds() turns entered field values into typed rows, and the last test covers the JSON
 * form. The helpers fit together by name, so tables, columns and the workspace id in starter()
 * must match those the other helpers declare.
 */
#include "OrvikCore/Plugins/Package/PluginTemplate.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Support/Refusals.h"
#include "Support/PluginRunSupport.h"
#include "Support/TestSupport.h"

#include <QJsonArray>

using namespace orvik;
using test::expectThrow;
using test::failureOf;

namespace {

// books(id, title, pages, price, cover) and settings(owner, shelf, fine, tags, opened, open).
PluginApp libraryApp() {
    // The declared column types decide which configuration field may bind to which column, so
    // changing a type here changes the mismatch cases.
    return PluginApp::fromJson(QByteArrayView(R"({"id":"library","title":"Library","description":"","migrations":[
        {"version":1,"tables":[
            {"name":"books","columns":[{"name":"id","type":"INTEGER","primaryKey":true},{"name":"title","type":"TEXT"},
                {"name":"pages","type":"INTEGER"},{"name":"price","type":"REAL"},{"name":"cover","type":"BLOB"}]},
            {"name":"settings","columns":[{"name":"owner","type":"TEXT"},{"name":"shelf","type":"INTEGER"},
                {"name":"fine","type":"REAL"},{"name":"tags","type":"TEXT"},{"name":"opened","type":"TEXT"},
                {"name":"open","type":"INTEGER"}]}]}]})"));
}

// starter() refers to this workspace by its id. The validation test passes other tables to get a
// workspace that doesn't fit the app.
PluginWorkspace desk(const QStringList& tables = {QStringLiteral("books")}) {
    PluginWorkspace workspace;
    workspace.id = QStringLiteral("desk");
    workspace.match.tables = tables;
    return workspace;
}

// The id doubles as the label, so a message that names a field shows the same word. The integer
// flag decides whether a number field fits an INTEGER or a REAL column.
PluginInspectorField field(const char* id, const char* type, PluginInspectorValue initial,
                           std::optional<bool> integer = std::nullopt) {
    PluginInspectorField made{QString::fromUtf8(id), QString::fromUtf8(type), QString::fromUtf8(id), std::move(initial),
                              {}, {}, {}, integer, {}, {}};
    // The option list is itself optional and starts unset, so value_or() supplies an empty list on
    // the first pass and the grown one afterwards. The slash and the é turn up again in the JSON
    // text expected from configuredSeeds().
    if (made.type == u"multiSelect")
        for (const char* option : {"new", "a/b", "é"})
            made.options = made.options.value_or(QList<PluginInspectorField::Option>()) +
                           QList<PluginInspectorField::Option>{{QString::fromUtf8(option), QString::fromUtf8(option)}};
    return made;
}

PluginSQLValue value(const char* type, std::optional<QByteArray> text = std::nullopt) {
    return PluginSQLValue{QString::fromUtf8(type), std::move(text)};
}

// A template with one configuration row over every field type and one sample book.
PluginTemplate starter() {
    PluginTemplate result;
    result.id = QStringLiteral("starter");
    result.title = QStringLiteral("Starter library");
    result.app = QStringLiteral("library");
    result.workspace = QStringLiteral("desk");
    result.fields = QList<PluginInspectorField>{field("owner", "text", PluginInspectorValue::text(QStringLiteral("me"))),
                                                field("shelf", "number", PluginInspectorValue::number(3), true),
                                                field("fine", "number", PluginInspectorValue::number(0.5)),
                                                field("tags", "multiSelect", PluginInspectorValue::selections({QStringLiteral("new")})),
                                                field("opened", "date", PluginInspectorValue::text(QStringLiteral("2024-01-01"))),
                                                field("open", "checkbox", PluginInspectorValue::boolean(true))};
    // Columns and field ids have the same names, so one list serves for both. bind() in the
    // validation test relies on the positions: 0 owner, 1 shelf, 2 fine, 3 tags, 4 opened, 5 open.
    const QStringList columns{QStringLiteral("owner"), QStringLiteral("shelf"), QStringLiteral("fine"),
                              QStringLiteral("tags"), QStringLiteral("opened"), QStringLiteral("open")};
    result.configurationData = QList<PluginTemplateConfigurationRow>{{QStringLiteral("settings"), columns, columns}};
    // One seed with one row, its values lined up with the columns by position: title is Dune and
    // pages is 412. The other columns of books needn't be named.
    result.sampleData = {{QStringLiteral("books"),
                          {QStringLiteral("title"), QStringLiteral("pages")},
                          {{value("text", "Dune"), value("integer", "412")}}}};
    return result;
}

// With rows at 0 the seed names a column but has nothing to insert, which validation refuses.
PluginTemplateSeed bookSeed(int rows) {
    PluginTemplateSeed seed{QStringLiteral("books"), {QStringLiteral("title")}, {}};
    for (int i = 0; i < rows; ++i)
        seed.rows.append({value("text", "t")});
    return seed;
}

// Ids run from com.example.p0 upwards and are distinct within one list. Joining two lists repeats
// p0, which gives the duplicate case.
QList<PluginTemplateDependency> dependencies(int count) {
    QList<PluginTemplateDependency> list;
    for (int i = 0; i < count; ++i)
        list.append({QStringLiteral("com.example.p%1").arg(i), QStringLiteral("1.0.0")});
    return list;
}

// One message can stand for several rules: limits is expected both for nine dependencies and for a
// repeated one.
const QString invalid = QStringLiteral("Invalid template or missing app dependency.");
const QString limits = QStringLiteral("Template configuration or dependency limit exceeded.");
const QString target = QStringLiteral("Sample data must target declared app columns.");
const QString mismatch = QStringLiteral("Configuration type does not match the declared column.");

} // namespace

TEST(PluginTemplateTest, ValidationStopsAtTheFirstBrokenRule) {
    // The euro sign takes 3 bytes in UTF-8, so the sum is 53 × 3 + 1 although the string has just
    // 54 characters. A limit counted in characters would let the 161-byte title through.
    const QString title160 = QString(53, QChar(0x20AC)) + u'a'; // 160 UTF-8 bytes
    // Points one binding at another column and leaves its field alone. bind(t, 1, "fine") sends
    // the whole-number field shelf to the REAL column fine, which is refused. TAGS still finds
    // tags because column names match without regard to case.
    const auto bind = [](PluginTemplate& t, qsizetype index, const char* column) {
        (*t.configurationData)[0].columns[index] = QString::fromUtf8(column);
    };
    // An empty failure marks a template that must pass. Several cases sit on either side of a
    // limit, such as 8 and 9 dependencies. In the 64 KiB case the description has 1,024
    // characters, one under the refused 1,025, and the 65,536-byte sample value is what makes the
    // template too large.
    const struct {
        const char* name;
        std::function<void(PluginTemplate&)> change;
        QString failure;
    } cases[] = {
        {"valid", [](PluginTemplate&) {}, {}},
        {"no fields and no configuration",
         [](PluginTemplate& t) {
             // Both are cleared together, because fields left without a configuration row would
             // count as unbound.
             t.fields.reset();
             t.configurationData.reset();
         },
         {}},
        {"8 dependencies", [](PluginTemplate& t) { t.requiredPlugins = dependencies(8); }, {}},
        {"9 dependencies", [](PluginTemplate& t) { t.requiredPlugins = dependencies(9); }, limits},
        {"one dependency twice",
         [](PluginTemplate& t) { t.requiredPlugins = dependencies(1) + dependencies(1); }, limits},
        {"9 configuration rows",
         [](PluginTemplate& t) {
             // starter() already has one row, so eight more make nine.
             for (int i = 0; i < 8; ++i)
                 t.configurationData->append(t.configurationData->front());
         },
         limits},
        {"dependency with a bad id",
         [](PluginTemplate& t) { t.requiredPlugins = QList<PluginTemplateDependency>{{QStringLiteral("tools"), QStringLiteral("1.0.0")}}; },
         QStringLiteral("Invalid plugin identifier.")},
        {"dependency with a bad version",
         [](PluginTemplate& t) { t.requiredPlugins = QList<PluginTemplateDependency>{{QStringLiteral("com.example.a"), QStringLiteral("1.0")}}; },
         QStringLiteral("Use a major.minor.patch plugin version.")},
        {"external owner not a dependency", [](PluginTemplate& t) { t.appPlugin = QStringLiteral("com.example.p0"); },
         QStringLiteral("External app owner must be a declared dependency.")},
        {"external owner without its App here",
         [](PluginTemplate& t) {
             // The owner is a declared dependency, so the app needn't be among those passed in.
             // Without appPlugin an unknown app is refused, as the "App not declared" case shows.
             t.requiredPlugins = dependencies(1);
             t.appPlugin = QStringLiteral("com.example.p0");
             t.app = QStringLiteral("elsewhere");
         },
         {}},
        {"unbound field",
         [](PluginTemplate& t) { t.fields->append(field("spare", "text", PluginInspectorValue::text({}))); },
         QStringLiteral("Every configuration field must initialize a declared column.")},
        {"row with fewer fields than columns",
         [](PluginTemplate& t) {
             // Columns and fields pair up by index, so two columns with one field can't be bound.
             t.configurationData->append({QStringLiteral("books"), {QStringLiteral("title"), QStringLiteral("id")},
                                          {QStringLiteral("owner")}});
         },
         QStringLiteral("Invalid template configuration bindings.")},
        {"id with a capital", [](PluginTemplate& t) { t.id = QStringLiteral("Starter"); }, invalid},
        {"title of spaces", [](PluginTemplate& t) { t.title = QStringLiteral("  "); }, invalid},
        {"title of 160 bytes", [&](PluginTemplate& t) { t.title = title160; }, {}},
        {"title of 161 bytes", [&](PluginTemplate& t) { t.title = title160 + u'a'; }, invalid},
        {"description of 1025 bytes", [](PluginTemplate& t) { t.description = QString(1025, u'd'); }, invalid},
        {"more than 64 KiB",
         [](PluginTemplate& t) { t.description = QString(1024, u'/'); t.sampleData[0].rows[0][0] = value("text", QByteArray(65536, 'l')); }, invalid},
        {"App not declared", [](PluginTemplate& t) { t.app = QStringLiteral("shop"); },
         QStringLiteral("Missing template app dependency.")},
        {"workspace not declared", [](PluginTemplate& t) { t.workspace = QStringLiteral("other"); },
         QStringLiteral("Missing or incompatible template workspace.")},
        {"workspace table differing in case",
         [](PluginTemplate& t) { t.workspace = QStringLiteral("upper"); },
         QStringLiteral("Missing or incompatible template workspace.")},
        {"configuration table not in the App",
         [](PluginTemplate& t) { (*t.configurationData)[0].table = QStringLiteral("shelves"); },
         QStringLiteral("Configuration table is not owned by the app.")},
        {"configuration column not in the table", [&](PluginTemplate& t) { bind(t, 0, "owner2"); },
         QStringLiteral("Configuration column or field is missing.")},
        {"whole number into REAL", [&](PluginTemplate& t) { bind(t, 1, "fine"); }, mismatch},
        {"number into INTEGER", [&](PluginTemplate& t) { bind(t, 2, "shelf"); }, mismatch},
        {"checkbox into TEXT", [&](PluginTemplate& t) { bind(t, 5, "owner"); }, mismatch},
        {"date into INTEGER", [&](PluginTemplate& t) { bind(t, 4, "shelf"); }, mismatch},
        {"selections into TEXT case-blind", [&](PluginTemplate& t) { bind(t, 3, "TAGS"); }, {}},
        {"104 sample rows",
         [](PluginTemplate& t) {
             // Eight seeds of 13 rows make 104. Each seed is well below the 50 rows that pass in
             // the next case, so the limit is on the sum.
             t.sampleData.clear();
             for (int i = 0; i < 8; ++i)
                 t.sampleData.append(bookSeed(13));
         },
         QStringLiteral("Template sample data exceeds its limits.")},
        {"100 sample rows",
         [](PluginTemplate& t) { t.sampleData = {bookSeed(50), bookSeed(50)}; }, {}},
        {"9 seeds",
         [](PluginTemplate& t) {
             // Nine seeds hold just nine rows, so here the number of seeds breaks the limit.
             t.sampleData.clear();
             for (int i = 0; i < 9; ++i)
                 t.sampleData.append(bookSeed(1));
         },
         QStringLiteral("Template sample data exceeds its limits.")},
        {"seed without rows", [](PluginTemplate& t) { t.sampleData = {bookSeed(0)}; }, target},
        {"seed of an undeclared column", [](PluginTemplate& t) { t.sampleData[0].columns[1] = QStringLiteral("isbn"); },
         target},
        {"seed naming a column twice", [](PluginTemplate& t) { t.sampleData[0].columns[1] = QStringLiteral("Title"); },
         target},
        {"seed of an undeclared table", [](PluginTemplate& t) { t.sampleData[0].table = QStringLiteral("loans"); },
         target},
        {"short sample row", [](PluginTemplate& t) { t.sampleData[0].rows[0].removeLast(); },
         QStringLiteral("Sample row width does not match its columns.")},
        {"NULL with a payload", [](PluginTemplate& t) { t.sampleData[0].rows[0][1] = value("null", ""); },
         QStringLiteral("NULL sample values must omit their payload.")},
        {"sample value that does not convert",
         [](PluginTemplate& t) { t.sampleData[0].rows[0][1] = value("integer", "4.5"); },
         QStringLiteral("Invalid typed query parameter.")},
        {"initial value that makes no row",
         [](PluginTemplate& t) { (*t.fields)[1].initialValue = PluginInspectorValue::number(2.5); },
         QStringLiteral("\"\u2068shelf\u2069\" must be a valid number within its allowed range (whole numbers only).")},
    };
    // The second workspace lists Books where the app declares books. Choosing it is refused, so
    // this match is case-sensitive, unlike the one for column names.
    const QList<PluginWorkspace> workspaces{desk(), []() {
                                                PluginWorkspace upper = desk({QStringLiteral("Books")});
                                                upper.id = QStringLiteral("upper");
                                                return upper;
                                            }()};
    // A fresh starter() for each case keeps one change from reaching the next.
    for (const auto& c : cases) {
        PluginTemplate candidate = starter();
        c.change(candidate);
        EXPECT_EQ(failureOf([&] { candidate.validate({libraryApp()}, workspaces); }).toStdString(), c.failure.toStdString()) << c.name;
    }
}

TEST(PluginTemplateTest, TheFieldModelsChecksComeFirst) {
    // Two faults at once: a capital in the id and a repeated owner field. The message is about the
    // fields, so their check runs before the one on the id.
    PluginTemplate candidate = starter();
    candidate.id = QStringLiteral("Bad");
    candidate.fields->append(candidate.fields->front());
    EXPECT_EQ(failureOf([&] { candidate.validate({libraryApp()}, {desk()}); }),
              QStringLiteral("Fields exceed count, uniqueness or byte limits."));

    // The entered values are checked before any row is made.
    EXPECT_EQ(failureOf([&] { starter().configuredSeeds({}); }), QStringLiteral("Inspector fields are missing or unexpected."));
}

TEST(PluginTemplateTest, ConfiguredValuesBecomeOneTypedRowPerConfigurationRow) {
    PluginTemplate configured = starter();
    // The same field may feed several rows.
    configured.configurationData->append(
        {QStringLiteral("books"), {QStringLiteral("title")}, {QStringLiteral("owner")}});
    // The keys must be exactly the ids of the six fields; further down, taking out fine is enough
    // for a refusal.
    const PluginInspectorValues values{
        {QStringLiteral("owner"), PluginInspectorValue::text(QStringLiteral("Ann"))},
        {QStringLiteral("shelf"), PluginInspectorValue::number(42)},
        {QStringLiteral("fine"), PluginInspectorValue::number(2.5)},
        {QStringLiteral("tags"), PluginInspectorValue::selections({QStringLiteral("a/b"), QStringLiteral("é")})},
        {QStringLiteral("opened"), PluginInspectorValue::text(QStringLiteral("2024-02-29"))},
        {QStringLiteral("open"), PluginInspectorValue::boolean(false)}};
    const QList<PluginTemplateSeed> seeds = configured.configuredSeeds(values);
    // ASSERT stops the test if the count is off, since seeds[0] and seeds[1] are read below.
    ASSERT_EQ(seeds.size(), 2);
    EXPECT_EQ(seeds[0].table, QStringLiteral("settings"));
    EXPECT_EQ(seeds[0].columns, configured.configurationData->front().columns);
    // Values stand in the order of the row's columns. The whole-number field gives integer 42, the
    // other number field gives real 2.5, and the date stays text. Selections become the text of a
    // JSON array with the slash escaped, and false becomes integer 0.
    EXPECT_EQ(seeds[0].rows, (QList<QList<PluginSQLValue>>{{value("text", "Ann"), value("integer", "42"),
                                                             value("real", "2.5"), value("text", R"(["a\/b","é"])"),
                                                             value("text", "2024-02-29"), value("integer", "0")}}));
    // owner is entered once and lands in both settings.owner and books.title.
    EXPECT_EQ(seeds[1].rows, (QList<QList<PluginSQLValue>>{{value("text", "Ann")}}));
    PluginInspectorValues checked = values;
    checked.insert(QStringLiteral("open"), PluginInspectorValue::boolean(true));
    EXPECT_EQ(configured.configuredSeeds(checked)[0].rows[0][5], value("integer", "1"));

    PluginInspectorValues missing = values;
    missing.remove(QStringLiteral("fine"));
    EXPECT_EQ(failureOf([&] { configured.configuredSeeds(missing); }), QStringLiteral("Inspector fields are missing or unexpected."));

    // With no fields there is nothing to enter, so an empty map is accepted and no seeds result.
    PluginTemplate plain = starter();
    plain.fields.reset();
    plain.configurationData.reset();
    EXPECT_TRUE(plain.configuredSeeds({}).isEmpty());
}

TEST(PluginTemplateTest, ReadsAndWritesTheRecipe) {
    PluginTemplate recipe = starter();
    recipe.requiredPlugins = dependencies(1);
    recipe.appPlugin = QStringLiteral("com.example.p0");
    const QByteArray json = recipe.toJson();
    // The prefix and suffix checks skip the fields and configuration rows between them, which the
    // round trip below covers.
    EXPECT_TRUE(json.startsWith(R"({"requires":[{"id":"com.example.p0","minimumVersion":"1.0.0"}],"appPlugin":)"
                                R"("com.example.p0","fields":[)"));
    EXPECT_TRUE(json.endsWith(R"("id":"starter","title":"Starter library","description":"","app":"library",)"
                              R"("workspace":"desk","sampleData":[{"table":"books","columns":["title","pages"],)"
                              R"("rows":[[{"type":"text","value":"Dune"},{"type":"integer","value":"412"}]]}]})"));
    EXPECT_EQ(PluginTemplate::fromJson(json), recipe);

    // Null optional members read as absent, not as empty lists, so writing the record again leaves
    // them out. The unknown key is dropped as well.
    const PluginTemplate bare = PluginTemplate::fromJson(QByteArrayView(
        R"({"requires":null,"appPlugin":null,"fields":null,"configurationData":null,"workspace":null,"id":"t",)"
        R"("title":"T","description":"","app":"a","sampleData":[],"other":1})"));
    EXPECT_EQ(bare.toJson(), R"({"id":"t","title":"T","description":"","app":"a","sampleData":[]})");

    // Each text lacks one required member or has one of the wrong type. Optional members are
    // checked inside once present: a dependency needs minimumVersion, a configuration row needs
    // fields, and a field needs both label and initialValue.
    for (const char* text : {
             R"({"id":"t","title":"T","description":"","app":"a"})",
             R"({"id":"t","title":"T","description":"","sampleData":[]})",
             R"({"id":"t","title":"T","description":"","app":"a","sampleData":[{"table":"x","columns":[],"rows":[{}]}]})",
             R"({"id":"t","title":"T","description":"","app":"a","sampleData":[{"table":"x","columns":[],"rows":[[1]]}]})",
             R"({"id":"t","title":"T","description":"","app":"a","sampleData":[{"table":"x","rows":[]}]})",
             R"({"id":"t","title":"T","description":"","app":"a","sampleData":[],"requires":[{"id":"p"}]})",
             R"({"id":"t","title":"T","description":"","app":"a","sampleData":[],"configurationData":[{"table":"x","columns":[]}]})",
             R"({"id":"t","title":"T","description":"","app":"a","sampleData":[],"fields":[{"id":"f","type":"text","label":"F"}]})",
             R"({"id":"t","title":"T","description":"","app":"a","sampleData":[],"fields":[{"id":"f","type":"text","initialValue":""}]})",
         })
        expectThrow<JsonError>([&] { PluginTemplate::fromJson(QByteArrayView(text)); });

    // The plugin's identifier and the template's own id, joined by a slash.
    EXPECT_EQ((InstalledTemplate{QStringLiteral("com.example.lib"), QStringLiteral("Lib"), recipe, std::nullopt}.id()),
              QStringLiteral("com.example.lib/starter"));
}
