/*
 * Exercises the values that cross between SQLite and a plugin, the cell selection built from them,
 * and the lifetime of a plugin's database session. Values go outward through capture, which yields
 * nothing for what may not be handed over, and come back through sqlite(), which throws on
 * malformed input. A cell selection combines a table schema and a row with identity values in the
 * same typed form. The session tests cover revocation, which turns writes off, blocks later
 * preparation and interrupts a statement running on another thread.
 */
#include "OrvikCore/Plugins/Package/PluginCellSelection.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QFile>

#include <sqlite3.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

using namespace orvik;
using test::expectThrow;

namespace {

// Leaving out the value means that it is absent, which differs from an empty one: "text" with ""
// is valid, "text" without a value is refused.
PluginSQLValue plugin(const char* type, std::optional<QByteArray> value = std::nullopt) {
    return PluginSQLValue{QString::fromUtf8(type), std::move(value)};
}

QByteArray bytesOf(qsizetype count, char fill = 'a') { return QByteArray(count, fill); }

} // namespace

// MARK: - Values

TEST(PluginValuesTest, CaptureConvertsOnlyValuesThatMayReachAPlugin) {
    // Infinity and NaN have no captured form, so both expect nothing.
    const double infinity = std::numeric_limits<double>::infinity();
    // The 64 KiB limit counts bytes of content. Text of 65535 bytes plus a two-byte character is
    // 65537 bytes and is refused, though it has only 65536 characters. A blob is measured before
    // encoding: 65536 bytes pass even though their Base64 form takes 87384. Large text and large
    // blob placeholders are refused whatever their size, even at 10 bytes.
    const struct {
        const char* label;
        SQLiteValue value;
        std::optional<PluginSQLValue> expected;
    } cases[] = {
        {"integer", SQLiteValue::integer(-42), plugin("integer", "-42")},
        {"largest integer", SQLiteValue::integer(std::numeric_limits<std::int64_t>::max()),
         plugin("integer", "9223372036854775807")},
        {"real", SQLiteValue::real(0.1), plugin("real", "0.1")},
        {"whole real", SQLiteValue::real(3.0), plugin("real", "3.0")},
        {"infinity", SQLiteValue::real(infinity), std::nullopt},
        {"nan", SQLiteValue::real(std::nan("")), std::nullopt},
        {"text", SQLiteValue::text(u"h\u00e9llo"), plugin("text", QStringLiteral(u"h\u00e9llo").toUtf8())},
        {"text at 64 KiB", SQLiteValue::text(bytesOf(65536)), plugin("text", bytesOf(65536))},
        {"text over 64 KiB", SQLiteValue::text(bytesOf(65535) + "\xc3\xa9"), std::nullopt},
        {"blob", SQLiteValue::blob(QByteArray("\x00\x01\x02\xff", 4)), plugin("blob", "AAEC/w==")},
        {"empty blob", SQLiteValue::blob(QByteArray()), plugin("blob", "")},
        {"blob at 64 KiB", SQLiteValue::blob(bytesOf(65536)), plugin("blob", bytesOf(65536).toBase64())},
        {"blob over 64 KiB", SQLiteValue::blob(bytesOf(65537)), std::nullopt},
        {"null", SQLiteValue::null(), plugin("null")},
        {"large text", SQLiteValue::largeText(70000), std::nullopt},
        {"large blob", SQLiteValue::largeBlob(10), std::nullopt},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(PluginSQLValue::capture(entry.value), entry.expected) << entry.label;
}

namespace {

// One typed value as a plugin might send it, with the SQLite value it should become. Two tests
// share these cases: one checks the conversion itself, the other sends the accepted ones back
// through capture.
struct ConversionCase {
    const char* label;
    const char* type;
    std::optional<QByteArray> value;
    std::optional<SQLiteValue> expected; // nothing: refused
};

std::vector<ConversionCase> conversionCases() {
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    constexpr auto smallest = std::numeric_limits<std::int64_t>::min();
    // Stands for an empty expected value, which makes the tests look for an exception instead of a
    // result.
    const auto refused = std::nullopt;
    // Integers are plain decimal with an optional sign, and one step past either 64-bit end is
    // refused, not clamped. Reals also accept hexadecimal: "0x1.8p4" is 1.5 * 16 = 24. Base64 must
    // be in its one exact form: "AB==" decodes to a zero byte but leaves the bits 0001 over, so it
    // is refused where "AA==" would leave none. Type names are case-sensitive, and a value sent
    // along with "null" is ignored.
    return {
        {"largest integer", "integer", "9223372036854775807", SQLiteValue::integer(largest)},
        {"one past the largest", "integer", "9223372036854775808", refused},
        {"smallest integer", "integer", "-9223372036854775808", SQLiteValue::integer(smallest)},
        {"one past the smallest", "integer", "-9223372036854775809", refused},
        {"plus sign", "integer", "+5", SQLiteValue::integer(5)},
        {"minus zero", "integer", "-0", SQLiteValue::integer(0)},
        {"leading blank", "integer", " 5", refused},
        {"trailing blank", "integer", "5 ", refused},
        {"decimal point", "integer", "5.0", refused},
        {"exponent", "integer", "5e1", refused},
        {"hexadecimal", "integer", "0x10", refused},
        {"empty integer", "integer", "", refused},
        {"lone sign", "integer", "-", refused},
        {"embedded NUL", "integer", QByteArray("1\0", 2), refused},
        {"integer without value", "integer", std::nullopt, refused},
        {"real", "real", "-0.5", SQLiteValue::real(-0.5)},
        {"largest exponent", "real", "1e308", SQLiteValue::real(1e308)},
        {"overflow", "real", "1e309", refused},
        {"negative overflow", "real", "-1e309", refused},
        {"infinity word", "real", "inf", refused},
        {"Infinity word", "real", "Infinity", refused},
        {"nan word", "real", "nan", refused},
        {"hexadecimal real", "real", "0x1.8p4", SQLiteValue::real(24.0)},
        {"subnormal", "real", "4.9e-324", SQLiteValue::real(4.9e-324)},
        {"whole real", "real", "3", SQLiteValue::real(3.0)},
        {"real with blank", "real", " 1.5", refused},
        {"real with tail", "real", "1.5x", refused},
        {"decimal comma", "real", "1,5", refused},
        {"empty real", "real", "", refused},
        {"real without value", "real", std::nullopt, refused},
        {"text", "text", QStringLiteral(u"h\u00e9llo").toUtf8(), SQLiteValue::text(u"h\u00e9llo")},
        {"empty text", "text", "", SQLiteValue::text(QByteArray(""))},
        {"text without value", "text", std::nullopt, refused},
        {"blob", "blob", "AAEC/w==", SQLiteValue::blob(QByteArray("\x00\x01\x02\xff", 4))},
        {"blob of one byte", "blob", "YQ==", SQLiteValue::blob("a")},
        {"empty blob", "blob", "", SQLiteValue::blob(QByteArray())},
        {"base64 with line break", "blob", "AAEC\n/w==", refused},
        {"base64 with trailing line break", "blob", "AAEC/w==\n", refused},
        {"base64 without padding", "blob", "AAEC/w", refused},
        {"base64 short padding", "blob", "AAEC/w=", refused},
        {"padding inside", "blob", "AA==AAAA", refused},
        {"padding in the middle", "blob", "A=EC", refused},
        {"left-over bits", "blob", "AB==", refused},
        {"URL alphabet", "blob", "-_8=", refused},
        {"blob without value", "blob", std::nullopt, refused},
        {"null", "null", std::nullopt, SQLiteValue::null()},
        {"null with a value", "null", "5", SQLiteValue::null()},
        {"text bytes", "textBytes", "aGk=", refused},
        {"capitalized type", "Integer", "5", refused},
        {"upper-case type", "NULL", std::nullopt, refused},
        {"unknown type", "number", "5", refused},
        {"empty type", "", "5", refused},
    };
}

} // namespace

TEST(PluginValuesTest, SqliteConvertsOnlyWellFormedValues) {
    for (const ConversionCase& entry : conversionCases()) {
        const PluginSQLValue value = plugin(entry.type, entry.value);
        if (entry.expected) {
            // Catching the error here reports an unexpected refusal under its label and lets the
            // remaining cases run.
            try {
                EXPECT_EQ(value.sqlite(), *entry.expected) << entry.label;
            } catch (const DatabaseError& error) {
                ADD_FAILURE() << entry.label << ": " << error.detail().toStdString();
            }
        } else {
            // Every refusal gives the same code and text, whatever was wrong with the value.
            const auto error = expectThrow<DatabaseError>([&] { value.sqlite(); });
            EXPECT_EQ(error.code(), 1) << entry.label;
            EXPECT_EQ(error.detail(), "Invalid typed query parameter.") << entry.label;
        }
    }
}

// Input may be written in several ways, but capture settles on one. "+5" becomes "5", "3" as a
// real becomes "3.0", and "null" with a value loses it. The SQLite value must survive that
// rewriting unchanged.
TEST(PluginValuesTest, CapturedFormOfAConvertedValueConvertsToTheSameValue) {
    std::vector<ConversionCase> cases = conversionCases();
    // Reals that are hard to print exactly: the largest finite double in decimal and in
    // hexadecimal, the smallest normal one, negative zero, and an integer above 2^53 that a double
    // has to round. Too few digits in the captured form would change some of them.
    for (const char* real : {"0.1", "-0.0", "1.7976931348623157e308", "0x1.fffffffffffffp1023", "2.2250738585072014e-308",
                             "123456789012345678", "1e-5", "1e16", "0.30000000000000004"})
        cases.push_back({real, "real", QByteArray(real), SQLiteValue::real(std::strtod(real, nullptr))});
    for (const ConversionCase& entry : cases) {
        // Refused cases have no SQLite value to send back.
        if (!entry.expected)
            continue;
        const SQLiteValue converted = plugin(entry.type, entry.value).sqlite();
        const std::optional<PluginSQLValue> captured = PluginSQLValue::capture(converted);
        // Stops the test before the optional is dereferenced below.
        ASSERT_TRUE(captured) << entry.label;
        EXPECT_EQ(captured->sqlite(), converted) << entry.label;
        // The captured form is the canonical one: capturing again changes nothing.
        EXPECT_EQ(PluginSQLValue::capture(captured->sqlite()), captured) << entry.label;
    }
}

// Sizes 0 to 6 meet each remainder modulo 3 at least twice, and so no padding, one "=" and two
// "=".
TEST(PluginValuesTest, Base64RoundTripsEveryTailLength) {
    for (qsizetype size = 0; size <= 6; ++size) {
        // The first byte is 0xfb, whose top six bits are 62. The text therefore starts with "+"
        // from the standard alphabet, where the URL alphabet would have "-".
        QByteArray bytes;
        for (qsizetype index = 0; index < size; ++index)
            bytes.append(static_cast<char>(0xfb - index * 37));
        const QByteArray text = encodePluginBase64(bytes);
        EXPECT_EQ(text, bytes.toBase64());
        EXPECT_EQ(decodePluginBase64(text), bytes) << size;
    }
}

TEST(PluginValuesTest, ValueThatIsNotUtf8IsNotWritten) {
    // The byte 0xff never occurs in UTF-8, so writing it would give invalid JSON. toJson throws
    // instead of repairing the value.
    expectThrow<JsonError>([] { plugin("text", QByteArray("\xff")).toJson(); });
    // A captured text with invalid sequences is made valid, as it is shown.
    const auto captured = PluginSQLValue::capture(SQLiteValue::text(QByteArray("a\xff")));
    ASSERT_TRUE(captured);
    // The invalid byte becomes U+FFFD, which takes three bytes in UTF-8. Captured text can thus be
    // longer than the stored one.
    EXPECT_EQ(captured->value, QByteArray("a\xef\xbf\xbd"));
}

TEST(PluginValuesTest, ValueJsonLeavesOutAnAbsentValue) {
    EXPECT_EQ(plugin("null").toJson(), R"({"type":"null"})");
    // The writer escapes the slash as well as the quote. The reader accepts a plain slash, as the
    // first read below shows.
    EXPECT_EQ(plugin("text", "a/\"b").toJson(), R"({"type":"text","value":"a\/\"b"})");
    // An empty value is still written, so an empty blob stays distinct from an absent value.
    EXPECT_EQ(plugin("blob", "").toJson(), R"({"type":"blob","value":""})");

    auto read = [](const char* json) { return PluginSQLValue::fromJson(JsonReader::parse(json)); };
    EXPECT_EQ(read(R"({"type":"text","value":"a/\"b"})"), plugin("text", "a/\"b"));
    // A null value counts as absent, the key order does not matter, and unknown keys are ignored.
    EXPECT_EQ(read(R"({"value":null,"type":"null","other":1})"), plugin("null"));
    // The type is required, and a value must be a JSON string even for an integer.
    expectThrow<JsonError>([&] { read(R"({"value":"1"})"); });
    expectThrow<JsonError>([&] { read(R"({"type":"integer","value":1})"); });
}

