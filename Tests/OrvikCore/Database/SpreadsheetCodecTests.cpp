/*
 * Checks how delimited text turns into records and back. Tables of named cases feed
 * SpreadsheetCodec::decode and encode through gtest's value-parameterized suites, and a third
 * table sends encoded text through decode and expects the same records again. Two plain tests
 * drive DelimitedParser by hand, one character at a time: consume returns a record when a line end
 * closes it, and finish hands over a record still open at the end of the input. An unterminated
 * quote must surface as a DatabaseError.
 */
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SpreadsheetCodec.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// Readable failure output for cells (gtest would otherwise dump raw bytes).
static void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toUtf8().replace("\r", "\\r").replace("\n", "\\n").replace("\t", "\\t").constData() << '"';
}

namespace orvik {
namespace {

using Records = QList<QStringList>;

// Names each table row after its case.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& row) {
    // gtest makes this part of the test's full name, so a case name must be unique within its
    // table and hold only letters, digits and underscores.
    return row.param.name;
}

constexpr char16_t tab = u'\t';
constexpr char16_t comma = u',';

struct DecodeCase {
    const char* name;
    friend void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }
    QString text;
    char16_t delimiter;
    Records expected;
};

class DelimitedParserDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DelimitedParserDecode, GivesTheRecords) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(SpreadsheetCodec::decode(c.text, QChar(c.delimiter)), c.expected);
}

// A line end closes a record, so one at the very end adds nothing, while a blank line is a record
// of one empty field: a, CR LF, CR LF, b gives three records. A quote opens a quoted field only as
// the field's first character; in ab"c"d it is plain data. Inside quotes a doubled quote stands
// for one, and text after the closing quote is appended, so "x"""y reads as x"y.
INSTANTIATE_TEST_SUITE_P(
    DelimitedParser, DelimitedParserDecode,
    ::testing::Values(
        DecodeCase{"EmptyText", u""_qs, tab, {}},
        DecodeCase{"SingleLineFeed", u"\n"_qs, tab, {{u""_qs}}},
        DecodeCase{"TrailingLineFeedAddsNoRecord", u"a\tb\n"_qs, tab, {{u"a"_qs, u"b"_qs}}},
        DecodeCase{"TrailingCarriageReturnAddsNoRecord", u"a\r"_qs, tab, {{u"a"_qs}}},
        DecodeCase{"MixedLineEnds", u"a\nb\rc\r\nd"_qs, tab, {{u"a"_qs}, {u"b"_qs}, {u"c"_qs}, {u"d"_qs}}},
        DecodeCase{"BlankLineBetweenCrLfs", u"a\r\n\r\nb"_qs, tab, {{u"a"_qs}, {u""_qs}, {u"b"_qs}}},
        DecodeCase{"TrailingDelimiter", u"a\t"_qs, tab, {{u"a"_qs, u""_qs}}},
        DecodeCase{"QuotedDelimiterAndLineEnds", u"\"x\ty\"\t\"l\nm\"\t\"c\rd\"\t\"e\r\nf\"\n"_qs, tab,
                   {{u"x\ty"_qs, u"l\nm"_qs, u"c\rd"_qs, u"e\r\nf"_qs}}},
        DecodeCase{"DoubledQuotes", u"\"say \"\"hi\"\"\"\t\"\"\"\"\"\""_qs, tab, {{u"say \"hi\""_qs, u"\"\""_qs}}},
        DecodeCase{"FieldOfTwoQuotesIsEmpty", u"\"\"\tb"_qs, tab, {{u""_qs, u"b"_qs}}},
        DecodeCase{"QuoteInsideUnquotedFieldIsOrdinary", u"ab\"c\"d\te\"\n"_qs, tab, {{u"ab\"c\"d"_qs, u"e\""_qs}}},
        DecodeCase{"CharacterAfterClosingQuoteIsAppended", u"\"ab\"c\t\"x\"\"\"y"_qs, tab, {{u"abc"_qs, u"x\"y"_qs}}},
        DecodeCase{"RaggedRecordsKeepTheirLengths", u"a\tb\tc\nd\n\te"_qs, tab,
                   {{u"a"_qs, u"b"_qs, u"c"_qs}, {u"d"_qs}, {u""_qs, u"e"_qs}}},
        DecodeCase{"CommaDelimiterLeavesTabsAlone", u"a,\"b,c\"\td\n"_qs, comma, {{u"a"_qs, u"b,c\td"_qs}}},
        DecodeCase{"NonBmpCharacters", u"\U0001F600\t\"x\U0001F600\"\n\U0001F44D\U0001F3FD"_qs, tab,
                   {{u"\U0001F600"_qs, u"x\U0001F600"_qs}, {u"\U0001F44D\U0001F3FD"_qs}}}),
    caseName<DecodeCase>);

