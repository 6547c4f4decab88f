/*
 * Checks inspector form fields: their definitions, the values entered for them, and the JSON of
 * both. validateFieldDefinitions takes a list of fields, and validateFieldValues takes such a list
 * with a map from field id to value; both refuse with a sentence that the tests compare exactly.
 * Helpers build one valid field per type, and the case tables alter them. Where several rules are
 * broken at once, a case also fixes which one is reported first. The size limits apply to the JSON
 * of the compact writer, which the budget tests use to hit them to the byte.
 */
#include "OrvikCore/Plugins/Package/PluginInspectorField.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Support/Refusals.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

using namespace orvik;
using test::refusalOf;

namespace {

using Fields = QList<PluginInspectorField>;

// The base for the other builders, which replace the type and the initial value. For a text field
// an empty initial value is valid.
PluginInspectorField textField(const char* id = "name", const char* label = "Name") {
    PluginInspectorField field;
    field.id = QString::fromUtf8(id);
    field.type = QStringLiteral("text");
    field.label = QString::fromUtf8(label);
    field.initialValue = PluginInspectorValue::text({});
    return field;
}

// No bounds and no integer flag are set; cases add them. The initial value 5 lies inside the
// bounds that the accepted cases choose.
PluginInspectorField numberField() {
    PluginInspectorField field = textField("amount", "Amount");
    field.type = QStringLiteral("number");
    field.initialValue = PluginInspectorValue::number(5);
    return field;
}

// An empty string is refused as an initial date, so a real day has to be given.
PluginInspectorField dateField() {
    PluginInspectorField field = textField("day", "Day");
    field.type = QStringLiteral("date");
    field.initialValue = PluginInspectorValue::text(QStringLiteral("2024-05-01"));
    return field;
}

// Values and labels carry the index and so stay unique: v0 with "Option 0", v1 with "Option 1".
QList<PluginInspectorField::Option> options(qsizetype count) {
    QList<PluginInspectorField::Option> list;
    for (qsizetype index = 0; index < count; ++index)
        list.append({QStringLiteral("v%1").arg(index), QStringLiteral("Option %1").arg(index)});
    return list;
}

// The form of the initial value follows the type: a select holds the text of one of its options, a
// multiSelect a list of them, which may be empty.
PluginInspectorField selectField(const char* type = "select") {
    PluginInspectorField field = textField("pick", "Pick");
    field.type = QString::fromUtf8(type);
    field.options = options(2);
    field.initialValue = field.type == u"select" ? PluginInspectorValue::text(QStringLiteral("v0"))
                                                 : PluginInspectorValue::selections({});
    return field;
}

PluginInspectorField checkboxField() {
    PluginInspectorField field = textField("flag", "Flag");
    field.type = QStringLiteral("checkbox");
    field.initialValue = PluginInspectorValue::boolean(false);
    return field;
}

// ASCII letters, so the character count is also the UTF-8 byte count.
QString bytes(qsizetype count) { return QString(count, u'x'); }

} // namespace

