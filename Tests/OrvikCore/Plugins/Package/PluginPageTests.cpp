/*
 * Pins down which component trees PluginPage::validate() accepts, which sentence it gives for a
 * broken rule, and whether the JSON form survives a round trip. Small builders return pages by
 * value, so a case can nest them and alter one property before validating. The argument to
 * validate() sets the context: std::nullopt means a result page, while a list of declared fields
 * means a registered form layout. refusalOf() turns the outcome into a string, which is empty when
 * nothing was refused.
 */
#include "OrvikCore/Plugins/Package/PluginPage.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"

#include "OrvikCore/Plugins/Support/Refusals.h"

#include <gtest/gtest.h>

#include <functional>

using namespace orvik;
using test::refusalOf;

namespace {

using Fields = std::optional<QList<PluginInspectorField>>;

// Sets only id and type, so a case can test what happens when a payload is absent. This overload
// serves ids built at run time, such as "n3".
PluginPage node(const QString& id, const char* type) {
    PluginPage page;
    page.id = id;
    page.type = QString::fromUtf8(type);
    return page;
}

PluginPage node(const char* id, const char* type) { return node(QString::fromUtf8(id), type); }

// Passing "" gives a text that is present but empty; a text component accepts that, but refuses
// having no text at all.
PluginPage withText(PluginPage page, const QString& text = QStringLiteral("Hello")) {
    page.text = text;
    return page;
}

// The field name is separate from the component's own id, so two components with different ids can
// still name the same field.
PluginPage fieldNode(const char* id, const char* field) {
    PluginPage page = node(id, "field");
    page.field = QString::fromUtf8(field);
    return page;
}

// Each row has one cell to match the single column. The value is the row index as decimal text:
// rows(2) holds "0" and "1".
PluginQueryResult rows(int count) {
    PluginQueryResult table;
    table.columns = {QStringLiteral("n")};
    for (int index = 0; index < count; ++index)
        table.rows.append({PluginSQLValue{QStringLiteral("integer"), QByteArray::number(index)}});
    return table;
}

PluginPage tableNode(const char* id, int count) {
    PluginPage page = node(id, "table");
    page.table = rows(count);
    return page;
}

// The value stays text, so cases can try spellings such as "007" or "-0" that a numeric parameter
// would lose.
PluginPage metricNode(const char* value, const QString& label = QStringLiteral("Rows")) {
    PluginPage page = node("m", "metric");
    page.metric = PluginInspectorMetric{QStringLiteral("ignored ID"), label, QString::fromUtf8(value)};
    return page;
}

// The root counts as a component, and its id takes part in the check for repeated ids.
PluginPage root(QList<PluginPage> children) {
    PluginPage page = node("root", "page");
    page.children = std::move(children);
    return page;
}

// declared({}) is still a list: it marks a layout without fields, which is not the same as
// std::nullopt.
QList<PluginInspectorField> declared(std::initializer_list<const char*> ids) {
    QList<PluginInspectorField> fields;
    for (const char* id : ids) {
        PluginInspectorField field;
        field.id = QString::fromUtf8(id);
        field.type = QStringLiteral("text");
        field.label = field.id;
        field.initialValue = PluginInspectorValue::text({});
        fields.append(field);
    }
    return fields;
}

// A chain of `levels` containers, the root at depth 0.
PluginPage chain(int levels) {
    // The deepest component comes first and is then wrapped, because a parent receives a finished
    // copy of its child. chain(3) makes n2, puts it in n1, and n1 in n0.
    PluginPage page = node(QStringLiteral("n%1").arg(levels - 1), "stack");
    for (int level = levels - 2; level >= 0; --level) {
        PluginPage parent = node(QStringLiteral("n%1").arg(level), "stack");
        parent.children = QList<PluginPage>{page};
        page = parent;
    }
    return page;
}

// A root with `count` components in all.
PluginPage wide(int count) {
    // The root is part of the total, so the loop starts at 1: wide(64) is the root plus c1 to c63.
    QList<PluginPage> children;
    for (int index = 1; index < count; ++index)
        children.append(node(QStringLiteral("c%1").arg(index), "progress"));
    return root(children);
}

} // namespace

