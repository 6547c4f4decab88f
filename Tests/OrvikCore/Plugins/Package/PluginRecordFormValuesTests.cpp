/*
 * Tests both directions of PluginRecordForm: input() turns a stored row into values to show, and
 * values() turns entered values into typed SQL parameters. Both work on the form built by form(),
 * whose field order fixes the order of the cells and of the parameters. A row also carries the
 * record key in front, which the parameters do not. Data that cannot be shown or stored exactly
 * must be refused with a specific sentence and not converted approximately.
 */
#include "OrvikCore/Plugins/Package/PluginRecordForm.h"

#include "OrvikCore/Plugins/Support/Refusals.h"

#include <gtest/gtest.h>

#include <limits>

using namespace orvik;
using test::refusalOutcome;

namespace {

// Has to equal what refusalOutcome() gives when the call is not refused.
const QString accepted = QStringLiteral("accepted");

// The label equals the id, so a refusal that quotes the label shows the field's id.
PluginInspectorField field(const char* id, const char* type, PluginInspectorValue initial) {
    PluginInspectorField made;
    made.id = QString::fromUtf8(id);
    made.type = QString::fromUtf8(type);
    made.label = made.id;
    made.initialValue = std::move(initial);
    return made;
}

// A form with one field of each kind: name (text), amount (number), count (integer number), done
// (checkbox), tags (multi-select of "a", "b", "c").
PluginRecordForm form() {
    PluginInspectorField count = field("count", "number", PluginInspectorValue::number(0));
    count.integer = true;
    PluginInspectorField tags = field("tags", "multiSelect", PluginInspectorValue::selections({}));
    tags.options = QList<PluginInspectorField::Option>{
        {QStringLiteral("a"), QStringLiteral("A")}, {QStringLiteral("b"), QStringLiteral("B")},
        {QStringLiteral("c"), QStringLiteral("C")}};
    PluginRecordForm made{QStringLiteral("notes"), QStringLiteral("Notes"), QStringLiteral("notes"),
                          QStringLiteral("id"),
                          {field("name", "text", PluginInspectorValue::text(QStringLiteral("untitled"))),
                           field("amount", "number", PluginInspectorValue::number(1.5)), count,
                           field("done", "checkbox", PluginInspectorValue::boolean(false)), tags}};
    // Validating here makes a malformed fixture fail at once, before a case could mistake it for a
    // refused value.
    made.validate();
    return made;
}

// Leaving out the value gives a cell with no bytes at all, which is how null() differs from an
// empty text.
PluginSQLValue cell(const char* type, std::optional<QByteArray> value = std::nullopt) {
    return {QString::fromUtf8(type), std::move(value)};
}
PluginSQLValue null() { return cell("null"); }
PluginSQLValue integer(const char* text) { return cell("integer", QByteArray(text)); }
PluginSQLValue real(const char* text) { return cell("real", QByteArray(text)); }
PluginSQLValue text(const char* text) { return cell("text", QByteArray(text)); }

// A stored row of form(): the key, then name, amount, count, done and tags.
QList<PluginSQLValue> row(PluginSQLValue amount = real("2.5"), PluginSQLValue done = integer("1"),
                          PluginSQLValue tags = text(R"(["b","a"])"), PluginSQLValue name = text("Ada")) {
    // The parameters are not in cell order: amount, done and tags come first because the cases
    // vary them most, and name comes last. The key 7 and the count 3 are fixed.
    return {integer("7"), std::move(name), std::move(amount), integer("3"), std::move(done), std::move(tags)};
}

// Amount and count hold the same number, which shows that the field decides the SQL type of the
// parameter.
PluginInspectorValues entered() {
    return {{QStringLiteral("name"), PluginInspectorValue::text(QStringLiteral("Ada"))},
            {QStringLiteral("amount"), PluginInspectorValue::number(42)},
            {QStringLiteral("count"), PluginInspectorValue::number(42)},
            {QStringLiteral("done"), PluginInspectorValue::boolean(true)},
            {QStringLiteral("tags"), PluginInspectorValue::selections({QStringLiteral("c"), QStringLiteral("a")})}};
}

} // namespace