// The cases show a fixed order. Count, unique ids and the 16 KiB of JSON are checked for the whole
// list before any field's own rules, and writing that JSON already fails on a NaN bound. Then the
// definitions are checked in list order. Initial values come after the last definition: a wrong
// one in the first field gives way to an unknown type in the second.
TEST(PluginInspectorField, DefinitionsRefuseEachBrokenRuleWithItsSentence) {
    // The size case adds two selects with nine option values of 1,001 bytes each, 18,018 bytes
    // together, while each field keeps to its own limits. Ids are compared by canonical
    // equivalence, so a precomposed é and an e with a combining accent count as a repeat.
    const char* limits = "Fields exceed count, uniqueness or byte limits.";
    // Stands for a bad id or a bad label. An id may have 80 characters; a label may have 160 UTF-8
    // bytes, which 80 two-byte letters fill exactly. Unicode spaces and line separators count as
    // blank, a zero-width space does not.
    const char* invalidField = "Invalid inspector field.";
    // Comes before the type check: an unknown type that carries a minimum gets this sentence.
    // Being set is what counts, so integer = false on a text field is refused too.
    const char* numeric = "Only number fields accept numeric constraints.";
    // An option's value may be empty and may have up to 1,024 bytes, but its label must not be
    // empty and ends at 160 bytes. Repeated values are found by canonical equivalence, like ids.
    const char* selectOptions = "Invalid inspector select options.";
    // Bounds reach to 2^53 - 1 in either direction, the range in which a double tells each whole
    // number from its neighbours; 2^53 itself is refused. Minimum and maximum may be equal.
    const char* numberBounds = "Invalid number constraints.";
    // Bounds must be existing dates from 1600-01-01 to 9999-12-31, and they may be equal but not
    // reversed. Options on a date field get this sentence as well.
    const char* dateBounds = "Invalid date bounds.";
    const struct {
        const char* label;
        // Receives a list that already holds one text field. The loops that add fields therefore
        // start at 1: seven more make the eight allowed, eight more make nine.
        std::function<void(Fields&)> change;
        const char* expected; // empty: accepted
    } cases[] = {
        {"no fields", [](Fields& f) { f.clear(); }, ""},
        {"eight fields", [](Fields& f) { for (int i = 1; i < 8; ++i) f.append(textField(QStringLiteral("f%1").arg(i).toUtf8().constData())); }, ""},
        {"nine fields", [](Fields& f) { for (int i = 1; i < 9; ++i) f.append(textField(QStringLiteral("f%1").arg(i).toUtf8().constData())); }, limits},
        {"repeated id", [](Fields& f) { f.append(textField()); }, limits},
        {"over 16 KiB of JSON", [](Fields& f) { for (int i = 1; i < 3; ++i) { PluginInspectorField s = selectField(); s.id = QStringLiteral("s%1").arg(i); s.options = QList<PluginInspectorField::Option>(); for (int o = 0; o < 9; ++o) s.options->append({bytes(1000) + QString::number(o), QStringLiteral("L")}); s.initialValue = PluginInspectorValue::text(s.options->first().value); f.append(s); } }, limits},
        {"one-letter id", [](Fields& f) { f[0].id = QStringLiteral("a"); }, ""},
        {"80-character id", [](Fields& f) { f[0].id = QStringLiteral("a") + QString(79, u'-'); }, ""},
        {"81-character id", [](Fields& f) { f[0].id = QStringLiteral("a") + QString(80, u'b'); }, invalidField},
        {"upper-case id", [](Fields& f) { f[0].id = QStringLiteral("Name"); }, invalidField},
        {"leading digit", [](Fields& f) { f[0].id = QStringLiteral("1name"); }, invalidField},
        {"underscore", [](Fields& f) { f[0].id = QStringLiteral("first_name"); }, invalidField},
        {"trailing line break", [](Fields& f) { f[0].id = QStringLiteral("name\n"); }, invalidField},
        {"blank label", [](Fields& f) { f[0].label = QStringLiteral(" \n\t"); }, invalidField},
        {"label of 160 bytes", [](Fields& f) { f[0].label = QString(80, QChar(0xe9)); }, ""},
        {"label of 161 bytes", [](Fields& f) { f[0].label = QString(80, QChar(0xe9)) + u'x'; }, invalidField},
        {"integer false on text", [](Fields& f) { f[0].integer = false; }, numeric},
        {"minimumDate on number", [](Fields& f) { f[0] = numberField(); f[0].minimumDate = QStringLiteral("2024-01-01"); }, "Only date fields accept date bounds."},
        {"unknown type", [](Fields& f) { f[0].type = QStringLiteral("color"); }, "Unsupported inspector field type."},
        {"unknown type with minimum", [](Fields& f) { f[0].type = QStringLiteral("color"); f[0].minimum = 1; }, numeric},
        {"text with options", [](Fields& f) { f[0].options = options(1); }, "Text fields cannot have options."},
        {"checkbox with options", [](Fields& f) { f[0] = checkboxField(); f[0].options = options(1); }, "Checkbox fields cannot have options."},
        {"date with options", [](Fields& f) { f[0] = dateField(); f[0].options = options(1); }, dateBounds},
        {"date bound that does not exist", [](Fields& f) { f[0] = dateField(); f[0].minimumDate = QStringLiteral("2023-02-30"); }, dateBounds},
        {"date bounds reversed", [](Fields& f) { f[0] = dateField(); f[0].minimumDate = QStringLiteral("2024-05-02"); f[0].maximumDate = QStringLiteral("2024-05-01"); }, dateBounds},
        {"equal date bounds", [](Fields& f) { f[0] = dateField(); f[0].minimumDate = f[0].maximumDate = QStringLiteral("2024-05-01"); }, ""},
        {"equal number bounds", [](Fields& f) { f[0] = numberField(); f[0].minimum = f[0].maximum = 5; }, ""},
        {"maximum 2^53", [](Fields& f) { f[0] = numberField(); f[0].maximum = 9007199254740992.0; }, numberBounds},
        {"maximum below minimum", [](Fields& f) { f[0] = numberField(); f[0].minimum = 6; f[0].maximum = 5; }, numberBounds},
        {"number with options", [](Fields& f) { f[0] = numberField(); f[0].options = options(1); }, numberBounds},
        {"select of 32 options", [](Fields& f) { f[0] = selectField(); f[0].options = options(32); }, ""},
        {"select of 33 options", [](Fields& f) { f[0] = selectField(); f[0].options = options(33); }, selectOptions},
        {"select without options", [](Fields& f) { f[0] = selectField(); f[0].options.reset(); }, selectOptions},
        {"repeated option value", [](Fields& f) { f[0] = selectField(); (*f[0].options)[1].value = QStringLiteral("v0"); }, selectOptions},
        {"canonically equal option values", [](Fields& f) { f[0] = selectField(); (*f[0].options)[0].value = QStringLiteral(u"\u00e9"); (*f[0].options)[1].value = QStringLiteral(u"e\u0301"); f[0].initialValue = PluginInspectorValue::text(QStringLiteral(u"\u00e9")); }, selectOptions},
        {"empty option label", [](Fields& f) { f[0] = selectField("multiSelect"); (*f[0].options)[1].label.clear(); }, selectOptions},
        {"option value of 1,025 bytes", [](Fields& f) { f[0] = selectField(); (*f[0].options)[1].value = bytes(1025); }, selectOptions},
        {"empty option value", [](Fields& f) { f[0] = selectField(); (*f[0].options)[1].value.clear(); }, ""},
        {"label of only Unicode spaces and line separators", [](Fields& f) { f[0].label = QStringLiteral(u"\u00a0\u3000\u2028\u0085"); }, invalidField},
        {"label of a zero-width space", [](Fields& f) { f[0].label = QStringLiteral(u"\u200b"); }, ""},
        {"nine fields, one with a bad id", [](Fields& f) { f[0].id = QStringLiteral("Bad"); for (int i = 1; i < 9; ++i) f.append(textField(QStringLiteral("f%1").arg(i).toUtf8().constData())); }, limits},
        {"canonically equal ids", [](Fields& f) { f[0].id = QStringLiteral(u"\u00e9"); f.append(textField()); f[1].id = QStringLiteral(u"e\u0301"); }, limits},
        {"non-finite bound before a bad id", [](Fields& f) { f[0] = numberField(); f[0].id = QStringLiteral("Bad"); f[0].minimum = std::numeric_limits<double>::quiet_NaN(); }, "JSON: Cannot encode a non-finite real number."},
        {"first field's rule before the second's", [](Fields& f) { f[0].label.clear(); f.append(textField("other")); f[1].type = QStringLiteral("color"); }, invalidField},
        {"a later definition before an earlier initial value", [](Fields& f) { f[0].initialValue = PluginInspectorValue::boolean(true); f.append(textField("other")); f[1].type = QStringLiteral("color"); }, "Unsupported inspector field type."},
        {"bounds of 2^53 - 1", [](Fields& f) { f[0] = numberField(); f[0].minimum = -9007199254740991.0; f[0].maximum = 9007199254740991.0; }, ""},
        {"minimum -2^53", [](Fields& f) { f[0] = numberField(); f[0].minimum = -9007199254740992.0; }, numberBounds},
        {"option value of 1,024 bytes", [](Fields& f) { f[0] = selectField(); (*f[0].options)[1].value = bytes(1024); }, ""},
        {"option label of 160 bytes", [](Fields& f) { f[0] = selectField(); (*f[0].options)[1].label = QString(80, QChar(0xe9)); }, ""},
        {"option label of 161 bytes", [](Fields& f) { f[0] = selectField(); (*f[0].options)[1].label = QString(80, QChar(0xe9)) + u'x'; }, selectOptions},
        {"date bounds at the ends of the range", [](Fields& f) { f[0] = dateField(); f[0].minimumDate = QStringLiteral("1600-01-01"); f[0].maximumDate = QStringLiteral("9999-12-31"); }, ""},
        {"minimumDate 1599-12-31", [](Fields& f) { f[0] = dateField(); f[0].minimumDate = QStringLiteral("1599-12-31"); }, dateBounds},
        {"maximumDate with a trailing line feed", [](Fields& f) { f[0] = dateField(); f[0].maximumDate = QStringLiteral("2024-12-31\n"); }, dateBounds},
        {"initial value not an option", [](Fields& f) { f[0] = selectField(); f[0].initialValue = PluginInspectorValue::text(QStringLiteral("v9")); }, "Invalid inspector option."},
        {"empty initial date", [](Fields& f) { f[0] = dateField(); f[0].initialValue = PluginInspectorValue::text({}); }, "\"\u2068Day\u2069\" must be a valid YYYY-MM-DD date within its allowed range."},
    };
    for (const auto& entry : cases) {
        // A new list for each case, because change edits it in place.
        Fields fields{textField()};
        entry.change(fields);
        EXPECT_EQ(refusalOf([&] { validateFieldDefinitions(fields); }), entry.expected) << entry.label;
    }
}

