/*
 * Runs the cell preview service against real SQLite files and hand-built byte arrays and compares
 * the outcome with fixed results. Fetch tests pass a schema, a loaded row and a column name, and
 * finishedResult() brings the future's preview or exception back into the test. Rendering tests
 * mostly call the static render() directly, with no database involved, while save tests write
 * through the service and then inspect the disk. The testing setters alter the fixture's own
 * service, which GoogleTest builds anew for each test, so a short deadline or a tiny write chunk
 * does not leak into the next one.
 */
#include "OrvikCore/Preview/CellPreviewService.h"
#include "OrvikCore/Foundation/Futures.h"

#include "OrvikCore/Database/DatabaseError.h"

#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QtEndian>

#include <sys/stat.h>

#include <array>
#include <variant>

using namespace orvik;
using test::expectThrow;

namespace {

// The refusal sentences are compared whole with DatabaseError::detail(), so a rewording in the
// service has to be repeated here.
const QString columnGone = QStringLiteral("The selected column is no longer available.");
const QString deferredInView =
    QStringLiteral("This value is deferred and the object has no stable row identity. Export it instead.");
const QString noIdentity = QStringLiteral("This row has no usable identity. Refresh and select it again.");
const QString rowGone = QStringLiteral("This row no longer exists. Refresh the table.");
const QString multipleRows = QStringLiteral("This identity matches multiple rows. Preview cannot select one safely.");
const QString tooLarge =
    QStringLiteral("This value exceeds the safe cell-preview limit. Use table export for its full contents.");
const QString insideDatabase = QStringLiteral("Choose a new file outside the database and its companion files.");
const QString cannotCreate =
    QStringLiteral("Could not create the preview file. Choose a new filename; existing files are never overwritten.");

// The number of bytes a preview captures at most; a larger value keeps its full size in totalBytes
// and is marked as truncated.
constexpr std::int64_t mebibyte = 1024 * 1024;

// `identity` names the columns whose values address a row. It is independent of `columns`: the
// deadline test identifies rows by a column that is not among the loaded ones, and views pass an
// empty list.
TableSchema tableSchema(const QString& name, const QStringList& columns, const QStringList& identity) {
    TableSchema schema;
    schema.object = DatabaseObject{name, QStringLiteral("table"), {}};
    for (const QString& column : columns)
        schema.columns.append(DatabaseColumn{column, {}, false, 0, std::nullopt, false});
    schema.identity = identity;
    return schema;
}

// The sentence of the DatabaseError `body` throws (the test fails when it throws nothing).
template <class F>
DatabaseError refusalOf(F&& body) {
    // The whole error is returned, not just its sentence, so callers can also check code(),
    // primaryCode() or isCancellation().
    return expectThrow<DatabaseError>(std::forward<F>(body));
}

// A file that cannot be opened reads as empty, so this alone cannot tell a missing file from an
// empty one; the save test for an empty preview checks existence and size instead.
QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A short write counts as failure, so a test does not go on with a half-written file.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// MARK: Hand-made PNG files (a solid image compresses to almost nothing)

std::uint32_t crc32(const QByteArray& bytes) {
    // CRC-32 as PNG defines it: the register starts with all bits set, bytes enter at the low end,
    // and the result is inverted.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char byte : bytes) {
        // For each bit, 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so
        // the polynomial is mixed in for set bits without a branch.
        crc ^= static_cast<unsigned char>(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// Writes one PNG chunk: big-endian length, type, data, checksum. The length counts the data alone,
// while the checksum covers type and data together; a decoder rejects a chunk that mixes these up.
// `type` must point to at least four characters. Empty data is fine and gives length 0, as IEND
// needs.
void appendChunk(QByteArray& png, const char* type, const QByteArray& data) {
    std::array<char, 4> length{};
    qToBigEndian(static_cast<quint32>(data.size()), length.data());
    png.append(length.data(), 4);
    const QByteArray body = QByteArray(type, 4) + data;
    png.append(body);
    std::array<char, 4> crc{};
    qToBigEndian(crc32(body), crc.data());
    png.append(crc.data(), 4);
}

// A black PNG; RGB at eight bits when `rgb`, else one-bit grey.
QByteArray solidPng(quint32 width, quint32 height, bool rgb) {
    // Bytes 10 to 12 stay zero, which selects PNG's standard compression and filtering and no
    // interlacing.
    QByteArray header(13, '\0');
    qToBigEndian(width, header.data());
    qToBigEndian(height, header.data() + 4);
    // Bit depth goes in byte 8 and colour type in byte 9, where 2 is RGB and 0 is grey. The two
    // must agree with the row size computed below.
    header[8] = rgb ? 8 : 1;
    header[9] = rgb ? 2 : 0;
    // Each row starts with one filter byte, left at zero for "no filter". Grey rows round up to
    // whole bytes: 20 pixels take 1 + (20 + 7) / 8 = 4 bytes, and 16384 RGB pixels take 1 + 49152.
    // The widening to qsizetype comes before the multiplication, so large sizes do not wrap in 32
    // bits.
    const qsizetype rowBytes = 1 + (rgb ? qsizetype(width) * 3 : (qsizetype(width) + 7) / 8);
    const QByteArray raw(rowBytes * qsizetype(height), '\0');
    const QByteArray compressed = qCompress(raw, 1).mid(4); // without Qt's length prefix: a zlib stream
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    appendChunk(png, "IHDR", header);
    appendChunk(png, "IDAT", compressed);
    appendChunk(png, "IEND", {});
    return png;
}

// Decodes the whole image instead of trusting its header, so a thumbnail with broken pixel data
// gives an empty size and fails the comparison.
QSize pngSize(const QByteArray& png) {
    QBuffer buffer;
    buffer.setData(png);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    return reader.read().size();
}

// Holds the database folder and the service for one test. Members are destroyed in reverse order,
// so the service goes before the databases it read.
class CellPreviewServiceTest : public ::testing::Test {
protected:
    test::TemporaryDatabases dbs;
    CellPreviewService service;
};

} // namespace

// MARK: - Fetch

TEST_F(CellPreviewServiceTest, FetchReadsOneCellByItsIdentity) {
    // `k` has no uniqueness constraint, which is what allows a NULL key and the two rows sharing
    // key 6.
    const QString path = dbs.create(QStringLiteral("t.sqlite"),
                                    "CREATE TABLE t(k INTEGER, v);"
                                    "INSERT INTO t VALUES (1, NULL), (2, 12345), (3, zeroblob(3145728)),"
                                    " (4, zeroblob(9437184)), (NULL, 'by null'), (6, 'a'), (6, 'b');");
    const TableSchema schema = tableSchema(QStringLiteral("t"), {QStringLiteral("k"), QStringLiteral("v")}, {QStringLiteral("k")});
    // `total` is the size of the stored value and `captured` the bytes kept in the preview; they
    // differ for the 3 MiB blob alone.
    struct Expected {
        QString type;
        std::int64_t total;
        qsizetype captured;
        std::optional<QString> text;
    };
    struct Case {
        const char* name;
        SQLiteValue key;
        std::variant<Expected, QString> outcome; // the preview, or the refusal's sentence
    };
    // An integer is measured by its decimal text, so 12345 counts 5 bytes. SQL NULL has no bytes
    // but still shows the text NULL. The zero blob is valid UTF-8, hence a text of 1,048,576 NUL
    // characters. The NULL key must find its row, which a plain `=` comparison in SQL would not
    // do.
    const QList<Case> cases{
        {"null", SQLiteValue::integer(1), Expected{"null", 0, 0, QStringLiteral("NULL")}},
        {"integer", SQLiteValue::integer(2), Expected{"integer", 5, 5, QStringLiteral("12345")}},
        {"3 MiB blob", SQLiteValue::integer(3), Expected{"blob", 3 * mebibyte, mebibyte, QString(mebibyte, QChar(0))}},
        {"9 MiB blob", SQLiteValue::integer(4), tooLarge},
        {"null identity", SQLiteValue::null(), Expected{"text", 7, 7, QStringLiteral("by null")}},
        {"shared identity", SQLiteValue::integer(6), multipleRows},
        {"missing row", SQLiteValue::integer(99), rowGone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The loaded value for `v` is null in each case, so a preview with content can only have
        // come from the file.
        const DatabaseRow row{{c.key, SQLiteValue::null()}, {c.key}};
        if (const auto* sentence = std::get_if<QString>(&c.outcome)) {
            // The fetch call sits inside the lambda with the wait, so a refusal is caught whether
            // it is thrown at once or through the future.
            const DatabaseError error = refusalOf([&] { finishedResult(service.fetch(path, schema, row, QStringLiteral("v"))); });
            EXPECT_EQ(error.detail(), *sentence);
            EXPECT_EQ(error.code(), 1);
            continue;
        }
        const auto& expected = std::get<Expected>(c.outcome);
        const CellPreview preview = finishedResult(service.fetch(path, schema, row, QStringLiteral("v")));
        EXPECT_EQ(preview.storageType, expected.type);
        EXPECT_EQ(preview.totalBytes, expected.total);
        EXPECT_EQ(preview.bytes.size(), expected.captured);
        EXPECT_EQ(preview.text, expected.text);
        EXPECT_EQ(preview.truncated(), expected.total > expected.captured);
    }
}

// Each refusal here depends on the schema and the loaded row alone. Column names are matched
// exactly, so "V" does not find "v" although SQLite itself ignores case in names.
TEST_F(CellPreviewServiceTest, FetchRefusesRowsAndColumnsItCannotAddress) {
    const TableSchema schema = tableSchema(QStringLiteral("t"), {QStringLiteral("k"), QStringLiteral("v")}, {QStringLiteral("k")});
    // The file does not exist, which proves the order of the checks: had the service tried to open
    // it first, the error would be SQLite's "cannot open" (14) instead of the expected sentence.
    const QString nowhere = dbs.path(QStringLiteral("missing.sqlite"));
    const DatabaseRow row{{SQLiteValue::integer(1), SQLiteValue::text("x")}, {SQLiteValue::integer(1)}};
    struct Case {
        const char* name;
        DatabaseRow row;
        QString column;
        QString sentence;
    };
    // The schema has one identity column, so an empty identity list is too short. A large-text
    // identity is built from a size without content, which leaves nothing to look the row up by.
    const QList<Case> cases{
        {"unknown column", row, QStringLiteral("w"), columnGone},
        {"column named in another case", row, QStringLiteral("V"), columnGone},
        {"column beyond the loaded row", DatabaseRow{{SQLiteValue::integer(1)}, {SQLiteValue::integer(1)}},
         QStringLiteral("v"), columnGone},
        {"identity too short", DatabaseRow{row.values, {}}, QStringLiteral("v"), noIdentity},
        {"deferred identity", DatabaseRow{row.values, {SQLiteValue::largeText(70000)}}, QStringLiteral("v"), noIdentity},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusalOf([&] { finishedResult(service.fetch(nowhere, schema, c.row, c.column)); }).detail(), c.sentence);
    }
    // A missing file is an open failure with SQLite's own code.
    EXPECT_EQ(refusalOf([&] { finishedResult(service.fetch(nowhere, schema, row, QStringLiteral("v"))); }).primaryCode(), 14);
}

// A view has no identity to address a row by, so the preview is built from the value already
// loaded and the missing file goes unnoticed. That works for a value held in full; a deferred one,
// known by its size, must be refused because it cannot be read again.
TEST_F(CellPreviewServiceTest, AViewPreviewsItsLoadedValueWithoutTheFile) {
    TableSchema view = tableSchema(QStringLiteral("v"), {QStringLiteral("a")}, {});
    view.object.kind = QStringLiteral("view");
    const QString nowhere = dbs.path(QStringLiteral("missing.sqlite"));

    const CellPreview preview =
        finishedResult(service.fetch(nowhere, view, DatabaseRow{{SQLiteValue::text("hello")}, {}}, QStringLiteral("a")));
    EXPECT_EQ(preview.storageType, u"text");
    EXPECT_EQ(preview.text, QStringLiteral("hello"));
    EXPECT_EQ(preview.totalBytes, 5);

    EXPECT_EQ(refusalOf([&] {
                  finishedResult(service.fetch(nowhere, view, DatabaseRow{{SQLiteValue::largeBlob(90000)}, {}}, QStringLiteral("a")));
              }).detail(),
              deferredInView);
}

// A UTF-16 file must not hand out the UTF-16 form of a text: every value previews as it does
// from a UTF-8 file, measured and cut in UTF-8 bytes, and held to the same 8 MiB.
TEST_F(CellPreviewServiceTest, AValuePreviewsAlikeFromUtf8AndUtf16Files) {
    // hex(zeroblob(n)) yields 2n zeros, which replace() turns into the wanted character. Key 8 is
    // therefore 700,000 characters of 3 bytes, or 2,100,000 bytes. Key 11 is 3,000,000 characters:
    // 9,000,000 bytes in UTF-8 but 6,000,000 in UTF-16, so it passes the 8 MiB limit (8,388,608)
    // if the service measures the stored form, and is refused as expected when it measures UTF-8.
    const char* rows = "CREATE TABLE t(k INTEGER PRIMARY KEY, v);"
                       "INSERT INTO t VALUES (1, 'abc'), (2, 'h\xC3\xA9llo \xE2\x82\xAC'), (3, 12345), (4, -1.5),"
                       " (5, x'00ff61'), (6, NULL), (7, ''),"
                       " (8, replace(hex(zeroblob(350000)), '0', '\xE4\xB8\xAD')),"   // 2.1 MB of 3-byte characters
                       " (9, replace(hex(zeroblob(2621440)), '0', 'x')),"              // 5 MiB of ASCII
                       " (10, replace(hex(zeroblob(4718592)), '0', 'x')),"             // 9 MiB of ASCII
                       " (11, replace(hex(zeroblob(1500000)), '0', '\xE4\xB8\xAD'));"; // 9 MB, 6 MB as UTF-16
    const QString utf8 = dbs.create(QStringLiteral("utf8.sqlite"), (QByteArray("PRAGMA encoding = 'UTF-8';") + rows).constData());
    const QString utf16 =
        dbs.create(QStringLiteral("utf16.sqlite"), (QByteArray("PRAGMA encoding = 'UTF-16le';") + rows).constData());
    const TableSchema schema = tableSchema(QStringLiteral("t"), {QStringLiteral("k"), QStringLiteral("v")}, {QStringLiteral("k")});

    for (int key = 1; key <= 11; ++key) {
        SCOPED_TRACE(key);
        const DatabaseRow row{{SQLiteValue::integer(key), SQLiteValue::null()}, {SQLiteValue::integer(key)}};
        // Keys 10 and 11 exceed 8 MiB in UTF-8 and must be refused from both files.
        if (key >= 10) {
            for (const QString& path : {utf8, utf16})
                EXPECT_EQ(refusalOf([&] { finishedResult(service.fetch(path, schema, row, QStringLiteral("v"))); }).detail(), tooLarge);
            continue;
        }
        const CellPreview fromUtf8 = finishedResult(service.fetch(utf8, schema, row, QStringLiteral("v")));
        const CellPreview fromUtf16 = finishedResult(service.fetch(utf16, schema, row, QStringLiteral("v")));
        // Equality would also hold if both previews were wrong in the same way, so a few keys are
        // checked against fixed numbers below.
        EXPECT_EQ(fromUtf16, fromUtf8);
        if (key == 1) {
            EXPECT_EQ(fromUtf16.bytes, QByteArray("abc"));
            EXPECT_EQ(fromUtf16.totalBytes, 3);
        }
        if (key == 8) {
            EXPECT_EQ(fromUtf16.totalBytes, 2'100'000);
            EXPECT_EQ(fromUtf16.bytes.size(), mebibyte);
        }
        if (key == 9)
            EXPECT_EQ(fromUtf16.totalBytes, 5 * mebibyte);
    }
}

// Running out of time must surface as a DatabaseError that reports a cancellation, not as a
// missing row, and must leave the service able to run the next fetch.
TEST_F(CellPreviewServiceTest, ASlowStatementStopsAtTheDeadline) {
    // The identity is a generated column without an index: every row of the scan computes it.
    const QString path = dbs.create(QStringLiteral("slow.sqlite"),
                                    "CREATE TABLE s(k INTEGER, v, g INTEGER AS (length(hex(zeroblob(2000 + k)))));"
                                    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5000)"
                                    " INSERT INTO s(k, v) SELECT x, 'v' FROM c;");
    const TableSchema schema = tableSchema(QStringLiteral("s"), {QStringLiteral("k"), QStringLiteral("v")}, {QStringLiteral("g")});
    // For k = 1 the generated value is length(hex(zeroblob(2001))) = 2 * 2001 = 4002. Each k gives
    // a different length, so exactly one row matches once the scan is allowed to finish.
    const DatabaseRow row{{SQLiteValue::integer(1), SQLiteValue::null()}, {SQLiteValue::integer(4002)}};
    service.setDeadlineForTesting(2);
    const DatabaseError error = refusalOf([&] { finishedResult(service.fetch(path, schema, row, QStringLiteral("v"))); });
    EXPECT_TRUE(error.isCancellation()) << error.code();

    // The service stays usable: with time enough the same cell is found.
    service.setDeadlineForTesting(60000);
    EXPECT_EQ(finishedResult(service.fetch(path, schema, row, QStringLiteral("v"))).text, QStringLiteral("v"));
}

// The token is cancelled before fetch() is called, and the path names no database. Cancelled must
// be what arrives, rather than a preview of the loaded value or a failure to open the file.
TEST_F(CellPreviewServiceTest, ACancelledFetchDoesNotRun) {
    CancellationToken token;
    token.cancel();
    const TableSchema schema = tableSchema(QStringLiteral("t"), {QStringLiteral("v")}, {});
    auto future = service.fetch(dbs.path(QStringLiteral("none")), schema, DatabaseRow{{SQLiteValue::text("x")}, {}},
                                QStringLiteral("v"), token);
    expectThrow<Cancelled>([&] { finishedResult(future); });
}

// MARK: - Rendering

TEST_F(CellPreviewServiceTest, JsonIsParsedOnlyWithinItsCaps) {
    // nested(2) is [[]], so the argument equals the nesting depth.
    const auto nested = [](int levels) { return QByteArray(levels, '[') + QByteArray(levels, ']'); };
    // The two quotes count towards the size: 262,144 bytes hold 262,142 letters.
    const auto stringOfSize = [](qsizetype bytes) { return '"' + QByteArray(bytes - 2, 'a') + '"'; };
    struct Case {
        const char* name;
        QByteArray bytes;
        bool json;
    };
    // The pretty-form case is small as input: 100,000 zeros with commas and 40 brackets make
    // 200,039 bytes, below the input cap, and 21 levels at most. Indented, each number gets its
    // own line at depth 20, so even one space a level would cost about 23 bytes a line and 2.3 MB
    // in all. The output has a cap of its own for this reason.
    const QList<Case> cases{
        {"262,144 bytes", stringOfSize(262144), true},
        {"262,145 bytes", stringOfSize(262145), false},
        {"64 levels", nested(64), true},
        {"65 levels", nested(65), false},
        {"pretty form over 1 MiB", QByteArray(20, '[') + QByteArray(100000, '0').replace("0", "0,").chopped(1) +
                                       QByteArray(20, ']'), false},
        {"bare scalar", "42", true},
        {"two values", "1,2", false},
        {"unterminated string", "\"abc", false},
        {"not JSON", "hello", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CellPreview preview = CellPreviewService::render(QStringLiteral("text"), c.bytes.size(), c.bytes);
        // The three JSON forms stand or fall together; a value over one cap must not leave an
        // outline without its pretty form.
        EXPECT_EQ(preview.prettyJSON.has_value(), c.json);
        EXPECT_EQ(preview.jsonTree.has_value(), c.json);
        EXPECT_EQ(preview.treeNodes.has_value(), c.json);
        // A blob holding JSON renders exactly like the text.
        const CellPreview blob = CellPreviewService::render(QStringLiteral("blob"), c.bytes.size(), c.bytes);
        EXPECT_EQ(blob.prettyJSON, preview.prettyJSON);
        EXPECT_EQ(blob.jsonTree, preview.jsonTree);
    }
}

// Paths grow from $ with .key for objects and [index] for arrays, and containers show their count
// in place of a value. Keys are sorted, so "a" comes first although the input starts with "b",
// while array items keep their order. Booleans print as 1 and 0, null as <null>, and
// 12345678901234 in full without an exponent.
TEST_F(CellPreviewServiceTest, TheJsonOutlineWalksKeysInOrderAndPrintsScalars) {
    const QByteArray json = R"({"b": [true, null, 1.5, "s", 12345678901234, false], "a": {"x": -3}})";
    const CellPreview preview = CellPreviewService::render(QStringLiteral("text"), json.size(), json);
    ASSERT_TRUE(preview.jsonTree);
    EXPECT_EQ(*preview.jsonTree, QStringLiteral("$  {2 keys}\n"
                                                "$.a  {1 keys}\n"
                                                "$.a.x  -3\n"
                                                "$.b  [6 items]\n"
                                                "$.b[0]  1\n"
                                                "$.b[1]  <null>\n"
                                                "$.b[2]  1.5\n"
                                                "$.b[3]  s\n"
                                                "$.b[4]  12345678901234\n"
                                                "$.b[5]  0"));
    ASSERT_TRUE(preview.prettyJSON);
    // The pretty form follows the same key order as the outline.
    EXPECT_LT(preview.prettyJSON->indexOf(u"\"a\""), preview.prettyJSON->indexOf(u"\"b\""));

    // Keys follow code points: U+E000 comes before U+1F600, whose first UTF-16 unit is smaller.
    const QByteArray keys = "{\"\xF0\x9F\x98\x80\": 1, \"\xEE\x80\x80\": 2}";
    const CellPreview ordered = CellPreviewService::render(QStringLiteral("text"), keys.size(), keys);
    ASSERT_TRUE(ordered.jsonTree);
    EXPECT_EQ(ordered.jsonTree->split(u'\n').at(1), QStringLiteral("$.\uE000  2"));

    // An integer cell goes through the JSON path by its decimal text and becomes a single root
    // node.
    const CellPreview integer = CellPreviewService::render(QStringLiteral("integer"), 2, "42");
    EXPECT_EQ(integer.text, QStringLiteral("42"));
    EXPECT_EQ(integer.prettyJSON, QStringLiteral("42"));
    EXPECT_EQ(integer.jsonTree, QStringLiteral("$  42"));
    ASSERT_TRUE(integer.treeNodes);
    EXPECT_EQ(integer.treeNodes->size(), 1);
}

TEST_F(CellPreviewServiceTest, TheJsonOutlineStopsAtFiveHundredNodes) {
    const auto numbers = [](int count) {
        QByteArrayList items;
        for (int i = 0; i < count; ++i)
            items.append(QByteArray::number(i));
        return '[' + items.join(',') + ']';
    };
    // 499 numbers and the root make exactly 500 nodes, and the closing notice appears even then.
    // Both counts thus give 500 node lines plus the notice, 501 in all, and the last node shown is
    // $[498]. The root still reports the full item count.
    for (const int count : {1000, 499}) {
        SCOPED_TRACE(count);
        const QByteArray json = numbers(count);
        const CellPreview preview = CellPreviewService::render(QStringLiteral("text"), json.size(), json);
        ASSERT_TRUE(preview.jsonTree);
        const QStringList lines = preview.jsonTree->split(u'\n');
        ASSERT_EQ(lines.size(), 501);
        EXPECT_EQ(lines.first(), QStringLiteral("$  [%1 items]").arg(count));
        EXPECT_EQ(lines.at(499), QStringLiteral("$[498]  498"));
        EXPECT_EQ(lines.last(), QStringLiteral("Tree limited to 500 nodes."));
    }
    // Long keys and strings are cut on their line.
    const QByteArray wide = "{\"" + QByteArray(600, 'k') + "\": \"" + QByteArray(300, 'v') + "\"}";
    const CellPreview preview = CellPreviewService::render(QStringLiteral("text"), wide.size(), wide);
    ASSERT_TRUE(preview.jsonTree);
    // The path is cut to 512 characters including its "$.", which leaves 510 of the 600 letters;
    // the value is cut to 256 of its 300.
    EXPECT_EQ(preview.jsonTree->split(u'\n').at(1), QStringLiteral("$.") + QString(510, u'k') + QStringLiteral("  ") + QString(256, u'v'));
}

// Each line shows an eight-digit hexadecimal offset and up to sixteen bytes, and a short last line
// is not padded.
TEST_F(CellPreviewServiceTest, TheHexDumpCoversTheFirst4096Bytes) {
    const CellPreview sample = CellPreviewService::render(QStringLiteral("text"), 18, "0123456789ABCDEFGH");
    EXPECT_EQ(sample.hex, QStringLiteral("00000000  30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46\n"
                                         "00000010  47 48"));
    for (const qsizetype size : {4096, 4097}) {
        SCOPED_TRACE(size);
        const QByteArray bytes(size, '\xAB');
        const QStringList lines = CellPreviewService::render(QStringLiteral("blob"), size, bytes).hex.split(u'\n');
        ASSERT_EQ(lines.size(), size == 4096 ? 256 : 257);
        EXPECT_EQ(lines.at(255), QStringLiteral("00000FF0  AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB"));
        if (size > 4096)
            EXPECT_EQ(lines.last(), QStringLiteral("Hex display limited to first 4096 bytes."));
    }
}

// A value counts as partial when fewer bytes are passed than its total. Parsing a prefix could
// give a wrong reading, so JSON, images, structured formats and interpretation are all left out.
TEST_F(CellPreviewServiceTest, NullAndPartialValuesGetOnlyTextAndHex) {
    const CellPreview null = CellPreviewService::render(QStringLiteral("null"), 0, {});
    EXPECT_EQ(null.text, QStringLiteral("NULL"));
    EXPECT_TRUE(null.hex.isEmpty());
    EXPECT_FALSE(null.prettyJSON || null.thumbnailPNG || null.structuredFormat || null.pdfSummary);

    // The prefix is plain ASCII, so cutting it cannot split a character and the text survives.
    const QByteArray prefix = "[" + QByteArray(mebibyte - 1, '1');
    const CellPreview partial = CellPreviewService::render(QStringLiteral("text"), 3'000'000, prefix);
    EXPECT_TRUE(partial.truncated());
    EXPECT_TRUE(partial.text);
    EXPECT_TRUE(partial.hex.endsWith(u"Hex display limited to first 4096 bytes."));
    EXPECT_FALSE(partial.prettyJSON || partial.jsonTree || partial.treeNodes || partial.thumbnailPNG);
    EXPECT_FALSE(partial.structuredFormat || partial.pdfSummary || partial.interpretation);

    // A multi-byte character cut by the prefix leaves no text.
    EXPECT_FALSE(CellPreviewService::render(QStringLiteral("text"), 3, "\xE2\x82").text);
}

TEST_F(CellPreviewServiceTest, ImagesWithinTheSizeBoundsGetAThumbnail) {
    // Encodes a 40 x 20 picture in memory with Qt's own writer for `format`.
    const auto encoded = [](const char* format) {
        QImage image(40, 20, QImage::Format_RGB32);
        image.fill(Qt::red);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, format);
        return bytes;
    };
    struct Case {
        const char* name;
        QByteArray bytes;
        std::optional<QSize> thumbnail;
    };
    // 16384 x 2441 is 39,993,344 pixels and passes; one more row makes 40,009,728 and does not, so
    // the pixel limit lies between. 16385 x 1 has few pixels but fails on its side length. The
    // large image shrinks by 16 to 1024 wide, and 2441 / 16 = 152.6 rounds to 153, while small
    // ones keep their size. The truncated PNG keeps signature and header (8 + 25 bytes) and breaks
    // off seven bytes into the next chunk, so its size can be read but its pixels cannot.
    const QList<Case> cases{
        {"small bmp", encoded("bmp"), QSize(40, 20)},
        {"small jpeg", encoded("jpeg"), QSize(40, 20)},
        {"16384 x 2441 rgb", solidPng(16384, 2441, true), QSize(1024, 153)},
        {"16384 x 2442", solidPng(16384, 2442, false), std::nullopt},
        {"16385 x 1", solidPng(16385, 1, false), std::nullopt},
        {"svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10"/></svg>)",
         std::nullopt},
        {"truncated png", solidPng(20, 20, false).left(40), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CellPreview preview = CellPreviewService::render(QStringLiteral("blob"), c.bytes.size(), c.bytes);
        // An assertion, not an expectation, because the thumbnail is dereferenced next.
        ASSERT_EQ(preview.thumbnailPNG.has_value(), c.thumbnail.has_value());
        if (c.thumbnail)
            EXPECT_EQ(pngSize(*preview.thumbnailPNG), *c.thumbnail);
    }
}

// The total may exceed the bytes passed, which marks the preview as partial, but may not be
// smaller: a total of 2 for 3 bytes is refused. So is the type "integer", although render()
// accepts it.
TEST_F(CellPreviewServiceTest, PreviewBytesChecksItsArguments) {
    const QByteArray bytes("abc");
    EXPECT_FALSE(finishedResult(service.previewBytes(QStringLiteral("text"), 3, bytes)).truncated());
    EXPECT_TRUE(finishedResult(service.previewBytes(QStringLiteral("blob"), 10, bytes)).truncated());
    for (const auto& [badType, badTotal] : {std::pair{QStringLiteral("integer"), 3}, std::pair{QStringLiteral("text"), 2}}) {
        // Plain copies for the lambda below, since C++17 does not let a lambda capture structured
        // bindings.
        const QString type = badType;
        const std::int64_t total = badTotal;
        EXPECT_EQ(refusalOf([&] { finishedResult(service.previewBytes(type, total, bytes)); }).detail(),
                  QStringLiteral("Invalid preview bytes."));
    }
}

// MARK: - Save

TEST_F(CellPreviewServiceTest, SaveRefusesTheDatabaseAndItsCompanionsByAnyPath) {
    const QString folder = dbs.folder();
    const QString database = dbs.create(QStringLiteral("db.sqlite"), "CREATE TABLE t(a);");
    ASSERT_TRUE(QDir(folder).mkdir(QStringLiteral("sub")));
    ASSERT_TRUE(QFile::link(database, folder + QStringLiteral("/link.sqlite")));
    ASSERT_TRUE(QFile::link(folder, folder + QStringLiteral("/folderlink")));
    // A folder elsewhere with a link into the database's folder: ".." after the link leads back
    // beside the database, not into the folder elsewhere.
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QFile::link(folder + QStringLiteral("/sub"), elsewhere.filePath(QStringLiteral("link"))));
    CellPreview preview;
    preview.bytes = "data";

