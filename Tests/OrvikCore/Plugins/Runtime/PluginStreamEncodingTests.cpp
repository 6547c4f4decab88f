/*
 * Checks the encoding layer of plugin streams in both directions: rows written as CSV or typed
 * JSON Lines, lines split out of a byte source, and files read back into columns and typed values.
 * Tests that read a transfer put the bytes into a temporary file and turn the result into an
 * Outcome, either the rows or the text of the failure, so a table of cases can state both alike.
 * The line reader is mostly fed from memory instead, where the test decides how many bytes come
 * per read and sees how many were taken. The last tests call the column and cell rules directly,
 * without a file.
 */
#include "OrvikCore/Plugins/Runtime/PluginStreamEncoding.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/Json.h"
#include "Support/TestSupport.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstring>
#include <limits>
#include <variant>

using namespace orvik;
using test::expectThrow;

namespace {

// Leaving the value out gives std::nullopt, which is not the same as a present but empty array: a
// null cell must have no value at all, and plugin("null", "") is refused as an invalid cell.
PluginSQLValue plugin(const char* type, std::optional<QByteArray> value = std::nullopt) {
    return PluginSQLValue{QString::fromUtf8(type), std::move(value)};
}

PluginSQLValue text(const QByteArray& value) { return plugin("text", value); }

// An in-memory source that hands out at most `pieces(i)` bytes on the i-th read and counts what
// was consumed.
struct MemorySource {
    QByteArray bytes;
    // Can still be read after the reader has thrown, which is how a test sees how far into the
    // input it went.
    qsizetype offset = 0;
    // A replacement must return at least 1 while bytes remain, because a read of 0 bytes is how
    // the end of the input is told.
    std::function<qsizetype()> piece = [] { return std::numeric_limits<qsizetype>::max(); };