// Each case starts from six fields with their initial values and touches one entry of the map, so
// the sentence comes from that entry. Sentences that quote a label wrap it in U+2068 and U+2069,
// which isolate its text direction from the rest of the sentence.
TEST(PluginInspectorField, ValuesRefuseEachBrokenRuleWithTheFieldsLabel) {
    PluginInspectorField number = numberField();
    number.minimum = 0;
    number.maximum = 10;
    // The initial value of dateField is the lower bound set here, which is accepted because bounds
    // are inclusive.
    PluginInspectorField date = dateField();
    date.minimumDate = QStringLiteral("2024-05-01");
    date.maximumDate = QStringLiteral("2024-05-31");
    Fields declared{textField(), number, date, selectField(), selectField("multiSelect"), checkboxField()};
    // Both selects come from one builder with the id "pick"; without a new id the list would be
    // refused for repeating it.
    declared[4].id = QStringLiteral("tags");
    declared[4].label = QStringLiteral("Tags");
    // The definitions have to pass on their own, or the refusals below could not be pinned on the
    // values.
    ASSERT_EQ(refusalOf([&] { validateFieldDefinitions(declared); }), "");

    const auto text = [](QString t) { return PluginInspectorValue::text(std::move(t)); };
    const auto numberValue = PluginInspectorValue::number;
    const auto tags = [](QStringList s) { return PluginInspectorValue::selections(std::move(s)); };
    QStringList many;
    // The 33 entries alternate between v0 and v1, both declared options, so none is refused for
    // being unknown.
    for (int index = 0; index < 33; ++index)
        many.append(QStringLiteral("v%1").arg(index % 2));
    const double infinity = std::numeric_limits<double>::infinity();
    const struct {
        const char* label;
        const char* key;
        std::optional<PluginInspectorValue> value; // nothing: the key is removed
        // Infinity and NaN give the writer's sentence, not the field's: the values are written to
        // measure them before any one is checked, and JSON has no form for such numbers.
        const char* expected;
    } cases[] = {
        {"all initial values", "name", text({}), ""},
        {"missing value", "name", std::nullopt, "Inspector fields are missing or unexpected."},
        {"unknown key", "other", text({}), "Inspector fields are missing or unexpected."},
        {"text of 1,024 bytes", "name", text(bytes(1024)), ""},
        {"text of 1,025 bytes", "name", text(bytes(1025)), "\"\u2068Name\u2069\" exceeds 1,024 bytes."},
        {"boolean for text", "name", PluginInspectorValue::boolean(true), "Invalid value type for \"\u2068Name\u2069\"."},
        {"text for checkbox", "flag", text(QStringLiteral("yes")), "Invalid value type for \"\u2068Flag\u2069\"."},
        {"number for text", "name", numberValue(1), "Invalid value type for \"\u2068Name\u2069\"."},
        {"selections for select", "pick", tags({}), "Invalid value type for \"\u2068Pick\u2069\"."},
        {"number at the maximum", "amount", numberValue(10), ""},
        {"number above the maximum", "amount", numberValue(10.5), "\"\u2068Amount\u2069\" must be a valid number within its allowed range."},
        {"number below the minimum", "amount", numberValue(-1), "\"\u2068Amount\u2069\" must be a valid number within its allowed range."},
        {"infinite number", "amount", numberValue(infinity), "JSON: Cannot encode a non-finite real number."},
        {"date at the lower bound", "day", text(QStringLiteral("2024-05-01")), ""},
        {"date at the upper bound", "day", text(QStringLiteral("2024-05-31")), ""},
        {"date after the upper bound", "day", text(QStringLiteral("2024-06-01")), "\"\u2068Day\u2069\" must be a valid YYYY-MM-DD date within its allowed range."},
        {"date of nine bytes", "day", text(QStringLiteral("2024-5-05")), "\"\u2068Day\u2069\" must be a valid YYYY-MM-DD date within its allowed range."},
        {"date that does not exist", "day", text(QStringLiteral("2024-02-30")), "\"\u2068Day\u2069\" must be a valid YYYY-MM-DD date within its allowed range."},
        {"select option", "pick", text(QStringLiteral("v1")), ""},
        {"select non-option", "pick", text(QStringLiteral("v2")), "Invalid inspector option."},
        {"two selections", "tags", tags({QStringLiteral("v0"), QStringLiteral("v1")}), ""},
        {"repeated selection", "tags", tags({QStringLiteral("v0"), QStringLiteral("v0")}), "Invalid selections for \"\u2068Tags\u2069\"."},
        {"selection that is no option", "tags", tags({QStringLiteral("v2")}), "Invalid selections for \"\u2068Tags\u2069\"."},
        {"33 selections", "tags", tags(many), "Invalid selections for \"\u2068Tags\u2069\"."},
        {"selection of 1,025 bytes", "tags", tags({bytes(1025)}), "Invalid selections for \"\u2068Tags\u2069\"."},
        {"number of 2^53 - 1 beyond the maximum", "amount", numberValue(9007199254740991.0), "\"\u2068Amount\u2069\" must be a valid number within its allowed range."},
        {"not a number", "amount", numberValue(std::numeric_limits<double>::quiet_NaN()), "JSON: Cannot encode a non-finite real number."},
        {"date with non-ASCII digits", "day", text(QStringLiteral(u"2024-05-\u0661\u0662")), "\"\u2068Day\u2069\" must be a valid YYYY-MM-DD date within its allowed range."},
        {"date with a trailing line feed", "day", text(QStringLiteral("2024-05-12\n")), "\"\u2068Day\u2069\" must be a valid YYYY-MM-DD date within its allowed range."},
    };
    for (const auto& entry : cases) {
        PluginInspectorValues values;
        for (const PluginInspectorField& field : declared)
            values.insert(field.id, field.initialValue);
        const QString key = QString::fromUtf8(entry.key);
        // insert replaces the value under an existing key, while "other" adds a seventh. A key too
        // many and a key too few get the same sentence.
        if (entry.value)
            values.insert(key, *entry.value);
        else
            values.remove(key);
        EXPECT_EQ(refusalOf([&] { validateFieldValues(declared, values); }), entry.expected)
            << entry.label;
    }
}