TEST(PluginValuesTest, QueryResultJsonKeepsItsKeyOrder) {
    const PluginQueryResult result{{"id", "name"},
                                   {{plugin("integer", "1"), plugin("text", "x")}, {plugin("integer", "2"), plugin("null")}},
                                   true};
    const QByteArray json = result.toJson();
    // Compared as text, so a change in key order or spacing fails here even if the content is
    // equal.
    EXPECT_EQ(json, R"({"columns":["id","name"],"rows":[[{"type":"integer","value":"1"},{"type":"text","value":"x"}],)"
                    R"([{"type":"integer","value":"2"},{"type":"null"}]],"truncated":true})");
    EXPECT_EQ(PluginQueryResult::fromJson(json), result);
    EXPECT_EQ(PluginQueryResult{}.toJson(), R"({"columns":[],"rows":[],"truncated":false})");

    // In turn: no truncated flag, a column name that is a number, a row that is an object instead
    // of an array, and a cell whose value is a number.
    for (const char* bad : {R"({"columns":[],"rows":[]})", R"({"columns":[1],"rows":[],"truncated":false})",
                            R"({"columns":[],"rows":[{"type":"null"}],"truncated":false})",
                            R"({"columns":[],"rows":[[{"type":"text","value":2}]],"truncated":false})"})
        expectThrow<JsonError>([&] { PluginQueryResult::fromJson(QByteArrayView(bad)); });
}