TEST(PluginPage, RefusesEachBrokenRuleWithItsSentence) {
    // Several limits share this sentence: 64 components, depth 8, ids of 1 to 80 bytes, titles of
    // 160 bytes, texts of 8,192 bytes, and ids unique in the whole tree. Id length is counted in
    // UTF-8: 27 euro signs take 81 bytes, one too many. Uniqueness reaches across levels and is
    // case-sensitive, so "a" and "A" may coexist.
    const char* limits = "Page exceeds node/depth/text limits or repeats IDs.";
    // A property of another type is refused even if its value would be valid there: axis
    // "vertical" suits a stack but not a form. Title and text are looser, as a progress component
    // may carry both.
    const char* payload = "Component payload does not match its type.";
    const char* tabs = "Tabs need 1\u20136 labeled children.";
    // Values must be the canonical decimal spelling of a signed 64-bit integer.
    // "-9223372036854775808" is the lowest and passes, while "9223372036854775808" is one above
    // the highest.
    const char* metric = "Invalid exact metric.";
    // The action is matched exactly, so "Run" is refused. The title must be present, but a single
    // space is enough.
    const char* button = "Buttons require a run/reset action in the registered layout.";
    // Naming "a" twice for the declared a and b gives matching counts, so the rule has to compare
    // the ids themselves.
    const char* layout = "Layout must reference each declared field exactly once.";
    // The empty list is assigned first so that children is present even for count 0 and the loop
    // can append through it.
    const auto tabsOf = [](int count, bool titled) {
        PluginPage t = node("tabs", "tabs");
        t.children = QList<PluginPage>();
        for (int index = 0; index < count; ++index) {
            PluginPage child = node(QStringLiteral("t%1").arg(index), "page");
            if (titled)
                child.title = QStringLiteral("Tab %1").arg(index);
            t.children->append(child);
        }
        return t;
    };
    const auto buttonNode = [](const char* action, const char* title) {
        PluginPage b = node("b", "button");
        if (action)
            b.action = QString::fromUtf8(action);
        if (title)
            b.title = QString::fromUtf8(title);
        return b;
    };
    // Some cases break two rules to fix the order of the checks. A 65-component page with an
    // unknown type reports the limits; an unknown type with a child reports the child, and one
    // with a table reports the payload. Reordering the checks in validate() would make these cases
    // fail.
    const struct {
        const char* label;
        // A function lets a case build its tree in several statements. The captured helpers live
        // in the enclosing test body, so the references stay valid while the loop runs.
        std::function<PluginPage()> page;
        // Decides whether field, button and results components may appear: the same run button is
        // refused with std::nullopt and accepted with declared({}).
        Fields fields;
        // The page budget is tested from two sides. Rows are summed over the tables, so 120 + 80
        // pass and 120 + 81 do not; 33 texts of 8,192 bytes hold 270,336 bytes although no single
        // text is too long.
        const char* expected;
    } cases[] = {
        {"64 components", [] { return wide(64); }, std::nullopt, ""},
        {"65 components", [] { return wide(65); }, std::nullopt, limits},
        {"65th component malformed too", [] { PluginPage p = wide(65); p.children->last().type = QStringLiteral("nothing"); return p; }, std::nullopt, limits},
        {"nine levels", [] { return chain(9); }, std::nullopt, ""},
        {"ten levels", [] { return chain(10); }, std::nullopt, limits},
        {"id of 80 bytes", [] { return node(QString(80, u'i'), "progress"); }, std::nullopt, ""},
        {"id of 81 bytes", [] { return node(QString(27, QChar(0x20ac)), "progress"); }, std::nullopt, limits},
        {"empty id", [] { return node("", "progress"); }, std::nullopt, limits},
        {"id repeated deeper", [] { PluginPage p = root({chain(2)}); p.children->first().children->first().id = QStringLiteral("root"); return p; }, std::nullopt, limits},
        {"ids a and A", [] { return root({node("a", "progress"), node("A", "progress")}); }, std::nullopt, ""},
        {"title of 160 bytes", [] { PluginPage p = node("p", "progress"); p.title = QString(160, u't'); return p; }, std::nullopt, ""},
        {"title of 161 bytes", [] { PluginPage p = node("p", "progress"); p.title = QString(161, u't'); return p; }, std::nullopt, limits},
        {"text of 8,192 bytes", [] { return withText(node("t", "text"), QString(8192, u'x')); }, std::nullopt, ""},
        {"text of 8,193 bytes", [] { return withText(node("t", "text"), QString(8193, u'x')); }, std::nullopt, limits},
        {"text with empty children", [] { PluginPage p = withText(node("t", "text")); p.children = QList<PluginPage>(); return p; }, std::nullopt, ""},
        {"text with a child", [] { PluginPage p = withText(node("t", "text")); p.children = QList<PluginPage>{node("c", "progress")}; return p; }, std::nullopt, "Only containers accept children."},
        {"unknown type with a child", [] { PluginPage p = node("u", "video"); p.children = QList<PluginPage>{node("c", "progress")}; return p; }, std::nullopt, "Only containers accept children."},
        {"unknown type with a table", [] { PluginPage p = node("u", "video"); p.table = rows(1); return p; }, std::nullopt, payload},
        {"unknown type", [] { return node("u", "video"); }, std::nullopt, "Unknown page component."},
        {"stack without axis", [] { return node("s", "stack"); }, std::nullopt, ""},
        {"stack axis vertical", [] { PluginPage p = node("s", "stack"); p.axis = QStringLiteral("vertical"); return p; }, std::nullopt, ""},
        {"stack axis Horizontal", [] { PluginPage p = node("s", "stack"); p.axis = QStringLiteral("Horizontal"); return p; }, std::nullopt, "Invalid stack axis."},
        {"axis on a form", [] { PluginPage p = node("f", "form"); p.axis = QStringLiteral("vertical"); return p; }, std::nullopt, payload},
        {"action on a text", [] { PluginPage p = withText(node("t", "text")); p.action = QStringLiteral("run"); return p; }, std::nullopt, payload},
        {"six titled tabs", [&] { return tabsOf(6, true); }, std::nullopt, ""},
        {"no tabs", [&] { return tabsOf(0, true); }, std::nullopt, tabs},
        {"seven tabs", [&] { return tabsOf(7, true); }, std::nullopt, tabs},
        {"untitled tab", [&] { return tabsOf(2, false); }, std::nullopt, tabs},
        {"empty tab title", [&] { PluginPage t = tabsOf(1, true); (*t.children)[0].title = QString(); return t; }, std::nullopt, tabs},
        {"text without text", [] { return node("t", "text"); }, std::nullopt, "Text is required."},
        {"empty text", [] { return withText(node("t", "text"), ""); }, std::nullopt, ""},
        {"alert with empty text", [] { PluginPage p = withText(node("a", "alert"), ""); p.title = QStringLiteral("Note"); return p; }, std::nullopt, ""},
        {"alert with empty title", [] { PluginPage p = withText(node("a", "alert")); p.title = QString(); return p; }, std::nullopt, "Alert requires title and message."},
        {"alert without text", [] { PluginPage p = node("a", "alert"); p.title = QStringLiteral("Note"); return p; }, std::nullopt, "Alert requires title and message."},
        {"progress with title and text", [] { PluginPage p = withText(node("p", "progress")); p.title = QStringLiteral("T"); return p; }, std::nullopt, ""},
        {"field in a result page", [] { return fieldNode("f", "a"); }, std::nullopt, "Fields belong in the registered form layout."},
        {"field without a field", [] { return node("f", "field"); }, declared({}), "Fields belong in the registered form layout."},
        {"button in a result page", [&] { return buttonNode("run", "Go"); }, std::nullopt, button},
        {"results in a result page", [] { return node("r", "results"); }, std::nullopt, "Result slots belong in the registered layout."},
        {"run button in a layout", [&] { return buttonNode("run", "Go"); }, declared({}), ""},
        {"reset button, results", [&] { return root({buttonNode("reset", " "), node("r", "results")}); }, declared({}), ""},
        {"button Run", [&] { return buttonNode("Run", "Go"); }, declared({}), button},
        {"button without action", [&] { return buttonNode(nullptr, "Go"); }, declared({}), button},
        {"button without title", [&] { return buttonNode("run", nullptr); }, declared({}), button},
        {"fields a and b", [] { return root({fieldNode("fa", "a"), fieldNode("fb", "b")}); }, declared({"a", "b"}), ""},
        {"a named twice", [] { return root({fieldNode("fa", "a"), fieldNode("fb", "a")}); }, declared({"a", "b"}), layout},
        {"c named", [] { return root({fieldNode("fa", "a"), fieldNode("fb", "c")}); }, declared({"a", "b"}), layout},
        {"b missing", [] { return root({fieldNode("fa", "a")}); }, declared({"a", "b"}), layout},
        {"no fields, no field components", [] { return root({}); }, declared({}), ""},
        {"metric 0", [] { return metricNode("0"); }, std::nullopt, ""},
        {"metric -12", [] { return metricNode("-12"); }, std::nullopt, ""},
        {"metric minimum", [] { return metricNode("-9223372036854775808"); }, std::nullopt, ""},
        {"metric empty", [] { return metricNode(""); }, std::nullopt, metric},
        {"metric +5", [] { return metricNode("+5"); }, std::nullopt, metric},
        {"metric 007", [] { return metricNode("007"); }, std::nullopt, metric},
        {"metric -0", [] { return metricNode("-0"); }, std::nullopt, metric},
        {"metric 1.0", [] { return metricNode("1.0"); }, std::nullopt, metric},
        {"metric 9223372036854775808", [] { return metricNode("9223372036854775808"); }, std::nullopt, metric},
        {"metric label of 81 bytes", [] { return metricNode("1", QString(81, u'l')); }, std::nullopt, metric},
        {"metric without metric", [] { return node("m", "metric"); }, std::nullopt, metric},
        {"table without table", [] { return node("t", "table"); }, std::nullopt, "Table required."},
        {"chart without chart", [] { return node("c", "chart"); }, std::nullopt, "Chart required."},
        {"calendar without calendar", [] { return node("c", "calendar"); }, std::nullopt, "Calendar required."},
        {"tree without tree", [] { return node("t", "tree"); }, std::nullopt, "Tree required."},
        {"invalid table", [] { PluginPage p = tableNode("t", 1); p.table->columns.clear(); return p; }, std::nullopt, "Inspector table exceeds its row/column/byte limits or has inconsistent rows."},
        {"invalid chart", [] { PluginPage p = node("c", "chart"); p.chart = PluginChart{QStringLiteral("Bar"), QStringLiteral("T"), {}}; return p; }, std::nullopt, "Invalid chart (100 points / 8 series maximum)."},
        {"invalid calendar", [] { PluginPage p = node("c", "calendar"); p.calendar = PluginCalendar{}; return p; }, std::nullopt, "Invalid calendar."},
        {"tables of 120 and 80 rows", [] { return root({tableNode("a", 120), tableNode("b", 80)}); }, std::nullopt, ""},
        {"tables of 120 and 81 rows", [] { return root({tableNode("a", 120), tableNode("b", 81)}); }, std::nullopt, "Page exceeds 200 table rows / 256 KiB."},
        {"over 256 KiB of JSON", [] { QList<PluginPage> texts; for (int i = 0; i < 33; ++i) texts.append(withText(node(QStringLiteral("t%1").arg(i), "text"), QString(8192, u'x'))); return root(texts); }, std::nullopt, "Page exceeds 200 table rows / 256 KiB."},
    };
    for (const auto& entry : cases) {
        const PluginPage page = entry.page();
        EXPECT_EQ(refusalOf([&] { page.validate(entry.fields); }), entry.expected) << entry.label;
    }
}