// Whole numbers are demanded only by integer = true; unset and false both let 2.5 pass. The
// refusal then carries an extra remark in brackets.
TEST(PluginInspectorField, WholeNumberFieldsAndTheValueBudget) {
    PluginInspectorField amount = numberField();
    EXPECT_EQ(refusalOf([&] { validateFieldValues({amount}, {{"amount", PluginInspectorValue::number(2.5)}}); }), "");
    amount.integer = false;
    EXPECT_EQ(refusalOf([&] { validateFieldValues({amount}, {{"amount", PluginInspectorValue::number(2.5)}}); }), "");
    amount.integer = true;
    EXPECT_EQ(refusalOf([&] { validateFieldValues({amount}, {{"amount", PluginInspectorValue::number(2.5)}}); }),
              "\"\u2068Amount\u2069\" must be a valid number within its allowed range (whole numbers only).");
    // No fields and no values match each other and are accepted.
    EXPECT_EQ(refusalOf([&] { validateFieldValues({}, {}); }), "");

    // Eight text fields of 1,024 multi-byte characters each pass one by one but not together.
    Fields fields;
    PluginInspectorValues values;
    for (int index = 0; index < 8; ++index) {
        fields.append(textField(QStringLiteral("f%1").arg(index).toUtf8().constData()));
        // 1,024 quotation marks are 1,024 bytes of text, the most one field allows, but each is
        // written as two bytes. Eight times 2,048 is 16,384, already the whole budget, and the
        // keys and punctuation put it over.
        values.insert(fields.last().id, PluginInspectorValue::text(QString(1024, u'"')));
    }
    EXPECT_EQ(refusalOf([&] { validateFieldValues(fields, values); }), "Inspector values exceed 16 KiB.");
}