    // The same few files under different spellings: directly, through "..", through a link to the
    // file, and through a link to the folder. Companions are refused even while they do not exist,
    // so the check cannot rest on comparing existing files; it has to resolve the folder and then
    // compare names.
    const QStringList destinations{
        database,
        database + QStringLiteral("-wal"),
        database + QStringLiteral("-shm"),
        database + QStringLiteral("-journal"),
        folder + QStringLiteral("/sub/../db.sqlite"),
        folder + QStringLiteral("/link.sqlite"),
        folder + QStringLiteral("/folderlink/db.sqlite-wal"),
        elsewhere.filePath(QStringLiteral("link/../db.sqlite-journal")),
        elsewhere.filePath(QStringLiteral("link/../db.sqlite")),
    };
    for (const QString& destination : destinations) {
        SCOPED_TRACE(destination.toStdString());
        // Waiting is part of the call under test: a failure in the save is rethrown by
        // waitForFinished().
        EXPECT_EQ(refusalOf([&] { service.save(preview, destination, database).waitForFinished(); }).detail(), insideDatabase);
        // The source may be named through a link too.
        EXPECT_EQ(refusalOf([&] {
                      service.save(preview, destination, folder + QStringLiteral("/link.sqlite")).waitForFinished();
                  }).detail(),
                  insideDatabase);
    }
    // A refusal must come before anything is created at the destination.
    EXPECT_FALSE(QFile::exists(database + QStringLiteral("-wal")));
    EXPECT_FALSE(QFile::exists(database + QStringLiteral("-journal")));
}