class DelimitedParserUnterminated : public ::testing::TestWithParam<QString> {};

TEST_P(DelimitedParserUnterminated, FailsWithNoResult) {
    try {
        const Records records = SpreadsheetCodec::decode(GetParam(), QChar(tab));
        FAIL() << "decoded " << records.size() << " records";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.code(), 1);
        EXPECT_EQ(error.detail(), u"The CSV contains an unterminated quoted field."_qs);
    }
}

// The second input has a complete first record, which must not come back either once the quote in
// the next line stays open. In the third, the two quotes after x are one literal quote, so the
// field is still open when the line feed arrives.
INSTANTIATE_TEST_SUITE_P(DelimitedParser, DelimitedParserUnterminated,
                         ::testing::Values(u"\""_qs, u"a\tb\n\"c\td\ne"_qs, u"\"x\"\"\n"_qs));

// decode always joins CR LF into one character; a caller feeding them one by one relies on the
// parser swallowing the LF that follows a record-ending CR.
TEST(DelimitedParser, SwallowsOnlyTheLineFeedAfterACarriageReturn) {
    DelimitedParser parser{QChar(tab)};
    EXPECT_EQ(parser.consume(u"a"), std::nullopt);
    EXPECT_EQ(parser.consume(u"\r"), QStringList{u"a"_qs});
    EXPECT_EQ(parser.consume(u"\n"), std::nullopt);
    // The LF before this was swallowed with the first CR, so this CR ends a record of its own, and
    // so does the next: two blank lines of one empty field.
    EXPECT_EQ(parser.consume(u"\r"), QStringList{u""_qs});
    EXPECT_EQ(parser.consume(u"\r"), QStringList{u""_qs});
    EXPECT_EQ(parser.consume(u"b"), std::nullopt);
    EXPECT_EQ(parser.finish(), QStringList{u"b"_qs});
}

TEST(DelimitedParser, FinishGivesNothingWhenNoRecordIsOpen) {
    DelimitedParser fresh{QChar(tab)};
    EXPECT_EQ(fresh.finish(), std::nullopt);

    DelimitedParser ended{QChar(tab)};
    EXPECT_EQ(ended.consume(u"\"\""), std::nullopt); // not a quote: an ordinary two-unit character
    // The pair arrives as one character and closes the record at once, so finish has nothing left
    // to return.
    EXPECT_EQ(ended.consume(u"\r\n"), QStringList{u"\"\""_qs});
    EXPECT_EQ(ended.finish(), std::nullopt);
}

struct EncodeCase {
    const char* name;
    friend void PrintTo(const EncodeCase& c, std::ostream* out) { *out << c.name; }
    Records records;
    char16_t delimiter;
    QString expected;
};

class SpreadsheetCodecEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(SpreadsheetCodecEncode, WritesTheText) {
    const EncodeCase& c = GetParam();
    EXPECT_EQ(SpreadsheetCodec::encode(c.records, QChar(c.delimiter)), c.expected);
}