// MARK: - Cell selection

namespace {

// Provides a table and a row from which the "name" cell can be selected. Tests copy them and spoil
// one thing, so a refusal can be traced to that change.
class PluginCellSelectionTest : public ::testing::Test {
protected:
    PluginCellSelectionTest() {
        schema.object = DatabaseObject{"people", "table", "CREATE TABLE people(...)"};
        // "shout" differs from "name" only in its name and the last flag, which marks it as
        // generated.
        schema.columns = {DatabaseColumn{"id", "INTEGER", false, 1, std::nullopt, false},
                          DatabaseColumn{"name", "TEXT", false, 0, std::nullopt, false},
                          DatabaseColumn{"shout", "TEXT", false, 0, std::nullopt, true}};
        schema.identity = {"id"};
        // Values follow the column order, so index 1 is "name". The identity has one value for
        // each column in schema.identity.
        row.values = {SQLiteValue::integer(7), SQLiteValue::text("Ann"), SQLiteValue::text("ANN")};
        row.identity = {SQLiteValue::integer(7)};
    }

    TableSchema schema;
    DatabaseRow row;
};

} // namespace

TEST_F(PluginCellSelectionTest, SelectionOfATextCellAndItsJson) {
    const auto selection = PluginCellSelection::make(schema, row, "name");
    ASSERT_TRUE(selection);
    // The integer key 7 arrives in its typed text form, while the cell's text is carried as it is.
    EXPECT_EQ(*selection, (PluginCellSelection{"people", "name", {"id"}, {plugin("integer", "7")}, "Ann"}));
    EXPECT_EQ(selection->toJson(), R"({"table":"people","column":"name","identityColumns":["id"],)"
                                   R"("identityValues":[{"type":"integer","value":"7"}],"text":"Ann"})");
}

