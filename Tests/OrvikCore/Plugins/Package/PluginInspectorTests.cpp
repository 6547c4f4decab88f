#include "OrvikCore/Plugins/Package/PluginInspector.h"

#include "OrvikCore/Plugins/Support/Refusals.h"

#include <gtest/gtest.h>

#include <functional>

using namespace orvik;
using test::refusalOf;

namespace {

PluginInspectorField field(const QString& id) {
    PluginInspectorField result;
    result.id = id;
    result.type = QStringLiteral("text");
    result.label = id.toUpper();
    result.initialValue = PluginInspectorValue::text({});
    return result;
}

PluginInspector inspector(int fieldCount = 2) {
    PluginInspector result{QStringLiteral("orders"), QStringLiteral("Orders"), QStringLiteral("Finds orders."),
                           QStringLiteral("Find"), {}, std::nullopt, std::nullopt};
    for (int index = 0; index < fieldCount; ++index)
        result.fields.append(field(QStringLiteral("f%1").arg(index)));
    return result;
}

PluginInspectorSection section(const char* id, QStringList fields) {
    return {QString::fromUtf8(id), QStringLiteral("Section"), std::nullopt, std::move(fields)};
}

PluginPage layoutFor(QStringList fieldIDs) {
    PluginPage root;
    root.id = QStringLiteral("root");
    root.type = QStringLiteral("form");
    root.children = QList<PluginPage>();
    for (const QString& id : fieldIDs) {
        PluginPage node;
        node.id = QStringLiteral("field-") + id;
        node.type = QStringLiteral("field");
        node.field = id;
        root.children->append(node);
    }
    return root;
}

} // namespace

TEST(PluginInspector, DeclarationsRefuseEachBrokenRuleWithItsSentence) {
    const char* page = "Invalid inspector page.";
    const char* sectionsRule = "Inspector sections must reference every field exactly once, in at most four sections.";
    const char* sectionRule = "Invalid inspector section.";
    const struct {
        const char* label;
        std::function<void(PluginInspector&)> change;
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
        {"field definition error", [](PluginInspector& i) { i.fields[1].type = QStringLiteral("colour"); i.layout = layoutFor({"f0", "f1"}); }, "Unsupported inspector field type."},
        {"over 16 KiB in all", [](PluginInspector& i) { i.fields[0].type = QStringLiteral("select"); i.fields[0].options = QList<PluginInspectorField::Option>(); for (int o = 0; o < 14; ++o) i.fields[0].options->append({QString(1000, u'x') + QString::number(o), QStringLiteral("O")}); i.fields[0].initialValue = PluginInspectorValue::text(i.fields[0].options->first().value); i.description = QString(2048, u'"'); }, "Inspector page exceeds 16 KiB."},
    };
    for (const auto& entry : cases) {
        PluginInspector subject = inspector();
        entry.change(subject);
        EXPECT_EQ(refusalOf([&] { subject.validate(); }), entry.expected) << entry.label;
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

    const PluginInspector paged = PluginInspector::fromJson(QByteArrayView(
        R"({"id":"p","title":"P","description":"","actionTitle":"Go","fields":[],"sections":null,"layout":{"id":"r","type":"results"}})"));
    ASSERT_TRUE(paged.layout.has_value());
    EXPECT_FALSE(paged.sections.has_value());
    EXPECT_EQ(refusalOf([&] { paged.validate(); }), "");
    EXPECT_TRUE(refusalOf([] { (void)PluginInspector::fromJson(QByteArrayView(R"({"id":"p","title":"P","description":"","fields":[]})")); })
                    .starts_with("JSON: "));

    const InstalledInspector first{QStringLiteral("com.example.one"), QStringLiteral("One"), declared};
    const InstalledInspector second{QStringLiteral("com.example.two"), QStringLiteral("Two"), declared};
    EXPECT_EQ(first.id(), u"com.example.one/orders");
    EXPECT_NE(first.id(), second.id());
}