TEST(PluginPage, TheSizeLimitCountsTheCompactJsonBytesWritten) {
    // Each "/" is written "\/": 16 texts of 8,192 slashes take 262,144 bytes on their own.
    QList<PluginPage> texts;
    for (int index = 0; index < 16; ++index)
        texts.append(withText(node(QStringLiteral("t%1").arg(index), "text"), QString(8192, u'/')));
    PluginPage page = root(texts);
    // The escaped slashes alone fill the budget, so the excess is what ids, types and punctuation
    // add. The text limit counts bytes before escaping, which is why 8,192 slashes are still a
    // valid text.
    const qsizetype over = page.toJson().size() - 262144;
    ASSERT_GT(over, 0);
    // Refers into the page's own list, so the edits below show up in page.toJson().
    QString& last = *page.children->last().text;
    // A dropped slash saves two bytes, so an odd excess is overshot by one and refilled with a
    // one-byte letter. For an excess of 601, 301 slashes go (602 bytes) and one "a" comes back.
    last.chop(over / 2 + over % 2);
    if (over % 2 != 0)
        last.append(u'a');
    ASSERT_EQ(page.toJson().size(), 262144);
    EXPECT_EQ(refusalOf([&] { page.validate(std::nullopt); }), "");
    // The trimmed text is now well below 8,192 bytes, so this refusal comes from the page budget
    // and not from the text limit.
    last.append(u'a');
    EXPECT_EQ(refusalOf([&] { page.validate(std::nullopt); }), "Page exceeds 200 table rows / 256 KiB.");
}