TEST(PluginRecordFormInput, StoredRowsShowExactlyOrAreRefused) {
    // The bound is 2^53 - 1 = 9007199254740991. The refused 9007199254740993 is 2^53 + 1, which a
    // double cannot hold; it would round to 9007199254740992. The text "2.5" is refused for its
    // storage type although it reads as a number, and "1e400" exceeds the range of a double.
    const QString number = QStringLiteral("Number cannot be edited safely in this form. Use Raw Database.");
    // Only an integer cell with 0 or 1 will do; the real "1.0" and the text "1" are refused
    // although they mean the same number.
    const QString checkbox = QStringLiteral("Checkbox requires stored 0 or 1.");
    // The whole cell must be one JSON array of strings, with only whitespace around it. The text
    // that closes early would become valid JSON if it were pasted into an enclosing object as a
    // member's value, so it has to be parsed on its own. The blob "W10=" is Base64 for an empty
    // array, and is refused because of its storage type.
    const QString multiSelect = QStringLiteral("Multi-select requires a stored JSON string array.");
    // A text field accepts text cells only; an integer is not converted to its digits, since
    // saving would then change the stored type.
    const QString textField = QStringLiteral("Text form field has incompatible stored data. Use Raw Database.");
    const struct {
        // The width cases need exactly six cells, the key plus five fields: dropping the key
        // leaves five, and an appended NULL makes seven.
        const char* name;
        QList<PluginSQLValue> row;
        QString expected;
    } cases[] = {
        {"a row of every kind", row(), accepted},
        {"the largest exact integer", row(integer("9007199254740991")), accepted},
        {"an integer past 2^53", row(integer("9007199254740993")), number},
        {"a number stored as text", row(text("2.5")), number},
        {"a number with leading space", row(real(" 2.5")), number},
        {"a real number overflowing", row(real("1e400")), number},
        {"checkbox 2", row(real("2.5"), integer("2")), checkbox},
        {"checkbox as real 1.0", row(real("2.5"), real("1.0")), checkbox},
        {"multi-select holding a number", row(real("2.5"), integer("1"), text(R"(["a",1])")), multiSelect},
        {"multi-select not JSON", row(real("2.5"), integer("1"), text("a,b")), multiSelect},
        {"multi-select a JSON object", row(real("2.5"), integer("1"), text(R"({"a":"b"})")), multiSelect},
        {"multi-select with space around the array", row(real("2.5"), integer("1"), text(" [\"a\"]\n")), accepted},
        {"multi-select null", row(real("2.5"), integer("1"), text("null")), multiSelect},
        {"multi-select with text after the array", row(real("2.5"), integer("1"), text(R"(["a"] ["b"])")), multiSelect},
        {"multi-select closing early", row(real("2.5"), integer("1"), text(R"(["a"],"w":["b"])")), multiSelect},
        {"multi-select with a lone surrogate", row(real("2.5"), integer("1"), text(R"(["\ud800"])")), multiSelect},
        {"multi-select with a raw control character", row(real("2.5"), integer("1"), text("[\"a\tb\"]")), multiSelect},
        {"multi-select stored as a blob", row(real("2.5"), integer("1"), cell("blob", QByteArray("W10="))),
         multiSelect},
        {"checkbox stored as text", row(real("2.5"), text("1")), checkbox},
        {"a number that is not finite", row(real("inf")), number},
        {"text field stored as integer", row(real("2.5"), integer("1"), text("[]"), integer("5")), textField},
        {"text field stored as blob", row(real("2.5"), integer("1"), text("[]"), cell("blob", QByteArray("AA=="))),
         textField},
        {"no key", row().mid(1), QStringLiteral("Invalid record width.")},
        {"an extra cell", row() << null(), QStringLiteral("Invalid record width.")},
    };
    const PluginRecordForm made = form();
    for (const auto& test : cases)
        EXPECT_EQ(refusalOutcome([&] { made.input(test.row); }), test.expected) << test.name;
}

TEST(PluginRecordFormInput, ValuesComeInStoredFormAndNullsTakeTheInitialValue) {
    const PluginRecordForm made = form();
    const PluginRecordForm::Input shown = made.input(row());
    EXPECT_EQ(shown.values.value(QStringLiteral("name")), PluginInspectorValue::text(QStringLiteral("Ada")));
    EXPECT_EQ(shown.values.value(QStringLiteral("amount")), PluginInspectorValue::number(2.5));
    EXPECT_EQ(shown.values.value(QStringLiteral("count")), PluginInspectorValue::number(3));
    EXPECT_EQ(shown.values.value(QStringLiteral("done")), PluginInspectorValue::boolean(true));
    EXPECT_EQ(shown.values.value(QStringLiteral("tags")),
              PluginInspectorValue::selections({QStringLiteral("b"), QStringLiteral("a")}));
    EXPECT_TRUE(shown.nulls.isEmpty());
    // Amount is not an integer field, yet it takes an integer cell. Both ends of the exact range
    // must come back unchanged.
    EXPECT_EQ(made.input(row(integer("9007199254740991"))).values.value(QStringLiteral("amount")),
              PluginInspectorValue::number(9007199254740991.0));
    EXPECT_EQ(made.input(row(integer("-9007199254740991"))).values.value(QStringLiteral("amount")),
              PluginInspectorValue::number(-9007199254740991.0));

    // A NULL takes the initial value whatever the field's type.
    const PluginRecordForm::Input nulls = made.input({integer("7"), null(), null(), null(), null(), null()});
    EXPECT_EQ(nulls.nulls, (QSet<QString>{QStringLiteral("name"), QStringLiteral("amount"), QStringLiteral("count"),
                                          QStringLiteral("done"), QStringLiteral("tags")}));
    EXPECT_EQ(nulls.values.value(QStringLiteral("done")), PluginInspectorValue::boolean(false));
    EXPECT_EQ(nulls.values.value(QStringLiteral("name")), PluginInspectorValue::text(QStringLiteral("untitled")));
}

