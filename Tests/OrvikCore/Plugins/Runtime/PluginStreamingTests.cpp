/*
 * Runs the staging of plugin transfers against real folders: a CSV or typed JSON Lines file is
 * copied into a private folder under a staging root, its rows go into a SQLite spool, and the
 * spool is read back. The fixture supplies both clocks and the read lifetime, so a test can change
 * the source, revoke the lifetime or pass the deadline at a chosen clock reading in the middle of
 * the work. Tests of the root call reserve alone, which gives a builder that owns its folder until
 * finish hands it to a spool. Many tests end by looking at what is left in the root, and one kills
 * a helper process to leave a staging behind.
 */
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Runtime/PluginStreamEncoding.h"
#include "OrvikCore/Plugins/Runtime/PluginStreaming.h"
#include "Support/KilledAtCall.h"
#include "Support/TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvik;
using namespace orvik::test;

namespace {

const QString closedSentence = QStringLiteral("The database session is closed or replaced.");
const QString invalidRowSentence = QStringLiteral("Invalid staged transfer row.");
const QString tooManyActiveSentence =
    QStringLiteral("Close a transfer preview before staging another file (16 active previews maximum).");
constexpr std::int64_t GiB = 1073741824;

PluginSQLValue text(const QByteArray& value) { return PluginSQLValue{QStringLiteral("text"), value}; }
PluginSQLValue typed(const char* type, const QByteArray& value) { return PluginSQLValue{QString::fromLatin1(type), value}; }
PluginSQLValue null() { return PluginSQLValue{QStringLiteral("null"), std::nullopt}; }

// The assertions leave only this helper, so after a failed write the calling test goes on with the
// failure recorded. Truncating lets a loop reuse one name for inputs of different lengths.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// A transfer file in `format` ("csv" or "typed-jsonl") written with the stream writer.
QByteArray transfer(const QStringList& columns, const QList<QList<PluginSQLValue>>& rows, QStringView format) {
    QByteArray bytes = PluginStreamEncoding::header(columns, format);
    for (const auto& row : rows)
        bytes += PluginStreamEncoding::row(row, format);
    return bytes;
}

// Numbers start at 1. Each row has a quote, a comma, a non-ASCII letter and an empty text, so both
// CSV quoting and JSON escaping are at work in each row.
QList<QList<PluginSQLValue>> numberedRows(int count) {
    QList<QList<PluginSQLValue>> rows;
    rows.reserve(count);
    for (int i = 1; i <= count; ++i)
        rows.append({text(QByteArray::number(i)), text("item \"" + QByteArray::number(i) + "\", é"), text({})});
    return rows;
}

QStringList sortedEntries(const QString& folder) {
    QStringList names = folderEntries(folder);
    names.sort();
    return names;
}

// Every row of a spool through its reader.
QList<QList<PluginSQLValue>> spooledRows(const PluginStreamSpool& spool) {
    QList<QList<PluginSQLValue>> rows;
    SQLiteStatement statement = spool.reader();
    // A row without values is an empty list and does not end the loop; the std::nullopt after the
    // last row does.
    while (auto values = PluginStreamSpool::values(statement))
        rows.append(*values);
    return rows;
}

// The raw payload texts of a spool, in row order.
QList<QByteArray> payloads(const PluginStreamSpool& spool) {
    QList<QByteArray> result;
    SQLiteStatement statement = spool.reader();
    // Takes the stored JSON text without parsing it, so two spools can be compared byte for byte
    // and not just by meaning.
    while (statement.step())
        result.append(statement.value(0, true).bytes());
    return result;
}

// The clock callbacks read onReading and wallOffset at the moment of the call, so a test may set
// them after SetUp. They point into the fixture, and streaming is declared last so that it is
// destroyed first, before the members it uses and before the folder is deleted.
class PluginStreamingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        // A staging root below a link is refused, so a temporary folder that is itself reached
        // through a link has to be resolved first.
        base = resolvedPath(folder.path());
        // Not created here; tests that put something into the root before the first reservation
        // create it themselves.
        root = base + QStringLiteral("/staging");
        streaming = std::make_unique<PluginStreaming>(
            root,
            [this] {
                // The work may run on another thread than the test, so the count is guarded. The
                // lock is still held while onReading runs, and that callback must not take it
                // again.
                std::lock_guard guard(clockLock);
                ++readings;
                // Without a callback uptime stands still at 0, so a slow machine cannot run into
                // the deadline.
                return onReading ? onReading(readings) : 0.0;
            },
            [this] { return static_cast<double>(QDateTime::currentSecsSinceEpoch()) + wallOffset; });
    }

    // Sources lie beside the staging root and not in it, so they do not show up when its entries
    // are counted.
    QString source(const QString& name, const QByteArray& bytes) {
        const QString path = base + u'/' + name;
        writeFile(path, bytes);
        return path;
    }

    // Waits for the work to end and rethrows its exception, on which prepareFails relies. The wait
    // also means that the progress vector may be a local of the test.
    std::shared_ptr<PluginStreamSpool> prepare(const QString& path, const QString& format,
                                               std::vector<std::int64_t>* progress = nullptr) {
        return streaming
            ->prepare(path, format, lease,
                      [progress](std::int64_t rows) {
                          if (progress)
                              progress->push_back(rows);
                      })
            .takeResult();
    }

    DatabaseError prepareFails(const QString& path, const QString& format = QStringLiteral("csv")) {
        return expectThrow<DatabaseError>([&] { prepare(path, format); });
    }

    // The UUID-named stagings in the root.
    QStringList stagings() const {
        QStringList names;
        for (const QString& name : folderEntries(root))
            if (!QUuid::fromString(name).isNull())
                names.append(name);
        names.sort();
        return names;
    }

    QTemporaryDir folder;
    QString base;
    QString root;
    std::mutex clockLock;
    // Tests that prepare more than once set this back to 0 to number the readings from 1 again.
    int readings = 0;
    // Called with the number of the clock reading (1 = the start of the copy); returns uptime.
    std::function<double(int)> onReading;
    // Seconds added to the real time, which makes a folder just created look old without touching
    // its file times.
    double wallOffset = 0;
    // Shared by the preparations of one test; revoking it makes a running one fail with the closed
    // session sentence.
    std::shared_ptr<PluginReadLifetime> lease = std::make_shared<PluginReadLifetime>();
    std::unique_ptr<PluginStreaming> streaming;
};

