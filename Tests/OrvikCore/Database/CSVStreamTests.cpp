/*
 * Feeds small CSV files to CSVStream and checks the records it returns, the limits it enforces and
 * the refusals it throws. Most cases are rows of one parameterised test: the bytes are written to
 * a temporary file, next() is called until it gives nothing or throws, and the records gathered so
 * far are compared in either case. Two separate tests cover what a table of bytes can't express, a
 * path that is no regular file and a cancellation between two records.
 */
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Database/CSVStream.h"

#include "Support/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>

#include <sys/stat.h>

namespace orvik {
namespace {

using Records = QList<QStringList>;
// Passed where a limit isn't under test, so that a refusal can come only from the limit the case
// sets itself.
constexpr qsizetype unlimited = std::numeric_limits<qsizetype>::max();

// One input with its expected outcome. It is filled by position, so the order of the fields
// matters: a case that sets a late one, such as maxRowBytes, must spell out all those before it.
struct StreamCase {
    const char* name;
    // GoogleTest finds this by argument lookup and prints the short name in place of the whole
    // struct, whose bytes can run to hundreds of thousands.
    friend void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }
    QByteArray bytes;
    Records expected;
    const char* error = nullptr; // the refusal after the expected records, if any
    std::uint8_t delimiter = ',';
    CSVEncoding encoding = CSVEncoding::utf8;
    qsizetype maxColumns = unlimited;
    qsizetype maxFieldBytes = CSVStream::defaultFieldBytes;
    qsizetype maxRowBytes = unlimited;
};

// GoogleTest builds the test's name from this, so case names must be unique and hold only letters,
// digits and underscores.
std::string caseName(const ::testing::TestParamInfo<StreamCase>& row) {
    return row.param.name;
}

// Writes the bytes unchanged, without text mode, so line ends and invalid sequences reach the
// stream as given. ASSERT macros can't be used in a function that returns a value, so a failure is
// only recorded and the path is returned anyway.
QString writeFile(const QTemporaryDir& folder, const QByteArray& bytes) {
    const QString path = folder.filePath(QStringLiteral("input.csv"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        ADD_FAILURE() << "cannot write " << path.toStdString();
    return path;
}

class CSVStreamRead : public ::testing::TestWithParam<StreamCase> {};

TEST_P(CSVStreamRead, GivesTheRecords) {
    const StreamCase& c = GetParam();
    QTemporaryDir folder;
    CSVOptions options;
    options.delimiter = c.delimiter;
    options.encoding = c.encoding;
    CSVStream stream(writeFile(folder, c.bytes), options, c.maxColumns, c.maxFieldBytes, c.maxRowBytes);
    Records records;
    try {
        // Records are gathered one at a time outside the try block, so those read before a refusal
        // are still there to compare. In ThirdColumn the record x,y is returned first and only the
        // next call throws.
        while (std::optional<QStringList> record = stream.next())
            records.append(*record);
        EXPECT_EQ(c.error, nullptr) << "no refusal";
        // Once ended, a stream stays ended.
        EXPECT_FALSE(stream.next().has_value());
    } catch (const DatabaseError& error) {
        // An unexpected refusal stops the test here with its own text, before the null pointer is
        // used as the expected message.
        ASSERT_NE(c.error, nullptr) << error.detail().toStdString();
        EXPECT_EQ(error.detail(), QString::fromUtf8(c.error));
        EXPECT_EQ(error.code(), 1);
    }
    // Reached after a normal end and after an expected refusal alike, so a case with an error also
    // proves which records came before it.
    EXPECT_EQ(records, c.expected);
}

// One byte over the 199999-byte field limit and twice the 100000-byte record limit used below, so
// the same text serves both refusals.
const QByteArray longField = QByteArray(200000, 'x');

// Limits are inclusive. With 5 bytes per record, "ab,c" and its CR make exactly 5 and pass, as the
// LF after the CR isn't counted, while "ab,cd" and its LF make 6 and are refused. Field limits
// count the decoded text: the quoted case with the doubled quote yields four bytes, a, b, a quote
// and c, against a limit of 3. A trailing delimiter opens one more empty field, so "a,b," has
// three columns and breaks a limit of two.
INSTANTIATE_TEST_SUITE_P(
    CSVStream, CSVStreamRead,
    ::testing::Values(
        StreamCase{"EmptyFile", "", {}},
        StreamCase{"NoLineEnd", "a,b", {{"a", "b"}}},
        StreamCase{"FinalLineFeedAddsNoRecord", "a,b\n", {{"a", "b"}}},
        StreamCase{"LoneLineFeedIsOneEmptyField", "\n", {{""}}},
        StreamCase{"MixedLineEnds", "a\r\nb\rc\nd", {{"a"}, {"b"}, {"c"}, {"d"}}},
        StreamCase{"TwoCarriageReturns", "a\r\r", {{"a"}, {""}}},
        StreamCase{"QuotedDelimiter", "\"x,y\",z", {{"x,y", "z"}}},
        StreamCase{"DoubledQuote", "\"a\"\"b\"", {{"a\"b"}}},
        StreamCase{"TwoQuotesAreEmpty", "\"\"", {{""}}},
        StreamCase{"QuoteInsideUnquotedField", "ab\"c,d", {{"ab\"c", "d"}}},
        StreamCase{"BytesAfterClosingQuoteJoin", "\"ab\"cd,e", {{"abcd", "e"}}},
        StreamCase{"QuotedLineEndsKept", "\"a\r\nb\"\nc", {{"a\r\nb"}, {"c"}}},
        StreamCase{"ClosingQuoteThenCarriageReturn", "\"a\"\rb", {{"a"}, {"b"}}},
        StreamCase{"Unterminated", "\"abc", {}, "The CSV contains an unterminated quoted field."},
        StreamCase{"TwoColumnsFit", "a,b\n", {{"a", "b"}}, nullptr, ',', CSVEncoding::utf8, 2},
        StreamCase{"ThirdColumn", "x,y\na,b,c\n", {{"x", "y"}}, "CSV row exceeds its field/byte limit.", ',',
                   CSVEncoding::utf8, 2},
        StreamCase{"TrailingDelimiterBeforeLineFeed", "a,b,\n", {}, "CSV row exceeds its field/byte limit.", ',',
                   CSVEncoding::utf8, 2},
        StreamCase{"TrailingDelimiterAtEnd", "a,b,", {}, "CSV row exceeds its field/byte limit.", ',',
                   CSVEncoding::utf8, 2},
        StreamCase{"FieldAtLimit", "abc,d", {{"abc", "d"}}, nullptr, ',', CSVEncoding::utf8, unlimited, 3},
        StreamCase{"FieldOverLimit", "abcd", {}, "A CSV field exceeds the 3-byte import limit.", ',',
                   CSVEncoding::utf8, unlimited, 3},
        StreamCase{"QuotedFieldOverLimit", "\"ab\"\"c\"", {}, "A CSV field exceeds the 3-byte import limit.", ',',
                   CSVEncoding::utf8, unlimited, 3},
        StreamCase{"LongFieldAcrossChunks", longField + ",\"" + longField + "\"", {{longField, longField}}},
        StreamCase{"LongFieldOverLimitAcrossChunks", longField, {}, "A CSV field exceeds the 199999-byte import limit.",
                   ',', CSVEncoding::utf8, unlimited, 199999},
        // The record counter counts the line end but not the look-ahead LF of CR LF.
        StreamCase{"RecordAtByteLimit", "ab,c\r\nd", {{"ab", "c"}, {"d"}}, nullptr, ',', CSVEncoding::utf8, unlimited,
                   CSVStream::defaultFieldBytes, 5},
        StreamCase{"RecordOverByteLimit", "ab,cd\n", {}, "CSV row exceeds its field/byte limit.", ',',
                   CSVEncoding::utf8, unlimited, CSVStream::defaultFieldBytes, 5},
        StreamCase{"LongRecordOverByteLimit", longField, {}, "CSV row exceeds its field/byte limit.", ',',
                   CSVEncoding::utf8, unlimited, CSVStream::defaultFieldBytes, 100000},
        StreamCase{"InvalidUtf8", "ok\n\xC3(", {{"ok"}}, "The CSV encoding is invalid. Choose the matching encoding."},
        StreamCase{"Latin1", "\xC3(", {{QString::fromLatin1("\xC3(")}}, nullptr, ',', CSVEncoding::latin1},
        // Only the three bytes at the very start of a UTF-8 file are its mark; every other U+FEFF is text.
        StreamCase{"ByteOrderMarkAtTheStartRemoved", "\xEF\xBB\xBFid", {{"id"}}},
        StreamCase{"ByteOrderMarkThenUFEFFInTheFirstField", "\xEF\xBB\xBF" "a\xEF\xBB\xBF" "b,c",
                   {{QStringLiteral("a\uFEFFb"), "c"}}},
        StreamCase{"ByteOrderMarkAlone", "\xEF\xBB\xBF", {}},
        StreamCase{"ByteOrderMarkThenLineEnd", "\xEF\xBB\xBF\n", {{""}}},
        StreamCase{"TwoByteOrderMarks", "\xEF\xBB\xBF\xEF\xBB\xBFid", {{QStringLiteral("\uFEFFid")}}},
        StreamCase{"UFEFFInTheFirstFieldWithoutAMark", "a\xEF\xBB\xBF" "b,c", {{QStringLiteral("a\uFEFFb"), "c"}}},
        StreamCase{"QuotedUFEFFAtTheStart", "\"\xEF\xBB\xBFid\",x", {{QStringLiteral("\uFEFFid"), "x"}}},
        StreamCase{"ByteOrderMarkStartingALaterField", "a\n\"\xEF\xBB\xBF\",\xEF\xBB\xBF" "b",
                   {{"a"}, {QStringLiteral("\uFEFF"), QStringLiteral("\uFEFFb")}}},
        StreamCase{"ByteOrderMarkAsLatin1", "\xEF\xBB\xBFid", {{QString::fromLatin1("\xEF\xBB\xBFid")}}, nullptr,
                   ',', CSVEncoding::latin1},
        // A quote after the file's leading mark opens quoting, as it would at the start of the field.
        StreamCase{"ByteOrderMarkThenQuotedFields", "\xEF\xBB\xBF\"id\",\"name\"\n\"5\",x",
                   {{"id", "name"}, {"5", "x"}}},
        StreamCase{"ByteOrderMarkThenQuotedDelimiter", "\xEF\xBB\xBF\"id,x\",name",
                   {{"id,x", "name"}}},
        StreamCase{"ByteOrderMarkThenQuoteInALaterRecord", "a\n\xEF\xBB\xBF\"b\"",
                   {{"a"}, {QStringLiteral("\uFEFF\"b\"")}}},
        StreamCase{"ByteOrderMarkThenQuoteAsLatin1", "\xEF\xBB\xBF\"id\"",
                   {{QString::fromLatin1("\xEF\xBB\xBF\"id\"")}}, nullptr, ',', CSVEncoding::latin1},
        StreamCase{"TabDelimiter", "a\tb,c", {{"a", "b,c"}}, nullptr, '\t'},
        StreamCase{"Utf8Text", "\xC3\xA9t\xC3\xA9,\xE2\x82\xAC",
                   {{QStringLiteral("\u00E9t\u00E9"), QStringLiteral("\u20AC")}}}),
    caseName);

// A plain blocking open of a pipe waits until someone opens its other end. Nobody does here, so
// the constructor has to refuse the path without waiting, or the test would hang.
TEST(CSVStream, RefusesAFifo) {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("pipe.csv"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    const DatabaseError error =
        test::expectThrow<DatabaseError>([&] { CSVStream stream(path, CSVOptions(), unlimited); });
    // The same code as for the refusals of malformed content above; only the detail tells them
    // apart.
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.detail(), u"Choose a regular CSV file.");
}

// next() takes no token; it finds the one the Scope has put in force, so the scope must outlive
// the calls. The second record is still unread in the file when the token is cancelled, and the
// call must throw instead of returning it.
TEST(CSVStream, StopsBeforeARecordOnceCancelled) {
    QTemporaryDir folder;
    CSVStream stream(writeFile(folder, "a\nb\n"), CSVOptions(), unlimited);
    CancellationToken token;
    const CancellationToken::Scope scope(token);
    EXPECT_EQ(stream.next(), QStringList{"a"});
    token.cancel();
    EXPECT_THROW(stream.next(), Cancelled);
}

} // namespace
} // namespace orvik