    // The callback keeps a pointer to this source, so the source must outlive the reader and stay
    // where it is.
    PluginLineReader reader() {
        return PluginLineReader([this](char* into, qsizetype capacity) {
            // With 10 bytes, offset 7 and a piece of 5 the count is 3. Once offset reaches the
            // size the count is 0, the sign for the end of the input.
            const qsizetype count = std::min({capacity, bytes.size() - offset, piece()});
            std::memcpy(into, bytes.constData() + offset, static_cast<std::size_t>(count));
            offset += count;
            return count;
        });
    }
};

QList<QByteArray> allLines(PluginLineReader reader) {
    QList<QByteArray> lines;
    // An empty line is an optional that holds an empty array, so it does not end the loop; only
    // std::nullopt does.
    while (std::optional<QByteArray> line = reader.next())
        lines.append(*line);
    return lines;
}

// A transfer read from a file: its columns and rows, or the text of the failure.
struct Transfer {
    QStringList columns;
    QList<QList<PluginSQLValue>> rows;
};
using Outcome = std::variant<Transfer, QString>;

// Opening, header and rows are read inside one try block, so a failure at any of these points
// gives the same kind of outcome, and rows read before it are dropped.
Outcome readTransfer(const QByteArray& bytes, PluginStreamFormat format) {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("input"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    // Closing writes out the buffer of QFile; without it the reader could find a shorter file.
    file.close();
    try {
        PluginStreamReader reader(path, format);
        Transfer transfer{reader.columns(), {}};
        while (std::optional<QList<PluginSQLValue>> row = reader.next())
            transfer.rows.append(*row);
        EXPECT_EQ(reader.rowCount(), transfer.rows.size());
        return transfer;
    } catch (const DatabaseError& error) {
        // The code is checked here for each transfer that fails with a database error, so the
        // tables of cases need to hold only the text.
        EXPECT_EQ(error.code(), 1) << error.detail().toStdString();
        return error.detail();
    } catch (const JsonError& error) {
        // The prefix keeps errors of the JSON reader apart from the stream's own sentences.
        return QStringLiteral("JSON: ") + error.description();
    }
}

// Success has a text of its own, so a comparison that fails prints the reason of the failure where
// std::get would throw.
QString failureOf(const Outcome& outcome) {
    return std::holds_alternative<QString>(outcome) ? std::get<QString>(outcome) : QStringLiteral("(read)");
}

QByteArray typedHeader(const QByteArray& columns) {
    return "{\"format\":\"orvik-sqlite-jsonl-1\",\"columns\":" + columns + "}\n";
}

const QString invalidColumns = pluginStreamSentence::invalidColumns.toString();
const QString invalidCell = pluginStreamSentence::invalidCell.toString();
const QString invalidTyped = QStringLiteral("Invalid typed query parameter.");

} // namespace

// MARK: - Writer

TEST(PluginStreamEncodingTest, WritesBothFormatsByteForByte) {
    const QList<PluginSQLValue> row{plugin("null"), text(""), text("a\"b"), plugin("integer", "-9223372036854775808"),
                                    plugin("real", "0.1"), plugin("blob", "AAE=")};
    // CSV puts quotes around each field, numbers too, and doubles a quote inside: a"b becomes
    // "a""b". The null and the empty text both come out as "", so CSV cannot tell them apart
    // later.
    EXPECT_EQ(PluginStreamEncoding::row(row, u"csv"), "\"\",\"\",\"a\"\"b\",\"-9223372036854775808\",\"0.1\",\"AAE=\"\r\n");
    EXPECT_EQ(PluginStreamEncoding::header({"id", "na\"me"}, u"csv"), "\"id\",\"na\"\"me\"\r\n");
    // The slash is written as \/ while é stays as UTF-8 bytes; the comparison is on bytes, so
    // another valid JSON spelling of the same header fails.
    EXPECT_EQ(PluginStreamEncoding::header({"id", "é/x"}, u"typed-jsonl"),
              "{\"format\":\"orvik-sqlite-jsonl-1\",\"columns\":[\"id\",\"é\\/x\"]}\n");
    EXPECT_EQ(PluginStreamEncoding::row({plugin("null"), text("")}, u"typed-jsonl"),
              "[{\"type\":\"null\"},{\"type\":\"text\",\"value\":\"\"}]\n");

    // Names match exactly, so CSV in capitals is refused. The row call gets no values at all,
    // which shows that the format is checked even when there is nothing to write.
    for (const QStringView format : {u"CSV", u"jsonl", u""}) {
        EXPECT_EQ(expectThrow<DatabaseError>([&] { PluginStreamEncoding::header({"a"}, format); }).detail(),
                  pluginStreamSentence::unsupportedFormat);
        EXPECT_EQ(expectThrow<DatabaseError>([&] { PluginStreamEncoding::row({}, format); }).detail(),
                  pluginStreamSentence::unsupportedFormat);
    }
}

TEST(PluginStreamEncodingTest, WrittenStreamsReadBackExactly) {
    const QStringList columns{"a", "b", "c"};
    // The integers are the two ends of the 64-bit range and the reals include the smallest and
    // largest positive doubles, where a detour through another number type would lose digits. The
    // last text holds a line end and quotes, so a CSV record spans two lines and cannot be found
    // by splitting at line feeds.
    const QList<QList<PluginSQLValue>> rows{
        {plugin("integer", "9223372036854775807"), plugin("integer", "-9223372036854775808"), plugin("real", "0.1")},
        {plugin("real", "5e-324"), plugin("real", "1.7976931348623157e+308"), plugin("blob", "AP8=")},
        {plugin("null"), text(""), text("line\r\nbreak, \"quoted\" é")},
    };
    for (const PluginStreamFormat format : {PluginStreamFormat::typedJsonl, PluginStreamFormat::csv}) {
        SCOPED_TRACE(pluginStreamFormatName(format).toString().toStdString());
        QByteArray bytes = PluginStreamEncoding::header(columns, format);
        for (const auto& row : rows)
            bytes += PluginStreamEncoding::row(row, format);
        const Outcome outcome = readTransfer(bytes, format);
        // Stops here on a failed read, since std::get below would throw on an Outcome that holds a
        // text.
        ASSERT_EQ(failureOf(outcome), QStringLiteral("(read)"));
        const Transfer& transfer = std::get<Transfer>(outcome);
        EXPECT_EQ(transfer.columns, columns);
        if (format == PluginStreamFormat::typedJsonl) {
            EXPECT_EQ(transfer.rows, rows);
            continue;
        }
        // CSV keeps only the texts: NULL and empty text alike.
        ASSERT_EQ(transfer.rows.size(), rows.size());
        // Each expected cell is text, whatever type was written: the integer comes back as text
        // with the same digits, and the null, which has no value, becomes empty text through
        // value_or.
        for (qsizetype r = 0; r < rows.size(); ++r)
            for (qsizetype c = 0; c < columns.size(); ++c)
                EXPECT_EQ(transfer.rows[r][c], text(rows[r][c].value.value_or(QByteArray())));
    }
}

// MARK: - Line reader

TEST(PluginLineReaderTest, SplitsLinesAtLineFeedsOnly) {
    // A line feed ends a line and does not start another, so "\n" is one empty line and an empty
    // input is none. A carriage return is an ordinary byte of its line: "a\r\n" gives "a\r", and
    // dropping it is left to the caller.
    const struct {
        QByteArray input;
        QList<QByteArray> lines;
    } cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb\r\n", {"a\r", "b\r"}},
        {"a\n\nb\n\n", {"a", "", "b", ""}},
        {"a\rb\n", {"a\rb"}},
    };
    for (const auto& row : cases) {
        MemorySource source{row.input};
        EXPECT_EQ(allLines(source.reader()), row.lines) << row.input.toStdString();
    }
}