// MARK: - Preparing

TEST_F(PluginStreamingTest, CsvAndTypedJsonLinesOfTheSameRowsGiveEqualSpools) {
    // Files of several read chunks, whose row count is a multiple of the progress step.
    const QStringList columns{QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("note")};
    const auto rows = numberedRows(5000);
    const QString csv = source(QStringLiteral("rows.csv"), transfer(columns, rows, u"csv"));
    const QString jsonl = source(QStringLiteral("rows.jsonl"), transfer(columns, rows, u"typed-jsonl"));
    // If the file fitted into one or two reads, records cut by a chunk border would hardly be
    // tested.
    ASSERT_GT(QFileInfo(csv).size(), 2 * pluginStreamLimits::readChunkBytes);

    std::vector<std::int64_t> csvProgress;
    const auto fromCsv = prepare(csv, QStringLiteral("csv"), &csvProgress);
    const auto fromJsonl = prepare(jsonl, QStringLiteral("typed-jsonl"));

    EXPECT_EQ(fromCsv->count(), 5000);
    EXPECT_EQ(fromJsonl->count(), 5000);
    EXPECT_EQ(fromCsv->preview(), fromJsonl->preview());
    EXPECT_EQ(fromCsv->preview().columns, columns);
    EXPECT_EQ(fromCsv->preview().rows, rows.mid(0, 20));
    EXPECT_TRUE(fromCsv->preview().truncated);
    // The rows hold nothing but text, the one case in which CSV and typed input can agree; with
    // other types the stored type names would differ.
    const QList<QByteArray> csvPayloads = payloads(*fromCsv);
    EXPECT_EQ(csvPayloads, payloads(*fromJsonl));
    ASSERT_EQ(csvPayloads.size(), 5000);
    EXPECT_EQ(csvPayloads.last(), R"([{"type":"text","value":"5000"},{"type":"text","value":"item \"5000\", é"},{"type":"text","value":""}])");
    // Every thousand rows, then once at the end.
    EXPECT_EQ(csvProgress, (std::vector<std::int64_t>{1000, 2000, 3000, 4000, 5000, 5000}));
}