TEST_F(PluginCellSelectionTest, RefusesCellsThatCannotBeHandedOver) {
    // The row holds the text "ANN" for this column, so the refusal comes from the column and not
    // from the value.
    EXPECT_FALSE(PluginCellSelection::make(schema, row, "shout")) << "generated column";
    EXPECT_FALSE(PluginCellSelection::make(schema, row, "id")) << "not a text";
    EXPECT_FALSE(PluginCellSelection::make(schema, row, "missing")) << "unknown column";

    TableSchema view = schema;
    view.object.kind = "view";
    EXPECT_FALSE(PluginCellSelection::make(view, row, "name")) << "view";

    DatabaseRow mismatched = row;
    // Two identity values now face one identity column, so they can no longer be paired.
    mismatched.identity.append(SQLiteValue::integer(8));
    EXPECT_FALSE(PluginCellSelection::make(schema, mismatched, "name")) << "identity count";

    TableSchema noIdentity = schema;
    // Columns and values are both cleared. Their counts agree at zero, so this refusal is about
    // having no identity at all and not about a mismatch.
    noIdentity.identity.clear();
    DatabaseRow noIdentityRow = row;
    noIdentityRow.identity.clear();
    EXPECT_FALSE(PluginCellSelection::make(noIdentity, noIdentityRow, "name")) << "no identity";

    DatabaseRow large = row;
    // The cell text has the same limit as a captured value: 65536 bytes pass, 65537 do not.
    large.values[1] = SQLiteValue::text(bytesOf(65536));
    EXPECT_TRUE(PluginCellSelection::make(schema, large, "name"));
    large.values[1] = SQLiteValue::text(bytesOf(65537));
    EXPECT_FALSE(PluginCellSelection::make(schema, large, "name")) << "text over 64 KiB";
    large.values[1] = SQLiteValue::largeText(70000);
    EXPECT_FALSE(PluginCellSelection::make(schema, large, "name")) << "deferred text";
}