TEST(PluginRecordFormValues, EnteredValuesBecomeTypedParametersInFieldOrder) {
    const PluginRecordForm made = form();
    const QList<PluginSQLValue> parameters = made.values(entered(), {}, {});
    // Amount is a plain number field, so 42 becomes the real "42.0", while the integer field gives
    // "42". The checkbox becomes integer 1, and the selections are written as compact JSON in the
    // order entered, c before a.
    EXPECT_EQ(parameters, (QList<PluginSQLValue>{text("Ada"), real("42.0"), integer("42"), integer("1"),
                                                 text(R"(["c","a"])")}));

    // NULL fields are NULL; a NULL field whose entered value would fail is checked by its initial
    // value instead.
    PluginInspectorValues values = entered();
    // Text is the wrong kind of value for a number field, so this call succeeds only because
    // amount is in the null set and its initial 1.5 is checked in its place.
    values.insert(QStringLiteral("amount"), PluginInspectorValue::text(QStringLiteral("not a number")));
    const QSet<QString> nullable{QStringLiteral("amount"), QStringLiteral("name")};
    const QList<PluginSQLValue> withNull = made.values(values, {QStringLiteral("amount")}, nullable);
    EXPECT_EQ(withNull.at(1), null());
    // Name may be NULL but is not in the null set, so its entered value is kept.
    EXPECT_EQ(withNull.at(0), text("Ada"));
}

TEST(PluginRecordFormValues, RefusesWhatTheFormCannotStore) {
    // This check comes before the values are looked at: the case that sets done to NULL also holds
    // a boolean for amount, and still reports this sentence. An id that belongs to no field is
    // refused in the same way, as it is not nullable.
    const QString requiredNull = QStringLiteral("Required fields cannot be NULL.");
    const QSet<QString> nullable{QStringLiteral("name")};
    // Starts from valid input and replaces one value, so a refusal can be traced to that field.
    const auto with = [](const char* id, PluginInspectorValue value) {
        PluginInspectorValues values = entered();
        values.insert(QString::fromUtf8(id), std::move(value));
        return values;
    };
    PluginInspectorValues missing = entered();
    // Done is absent but not declared NULL, so it is not filled in from its initial value.
    missing.remove(QStringLiteral("done"));
    const struct {
        const char* name;
        PluginInspectorValues values;
        QSet<QString> nulls;
        // The label in a sentence is wrapped in U+2068 and U+2069, the Unicode isolate marks,
        // which must match too. For amount, 2^53 is already out of range although a double holds
        // it exactly, and infinity gets a sentence of its own. The integer field adds a note on
        // whole numbers.
        QString expected;
    } cases[] = {
        {"a nullable field set to NULL", entered(), {QStringLiteral("name")}, accepted},
        {"NULL for a required field, before the values are checked", with("amount", PluginInspectorValue::boolean(true)),
         {QStringLiteral("done")}, requiredNull},
        {"NULL for no field", entered(), {QStringLiteral("other")}, requiredNull},
        {"a missing value", missing, {}, QStringLiteral("Inspector fields are missing or unexpected.")},
        {"a fraction in an integer field", with("count", PluginInspectorValue::number(1.5)), {},
         QStringLiteral("\"\u2068count\u2069\" must be a valid number within its allowed range (whole numbers only).")},
        {"a number past 2^53", with("amount", PluginInspectorValue::number(9007199254740992.0)), {},
         QStringLiteral("\"\u2068amount\u2069\" must be a valid number within its allowed range.")},
        {"a number that is not finite",
         with("amount", PluginInspectorValue::number(std::numeric_limits<double>::infinity())), {},
         QStringLiteral("Use Raw Database for numbers outside the exact form range.")},
        {"an unknown selection", with("tags", PluginInspectorValue::selections({QStringLiteral("z")})), {},
         QStringLiteral("Invalid selections for \"\u2068tags\u2069\".")},
    };
    const PluginRecordForm made = form();
    for (const auto& test : cases)
        EXPECT_EQ(refusalOutcome([&] { made.values(test.values, test.nulls, nullable); }), test.expected) << test.name;
}
