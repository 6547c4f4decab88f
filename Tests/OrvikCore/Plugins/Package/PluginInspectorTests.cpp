/*
 * Exercises the declaration type for inspector pages: its validation, its JSON form and its naming
 * once installed. The helpers in the anonymous namespace build small declarations that pass
 * validation, and the tests then break or stretch them. Validation outcomes pass through
 * refusalOf, which turns a refusal into its sentence and gives an empty string when nothing is
 * refused. The JSON tests run text through fromJson and toJson and compare bytes as well as
 * values, so key order and escaping count. Each test builds its own objects, so the tests can run
 * in any order.
 */
#include "OrvikCore/Plugins/Package/PluginInspector.h"

#include "OrvikCore/Plugins/Support/Refusals.h"

#include <gtest/gtest.h>

#include <functional>

using namespace orvik;
using test::refusalOf;

namespace {

// Gives a text field with an empty initial value and a label made from the id, so "f0" is labelled
// "F0". Cases that need another type overwrite the members afterwards.
PluginInspectorField field(const QString& id) {
    PluginInspectorField result;
    result.id = id;
    result.type = QStringLiteral("text");
    result.label = id.toUpper();
    result.initialValue = PluginInspectorValue::text({});
    return result;
}

// Numbers the fields from zero: the default count gives "f0" and "f1", the ids that the section
// and layout cases refer to. Sections and layout both start absent, so a case that sets one of
// them does not meet the rule against having both.
PluginInspector inspector(int fieldCount = 2) {
    PluginInspector result{QStringLiteral("orders"), QStringLiteral("Orders"), QStringLiteral("Finds orders."),
                           QStringLiteral("Find"), {}, std::nullopt, std::nullopt};
    for (int index = 0; index < fieldCount; ++index)
        result.fields.append(field(QStringLiteral("f%1").arg(index)));
    return result;
}

// Leaves the description absent, which is not the same as empty. The field names are taken as
// given, without a check that they exist, so cases can pass unknown, repeated or missing ones.
PluginInspectorSection section(const char* id, QStringList fields) {
    return {QString::fromUtf8(id), QStringLiteral("Section"), std::nullopt, std::move(fields)};
}

// Builds a form with one child node per entry, in the order given. Repeated or unknown field ids
// are kept, because the refusal cases depend on them.
PluginPage layoutFor(QStringList fieldIDs) {
    PluginPage root;
    root.id = QStringLiteral("root");
    root.type = QStringLiteral("form");
    // The child list must hold a value before the loop dereferences it. With no field ids the root
    // still carries an empty list rather than none.
    root.children = QList<PluginPage>();
    for (const QString& id : fieldIDs) {
        PluginPage node;
        // The node id comes from the number of children already added, not from the field id. For
        // {"f0", "f0"} the nodes are "field-0" and "field-1", so the repeated field reference is
        // the only thing left to refuse.
        node.id = QStringLiteral("field-%1").arg(root.children->size());
        node.type = QStringLiteral("field");
        node.field = id;
        root.children->append(node);
    }
    return root;
}

} // namespace