// Identity values do not share the limits of capture. Text of 70000 bytes is accepted here though
// capture stops at 65536, while blobs stop much earlier, at 4096 bytes. Null, infinity and a large
// blob placeholder make the whole selection fail.
TEST_F(PluginCellSelectionTest, IdentityValuesFollowTheirOwnLimits) {
    const struct {
        const char* label;
        SQLiteValue identity;
        std::optional<PluginSQLValue> expected;
    } cases[] = {
        {"real", SQLiteValue::real(2.5), plugin("real", "2.5")},
        {"long text", SQLiteValue::text(bytesOf(70000)), plugin("text", bytesOf(70000))},
        {"blob at 4 KiB", SQLiteValue::blob(bytesOf(4096)), plugin("blob", bytesOf(4096).toBase64())},
        {"blob over 4 KiB", SQLiteValue::blob(bytesOf(4097)), std::nullopt},
        {"null", SQLiteValue::null(), std::nullopt},
        {"infinity", SQLiteValue::real(std::numeric_limits<double>::infinity()), std::nullopt},
        {"large blob", SQLiteValue::largeBlob(10), std::nullopt},
    };
    for (const auto& entry : cases) {
        DatabaseRow keyed = row;
        keyed.identity = {entry.identity};
        const auto selection = PluginCellSelection::make(schema, keyed, "name");
        // Once both sides agree on presence, a present selection guarantees that the expected
        // value can be dereferenced below.
        ASSERT_EQ(selection.has_value(), entry.expected.has_value()) << entry.label;
        if (selection) {
            EXPECT_EQ(selection->identityValues, QList<PluginSQLValue>{*entry.expected}) << entry.label;
        }
    }
}

// MARK: - Plugin database

TEST(PluginDatabaseTest, RevokeTurnsWritesOffOnceAndEndsTheLifetime) {
    // No file is needed, since the test never calls prepare and uses only the session's own state.
    PluginDatabase database("/nowhere.sqlite");
    database.revoke();
    EXPECT_EQ(database.writePolicy()->epoch(), 0) << "writes were already off";

    PluginDatabase unlocked("/nowhere.sqlite");
    unlocked.writePolicy()->update(true);
    // Taken while writes are on, so that the check at the end shows revocation invalidating a
    // ticket already handed out.
    const std::int64_t ticket = unlocked.writePolicy()->ticket();
    EXPECT_FALSE(unlocked.isRevoked());
    unlocked.revoke();
    // Repeated on purpose. Turning writes on and then off moves the epoch from 0 to 1 to 2, and
    // the second revoke must not make it 3.
    unlocked.revoke();
    EXPECT_TRUE(unlocked.isRevoked());
    EXPECT_FALSE(unlocked.writePolicy()->enabled());
    EXPECT_EQ(unlocked.writePolicy()->epoch(), 2);
    expectThrow<DatabaseError>([&] { unlocked.writePolicy()->check(ticket); });
}