TEST_F(PluginStreamingTest, TypedValuesRoundTripExactly) {
    // The integers and reals are at the ends of their ranges, and the text holds a line feed and a
    // control character, which JSON must escape to keep the row on one line.
    const QList<QList<PluginSQLValue>> rows{
        {typed("integer", "9223372036854775807"), typed("real", "0.1"), typed("blob", "AAH/"), null(), text({})},
        {typed("integer", "-9223372036854775808"), typed("real", "5e-324"), typed("blob", ""), text("a\nb\x01"),
         typed("real", "1.7976931348623157e+308")},
    };
    const QStringList columns{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d"),
                              QStringLiteral("e")};
    const auto spool = prepare(source(QStringLiteral("typed.jsonl"), transfer(columns, rows, u"typed-jsonl")),
                               QStringLiteral("typed-jsonl"));

    const auto read = spooledRows(*spool);
    EXPECT_EQ(read, rows);
    ASSERT_EQ(read.size(), 2);
    // The smallest 64-bit integer has no positive counterpart, so a conversion that read the
    // digits first and applied the sign afterwards would overflow.
    EXPECT_EQ(read[1][0].sqlite(), SQLiteValue::integer(std::numeric_limits<std::int64_t>::min()));
    // This is the smallest positive double; a conversion that rounds such values to zero fails
    // here.
    EXPECT_EQ(read[1][1].sqlite(), SQLiteValue::real(std::numeric_limits<double>::denorm_min()));
    // The length is given because the first byte is zero and would end a C string before its first
    // character.
    EXPECT_EQ(read[0][2].sqlite(), SQLiteValue::blob(QByteArray("\x00\x01\xff", 3)));
    EXPECT_FALSE(spool->preview().truncated);
}

TEST_F(PluginStreamingTest, ProgressAndPreviewFollowTheRowCount) {
    struct Case {
        int rows;
        std::vector<std::int64_t> progress;
        qsizetype previewRows;
        bool truncated;
    };
    // Progress comes at each full thousand and once more at the end, so 2,000 rows report 2000
    // twice, 2,500 rows end with 2500, and an empty transfer still reports 0. The preview stops at
    // 20 rows, and exactly 20 is not yet truncated.
    for (const Case& c : std::vector<Case>{{0, {0}, 0, false},
                                           {20, {20}, 20, false},
                                           {25, {25}, 20, true},
                                           {2000, {1000, 2000, 2000}, 20, true},
                                           {2500, {1000, 2000, 2500}, 20, true}}) {
        SCOPED_TRACE(c.rows);
        std::vector<std::int64_t> progress;
        const auto spool = prepare(source(QStringLiteral("rows.csv"),
                                          transfer({QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("note")},
                                                   numberedRows(c.rows), u"csv")),
                                   QStringLiteral("csv"), &progress);
        EXPECT_EQ(spool->count(), c.rows);
        EXPECT_EQ(progress, c.progress);
        EXPECT_EQ(spool->preview().rows.size(), c.previewRows);
        EXPECT_EQ(spool->preview().truncated, c.truncated);
    }
}

TEST_F(PluginStreamingTest, PreviewLeavesOutARowOverItsByteBudget) {
    const QByteArray wide(40000, 'w');
    // Row 1 holds 80,000 bytes of text and does not fit the preview; rows 2 and 3 together hold
    // 40,003 and do. The row that is too large is passed over and does not end the preview.
    const QList<QList<PluginSQLValue>> rows{{text(wide), text(wide)}, {text("b"), text("c")}, {text("d"), text(wide)}};
    const auto spool = prepare(source(QStringLiteral("wide.csv"), transfer({QStringLiteral("x"), QStringLiteral("y")}, rows, u"csv")),
                               QStringLiteral("csv"));
    EXPECT_EQ(spool->count(), 3);
    EXPECT_EQ(spool->preview().rows, (QList<QList<PluginSQLValue>>{rows[1], rows[2]}));
    // Set although the transfer has only 3 rows: it tells that something was left out, not that
    // there were more than 20.
    EXPECT_TRUE(spool->preview().truncated);
}

