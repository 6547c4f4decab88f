/*
 * Checks how the text typed into a number field becomes a double and how a stored value becomes
 * such text again. One table runs each draft through both readings: the trimmed one drops
 * surrounding white space and limits the draft's size, the exact one takes the text as it stands.
 * A second table turns values into drafts, where the field's integer flag changes how whole
 * numbers are spelled. The sentence shown for an invalid number is checked last.
 */
#include "OrvikCore/Plugins/Package/PluginNumberDraft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace orvik;

TEST(PluginNumberDraft, EachReadingHasItsOwnRule) {
    const double none = std::numeric_limits<double>::quiet_NaN(); // marks a refusal below
    // The limit of the trimmed reading is 1,024 UTF-8 bytes, counted before trimming: 1,020 spaces
    // and "12.5" just fit, and one more space is refused. The exact reading has no such limit, so
    // "1." with 1,100 zeros, 1,102 bytes in all, reads as 1 there and is refused by the trimmed
    // one.
    const struct {
        const char* name;
        QString draft;
        double trimmed;
        double exact;
    } rows[] = {
        {"a plain number", QStringLiteral("12.5"), 12.5, 12.5},
        {"white space and line breaks around", QStringLiteral(" \u00a012.5\n"), 12.5, none},
        {"trailing white space", QStringLiteral("12.5 "), 12.5, none},
        {"an exponent", QStringLiteral("-1e3"), -1000, -1000},
        {"hexadecimal", QStringLiteral("0x10"), 16, 16},
        {"empty", QString(), none, none},
        {"only white space", QStringLiteral("  "), none, none},
        {"letters after", QStringLiteral("12abc"), none, none},
        {"a decimal comma", QStringLiteral("12,5"), none, none},
        {"1,024 bytes", QString(1020, u' ') + QStringLiteral("12.5"), 12.5, none},
        {"1,025 bytes", QString(1021, u' ') + QStringLiteral("12.5"), none, none},
        // Two-byte characters count twice: 511 of them and "12" make 1,024 bytes.
        {"1,024 bytes of wide spaces", QString(511, QChar(0x00a0)) + QStringLiteral("12"), 12, none},
        {"1,025 bytes of wide spaces", QString(511, QChar(0x00a0)) + QStringLiteral("1.2"), none, none},
        {"an exact long number", QStringLiteral("1.") + QString(1100, u'0'), none, 1},
    };
    for (const auto& row : rows) {
        const auto check = [&](NumberDraftReading reading, double expected) {
            const std::optional<double> read = readNumberDraft(row.draft, reading);
            // NaN equals nothing, not even itself, so the marker has to be recognised with isnan.
            // In the other branch an empty optional differs from any number, so a wrong refusal
            // fails too.
            if (std::isnan(expected))
                EXPECT_FALSE(read) << row.name;
            else
                EXPECT_EQ(read, expected) << row.name;
        };
        check(NumberDraftReading::trimmed, row.trimmed);
        check(NumberDraftReading::exact, row.exact);
    }
    // Finiteness is the field check's business.
    EXPECT_EQ(readNumberDraft(QStringLiteral("inf"), NumberDraftReading::trimmed),
              std::numeric_limits<double>::infinity());
    // A NaN that was really read cannot appear in the table, where NaN means a refusal, so it is
    // checked here through the dereferenced result.
    EXPECT_TRUE(std::isnan(*readNumberDraft(QStringLiteral("nan"), NumberDraftReading::exact)));
}

TEST(PluginNumberDraft, ValuesShowAsDrafts) {
    PluginInspectorField real;
    real.id = QStringLiteral("n");
    real.type = QStringLiteral("number");
    real.label = QStringLiteral("N");
    // A copy that differs from the first field in the integer flag alone. The rows below refer to
    // both fields by reference, so both must live as long as the table.
    PluginInspectorField whole = real;
    whole.integer = true;
    // An integer field drops the ".0" up to 9007199254740991, which is 2^53 - 1, in both
    // directions, and shows negative zero as "0". Values that are not numbers ignore the flag:
    // text is kept with its spaces, and selections are joined with a comma and a space.
    const struct {
        const char* name;
        const PluginInspectorField& field;
        PluginInspectorValue value;
        QString draft;
    } rows[] = {
        {"a whole real", real, PluginInspectorValue::number(5), QStringLiteral("5.0")},
        {"a fraction", real, PluginInspectorValue::number(0.25), QStringLiteral("0.25")},
        {"a small real", real, PluginInspectorValue::number(1e-7), QStringLiteral("1e-07")},
        {"a whole number of an integer field", whole, PluginInspectorValue::number(8), QStringLiteral("8")},
        {"a negative one", whole, PluginInspectorValue::number(-12), QStringLiteral("-12")},
        {"negative zero", whole, PluginInspectorValue::number(-0.0), QStringLiteral("0")},
        {"the largest exact integer", whole, PluginInspectorValue::number(9007199254740991.0),
         QStringLiteral("9007199254740991")},
        {"the smallest exact integer", whole, PluginInspectorValue::number(-9007199254740991.0),
         QStringLiteral("-9007199254740991")},
        // Past the exact range, and a fraction the field check refuses, stay what they are.
        {"past the exact range", whole, PluginInspectorValue::number(1e16), QStringLiteral("1e+16")},
        {"a fraction of an integer field", whole, PluginInspectorValue::number(2.5), QStringLiteral("2.5")},
        {"a text", whole, PluginInspectorValue::text(QStringLiteral(" 7 ")), QStringLiteral(" 7 ")},
        {"a Boolean", real, PluginInspectorValue::boolean(false), QStringLiteral("false")},
        {"selections", real, PluginInspectorValue::selections({QStringLiteral("a"), QStringLiteral("b")}),
         QStringLiteral("a, b")},
    };
    for (const auto& row : rows)
        EXPECT_EQ(numberDraftText(row.field, row.value), row.draft) << row.name;
    // U+2068 and U+2069 isolate the label, so its writing direction cannot reorder the words
    // around it. Control characters in the label appear as visible escapes.
    EXPECT_EQ(invalidNumberSentence(QStringLiteral("Limit")), QStringLiteral("Enter a valid number for \"\u2068Limit\u2069\"."));
    // A label a plugin wrote cannot break the sentence open.
    EXPECT_EQ(invalidNumberSentence(QStringLiteral("a\nb\u202E")),
              QStringLiteral("Enter a valid number for \"\u2068a\\nb\\u202e\u2069\"."));
}