TEST(PluginInspectorField, SelectionsMatchOptionsByCanonicalEquivalenceUpToThirtyTwo) {
    PluginInspectorField tags = selectField("multiSelect");
    // The most options a field may offer, so selecting them all is also the largest selection
    // accepted.
    tags.options = options(32);
    (*tags.options)[0].value = QStringLiteral(u"caf\u00e9");
    QStringList all;
    for (const PluginInspectorField::Option& option : *tags.options)
        all.append(option.value);
    // The same word with a combining accent, which still has to find the precomposed option.
    all[0] = QStringLiteral(u"cafe\u0301");
    ASSERT_EQ(refusalOf([&] { validateFieldDefinitions({tags}); }), "");
    EXPECT_EQ(refusalOf([&] { validateFieldValues({tags}, {{"pick", PluginInspectorValue::selections(all)}}); }), "");
    // Makes a 33rd entry that is also a canonical repeat of the first, so its count and its
    // repetition each rule the list out.
    all.append(QStringLiteral(u"caf\u00e9"));
    EXPECT_EQ(refusalOf([&] { validateFieldValues({tags}, {{"pick", PluginInspectorValue::selections(all)}}); }),
              "Invalid selections for \"\u2068Pick\u2069\".");
}

// Budgets count the bytes the compact writer gives, where "/" is written "\/": padding of slashes
// brings a list to exactly `total` bytes.
QString slashPadding(qsizetype jsonBytes) {
    // An odd count starts with one plain letter, and the rest is slashes of two bytes each: 7
    // gives "x///", written as 1 + 6 bytes. jsonBytes must not be negative.
    return (jsonBytes % 2 ? QStringLiteral("x") : QString()) + QString(jsonBytes / 2, u'/');
}