TEST_F(CellPreviewServiceTest, SaveCreatesOnlyNewPrivateFiles) {
    const QString database = dbs.create(QStringLiteral("db.sqlite"), "CREATE TABLE t(a);");
    CellPreview preview;
    preview.bytes = "0123456789";
    // Ten bytes in chunks of three need writes of 3, 3, 3 and 1, so the content check below covers
    // both the joins and the short last piece.
    service.setWriteChunkForTesting(3);

    const QString fresh = dbs.path(QStringLiteral("fresh.bin"));
    service.save(preview, fresh, database).waitForFinished();
    EXPECT_EQ(fileBytes(fresh), preview.bytes);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(fresh).constData(), &info), 0);
    // The mask strips the file type bits. Owner read and write alone may remain, since the file
    // holds database content.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A preview without bytes is still a valid save and must leave a file of size zero.
    const QString empty = dbs.path(QStringLiteral("empty.bin"));
    service.save(CellPreview{}, empty, database).waitForFinished();
    EXPECT_TRUE(QFile::exists(empty));
    EXPECT_EQ(QFileInfo(empty).size(), 0);

    const QString existing = dbs.path(QStringLiteral("existing.txt"));
    ASSERT_TRUE(writeFile(existing, "keep me"));
    // The link's target does not exist, so an ordinary existence check, which follows links, would
    // call the name free. Creating through the link would then make the target file; the last
    // check of this test shows that this does not happen.
    const QString dangling = dbs.path(QStringLiteral("dangling"));
    ASSERT_TRUE(QFile::link(dbs.path(QStringLiteral("target")), dangling));
    for (const QString& destination : {existing, dangling}) {
        SCOPED_TRACE(destination.toStdString());
        EXPECT_EQ(refusalOf([&] { service.save(preview, destination, database).waitForFinished(); }).detail(), cannotCreate);
    }
    EXPECT_EQ(fileBytes(existing), QByteArray("keep me"));
    EXPECT_FALSE(QFile::exists(dbs.path(QStringLiteral("target"))));
}

// Eight bytes in chunks of two would take four writes. The hook cancels after the first, so two
// bytes are already on disk and the save has to remove its own partial file.
TEST_F(CellPreviewServiceTest, ASaveCancelledBetweenWritesLeavesNoFile) {
    const QString database = dbs.create(QStringLiteral("db.sqlite"), "CREATE TABLE t(a);");
    CellPreview preview;
    preview.bytes = "abcdefgh";
    service.setWriteChunkForTesting(2);
    CancellationToken token;
    int writes = 0;
    // The hook refers to locals of this test, so the save must have finished before they go out of
    // scope; the wait below ensures that.
    service.setAfterWriteForTesting([&] {
        ++writes;
        token.cancel();
    });
    const QString destination = dbs.path(QStringLiteral("out.bin"));
    auto future = service.save(preview, destination, database, token);
    expectThrow<Cancelled>([&] { future.waitForFinished(); });
    // A count of one shows that the token is checked again before the second write, not just at
    // the start or the end.
    EXPECT_EQ(writes, 1);
    EXPECT_FALSE(QFile::exists(destination));
}