TEST(PluginLineReaderTest, RandomShortReadsGiveTheSameLines) {
    // A fixed seed makes a failure repeat with the same lines and the same read sizes.
    QRandomGenerator random(20240611);
    QByteArray input;
    QList<QByteArray> expected;
    for (int index = 0; index < 400; ++index) {
        // Indexes divisible by 50 get up to 199,999 bytes, the others up to 299, so some lines
        // span many reads while many short ones share a read. A length of 0 is possible and covers
        // empty lines.
        QByteArray line(random.bounded(index % 50 == 0 ? 200000 : 300), 'x');
        // Only the letters a to z are used, so the line feeds added below are the only ones in the
        // input and expected stays right.
        for (char& byte : line)
            byte = static_cast<char>('a' + random.bounded(26));
        if (index % 7 == 0)
            line.append('\r');
        expected.append(line);
        input += line + '\n';
    }
    // The last index, 399, is divisible by 7, so that line ends in a carriage return and is not
    // empty. An empty last line would vanish with its line feed and no longer match expected.
    input.chop(1); // the last line has no line feed
    for (int round = 0; round < 5; ++round) {
        MemorySource source{input};
        // Rounds 0 and 1 give 1 to 7 bytes per read, the later ones 1 to 70,000. The added 1 keeps
        // the count above 0, which would end the input early.
        source.piece = [&] { return 1 + random.bounded(round < 2 ? 7 : 70000); };
        EXPECT_EQ(allLines(source.reader()), expected) << "round " << round;
    }
}

TEST(PluginLineReaderTest, RefusesLinesOverOneMebibyte) {
    constexpr qsizetype limit = 1048576;
    // The limit counts the bytes before the line feed, and a carriage return is one of them:
    // 1,048,575 letters and a "\r" just fit, while 1,048,576 letters and a "\r" are one byte too
    // long. A last line without a line feed has the same limit.
    const struct {
        QByteArray input;
        bool accepted;
    } cases[] = {
        {QByteArray(limit, 'x') + "\nok\n", true},
        {QByteArray(limit, 'x'), true},
        {QByteArray(limit - 1, 'x') + "\r\n", true},
        {QByteArray(limit + 1, 'x') + "\n", false},
        {QByteArray(limit, 'x') + "\r\n", false},
        {QByteArray(limit + 1, 'x'), false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.input.size());
        MemorySource source{row.input};
        PluginLineReader reader = source.reader();
        if (row.accepted) {
            // The position of the first line feed equals the length of the line before it; an
            // accepted input without one is exactly limit bytes long.
            EXPECT_EQ(reader.next()->size(), row.input.indexOf('\n') < 0 ? limit : row.input.indexOf('\n'));
        } else {
            EXPECT_EQ(expectThrow<DatabaseError>([&] { reader.next(); }).detail(), pluginStreamSentence::lineTooLong);
        }
    }

    // An unfinished line is refused before its end is read.
    MemorySource endless{QByteArray(8 * limit, 'x')};
    PluginLineReader reader = endless.reader();
    EXPECT_EQ(expectThrow<DatabaseError>([&] { reader.next(); }).detail(), pluginStreamSentence::lineTooLong);
    // Reading ahead past the limit is allowed, but of the 8 MiB offered less than 2 MiB may be
    // taken, so a file without line feeds cannot fill the memory.
    EXPECT_LT(endless.offset, 2 * limit);
}