TEST(PluginInspector, DeclarationsRefuseEachBrokenRuleWithItsSentence) {
    const char* page = "Invalid inspector page.";
    // Covers the rules on the list as a whole: an empty list, a fifth section, a repeated section
    // id, and a field that is named twice, left out or unknown.
    const char* sectionsRule = "Inspector sections must reference every field exactly once, in at most four sections.";
    // Covers faults within one section: no fields, a title over 160 bytes, a description over 512
    // bytes, or an id with a capital.
    const char* sectionRule = "Invalid inspector section.";
    // Limits are tried on both sides, such as a title of 480 and of 481 bytes; 240 letters of two
    // UTF-8 bytes each also make 480. Cases that break two rules fix the order of the checks: page
    // rules come before sections, and sections before both the layout-or-sections clash and the
    // field definitions. Ids that differ only in Unicode composition, U+00E9 against e with
    // U+0301, count as the same id. The 16 KiB case has 14,018 bytes of option values and 2,048
    // quotes escaped to 4,096 bytes, 18,114 before any punctuation.
    const struct {
        const char* label;
        // Edits the valid two-field declaration in place, or replaces it outright when the case
        // needs another number of fields.
        std::function<void(PluginInspector&)> change;
        // The full refusal sentence, or an empty string when the declaration must be accepted.
        const char* expected;
    } cases[] = {
        {"valid", [](PluginInspector&) {}, ""},
        {"no fields", [](PluginInspector& i) { i = inspector(0); }, ""},
        {"empty description", [](PluginInspector& i) { i.description.clear(); }, ""},
        {"title of 480 bytes", [](PluginInspector& i) { i.title = QString(480, u't'); }, ""},
        {"title of 481 bytes", [](PluginInspector& i) { i.title = QString(481, u't'); }, page},
        {"blank title", [](PluginInspector& i) { i.title = QStringLiteral(" \n"); }, page},
        {"empty action title", [](PluginInspector& i) { i.actionTitle.clear(); }, page},
        {"action title of 161 bytes", [](PluginInspector& i) { i.actionTitle = QString(161, u'a'); }, page},
        {"description of 2,049 bytes", [](PluginInspector& i) { i.description = QString(2049, u'd'); }, page},
        {"id with a capital", [](PluginInspector& i) { i.id = QStringLiteral("Orders"); }, page},
        {"nine fields", [](PluginInspector& i) { i = inspector(9); }, page},
        {"repeated field id", [](PluginInspector& i) { i.fields[1].id = i.fields[0].id; }, page},
        {"two sections", [](PluginInspector& i) { i.sections = QList<PluginInspectorSection>{section("a", {"f0"}), section("b", {"f1"})}; }, ""},
        {"empty sections", [](PluginInspector& i) { i.sections = QList<PluginInspectorSection>(); }, sectionsRule},
        {"five sections", [](PluginInspector& i) { i = inspector(5); i.sections = QList<PluginInspectorSection>{section("a", {"f0"}), section("b", {"f1"}), section("c", {"f2"}), section("d", {"f3"}), section("e", {"f4"})}; }, sectionsRule},
        {"repeated section id", [](PluginInspector& i) { i.sections = QList<PluginInspectorSection>{section("a", {"f0"}), section("a", {"f1"})}; }, sectionsRule},
        {"field named twice", [](PluginInspector& i) { i.sections = QList<PluginInspectorSection>{section("a", {"f0", "f1"}), section("b", {"f1"})}; }, sectionsRule},
        {"field in no section", [](PluginInspector& i) { i.sections = QList<PluginInspectorSection>{section("a", {"f0"})}; }, sectionsRule},
        {"unknown field", [](PluginInspector& i) { i.sections = QList<PluginInspectorSection>{section("a", {"f0", "f9"})}; }, sectionsRule},
        {"empty section", [](PluginInspector& i) { i.sections = QList<PluginInspectorSection>{section("a", {"f0", "f1"}), section("b", {})}; }, sectionRule},
        {"section title of 161 bytes", [](PluginInspector& i) { i.sections = QList<PluginInspectorSection>{section("a", {"f0", "f1"})}; (*i.sections)[0].title = QString(161, u't'); }, sectionRule},
        {"section description of 512 bytes", [](PluginInspector& i) { i.sections = QList<PluginInspectorSection>{section("a", {"f0", "f1"})}; (*i.sections)[0].description = QString(512, u'd'); }, ""},
        {"section description of 513 bytes", [](PluginInspector& i) { i.sections = QList<PluginInspectorSection>{section("a", {"f0", "f1"})}; (*i.sections)[0].description = QString(513, u'd'); }, sectionRule},
        {"section id with a capital", [](PluginInspector& i) { i.sections = QList<PluginInspectorSection>{section("A", {"f0", "f1"})}; }, sectionRule},
        {"layout", [](PluginInspector& i) { i.layout = layoutFor({"f0", "f1"}); }, ""},
        {"layout and sections", [](PluginInspector& i) { i.layout = layoutFor({"f0", "f1"}); i.sections = QList<PluginInspectorSection>{section("a", {"f0", "f1"})}; }, "Use layout or sections, not both."},
        {"layout and invalid sections", [](PluginInspector& i) { i.layout = layoutFor({"f0", "f1"}); i.sections = QList<PluginInspectorSection>(); }, sectionsRule},
        {"layout missing a field", [](PluginInspector& i) { i.layout = layoutFor({"f0"}); }, "Layout must reference each declared field exactly once."},
        {"canonically equal field ids", [](PluginInspector& i) { i.fields[0].id = QStringLiteral(u"\u00e9"); i.fields[1].id = QStringLiteral(u"e\u0301"); }, page},
        {"id with a trailing line feed", [](PluginInspector& i) { i.id = QStringLiteral("orders\n"); }, page},
        {"title of 480 bytes of two-byte letters", [](PluginInspector& i) { i.title = QString(240, QChar(0xe9)); }, ""},
        {"action title of 160 bytes", [](PluginInspector& i) { i.actionTitle = QString(160, u'a'); }, ""},
        {"description of 2,048 bytes", [](PluginInspector& i) { i.description = QString(2048, u'd'); }, ""},
        {"section title of 160 bytes", [](PluginInspector& i) { i.sections = QList<PluginInspectorSection>{section("a", {"f0", "f1"})}; (*i.sections)[0].title = QString(160, u't'); }, ""},
        {"page rule before sections", [](PluginInspector& i) { i.title.clear(); i.sections = QList<PluginInspectorSection>(); }, page},
        {"sections before a field definition", [](PluginInspector& i) { i.fields[0].type = QStringLiteral("colour"); i.sections = QList<PluginInspectorSection>{section("a", {"f0"})}; }, sectionsRule},
        {"sections naming a field by an equivalent id", [](PluginInspector& i) { i.fields[0].id = QStringLiteral(u"\u00e9"); i.sections = QList<PluginInspectorSection>{section("a", {"f1"}), section("b", {})}; (*i.sections)[1].fields = QStringList{QStringLiteral(u"e\u0301")}; }, "Invalid inspector field."},
        {"repeated equivalent section ids", [](PluginInspector& i) { i.sections = QList<PluginInspectorSection>{section("a", {"f0"}), section("a", {"f1"})}; (*i.sections)[0].id = QStringLiteral(u"\u00e9"); (*i.sections)[1].id = QStringLiteral(u"e\u0301"); }, sectionsRule},
        {"layout naming a field twice", [](PluginInspector& i) { i.layout = layoutFor({"f0", "f0"}); }, "Layout must reference each declared field exactly once."},
        {"layout naming an unknown field", [](PluginInspector& i) { i.layout = layoutFor({"f0", "f1", "f2"}); }, "Layout must reference each declared field exactly once."},
        {"layout without fields", [](PluginInspector& i) { i = inspector(0); i.layout = layoutFor({}); }, ""},
        {"layout with a field but none declared", [](PluginInspector& i) { i = inspector(0); i.layout = layoutFor({"f0"}); }, "Layout must reference each declared field exactly once."},
        {"field definition error", [](PluginInspector& i) { i.fields[1].type = QStringLiteral("colour"); i.layout = layoutFor({"f0", "f1"}); }, "Unsupported inspector field type."},
        {"over 16 KiB in all", [](PluginInspector& i) { i.fields[0].type = QStringLiteral("select"); i.fields[0].options = QList<PluginInspectorField::Option>(); for (int o = 0; o < 14; ++o) i.fields[0].options->append({QString(1000, u'x') + QString::number(o), QStringLiteral("O")}); i.fields[0].initialValue = PluginInspectorValue::text(i.fields[0].options->first().value); i.description = QString(2048, u'"'); }, "Inspector page exceeds 16 KiB."},
    };
    for (const auto& entry : cases) {
        // A new declaration for each entry keeps one case's change from reaching the next.
        PluginInspector subject = inspector();
        entry.change(subject);
        EXPECT_EQ(refusalOf([&] { subject.validate(); }), entry.expected) << entry.label;
    }
}