TEST_F(PluginStreamingTest, FinishedStagingHoldsLeaseAndSpoolOnlyUntilReleased) {
    auto spool = prepare(source(QStringLiteral("one.csv"), "\"a\"\r\n\"1\"\r\n"), QStringLiteral("csv"));
    // Copied now, because the spool that knows the path is gone when it is checked again.
    const QString directory = spool->directory();
    EXPECT_EQ(QFileInfo(directory).path(), root);
    EXPECT_EQ(stagings(), QStringList{QFileInfo(directory).fileName()});
    // The copy of the source is gone once the rows are in the spool, and SQLite has left no
    // journal beside it.
    EXPECT_EQ(sortedEntries(directory), (QStringList{QStringLiteral(".lease"), QStringLiteral("rows.sqlite")}));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(directory).constData(), &info), 0);
    // The mask includes the set-id and sticky bits, so these must be off as well.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(spool->url()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(root).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // The lease is locked while the spool lives.
    const FileDescriptor other(::open(QFile::encodeName(directory + QStringLiteral("/.lease")).constData(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(other.isValid());
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);

    spool.reset();
    EXPECT_FALSE(entryExists(directory));
    // The file is deleted by now, but this descriptor was opened before and still refers to it, so
    // it can show that the lock was given up as well.
    EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(PluginStreamingTest, RefusedSourcesLeaveNothingBehind) {
    // Made in advance so that there is a root to list even when a request is refused before
    // anything is staged.
    makePrivateFolder(root, true);
    const QString regular = source(QStringLiteral("regular.csv"), "\"a\"\r\n");
    const QString link = base + QStringLiteral("/link.csv");
    ASSERT_EQ(::symlink(QFile::encodeName(regular).constData(), QFile::encodeName(link).constData()), 0);
    const QString fifo = base + QStringLiteral("/fifo.csv");
    // A blocking open of a FIFO for reading waits for a writer, and this one has none, so a
    // preparation that opened it that way would hang the test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString tooLarge = source(QStringLiteral("large.csv"), {});
    // Extending the file writes no data, so one byte over the limit costs neither time nor, on
    // file systems with sparse files, disk space.
    ASSERT_EQ(::truncate(QFile::encodeName(tooLarge).constData(), GiB + 1), 0);

    struct Case {
        QString path;
        QString format;
        QString message;
    };
    const QString notRegular = QStringLiteral("Streaming input must be a regular file at most 1 GiB.");
    // The message does not tell a missing file from a link. Format names must match in case, so
    // CSV in capitals is refused just like json.
    for (const Case& c : std::vector<Case>{
             {regular, QStringLiteral("json"), QStringLiteral("Unsupported streaming input format.")},
             {regular, QStringLiteral("CSV"), QStringLiteral("Unsupported streaming input format.")},
             {link, QStringLiteral("csv"), QStringLiteral("Choose a regular input file, not a link.")},
             {base + QStringLiteral("/missing.csv"), QStringLiteral("csv"), QStringLiteral("Choose a regular input file, not a link.")},
             {fifo, QStringLiteral("csv"), notRegular},
             {base, QStringLiteral("csv"), notRegular},
             {tooLarge, QStringLiteral("csv"), notRegular},
         }) {
        SCOPED_TRACE(c.path.toStdString() + " " + c.format.toStdString());
        const DatabaseError error = prepareFails(c.path, c.format);
        EXPECT_EQ(error.code(), 1);
        EXPECT_EQ(error.detail(), c.message);
        EXPECT_EQ(stagings(), QStringList());
    }
    EXPECT_EQ(readings, 0); // refused before any copying
}

TEST_F(PluginStreamingTest, ExactlyOneGiBIsCopiedUntilTheLeaseIsRevoked) {
    const QString path = source(QStringLiteral("gib.csv"), {});
    // Exactly at the limit: the copy must start, and it is the revoked lifetime that ends it, long
    // before 1 GiB has been copied.
    ASSERT_EQ(::truncate(QFile::encodeName(path).constData(), GiB), 0);
    onReading = [this](int reading) {
        if (reading == 3) // with the second chunk
            lease->revoke();
        return 0.0;
    };
    const DatabaseError error = prepareFails(path);
    EXPECT_EQ(error.detail(), closedSentence);
    // No fourth reading follows, so the revocation takes effect before another chunk is copied.
    EXPECT_EQ(readings, 3);
    // Lists the whole root and not just the UUID names, so a hidden folder left from the building
    // would show too.
    EXPECT_EQ(folderEntries(root), QStringList());
}

TEST_F(PluginStreamingTest, ChangesToTheSourceDuringTheCopyAreRefused) {
    const QString path = source(QStringLiteral("growing.csv"),
                                transfer({QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("note")},
                                         numberedRows(5000), u"csv"));
    // Reading 2 belongs to the first chunk of a file that is several chunks long. The added line
    // is a valid row, so the refusal cannot come from parsing and must come from noticing the
    // change.
    onReading = [path](int reading) {
        if (reading == 2) {
            QFile file(path);
            if (file.open(QIODevice::Append))
                file.write("\"5001\",\"late\",\"\"\r\n");
        }
        return 0.0;
    };
    EXPECT_EQ(prepareFails(path).detail(),
              QStringLiteral("Input changed during capture. Choose it again when its writer has finished."));
    EXPECT_EQ(folderEntries(root), QStringList());
}

TEST_F(PluginStreamingTest, TheDeadlineEndsPreparationWhenReached) {
    const QString path = source(QStringLiteral("rows.csv"),
                                transfer({QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("note")},
                                         numberedRows(3), u"csv"));
    // Readings: 1 the start of the copy, 2 its one chunk, 3 to 6 before each row and the end of
    // the rows, 7 after the commit.
    for (const int late : {2, 4, 7}) {
        // The copy starts at uptime 10, so 309.999 is just inside the 300 seconds and 310.0 has
        // reached them; reaching the limit is already too late.
        for (const double uptime : {309.999, 310.0}) {
            SCOPED_TRACE(QStringLiteral("reading %1 at %2").arg(late).arg(uptime).toStdString());
            // The numbering starts again for each preparation, otherwise late would point into an
            // earlier run.
            readings = 0;
            onReading = [late, uptime](int reading) { return reading < late ? 10.0 : uptime; };
            if (uptime < 310) {
                EXPECT_EQ(prepare(path, QStringLiteral("csv"))->count(), 3);
            } else {
                EXPECT_EQ(prepareFails(path).detail(), QStringLiteral("Streaming preparation exceeded five minutes."));
            }
            // A late reading is acted on at once: the count stops at that reading, and no later
            // step reads the clock.
            EXPECT_EQ(readings, uptime < 310 ? 7 : late);
            // Holds after a success too, because the spool returned above is a temporary that is
            // destroyed, with its folder, at the end of that statement.
            EXPECT_EQ(stagings(), QStringList());
        }
    }
}

TEST_F(PluginStreamingTest, RowFailuresPassThroughAndLeaveNothingBehind) {
    // Three fields of 60,000 control characters fit a CSV record but not a 1 MiB JSON payload.
    const QByteArray controls(60000, '\x01');
    const QByteArray wide = PluginStreamEncoding::header({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}, u"csv") +
                            PluginStreamEncoding::row({text(controls), text(controls), text(controls)}, u"csv");
    struct Case {
        QByteArray bytes;
        QString format;
        QString message;
    };
    for (const Case& c : std::vector<Case>{
             {wide, QStringLiteral("csv"), QStringLiteral("Transfer exceeds a 1 MiB row or 10 million rows.")},
             {"\"a\",\"b\"\r\n\"1\",\"2\"\r\n\"3\"\r\n", QStringLiteral("csv"),
              QStringLiteral("Input row 2 has the wrong number of fields.")},
             {{}, QStringLiteral("typed-jsonl"), QStringLiteral("Typed JSONL needs a format header.")},
         }) {
        SCOPED_TRACE(c.message.toStdString());
        // The source is written anew for each case under the same name, so the format comes from
        // the argument and not from a file extension.
        EXPECT_EQ(prepareFails(source(QStringLiteral("input"), c.bytes), c.format).detail(), c.message);
        EXPECT_EQ(folderEntries(root), QStringList());
    }
}

// MARK: - The staging root

TEST_F(PluginStreamingTest, CleanUpRemovesOnlyAbandonedStagings) {
    ASSERT_NO_THROW(makePrivateFolder(root, true));
    const auto makeFolder = [&](const QString& name, bool withLease) {
        const QString path = root + u'/' + name;
        makePrivateFolder(path, false);
        // The lease is created and closed without a lock, which is the state a dead process
        // leaves, since the system drops its locks.
        if (withLease)
            FileDescriptor(createPrivateFile(path + QStringLiteral("/.lease"))).reset();
        // Not a database at all: clean-up must decide by name, lease and age, without opening the
        // spool.
        writeFile(path + QStringLiteral("/rows.sqlite"), "x");
        return path;
    };
    const QString crashed = makeFolder(QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"), true);
    const QString leaseless = makeFolder(QStringLiteral("7F9619FF-8B86-D011-B42D-00C04FC964FF"), false);
    const QString building = makeFolder(QStringLiteral(".new-8F9619FF-8B86-D011-B42D-00C04FC964FF"), false);
    // It has an unlocked lease like the crashed one, so only its name, which is not a UUID, keeps
    // it from being removed.
    const QString foreign = makeFolder(QStringLiteral("not-a-staging"), true);
    const QString outside = base + QStringLiteral("/outside");
    // Lands beside the root and is the target of the link below.
    makeFolder(QStringLiteral("../outside"), true);
    // The name is a UUID and an unlocked lease can be seen through the link, so a clean-up that
    // followed links would empty a folder outside the root.
    const QString linked = root + QStringLiteral("/9F9619FF-8B86-D011-B42D-00C04FC964FF");
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(linked).constData()), 0);

    // Unlocked leases go at once; folders without one only after an hour.
    auto builder = streaming->reserve().takeResult();
    EXPECT_FALSE(entryExists(crashed));
    EXPECT_TRUE(entryExists(leaseless));
    EXPECT_TRUE(entryExists(building));
    builder.reset();

    // One second past the hour. The two folders without a lease were made a moment ago and count
    // as abandoned only because of the moved clock.
    wallOffset = 3601;
    builder = streaming->reserve().takeResult();
    EXPECT_FALSE(entryExists(leaseless));
    EXPECT_FALSE(entryExists(building));
    EXPECT_TRUE(entryExists(foreign + QStringLiteral("/.lease")));
    EXPECT_TRUE(entryExists(linked));
    EXPECT_TRUE(entryExists(outside + QStringLiteral("/.lease")));
    // The link remains in the listing because its name parses as a UUID, next to the new
    // reservation.
    QStringList expected{QFileInfo(builder->directory()).fileName(), QFileInfo(linked).fileName()};
    expected.sort();
    EXPECT_EQ(stagings(), expected);
}

TEST_F(PluginStreamingTest, SixteenActiveStagingsHoldOffTheNext) {
    const QString input = source(QStringLiteral("one.csv"), "\"a\"\r\n\"1\"\r\n");
    std::vector<std::shared_ptr<PluginStreamBuilder>> builders;
    // Builders and finished spools share the one limit: 15 builders here and the spool prepared
    // next make 16.
    for (int i = 0; i < 15; ++i)
        builders.push_back(streaming->reserve().takeResult());
    auto spool = prepare(input, QStringLiteral("csv"));

    EXPECT_EQ(expectThrow<DatabaseError>([&] { streaming->reserve().takeResult(); }).detail(), tooManyActiveSentence);
    EXPECT_EQ(prepareFails(input).detail(), tooManyActiveSentence);
    // Both refusals left no folder behind, not even the one that came from a full preparation.
    EXPECT_EQ(stagings().size(), 16);

    // Releasing a spool frees a place, and so does releasing a builder further down; each time
    // exactly one more staging fits.
    spool.reset();
    auto next = streaming->reserve().takeResult();
    EXPECT_EQ(stagings().size(), 16);
    builders.front().reset();
    EXPECT_EQ(prepare(input, QStringLiteral("csv"))->count(), 1);
}

TEST_F(PluginStreamingTest, TheRootHoldsAtMost128Entries) {
    ASSERT_NO_THROW(makePrivateFolder(root, true));
    // Plain files that have nothing to do with stagings count too, since the limit is on the
    // entries of the root.
    for (int i = 0; i < 128; ++i)
        writeFile(root + QStringLiteral("/other-%1").arg(i), {});
    // The limit is on what is there before the new staging, so with 128 entries a 129th is still
    // allowed. The result is released at once, which brings the root back to 128.
    EXPECT_NO_THROW(streaming->reserve().takeResult().reset());
    writeFile(root + QStringLiteral("/other-128"), {});
    EXPECT_EQ(expectThrow<DatabaseError>([&] { streaming->reserve().takeResult(); }).detail(),
              QStringLiteral("Too many staged transfers. Close unused previews before retrying."));
    // Just the files written by the test: the refused reservation added nothing and removed none
    // of them.
    EXPECT_EQ(folderEntries(root).size(), 129);
}

TEST_F(PluginStreamingTest, AnUnsafeRootIsRefused) {
    const QString real = base + QStringLiteral("/real");
    makePrivateFolder(real, false);
    struct Case {
        const char* name;
        std::function<QString()> make;
    };
    // The order matters: the second case goes through the link that the first one creates when its
    // function is called in the loop.
    for (const Case& c : std::vector<Case>{
             {"a link", [&] {
                  const QString path = base + QStringLiteral("/linked-root");
                  EXPECT_EQ(::symlink(QFile::encodeName(real).constData(), QFile::encodeName(path).constData()), 0);
                  return path;
              }},
             {"below a link", [&] { return base + QStringLiteral("/linked-root/staging"); }},
             {"open to the group", [&] {
                  const QString path = base + QStringLiteral("/open");
                  makePrivateFolder(path, false);
                  EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), 0750), 0);
                  return path;
              }},
         }) {
        SCOPED_TRACE(c.name);
        PluginStreaming other(c.make());
        EXPECT_EQ(expectThrow<DatabaseError>([&] { other.reserve().takeResult(); }).detail(),
                  QStringLiteral("Unsafe transfer staging directory."));
    }
    // Two of the roots lead into this folder through the link, so an entry here would mean that
    // staging had followed it.
    EXPECT_EQ(folderEntries(real), QStringList());
}