// Both halves work alike: write the JSON with one slot empty, measure it, and fill the slot with
// what is missing. Passing at 16,384 bytes and failing at 16,385 shows that the limit is
// inclusive.
TEST(PluginInspectorField, BudgetsHoldAtExactlySixteenKibibytesOfWrittenJson) {
    for (const qsizetype total : {16384, 16385}) {
        PluginInspectorField pick = selectField();
        pick.options = QList<PluginInspectorField::Option>();
        // The leading index keeps the 14 values unique. Their slashes take 14,000 bytes as
        // written, which leaves a remainder small enough for one more option value under its
        // 1,024-byte limit.
        for (int index = 0; index < 14; ++index)
            pick.options->append({QString::number(index) + QString(500, u'/'), QStringLiteral("O")});
        // Starts empty, which is a valid option value, and takes the padding later.
        pick.options->append({QString(), QStringLiteral("Last")});
        // Has to equal the first option's value, or the definition would be refused for its
        // initial value.
        pick.initialValue = PluginInspectorValue::text(QStringLiteral("0") + QString(500, u'/'));
        CompactJsonWriter writer;
        writeInspectorFields(writer, {pick});
        // The empty value was already written with its quotes, so the padding adds exactly the
        // difference.
        pick.options->last().value = slashPadding(total - writer.bytes().size());
        CompactJsonWriter check;
        writeInspectorFields(check, {pick});
        // Proves the aim before the verdict, since a miss by one byte would test the wrong side of
        // the limit.
        ASSERT_EQ(check.bytes().size(), total);
        EXPECT_EQ(refusalOf([&] { validateFieldDefinitions({pick}); }),
                  total == 16384 ? "" : "Fields exceed count, uniqueness or byte limits.");
    }
    for (const qsizetype total : {16384, 16385}) {
        Fields fields;
        PluginInspectorValues values;
        for (int index = 0; index < 8; ++index) {
            fields.append(textField(QStringLiteral("f%1").arg(index).toUtf8().constData()));
            // Seven texts of 1,024 slashes take 7 × 2,048 = 14,336 bytes as written. The eighth
            // gets what is left, less than 2,048 bytes with its key counted, and so stays below
            // the 1,024-byte limit for one text.
            values.insert(fields.last().id, PluginInspectorValue::text(index < 7 ? QString(1024, u'/') : QString()));
        }
        CompactJsonWriter writer;
        writeInspectorValues(writer, values);
        // The empty f7 is replaced, not joined by another key, so the keys and punctuation stay as
        // measured.
        values.insert(QStringLiteral("f7"), PluginInspectorValue::text(slashPadding(total - writer.bytes().size())));
        CompactJsonWriter check;
        writeInspectorValues(check, values);
        ASSERT_EQ(check.bytes().size(), total);
        EXPECT_EQ(refusalOf([&] { validateFieldValues(fields, values); }), total == 16384 ? "" : "Inspector values exceed 16 KiB.");
    }
}