TEST(PluginInspector, EveryFixtureReadsBackEqualFromTheBytesItWrites) {
    // Each fixture is in its written form: reading, writing and reading again gives the same
    // bytes and an equal declaration, and it passes its checks.
    const char* fixtures[] = {
        (R"({"id":"all","title":"All types \/ one","description":"café","actionTitle":"Run","fields":[)"
        R"({"id":"q","type":"text","label":"Query","initialValue":"a\/b"},)"
        R"({"id":"n","type":"number","label":"N","initialValue":-2.5,"minimum":-10.0,"maximum":0.1,"integer":false},)"
        R"({"id":"d","type":"date","label":"D","initialValue":"2024-02-29","minimumDate":"1600-01-01","maximumDate":"9999-12-31"},)"
        R"({"id":"s","type":"select","label":"S","initialValue":"","options":[{"value":"","label":"None"},{"value":"x","label":"X"}]},)"
        R"({"id":"m","type":"multiSelect","label":"M","initialValue":["x"],"options":[{"value":"x","label":"X"}]},)"
        R"({"id":"c","type":"checkbox","label":"C","initialValue":true}],)"
        R"("sections":[{"id":"one","title":"One","fields":["q","n","d"]},{"id":"two","title":"Two","description":"","fields":["s","m","c"]}]})"),
        (R"({"id":"paged","title":"Paged","description":"","actionTitle":"Go","fields":[{"id":"k","type":"text","label":"K","initialValue":""}],)"
        R"("layout":{"id":"root","type":"form","children":[{"id":"f","type":"field","field":"k"},{"id":"b","type":"button","title":"Run","action":"run"},{"id":"r","type":"results"}]}})"),
        R"({"id":"empty","title":"E","description":"","actionTitle":"Go","fields":[]})",
    };
    for (const char* fixture : fixtures) {
        const QByteArray json(fixture);
        const PluginInspector first = PluginInspector::fromJson(json);
        const QByteArray written = first.toJson();
        EXPECT_EQ(written, json);
        EXPECT_EQ(PluginInspector::fromJson(written), first) << fixture;
        EXPECT_EQ(refusalOf([&] { first.validate(); }), "") << fixture;
    }
}