TEST(PluginDatabaseTest, PrepareRecordsTheIdentityOnceAndRefusesARevokedSession) {
    test::TemporaryDatabases dbs;
    const QString path = dbs.create("a.sqlite", "CREATE TABLE t(x);");

    PluginDatabase missing(dbs.path("missing.sqlite"));
    // The lambda covers the call and the wait, so the error is caught whichever of the two raises
    // it.
    auto error = expectThrow<DatabaseError>([&] { missing.prepare().waitForFinished(); });
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.detail(), "Cannot identify the database file.");

    PluginDatabase database(path);
    CancellationToken cancelled;
    cancelled.cancel();
    // A cancelled attempt must not spoil the session: the next call, without the token, succeeds.
    expectThrow<Cancelled>([&] { database.prepare(cancelled).waitForFinished(); });
    database.prepare().waitForFinished();
    // Recorded: a later call reads nothing, so a vanished file goes unnoticed here.
    ASSERT_TRUE(QFile::remove(path));
    EXPECT_NO_THROW(database.prepare().waitForFinished());

    // Revocation is reported before the caller's own cancellation.
    database.revoke();
    // The same cancelled token gave Cancelled earlier. Now the closed session takes precedence.
    error = expectThrow<DatabaseError>([&] { database.prepare(cancelled).waitForFinished(); });
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.detail(), "The database session is closed or replaced.");
    // Waiting for idle must still complete after revocation.
    database.waitUntilIdle().waitForFinished();
}

namespace {

// Written by SQLite on the worker thread and read by the test thread, hence atomic.
std::atomic<bool> statementStarted{false};

// SQL function that signals that the statement is executing. Its result 1 is the first row of the
// recursive query.
void markStarted(sqlite3_context* context, int, sqlite3_value**) {
    statementStarted = true;
    sqlite3_result_int(context, 1);
}

} // namespace

// The worker runs an endless query, the test thread waits until it has really started, then
// revokes the session and expects the query to fail with an interrupt.
TEST(PluginDatabaseTest, RevokeFromAnotherThreadInterruptsTheRunningStatement) {
    test::TemporaryDatabases dbs;
    const QString path = dbs.create("a.sqlite", "CREATE TABLE t(x);");
    PluginDatabase database(path);

    SQLiteConnection::Options options;
    // This shared cancellation is the link between the two objects: revoke on the session reaches
    // a connection that was opened separately.
    options.cancellation = database.cancellation();
    const auto connection = SQLiteConnection::open(path, options);
    // Must be registered before the worker prepares its query, because SQLite rejects unknown
    // functions at that point.
    sqlite3_create_function_v2(connection->db(), "started", 0, SQLITE_UTF8, nullptr, markStarted, nullptr, nullptr,
                               nullptr);
    statementStarted = false;
    // -1 means still running and 0 means the query returned normally. Otherwise it holds the
    // SQLite error code.
    std::atomic<int> code{-1};
    std::thread worker([&] {
        try {
            // Never ends on its own.
            auto statement = connection->prepare(QByteArrayLiteral(
                "WITH RECURSIVE c(x) AS (SELECT started() UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"));
            // Blocks here, because count(*) gives no row until the recursion ends.
            statement.step();
            code = 0;
        } catch (const DatabaseError& error) {
            code = error.primaryCode();
        }
    });
    // Without this wait, revoke could come before the statement runs, and the test would not show
    // an interruption.
    ASSERT_TRUE(test::spinUntil([] { return statementStarted.load(); }));
    database.revoke();
    const bool ended = test::spinUntil([&] { return code.load() != -1; });
    if (!ended)
        sqlite3_interrupt(connection->db()); // let the worker end so the test can report
    // The worker uses the connection and the local variables, so it has to finish before they go
    // out of scope.
    worker.join();
    EXPECT_TRUE(ended);
    // 9 is SQLITE_INTERRUPT, so the statement was stopped and did not fail for another reason.
    EXPECT_EQ(code.load(), 9);
}