TEST(PluginInspectorField, ValueChecksComeInTheirOrder) {
    Fields fields{textField(), numberField()};
    // Cannot be written as JSON, so its sentence marks the point at which the budget is measured.
    const auto infinite = PluginInspectorValue::number(std::numeric_limits<double>::infinity());
    // Keys before the budget, the budget before any one value.
    EXPECT_EQ(refusalOf([&] { validateFieldValues(fields, {{"amount", infinite}}); }),
              "Inspector fields are missing or unexpected.");
    // The boolean is wrong for a text field too, yet the failed write is reported first.
    EXPECT_EQ(refusalOf([&] { validateFieldValues(fields, {{"name", PluginInspectorValue::boolean(true)}, {"amount", infinite}}); }),
              "JSON: Cannot encode a non-finite real number.");
    fields.append(textField("note", "Note"));
    // Two texts of 9,000 slashes take 36,000 bytes as written. The boolean for name and the text
    // for amount also have the wrong type, but the budget is reported before either.
    PluginInspectorValues values{{"name", PluginInspectorValue::boolean(true)},
                                 {"amount", PluginInspectorValue::text(QString(9000, u'/'))},
                                 {"note", PluginInspectorValue::text(QString(9000, u'/'))}};
    EXPECT_EQ(refusalOf([&] { validateFieldValues(fields, values); }), "Inspector values exceed 16 KiB.");
    // Then field by field in declaration order.
    values["amount"] = PluginInspectorValue::boolean(false);
    // The values fit the budget again, and name and amount both have the wrong type. name is
    // reported because it is declared first, although "amount" sorts before it.
    values["note"] = PluginInspectorValue::text({});
    EXPECT_EQ(refusalOf([&] { validateFieldValues(fields, values); }), "Invalid value type for \"\u2068Name\u2069\".");
}