TEST(PluginPage, TreesAreCheckedByTheOutlineRules) {
    PluginPage page = node("t", "tree");
    page.tree = QList<PreviewTreeNode>{{QStringLiteral("a"), QStringLiteral("A"), QStringLiteral("1"), std::nullopt},
                                       {QStringLiteral("a"), QStringLiteral("B"), QStringLiteral("2"), std::nullopt}};
    const std::string repeated = refusalOf([&] { page.validate(std::nullopt); });
    EXPECT_FALSE(repeated.empty());
    // Renaming one node is enough to pass, which shows that the repeated id alone caused the
    // refusal. Its wording is left open above.
    page.tree->last().id = QStringLiteral("b");
    EXPECT_EQ(refusalOf([&] { page.validate(std::nullopt); }), "");
}

TEST(PluginPage, RoundTripsThroughItsJson) {
    // The comparison is byte for byte, so the keys stand in the order toJson() writes them,
    // without spaces and with "/" escaped. The metric's id "x" equals the text component's id, yet
    // the page is valid: a metric's id does not count as a component id.
    const QByteArray json =
        R"({"id":"root","type":"page","title":"T","children":[)"
        R"({"id":"s","type":"stack","axis":"horizontal","children":[{"id":"f","type":"field","field":"a"},{"id":"b","type":"button","title":"Go","action":"run"}]},)"
        R"({"id":"t","type":"table","table":{"columns":["n"],"rows":[[{"type":"integer","value":"1"}]],"truncated":false}},)"
        R"({"id":"m","type":"metric","metric":{"id":"x","label":"Rows","value":"3"}},)"
        R"({"id":"c","type":"chart","chart":{"type":"bar","title":"C","points":[]}},)"
        R"({"id":"k","type":"calendar","calendar":{"title":"K","events":[]}},)"
        R"({"id":"o","type":"tree","tree":[{"id":"1","label":"L","value":"V"}]},)"
        R"({"id":"x","type":"text","text":"a\/b"}]})";
    const PluginPage page = PluginPage::fromJson(json);
    EXPECT_EQ(page.toJson(), json);
    EXPECT_EQ(pluginItemRules::compactJsonSize(page), json.size()); // what the budget counts
    EXPECT_EQ(PluginPage::fromJson(page.toJson()), page);
    EXPECT_EQ(refusalOf([&] { page.validate(declared({"a"})); }), "");
    // A null reads as absent and an unknown key is ignored, so writing the page back drops title,
    // children and other.
    const PluginPage bare = PluginPage::fromJson(QByteArrayView(R"({"id":"p","type":"page","title":null,"children":null,"other":1})"));
    EXPECT_EQ(bare.toJson(), QByteArray(R"({"id":"p","type":"page"})"));
    // An absent type, an object in place of a list and a number in place of text are refused while
    // reading, before validate() is involved.
    for (const char* broken : {R"({"id":"p"})", R"({"id":"p","type":"page","children":{}})", R"({"id":"p","type":"text","text":1})"})
        EXPECT_TRUE(refusalOf([&] { (void)PluginPage::fromJson(QByteArrayView(broken)); }).starts_with("JSON: ")) << broken;
}