TEST_F(PluginStreamingTest, AStagingLeftByAKilledProcessIsRemovedByTheNext) {
    const QString input = source(QStringLiteral("rows.csv"),
                                 transfer({QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("note")},
                                          numberedRows(20000), u"csv"));
    QProcess holder;
    // In this mode the helper is expected to report that it is copying and then to stay there
    // until it is killed.
    holder.start(QStringLiteral(ORVIK_PLUGIN_STAGING_HELPER_COMMAND), {root, input, QStringLiteral("hold")});
    ASSERT_TRUE(holder.waitForStarted());
    // Also ends when the helper exits early, so a helper that fails to start its work shows its
    // error output without the full wait.
    ASSERT_TRUE(spinUntil([&] { return holder.canReadLine() || holder.state() == QProcess::NotRunning; }, 60000));
    ASSERT_EQ(holder.readLine().trimmed(), "copying") << holder.readAllStandardError().toStdString();
    const QStringList held = stagings();
    ASSERT_EQ(held.size(), 1);
    // The copy of the source is present, so the kill falls in the middle of the staging and not
    // after it.
    EXPECT_TRUE(entryExists(root + u'/' + held.first() + QStringLiteral("/input")));
    // No destructor runs in the helper, so the folder stays, but the system releases its lock on
    // the lease.
    holder.kill(); // SIGKILL
    // The lock is sure to be gone only when the process has ended, and the next reservation judges
    // the folder by that lock.
    ASSERT_TRUE(holder.waitForFinished());

    auto builder = streaming->reserve().takeResult();
    EXPECT_EQ(stagings(), QStringList{QFileInfo(builder->directory()).fileName()});
    builder.reset();

    // Killed as it enters each of its changes to the file system in turn (strace stops it with
    // SIGKILL), a staging is removed by the next reservation; what may stay is what never held a
    // lease (still being built, or mid-removal), and it goes once abandoned.
    if (!straceTraces())
        GTEST_SKIP() << "strace cannot trace processes here";
    // A small file, because the helper is run again for each kill.
    const QString few = source(QStringLiteral("few.csv"),
                               transfer({QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("note")}, numberedRows(200), u"csv"));
    // These two collect over the kills whether either state came up at all; without them the
    // checks could pass although no kill fell at a telling moment.
    bool removedByTheNext = false;
    bool leftWhileBuilt = false;
    const auto check = [&](const KilledRun&) {
        // Collected before the reservation, which is what removes them.
        QStringList copying; // stagings the helper was copying into
        for (const QString& name : stagings())
            if (entryExists(root + u'/' + name + QStringLiteral("/input")))
                copying.append(name);
        auto next = streaming->reserve().takeResult();
        const QString reserved = QFileInfo(next->directory()).fileName();
        for (const QString& name : copying)
            removedByTheNext = removedByTheNext || !entryExists(root + u'/' + name);
        for (const QString& name : folderEntries(root)) {
            // A folder that still has its hidden name may stay for now, as may one without a
            // lease; an entry with another name that still has a lease must be the new
            // reservation.
            leftWhileBuilt = leftWhileBuilt || name.startsWith(QStringLiteral(".new-"));
            EXPECT_TRUE(name == reserved || name.startsWith(QStringLiteral(".new-")) ||
                        !entryExists(root + u'/' + name + QStringLiteral("/.lease")))
                << name.toStdString();
        }
        // Released before the root is checked, as its own folder would otherwise be found there.
        next.reset();
        // Moves the clock past the waiting time, so a second reservation also removes what had no
        // lease. The offset goes back to 0 afterwards so that the next kill is judged by the real
        // time.
        wallOffset = pluginStreamingLimits::abandonedSeconds + 1;
        streaming->reserve().takeResult().reset();
        wallOffset = 0;
        EXPECT_EQ(folderEntries(root), QStringList());
    };
    // The arguments are built by a function that is called for the runs, and check looks at the
    // root after a kill and leaves it empty for the next one.
    killAtEachCall({QStringLiteral("mkdirat"), QStringLiteral("flock"), QStringLiteral("renameat2"), QStringLiteral("unlink"),
                    QStringLiteral("unlinkat")},
                   QStringLiteral(ORVIK_PLUGIN_STAGING_HELPER_COMMAND),
                   [&] { return QStringList{root, few, QStringLiteral("once")}; }, check);
    EXPECT_TRUE(removedByTheNext) << "no kill fell during the copy";
    EXPECT_TRUE(leftWhileBuilt) << "no kill fell while the staging was built under its hidden name";
}