// fromMember goes by the JSON type and does not convert: "1" in quotes stays text. An array counts
// as selections when its elements are strings, so the mixed one fits no form.
TEST(PluginInspectorField, ValuesReadAsTheFirstFormThatFits) {
    const JsonReader reader = JsonReader::parse(
        R"({"n":1,"t":"1","b":true,"s":["a","b"],"null":null,"o":{},"mixed":["a",1],"missing":0})");
    EXPECT_EQ(PluginInspectorValue::fromMember(reader, u"n"), PluginInspectorValue::number(1));
    EXPECT_EQ(PluginInspectorValue::fromMember(reader, u"t"), PluginInspectorValue::text(QStringLiteral("1")));
    EXPECT_EQ(PluginInspectorValue::fromMember(reader, u"b"), PluginInspectorValue::boolean(true));
    EXPECT_EQ(PluginInspectorValue::fromMember(reader, u"s"),
              PluginInspectorValue::selections({QStringLiteral("a"), QStringLiteral("b")}));
    // The key "absent" is not in the object at all; a missing member is refused with the same
    // prefix as a null or an object.
    for (const char16_t* key : {u"null", u"o", u"mixed", u"absent"})
        EXPECT_TRUE(refusalOf([&] { (void)PluginInspectorValue::fromMember(reader, key); }).starts_with("JSON: "))
            << QString::fromUtf16(key).toStdString();
    // The kind is part of equality, so a number and a text that look alike differ, while two texts
    // are equal when they are canonically equivalent.
    EXPECT_NE(PluginInspectorValue::number(1), PluginInspectorValue::text(QStringLiteral("1")));
    EXPECT_EQ(PluginInspectorValue::text(QStringLiteral(u"\u00e9")), PluginInspectorValue::text(QStringLiteral(u"e\u0301")));
}

// Reading looks at the shape, not at the rules: the first field puts number and date bounds on a
// multiSelect, so that the optional members all appear at once.
TEST(PluginInspectorField, FieldsRoundTripThroughTheirJson) {
    // Spelled as the writer would spell it, with its member order, the escaped slash and 2.0 for a
    // whole double, since the output is compared byte for byte.
    const QByteArray json =
        R"({"id":"pick","type":"multiSelect","label":"Pick \/ choose","initialValue":["a"],)"
        R"("options":[{"value":"a","label":"A"}],"minimum":-1.5,"maximum":2.0,"integer":true,)"
        R"("minimumDate":"2024-01-01","maximumDate":"2024-12-31"})";
    const PluginInspectorField field = PluginInspectorField::fromJson(json);
    EXPECT_EQ(field.toJson(), json);
    EXPECT_EQ(PluginInspectorField::fromJson(field.toJson()), field);
    // A null options member counts as absent and an unknown member is dropped, so neither is
    // written back.
    const PluginInspectorField bare = PluginInspectorField::fromJson(
        QByteArrayView(R"({"id":"a","type":"text","label":"A","initialValue":"","options":null,"extra":1})"));
    EXPECT_FALSE(bare.options.has_value());
    EXPECT_EQ(bare.toJson(), QByteArray(R"({"id":"a","type":"text","label":"A","initialValue":""})"));
    // The same field without initialValue, which is required and gets no default.
    EXPECT_TRUE(refusalOf([] { (void)PluginInspectorField::fromJson(QByteArrayView(R"({"id":"a","type":"text","label":"A"})")); })
                    .starts_with("JSON: "));

    PluginInspectorValues values{{"a", PluginInspectorValue::number(1)}, {"b", PluginInspectorValue::text(QStringLiteral("x"))}};
    CompactJsonWriter writer;
    writeInspectorValues(writer, values);
    // The JSON of values names no types, so this shows that number and text are recovered from
    // their JSON form alone.
    EXPECT_EQ(inspectorValuesFromJson(JsonReader::parse(writer.bytes())), values);
}