// A field is quoted when it holds the delimiter in use, a quote, CR or LF; a tab stays bare under
// comma. A lone empty field is written as two quotes, because a bare one would vanish at the end
// of the text. A record without fields becomes an empty line, which decode reads back as one empty
// field, so the round-trip cases hold no such record.
INSTANTIATE_TEST_SUITE_P(
    SpreadsheetCodec, SpreadsheetCodecEncode,
    ::testing::Values(
        EncodeCase{"EmptyList", {}, tab, u""_qs},
        EncodeCase{"QuotesOnlyTheLineFeedField", {{u"plain"_qs, u""_qs, u"line\nbreak"_qs}}, tab,
                   u"plain\t\t\"line\nbreak\""_qs},
        EncodeCase{"QuotesDelimiterCarriageReturnAndQuote", {{u"a\tb"_qs, u"c\rd"_qs, u"say \"hi\""_qs}}, tab,
                   u"\"a\tb\"\t\"c\rd\"\t\"say \"\"hi\"\"\""_qs},
        EncodeCase{"QuoteOnlyField", {{u"\""_qs}}, tab, u"\"\"\"\""_qs},
        EncodeCase{"RecordsJoinedBySingleLineFeed", {{u"a"_qs, u"b"_qs}, {u"c"_qs}}, tab, u"a\tb\nc"_qs},
        EncodeCase{"RecordWithoutFieldsIsEmptyLine", {{u"a"_qs}, {}, {u"b"_qs}}, tab, u"a\n\nb"_qs},
        EncodeCase{"LoneEmptyFieldIsQuoted", {{u"a"_qs}, {u""_qs}, {u"b"_qs}, {u""_qs}}, tab, u"a\n\"\"\nb\n\"\""_qs},
        EncodeCase{"SeveralEmptyFieldsStayBare", {{u""_qs, u""_qs}}, tab, u"\t"_qs},
        EncodeCase{"CommaDelimiter", {{u"a,b"_qs, u"c\td"_qs}}, comma, u"\"a,b\",c\td"_qs},
        EncodeCase{"NonBmpCharacterUnquoted", {{u"\U0001F600"_qs}}, tab, u"\U0001F600"_qs},
        // Bare at the start of a CSV file, it would be read as the file's byte-order mark.
        EncodeCase{"LeadingUFEFFQuoted", {{u"\uFEFFid"_qs, u"a\uFEFF"_qs}}, comma, u"\"\uFEFFid\",a\uFEFF"_qs}),
    caseName<EncodeCase>);

struct RoundTripCase {
    const char* name;
    friend void PrintTo(const RoundTripCase& c, std::ostream* out) { *out << c.name; }
    Records records;
};

class SpreadsheetCodecRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(SpreadsheetCodecRoundTrip, DecodeGivesTheRecordsBack) {
    // The cell holding both a tab and a comma must be quoted under either delimiter, for a
    // different character each time.
    for (const char16_t delimiter : {tab, comma}) {
        const QString text = SpreadsheetCodec::encode(GetParam().records, QChar(delimiter));
        EXPECT_EQ(SpreadsheetCodec::decode(text, QChar(delimiter)), GetParam().records)
            << "delimiter " << int(delimiter);
    }
}

// Empty cells at the end are the delicate ones: a, b and an empty cell encode to a, LF, b, LF and
// two quotes. Without the quotes the text would end in a line feed, which adds no record, and
// decode would return two records instead of three.
INSTANTIATE_TEST_SUITE_P(
    SpreadsheetCodec, SpreadsheetCodecRoundTrip,
    ::testing::Values(
        RoundTripCase{"ColumnEndingInEmptyCell", {{u"a"_qs}, {u"b"_qs}, {u""_qs}}},
        RoundTripCase{"SingleEmptyCell", {{u""_qs}}},
        RoundTripCase{"EmptyCellsInsideAndAtEnd", {{u"x"_qs, u""_qs}, {u""_qs}}},
        RoundTripCase{"ColumnStartingWithEmptyCells", {{u""_qs}, {u""_qs}, {u"a"_qs}}},
        RoundTripCase{"RowOfEmptyCells", {{u""_qs, u""_qs, u""_qs}}},
        RoundTripCase{"SpecialCharacters",
                      {{u"plain"_qs, u""_qs, u"line\nbreak"_qs},
                       {u"a\tb,c"_qs, u"\"q\""_qs, u"\r\n"_qs, u"\r"_qs},
                       {u"ab\"c"_qs}}},
        RoundTripCase{"NonBmpAndCombining", {{u"\U0001F600"_qs, u"e\u0301"_qs}, {u"\U0001F44D\U0001F3FD\n"_qs}}}),
    caseName<RoundTripCase>);

} // namespace
} // namespace orvik