// MARK: - Builders and spools

TEST_F(PluginStreamingTest, ABuilderOwnsItsFolderUntilItFinishes) {
    auto builder = streaming->reserve().takeResult();
    const QString directory = builder->directory();
    EXPECT_EQ(sortedEntries(directory), QStringList{QStringLiteral(".lease")});
    builder.reset();
    EXPECT_FALSE(entryExists(directory));

    builder = streaming->reserve().takeResult();
    {
        // The block gives up the connection before finish is called, so the spool is not taken
        // over while the test is still writing.
        auto spool = builder->createSpool();
        spool->execute(QByteArrayLiteral("INSERT INTO rows(payload) VALUES(?)"),
                       {SQLiteValue::text(R"([{"type":"integer","value":"7"}])")});
    }
    // The preview has no rows although the spool holds one, so the comparison below shows that
    // finish keeps what it is given and does not build a preview from the rows.
    PluginQueryResult preview{{QStringLiteral("n")}, {}, true};
    auto spool = builder->finish(1, preview);
    // The builder has handed over its lease. Destroying it next must leave the folder alone, which
    // from now on goes away with the spool.
    EXPECT_EQ(builder->descriptor(), -1);
    builder.reset();
    EXPECT_EQ(spool->count(), 1);
    EXPECT_EQ(spool->preview(), preview);
    EXPECT_EQ(spooledRows(*spool), (QList<QList<PluginSQLValue>>{{typed("integer", "7")}}));
    const QString spooled = spool->directory();
    spool.reset();
    EXPECT_FALSE(entryExists(spooled));
}