TEST(PluginLineReaderTest, StopsWhenTheTaskIsCancelled) {
    MemorySource source{"a\nb\n"};
    PluginLineReader reader = source.reader();
    EXPECT_EQ(reader.next(), QByteArray("a"));
    CancellationToken token;
    // The token reaches the reader through the scope, not as an argument, so it counts only while
    // the scope lives.
    const CancellationToken::Scope scope(token);
    token.cancel();
    // The source hands out as much as the reader asks for, so the line "b" can be in the buffer
    // already; cancellation must win over a line that is ready.
    expectThrow<Cancelled>([&] { reader.next(); });
}

TEST(PluginLineReaderTest, ReadsAnOpenFileAndRefusesOtherThanRegularFiles) {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("lines"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("one\ntwo");
    file.close();
    EXPECT_EQ(allLines(PluginLineReader::open(path)), (QList<QByteArray>{"one", "two"}));

    ASSERT_TRUE(QFile::link(path, folder.filePath(QStringLiteral("link"))));
    // The link leads to a file that was just read without trouble, so it is refused for being a
    // link. It fails with FileError, the folder below with DatabaseError, so a caller has to
    // handle both.
    expectThrow<FileError>([&] { PluginLineReader::open(folder.filePath(QStringLiteral("link"))); });
    EXPECT_EQ(expectThrow<DatabaseError>([&] { PluginLineReader::open(folder.path()); }).code(), 1);
}

// MARK: - Reading typed JSON Lines

TEST(PluginStreamReaderTest, AppliesTheTypedJsonLinesRules) {
    const QByteArray header = typedHeader("[\"a\"]");
    const QByteArray one = "[{\"type\":\"integer\",\"value\":\"1\"}]";
    // A line must be one whole JSON document, so a blank line is an error and not skipped, and two
    // final line feeds make such a line. Row numbers leave out the header: in "too few values" the
    // empty array is row 2. The last two inputs would still look well formed if the line were
    // pasted between {"": and }, once as a further member and once as a second document, so they
    // show that text after the array is refused.
    const struct {
        const char* label;
        QByteArray input;
        QString failure; // empty: read; "JSON" prefix: the JSON reader's error
        // Compared only when the case is expected to be read.
        qsizetype rows = 0;
    } cases[] = {
        {"no final line feed", header + one + "\n" + one, {}, 2},
        {"CR LF line ends", "{\"format\":\"orvik-sqlite-jsonl-1\",\"columns\":[\"a\"]}\r\n" + one + "\r\n" + one + "\r\n", {}, 2},
        {"header only", header, {}, 0},
        {"extra header key", "{\"columns\":[\"a\"],\"x\":1,\"format\":\"orvik-sqlite-jsonl-1\"}\n" + one, {}, 1},
        {"null without a value", header + "[{\"type\":\"null\"}]\n", {}, 1},
        {"two final line feeds", header + one + "\n\n", "JSON"},
        {"blank line", header + "\n" + one + "\n", "JSON"},
        {"empty file", "", pluginStreamSentence::missingTypedHeader.toString()},
        {"format in other case", "{\"format\":\"Orvik-SQLite-JSONL-1\",\"columns\":[\"a\"]}\n",
         pluginStreamSentence::notTypedTransfer.toString()},
        {"object per line", "{\"id\":1,\"name\":\"x\"}\n{\"id\":2}\n", "JSON"},
        {"columns not strings", "{\"format\":\"orvik-sqlite-jsonl-1\",\"columns\":[1]}\n", "JSON"},
        {"byte-order mark", "\xEF\xBB\xBF" + header, "JSON"},
        {"null with a value", header + "[{\"type\":\"null\",\"value\":\"\"}]\n", invalidCell},
        {"unknown type", header + "[{\"type\":\"textBytes\",\"value\":\"AA==\"}]\n", invalidTyped},
        {"bad integer", header + "[{\"type\":\"integer\",\"value\":\"1.5\"}]\n", invalidTyped},
        {"too few values", header + one + "\n[]\n", pluginStreamSentence::wrongFieldCount(2)},
        {"too many values", header + "[{\"type\":\"null\"},{\"type\":\"null\"}]\n", pluginStreamSentence::wrongFieldCount(1)},
        {"not an array", header + "{\"type\":\"null\"}\n", "JSON"},
        {"member after the row", header + one + ",\"b\":1\n", "JSON"},
        {"document after the row", header + one + "} {\"\":[]\n", "JSON"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        const Outcome outcome = readTransfer(row.input, PluginStreamFormat::typedJsonl);
        if (row.failure.isEmpty()) {
            ASSERT_EQ(failureOf(outcome), QStringLiteral("(read)"));
            EXPECT_EQ(std::get<Transfer>(outcome).columns, QStringList{"a"});
            EXPECT_EQ(std::get<Transfer>(outcome).rows.size(), row.rows);
        } else if (row.failure == u"JSON") {
            // Only the prefix is compared, because the wording belongs to the JSON reader.
            EXPECT_TRUE(failureOf(outcome).startsWith(u"JSON: ")) << failureOf(outcome).toStdString();
        } else {
            EXPECT_EQ(failureOf(outcome), row.failure);
        }
    }
}

// MARK: - Reading CSV

TEST(PluginStreamReaderTest, AppliesTheCSVRules) {
    // One mark is dropped at the very start of the file, before quotes are looked at; a U+FEFF
    // elsewhere stays part of the name. An empty line is a row with one empty field, so it is
    // valid with one column ("1", "", "2") but has the wrong number of fields with two. Row
    // numbers leave out the header, so there the blank line is row 2.
    const struct {
        const char* label;
        QByteArray input;
        QString failure;
        QStringList columns = {};
        QList<QByteArray> firstColumn = {};
    } cases[] = {
        {"byte-order mark", "\xEF\xBB\xBFid\r\n1\r\n", {}, {"id"}, {"1"}},
        {"byte-order mark before a quoted name", "\xEF\xBB\xBF\"id\"\r\n\"1\"\r\n", {}, {"id"}, {"1"}},
        {"U+FEFF inside the first name", "\xEF\xBB\xBF" "a\xEF\xBB\xBF" "b\r\n1\r\n", {}, {QStringLiteral("a\uFEFFb")}, {"1"}},
        {"U+FEFF starting the first name without a mark", "\"\xEF\xBB\xBFid\"\r\n1\r\n", {}, {QStringLiteral("\uFEFFid")},
         {"1"}},
        {"blank line, one column", "id\n1\n\n2\n", {}, {"id"}, {"1", "", "2"}},
        {"final line end adds no row", "id\r\n1\r\n", {}, {"id"}, {"1"}},
        {"header only", "a,b\n", {}, {"a", "b"}, {}},
        {"quoted fields", "\"a\",\"b\"\"\"\r\n\"\",\"x\"\r\n", {}, {"a", "b\""}, {""}},
        {"blank line, two columns", "a,b\n1,2\n\n", pluginStreamSentence::wrongFieldCount(2)},
        {"short row", "a,b\n1\n", pluginStreamSentence::wrongFieldCount(1)},
        {"empty file", "", pluginStreamSentence::missingCSVHeader.toString()},
        {"empty name", "a,\n", invalidColumns},
        {"equal names", "a,a\n", invalidColumns},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        const Outcome outcome = readTransfer(row.input, PluginStreamFormat::csv);
        if (!row.failure.isEmpty()) {
            EXPECT_EQ(failureOf(outcome), row.failure);
            continue;
        }
        ASSERT_EQ(failureOf(outcome), QStringLiteral("(read)"));
        const Transfer& transfer = std::get<Transfer>(outcome);
        EXPECT_EQ(transfer.columns, row.columns);
        QList<QByteArray> firstColumn;
        for (const auto& values : transfer.rows) {
            // CSV carries no types, so an empty field is text too and not null.
            for (const PluginSQLValue& value : values)
                EXPECT_EQ(value.type, u"text");
            // The value can be read without a check because text has one even when it is empty.
            firstColumn.append(*values.first().value);
        }
        EXPECT_EQ(firstColumn, row.firstColumn);
    }

    // The 65th column: the stream's own field limit speaks first, with code 1.
    QStringList names;
    for (int index = 0; index < 65; ++index)
        names.append(QStringLiteral("c%1").arg(index));
    // Only the failure itself is compared here, not its sentence; readTransfer checks the code.
    EXPECT_NE(failureOf(readTransfer(PluginStreamEncoding::csv(names), PluginStreamFormat::csv)), u"(read)");
    // The same names less one are 64 and are read, which shows that the count was the reason for
    // the refusal.
    names.removeLast();
    EXPECT_EQ(failureOf(readTransfer(PluginStreamEncoding::csv(names), PluginStreamFormat::csv)), u"(read)");
}

// MARK: - Column and cell rules

TEST(PluginStreamRulesTest, ColumnNames) {
    QStringList sixtyFour;
    for (int index = 0; index < 64; ++index)
        sixtyFour.append(QStringLiteral("c%1").arg(index));
    // An e followed by a combining acute accent: other code points than U+00E9, but the same text
    // after NFC normalization.
    const QString decomposed = QStringLiteral("e\u0301");
    // The length limit counts UTF-8 bytes, not characters: 510 letters and a two-byte é make 512
    // bytes and pass, 511 letters and é make 513 and fail. Names are compared after normalization
    // but with case, so "a" and "A" are two columns.
    const struct {
        const char* label;
        QStringList columns;
        bool accepted;
    } cases[] = {
        {"64 columns", sixtyFour, true},
        {"65 columns", sixtyFour + QStringList{"x"}, false},
        {"none", {}, false},
        {"case differs", {"a", "A"}, true},
        {"equal under NFC", {QStringLiteral("\u00e9"), decomposed}, false},
        {"512 bytes", {QString(510, u'x') + QStringLiteral("\u00e9")}, true},
        {"513 bytes", {QString(511, u'x') + QStringLiteral("\u00e9")}, false},
        {"empty", {"a", ""}, false},
        {"NUL", {QStringLiteral("a") + QChar(u'\0')}, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        if (row.accepted) {
            EXPECT_NO_THROW(checkPluginStreamColumns(row.columns));
            // The same names through a typed header line.
            EXPECT_EQ(pluginTypedStreamColumns(PluginStreamEncoding::header(row.columns, u"typed-jsonl").chopped(1)),
                      row.columns);
        } else {
            EXPECT_EQ(expectThrow<DatabaseError>([&] { checkPluginStreamColumns(row.columns); }).detail(), invalidColumns);
        }
    }
    // The stream has removed the file's mark already: every U+FEFF left is a character of a name.
    EXPECT_EQ(pluginCSVStreamColumns({QStringLiteral("\uFEFFi\uFEFFd"), QStringLiteral("\uFEFFx")}),
              (QStringList{QStringLiteral("\uFEFFi\uFEFFd"), QStringLiteral("\uFEFFx")}));
}

TEST(PluginStreamRulesTest, CellLimits) {
    // Blobs are measured after decoding. 65,536 and 65,537 bytes both take 87,384 Base64
    // characters (21,846 groups of 4), so the length of the text alone cannot tell them apart. The
    // 87,385 digits fail as an invalid cell and not as an invalid integer, so the length is
    // checked before the number is parsed.
    const struct {
        const char* label;
        PluginSQLValue value;
        QString failure;
    } cases[] = {
        {"text of 65,536 bytes", text(QByteArray(65536, 'x')), {}},
        {"text of 65,537 bytes", text(QByteArray(65537, 'x')), invalidCell},
        {"blob of 65,536 bytes", plugin("blob", QByteArray(65536, '\x01').toBase64()), {}},
        {"blob of 65,537 bytes", plugin("blob", QByteArray(65537, '\x01').toBase64()), invalidCell},
        {"value text over 87,384 bytes", plugin("integer", QByteArray(87385, '1')), invalidCell},
        {"integer extremes", plugin("integer", "-9223372036854775808"), {}},
        {"integer beyond 64 bits", plugin("integer", "9223372036854775808"), invalidTyped},
        {"null", plugin("null"), {}},
        {"null with a value", plugin("null", "1"), invalidCell},
        {"null with an empty value", plugin("null", ""), invalidCell},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        if (row.failure.isEmpty())
            EXPECT_NO_THROW(checkPluginStreamRow({row.value}, 1, 1));
        else
            EXPECT_EQ(expectThrow<DatabaseError>([&] { checkPluginStreamRow({row.value}, 1, 1); }).detail(), row.failure);
    }
    // Two columns are expected and one value is given; the 12 serves only to name the row in the
    // message.
    EXPECT_EQ(expectThrow<DatabaseError>([&] { checkPluginStreamRow({text("a")}, 2, 12); }).detail(),
              u"Input row 12 has the wrong number of fields.");
}