TEST(PluginInspector, TheWholeDeclarationFitsSixteenKibibytesOfWrittenJson) {
    // The two totals differ by one byte, which pins the limit: 16,384 is still accepted and 16,385
    // is not.
    for (const qsizetype total : {16384, 16385}) {
        PluginInspector subject = inspector(1);
        PluginInspectorField& pick = subject.fields[0];
        pick.type = QStringLiteral("select");
        pick.options = QList<PluginInspectorField::Option>();
        // Each value is its index and 500 slashes, so option 0 takes 1 + 1,000 = 1,001 bytes once
        // written. This brings the page near the limit while leaving the description well below
        // its own 2,048-byte limit.
        for (int index = 0; index < 14; ++index)
            pick.options->append({QString::number(index) + QString(500, u'/'), QStringLiteral("O")});
        // The field starts on one of its own options, and this copy adds to the written size as
        // well.
        pick.initialValue = PluginInspectorValue::text(pick.options->first().value);
        // The size is measured with no description, so the difference is exactly what the
        // description must add. Measuring with the helper's 13-character text still in place would
        // leave the result 13 bytes short.
        subject.description.clear();
        // "/" is written "\/": the description's slashes count twice.
        const qsizetype missing = total - subject.toJson().size();
        // Slashes can only fill an even number of bytes, so an odd remainder gets one "x" first.
        // With 863 bytes missing, that is "x" and 431 slashes: 1 + 862.
        subject.description = (missing % 2 ? QStringLiteral("x") : QString()) + QString(missing / 2, u'/');
        // Stops the test if the filling missed its target, since the verdict below would then say
        // nothing about the limit.
        ASSERT_EQ(subject.toJson().size(), total);
        EXPECT_EQ(refusalOf([&] { subject.validate(); }), total == 16384 ? "" : "Inspector page exceeds 16 KiB.");
    }
}

TEST(PluginInspector, DeclarationsRoundTripAndInstalledOnesAreNamedByTheirPlugin) {
    const QByteArray json =
        R"({"id":"orders","title":"Orders","description":"","actionTitle":"Find",)"
        R"("fields":[{"id":"q","type":"text","label":"Query","initialValue":""}],)"
        R"("sections":[{"id":"main","title":"Main","description":"D","fields":["q"]}]})";
    const PluginInspector declared = PluginInspector::fromJson(json);
    EXPECT_EQ(declared.toJson(), json);
    EXPECT_EQ(PluginInspector::fromJson(declared.toJson()), declared);
    EXPECT_EQ(refusalOf([&] { declared.validate(); }), "");

    // A null "sections" reads as absent, so it does not clash with the layout beside it. With no
    // fields declared, a layout without field nodes satisfies the reference rule.
    const PluginInspector paged = PluginInspector::fromJson(QByteArrayView(
        R"({"id":"p","title":"P","description":"","actionTitle":"Go","fields":[],"sections":null,"layout":{"id":"r","type":"results"}})"));
    ASSERT_TRUE(paged.layout.has_value());
    EXPECT_FALSE(paged.sections.has_value());
    EXPECT_EQ(refusalOf([&] { paged.validate(); }), "");
    // The text lacks "actionTitle", and the refusal comes from reading, before any validate call.
    // Only the "JSON: " prefix is compared, which leaves the rest of the message free to change.
    EXPECT_TRUE(refusalOf([] { (void)PluginInspector::fromJson(QByteArrayView(R"({"id":"p","title":"P","description":"","fields":[]})")); })
                    .starts_with("JSON: "));

    // Both installed inspectors hold the same declaration with the id "orders". Joining the plugin
    // id and the declared id with a slash keeps them apart, and the plugin's display name plays no
    // part in it.
    const InstalledInspector first{QStringLiteral("com.example.one"), QStringLiteral("One"), declared};
    const InstalledInspector second{QStringLiteral("com.example.two"), QStringLiteral("Two"), declared};
    EXPECT_EQ(first.id(), u"com.example.one/orders");
    EXPECT_NE(first.id(), second.id());
}