TEST_F(PluginStreamingTest, SpoolRowsMustBeBoundedText) {
    // The brackets and 1,048,574 spaces make 1,048,576 bytes, exactly 1 MiB, and are still valid
    // JSON for an empty array. One more space is over the limit.
    const QByteArray atLimit = "[" + QByteArray(1048574, ' ') + "]";
    struct Case {
        SQLiteValue payload;
        std::optional<QString> message; // none: read as an empty row
    };
    // The blob holds the same bytes as a valid text payload, so it is refused for its SQLite type
    // alone.
    for (const Case& c : std::vector<Case>{
             {SQLiteValue::integer(1), invalidRowSentence},
             {SQLiteValue::blob("[]"), invalidRowSentence},
             {SQLiteValue::text(atLimit + " "), invalidRowSentence},
             {SQLiteValue::text(atLimit), std::nullopt},
         }) {
        // A new staging for each case, because finish ends the use of a builder.
        auto builder = streaming->reserve().takeResult();
        {
            // Without the column's text affinity, so an integer stays an integer.
            auto connection = builder->createSpool();
            connection->execute(QByteArrayLiteral("DROP TABLE rows"));
            connection->execute(QByteArrayLiteral("CREATE TABLE rows(id INTEGER PRIMARY KEY,payload NOT NULL)"));
            connection->execute(QByteArrayLiteral("INSERT INTO rows(payload) VALUES(?)"), {c.payload});
        }
        const auto spool = builder->finish(1, {});
        SQLiteStatement statement = spool->reader();
        if (c.message) {
            EXPECT_EQ(expectThrow<DatabaseError>([&] { PluginStreamSpool::values(statement); }).detail(), *c.message);
            // A bad row is reported but the spool file stays; it is removed when the spool is
            // released.
            EXPECT_TRUE(entryExists(spool->url()));
        } else {
            // The first call gives an empty list, a row without values, and the second
            // std::nullopt, the end. A caller must not take the one for the other.
            EXPECT_EQ(PluginStreamSpool::values(statement), QList<PluginSQLValue>());
            EXPECT_EQ(PluginStreamSpool::values(statement), std::nullopt);
        }
    }
    auto builder = streaming->reserve().takeResult();
    // This payload is text of a permitted size, so it passes those checks and fails in the JSON
    // reader because it is an object; the error is then a JsonError and not a DatabaseError.
    builder->createSpool()->execute(QByteArrayLiteral("INSERT INTO rows(payload) VALUES('{}')"));
    const auto spool = builder->finish(1, {});
    SQLiteStatement statement = spool->reader();
    EXPECT_THROW(PluginStreamSpool::values(statement), JsonError);
}

// MARK: - Read lifetime

TEST(PluginReadLifetime, CheckReportsRevocationBeforeCancellation) {
    CancellationToken cancelled;
    cancelled.cancel();
    PluginReadLifetime lifetime;
    // The token is cancelled already, but it has no effect on this thread until a scope makes it
    // current.
    EXPECT_NO_THROW(lifetime.check());
    {
        CancellationToken::Scope scope(cancelled);
        EXPECT_THROW(lifetime.check(), Cancelled);
    }
    // From here on both reasons hold at once. The revocation must be the one reported, so a closed
    // session is not mistaken for a cancelled task.
    lifetime.revoke();
    CancellationToken::Scope scope(cancelled);
    const DatabaseError error = expectThrow<DatabaseError>([&] { lifetime.check(); });
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.detail(), closedSentence);
}

} // namespace
