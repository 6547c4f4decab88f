/*
 * Tests the store's records, path checks, locks and catalog operations on snapshots that are
 * mostly laid out by hand. makeSnapshot writes a folder, a database copy and a metadata file
 * without calling capture, so a test can then damage, link or lock single parts and see how the
 * service answers. Catalog operations take the catalog lock, while open leases hold a shared lock
 * on the snapshot that deletion needs exclusively; many refusals checked here come from those two.
 * Real processes supply foreign locks and interrupted deletions.
 */
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "OrvikCore/Foundation/Futures.h"

#include "Support/KilledAtCall.h"
#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <utility>
#include <memory>
#include <type_traits>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

using namespace orvik;

namespace {

// The service answers with this same sentence for links, for paths outside the root and for a root
// others can write to, so the tests pass a label to tell the cases apart.
const QString unsafe = QStringLiteral("Unsafe snapshot path.");
// Shared by two situations: the catalog lock is held elsewhere, or a snapshot still has leases
// when someone wants it exclusively.
const QString inUse =
    QStringLiteral("Snapshot storage is in use. Close open snapshot tabs or wait for the other operation to finish.");

// Waits for an operation and throws its failure here, on the test's thread, so that expectRefusal
// and EXPECT_THROW can catch it.
template <class T>
T await(QFuture<T> future) {
    return finishedResult(std::move(future));
}

// Passes when the body throws a DatabaseError with exactly this detail. No exception, or one of
// another type derived from std::exception, is recorded as a failure and does not leave the
// function, so the remaining cases of a table still run. Operations that fail with FileError or
// JsonError are checked with EXPECT_THROW instead.
void expectRefusal(const std::function<void()>& body, const QString& detail, const char* what = "") {
    try {
        body();
        ADD_FAILURE() << what << ": threw nothing, expected " << detail.toStdString();
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.detail(), detail) << what;
    } catch (const std::exception& other) {
        ADD_FAILURE() << what << ": threw " << other.what() << ", expected " << detail.toStdString();
    }
}

// A failed assertion returns from this function alone; the calling test is marked as failed but
// goes on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // Truncating matters when a shorter record replaces a longer one, since leftover bytes at the
    // end would spoil the JSON.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// A JSON object of exactly `size` bytes: `json` with a padding member in front.
QByteArray paddedTo(const QByteArray& json, qsizetype size) {
    // The head is 12 bytes, and the tail is two bytes plus the object without its opening brace.
    // For {"a":1}, 7 bytes long, the tail has 8, so a size of 30 takes 10 filler characters. The
    // size must be at least the object's own plus 13, and the object needs a member, or the comma
    // would be left dangling.
    const QByteArray head = QByteArrayLiteral("{\"padding\":\"");
    const QByteArray tail = QByteArrayLiteral("\",") + json.mid(1);
    return head + QByteArray(size - head.size() - tail.size(), 'x') + tail;
}

// A version other than 1 produces a record that is well formed but unsupported.
QByteArray baselineRecord(const QUuid& id, int version = 1) {
    return QStringLiteral("{\"version\":%1,\"snapshotID\":\"%2\"}").arg(version).arg(canonicalUuid(id)).toUtf8();
}

// A process of flock(1) that holds a lock on `file` until it is killed.
class ForeignLock {
public:
    // flock(1) takes the lock and then runs the shell, holding the lock while the shell lives. The
    // word "locked" is therefore printed after the lock has been obtained, and the constructor
    // blocks until it arrives or a minute has passed.
    ForeignLock(const QString& file, bool shared) {
        // The command ends when its input closes, so nothing outlives the test.
        process_.start(QStringLiteral("flock"), {shared ? QStringLiteral("-s") : QStringLiteral("-x"), file,
                                                  QStringLiteral("sh"), QStringLiteral("-c"),
                                                  QStringLiteral("echo locked; read line")});
        // Stays false if the program cannot start or the lock is not granted in time, so tests
        // assert held() before relying on the lock.
        held_ = process_.waitForReadyRead(60000) && process_.readAllStandardOutput().startsWith("locked");
    }
    // Closing the input ends the shell's "read", and with it the command that keeps the lock.
    // Waiting for the exit matters: code after the scope expects to get the lock at once.
    ~ForeignLock() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(60000)) {
            process_.kill();
            process_.waitForFinished();
        }
    }
    bool held() const { return held_; }

private:
    QProcess process_;
    bool held_ = false;
};

// The members are public because the case tables reach them through a SnapshotStoreTest reference.
// A test class derived from the fixture may not use protected members through a reference to its
// base.
class SnapshotStoreTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(base.isValid());
        // The source lives apart from the store's base folder, so replacing or linking it does not
        // disturb the store.
        source = sources.create(QStringLiteral("source.sqlite"), "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
        openStore(QStringLiteral("store"));
    }

    // Points root and store at a new name below base and drops the previous service. The folder
    // itself is not created here, which lets tests start from a store that does not exist yet.
    void openStore(const QString& name) {
        root = base.filePath(name);
        store = std::make_unique<SnapshotService>(root);
    }

    // Depends on the file now at the source path, so the answer changes once that file is
    // replaced.
    QString databaseFolder() const { return root + u'/' + store->identity(source).databaseID; }
    QString folderOf(const Snapshot& snapshot) const {
        return root + u'/' + snapshot.databaseID + u'/' + canonicalUuid(snapshot.id);
    }

    // A completed snapshot laid out by hand: its folder, a copy of the source and its metadata.
    Snapshot makeSnapshot(const std::optional<QString>& label = std::nullopt, int secondsLater = 0) {
        // The identity comes from the real service, so the folder name and the record agree with
        // what its own lookup will compute for this source.
        const SnapshotIdentity identity = store->identity(source);
        Snapshot snapshot;
        snapshot.id = QUuid::createUuid();
        snapshot.databaseID = identity.databaseID;
        snapshot.sourcePath = identity.path;
        snapshot.sourceIdentity = identity.identity;
        // Fixed times keep the order of the history predictable. secondsLater moves the start, so
        // the value 20 makes a snapshot newer than 10 whichever of them was created first.
        snapshot.started = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC).addSecs(secondsLater);
        snapshot.timestamp = snapshot.started.addMSecs(250);
        snapshot.label = label;
        snapshot.sqliteVersion = QString::fromLatin1(sqlite3_libversion());
        snapshot.journalMode = QStringLiteral("delete");
        snapshot.pageSize = 4096;
        const QString folder = folderOf(snapshot);
        // Private folders are needed here because the store refuses a root that others can write
        // to.
        makePrivateFolder(folder, true);
        EXPECT_TRUE(QFile::copy(source, folder + QStringLiteral("/database.sqlite")));
        // The size is read from the finished copy and must be set before the record is written on
        // the next line.
        snapshot.size = QFileInfo(folder + QStringLiteral("/database.sqlite")).size();
        writeFile(folder + QStringLiteral("/metadata.json"), snapshot.toJson());
        return snapshot;
    }

    QTemporaryDir base;
    test::TemporaryDatabases sources;
    QString source;
    QString root;
    std::unique_ptr<SnapshotService> store;
};

} // namespace

// MARK: - Records

TEST(SnapshotRecord, JsonRoundTripWithAndWithoutLabel) {
    // Round trips are compared as whole Snapshot values, and the raw JSON is looked at as well,
    // because a reader and writer that share a mistake would still agree with each other.
    Snapshot snapshot;
    snapshot.id = QUuid::createUuid();
    snapshot.databaseID = QString(64, u'a');
    // The quotation marks in the path have to be escaped on writing and restored on reading.
    snapshot.sourcePath = QStringLiteral("/data/a \"b\"/c.sqlite");
    snapshot.sourceIdentity = QStringLiteral("1:2:3.0");
    // Dates are stored as seconds since the start of 2001 in UTC, so one and a half seconds after
    // that moment must appear as 1.5.
    snapshot.started = QDateTime(QDate(2001, 1, 1), QTime(0, 0, 1, 500), Qt::UTC);
    snapshot.timestamp = QDateTime(QDate(2026, 5, 6), QTime(7, 8, 9, 10), Qt::UTC);
    snapshot.size = 8192;
    snapshot.sqliteVersion = QStringLiteral("3.40.1");
    snapshot.journalMode = QStringLiteral("wal");
    snapshot.pageSize = 4096;

    const QByteArray unlabelled = snapshot.toJson();
    EXPECT_FALSE(unlabelled.contains("\"label\""));
    EXPECT_TRUE(unlabelled.contains("\"started\":1.5")) << unlabelled.constData();
    EXPECT_TRUE(unlabelled.contains(canonicalUuid(snapshot.id).toUtf8()));
    EXPECT_EQ(Snapshot::fromJson(unlabelled), snapshot);
    EXPECT_EQ(snapshot.title(), QStringLiteral("Snapshot"));

    snapshot.label = QStringLiteral("Before the import");
    EXPECT_EQ(Snapshot::fromJson(snapshot.toJson()), snapshot);
    EXPECT_EQ(snapshot.title(), QStringLiteral("Before the import"));

    // A label ending in an unclosed right-to-left override (an App's title in a recovery label)
    // keeps its text but cannot reverse the capture time after it in a tab's title.
    snapshot.label = QStringLiteral("Before Notes\u202E v3 upgrade");
    EXPECT_EQ(snapshot.title(), snapshot.label);
    // In the timed title the override character is gone and the label stands between U+2068 and
    // U+2069, which confine its writing direction to the label itself.
    EXPECT_TRUE(snapshot.timedTitle().startsWith(QStringLiteral("\u2068Before Notes v3 upgrade\u2069 \u2014 ")))
        << snapshot.timedTitle().toStdString();

    // Every key but "label" is required, and none can be made up for by another.
    const JsonReader parsed = JsonReader::parse(unlabelled);
    QJsonObject extended = parsed.object();
    // An unknown key is ignored when reading. It also keeps the number of keys unchanged when one
    // required key is removed below, so a reader that merely counted them would be caught.
    extended.insert(QStringLiteral("extra"), 1);
    EXPECT_EQ(Snapshot::fromJson(QJsonDocument(extended).toJson()), Snapshot::fromJson(unlabelled));
    for (const QString& key : parsed.object().keys()) {
        QJsonObject object = extended;
        object.remove(key);
        EXPECT_THROW(Snapshot::fromJson(QJsonDocument(object).toJson()), JsonError) << key.toStdString();
    }
}

TEST(SnapshotRecord, LabelRule) {
    const QString a240(240, u'a');
    // Length is counted in UTF-8 bytes after the surrounding white space has been removed. 120
    // characters of two bytes make 240 and pass; 80 of three bytes plus one letter make 241 and
    // are refused. A label with nothing left after trimming counts as no label.
    const struct {
        std::optional<QString> label;
        std::optional<QString> expected;
        bool refused;
    } cases[] = {
        {std::nullopt, std::nullopt, false},
        {a240, a240, false},
        {QStringLiteral(" \n") + a240 + QStringLiteral("\t  "), a240, false},
        {QString(120, QChar(0xE9)), QString(120, QChar(0xE9)), false}, // two bytes each
        {a240 + u'a', std::nullopt, true},
        {QString(80, QChar(0x20AC)) + u'a', std::nullopt, true}, // 241 bytes
        {QStringLiteral("  \n\t \u2003 "), std::nullopt, false},
        {QString(), std::nullopt, false},
    };
    for (const auto& test : cases) {
        const std::string name = test.label.value_or(QStringLiteral("<none>")).left(20).toStdString();
        if (test.refused)
            expectRefusal([&] { SnapshotService::validLabel(test.label); },
                          QStringLiteral("Use a snapshot name of at most 240 UTF-8 bytes."), name.c_str());
        else
            EXPECT_EQ(SnapshotService::validLabel(test.label), test.expected) << name;
    }
}

// MARK: - Identity and paths

TEST_F(SnapshotStoreTest, IdentityFollowsTheFileNotThePath) {
    const SnapshotIdentity first = store->identity(source);
    EXPECT_EQ(first.path, QFileInfo(source).canonicalFilePath());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(first.databaseID).hasMatch());
    // The folder name is the SHA-256 of the canonical path, a newline and the file identity.
    // Changing this recipe would give existing databases new folders, and their snapshots would no
    // longer be found.
    EXPECT_EQ(first.databaseID,
              QString::fromLatin1(QCryptographicHash::hash((first.path + u'\n' + first.identity).toUtf8(),
                                                           QCryptographicHash::Sha256)
                                      .toHex()));

    struct statfs fs {};
    // The file system id comes as two signed 32-bit words. Going through quint32 first prevents
    // sign extension, which for a negative low word would overwrite the upper half with ones.
    ASSERT_EQ(::statfs(QFile::encodeName(source).constData(), &fs), 0);
    const quint64 fsid = static_cast<quint64>(static_cast<quint32>(fs.f_fsid.__val[0]))
        | (static_cast<quint64>(static_cast<quint32>(fs.f_fsid.__val[1])) << 32);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(source).constData(), &info), 0);
    const QStringList parts = first.identity.split(u':');
    ASSERT_EQ(parts.size(), 3) << first.identity.toStdString();
    // Some file systems report no id; the device number then takes its place.
    EXPECT_EQ(parts[0], QString::number(fsid != 0 ? fsid : static_cast<quint64>(info.st_dev)));
    EXPECT_EQ(parts[1], QString::number(info.st_ino));
    // The third part is checked for its form, digits on both sides of a point, and not for its
    // value.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]+\\.[0-9]+$")).match(parts[2]).hasMatch())
        << parts[2].toStdString();
    EXPECT_EQ(store->identity(source).databaseID, first.databaseID);

    // Another path to the same file is another database.
    const QString hardLink = sources.path(QStringLiteral("link.sqlite"));
    // A hard link shares the inode and so the identity, but the path goes into the hash as well,
    // which makes the ids differ.
    ASSERT_EQ(::link(QFile::encodeName(source).constData(), QFile::encodeName(hardLink).constData()), 0);
    const SnapshotIdentity linked = store->identity(hardLink);
    EXPECT_EQ(linked.identity, first.identity);
    EXPECT_NE(linked.databaseID, first.databaseID);

    // A symbolic link is the file it leads to.
    const QString symlink = sources.path(QStringLiteral("symlink.sqlite"));
    ASSERT_TRUE(QFile::link(source, symlink));
    // The path is resolved before it is hashed, so the link's own name has no effect on the id.
    EXPECT_EQ(store->identity(symlink).databaseID, first.databaseID);

    // A file replaced by a rename is another database at the same path.
    const QString replacement = sources.create(QStringLiteral("replacement.sqlite"), "CREATE TABLE u(y);");
    // The new file arrives at the old path with another inode, so path stays equal while identity
    // and databaseID change.
    ASSERT_EQ(::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(source).constData()), 0);
    const SnapshotIdentity replaced = store->identity(source);
    EXPECT_EQ(replaced.path, first.path);
    EXPECT_NE(replaced.identity, first.identity);
    EXPECT_NE(replaced.databaseID, first.databaseID);

    expectRefusal([&] { store->identity(sources.folder()); },
                  QStringLiteral("Cannot identify this database file safely."), "folder");
    // A missing file fails with FileError from the file access and not with the refusal used for a
    // folder, hence the different check.
    EXPECT_THROW(store->identity(sources.path(QStringLiteral("missing.sqlite"))), FileError);
}

TEST_F(SnapshotStoreTest, CheckedPathsStayBelowTheRootWithoutLinks) {
    makePrivateFolder(root + QStringLiteral("/real"), true);
    // One link leads out of the store and the next one stays inside. Both are refused: what counts
    // is that a link occurs below the root, not where it goes.
    ASSERT_TRUE(QFile::link(base.path(), root + QStringLiteral("/out")));
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/real"), root + QStringLiteral("/in")));
    // Accepted paths come back exactly as they were given, even with ".." in the middle, and need
    // not exist. The root itself is refused in both spellings, as is a sibling whose name merely
    // starts like the root.
    const struct {
        QString path;
        bool safe;
    } cases[] = {
        {root + QStringLiteral("/real/x"), true},
        {root + QStringLiteral("/not/yet/there"), true},
        {root + QStringLiteral("/real/../real/x"), true},
        {root, false},
        {root + QStringLiteral("/"), false},
        {root + QStringLiteral("/../x"), false},
        {root + QStringLiteral("-sibling/x"), false},
        {root + QStringLiteral("/out/x"), false},
        {root + QStringLiteral("/in/x"), false},
        {root + QStringLiteral("/in"), false},
    };
    for (const auto& test : cases) {
        if (test.safe)
            EXPECT_EQ(store->checked(test.path), test.path);
        else
            expectRefusal([&] { store->checked(test.path); }, unsafe, qPrintable(test.path));
    }
}

TEST_F(SnapshotStoreTest, LocksRefuseWithoutWaiting) {
    // lock() creates the lock file but not its folder, as the last check of this test shows.
    makePrivateFolder(root, true);
    const QString file = root + QStringLiteral("/.lease");
    {
        // The exclusive lock lives until the end of this block, so both attempts inside it meet a
        // held lock.
        const FileLock exclusive = SnapshotService::lock(file, false);
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << "lock files are private";
        // The message depends on what was asked for. A refused shared lock means that someone
        // holds the snapshot exclusively, which is what a deletion does; a refused exclusive lock
        // means that it is in use.
        expectRefusal([&] { SnapshotService::lock(file, true); },
                      QStringLiteral("This snapshot is being deleted. Try again."));
        expectRefusal([&] { SnapshotService::lock(file, false); }, inUse);
    }
    {
        // Two shared locks taken in one process coexist and still block an exclusive one there, so
        // the lock belongs to the open file and not to the process.
        const FileLock first = SnapshotService::lock(file, true);
        const FileLock second = SnapshotService::lock(file, true);
        expectRefusal([&] { SnapshotService::lock(file, false); }, inUse);
    }
    // The folder is missing, so the lock file cannot be created; the system's own reason is
    // appended to the message.
    expectRefusal([&] { SnapshotService::lock(root + QStringLiteral("/missing/.lease"), false); },
                  QStringLiteral("Cannot lock snapshot storage: No such file or directory"));
}

// MARK: - Reading records

TEST_F(SnapshotStoreTest, MetadataIsBoundedAndMustMatchItsFolders) {
    const Snapshot snapshot = makeSnapshot(QStringLiteral("kept"));
    const QString folder = folderOf(snapshot);
    const QString metadata = folder + QStringLiteral("/metadata.json");

    // The limit for metadata excludes its end value: 65535 bytes are read and 65536 are refused.
    // The padding is an unknown key, so the record still equals the snapshot.
    writeFile(metadata, paddedTo(snapshot.toJson(), 65535));
    EXPECT_EQ(store->read(folder), snapshot);
    writeFile(metadata, paddedTo(snapshot.toJson(), 65536));
    expectRefusal([&] { store->read(folder); }, QStringLiteral("Snapshot metadata is too large."));

    // Takes its argument by value, writes it over the good record and expects a refusal. Callers
    // start from the intact snapshot and alter one field, so each refusal can be traced to that
    // field.
    const auto invalid = [&](Snapshot changed, const char* what) {
        writeFile(metadata, changed.toJson());
        expectRefusal([&] { store->read(folder); }, QStringLiteral("Invalid snapshot metadata."), what);
    };
    Snapshot other = snapshot;
    other.version = 2;
    invalid(other, "version");
    other = snapshot;
    other.id = QUuid::createUuid();
    invalid(other, "id");
    other = snapshot;
    other.databaseID = QString(64, u'0');
    invalid(other, "databaseID");

    // The folder's name must be the id in its canonical upper-case form.
    writeFile(metadata, snapshot.toJson());
    // The record is intact again at this point, so the folder's lower-case name is the sole reason
    // for the refusal.
    const QString lowerCase = QFileInfo(folder).path() + u'/' + canonicalUuid(snapshot.id).toLower();
    ASSERT_TRUE(QDir().rename(folder, lowerCase));
    expectRefusal([&] { store->read(lowerCase); }, QStringLiteral("Invalid snapshot metadata."), "lower case");
    // A mismatch like this stops the listing as a whole instead of being passed over.
    expectRefusal([&] { await(store->history(source)); }, QStringLiteral("Invalid snapshot metadata."), "listing");
}

TEST_F(SnapshotStoreTest, BaselineRecordIsBounded) {
    const Snapshot snapshot = makeSnapshot();
    const QString folder = databaseFolder();
    const QString record = folder + QStringLiteral("/baseline.json");
    // No record simply means that no baseline has been chosen, which is not an error.
    EXPECT_EQ(store->baselineID(folder), std::nullopt);

    writeFile(record, baselineRecord(snapshot.id));
    EXPECT_EQ(store->baselineID(folder), snapshot.id);
    // Unlike the metadata limit this one includes its end value: 4096 bytes are accepted and 4097
    // refused.
    writeFile(record, paddedTo(baselineRecord(snapshot.id), 4096));
    EXPECT_EQ(store->baselineID(folder), snapshot.id);
    writeFile(record, paddedTo(baselineRecord(snapshot.id), 4097));
    expectRefusal([&] { store->baselineID(folder); }, QStringLiteral("Baseline metadata is too large."));
    writeFile(record, baselineRecord(snapshot.id, 2));
    expectRefusal([&] { store->baselineID(folder); }, QStringLiteral("Unsupported baseline metadata version."));
    // Records that cannot be understood raise JsonError: a missing id, a missing version, an id
    // that is no UUID, and an array in place of an object.
    for (const char* json : {"{\"version\":1}", "{\"snapshotID\":\"00000000-0000-0000-0000-000000000000\"}",
                             "{\"version\":1,\"snapshotID\":\"not a uuid\"}", "[1]"}) {
        writeFile(record, json);
        EXPECT_THROW(store->baselineID(folder), JsonError) << json;
    }
}

// MARK: - Safety of the store

TEST_F(SnapshotStoreTest, LinksInTheStoreAreRefused) {
    // Moves the entry out of the store and puts a link to it in its place.
    const auto moveAndLink = [this](const QString& path) {
        // A random name avoids a clash between cases, since they share the base folder. The moved
        // entry keeps its contents, so the link is the one thing that can cause the refusal.
        const QString elsewhere = base.filePath(canonicalUuid(QUuid::createUuid()));
        ASSERT_TRUE(QDir().rename(path, elsewhere)) << path.toStdString();
        ASSERT_TRUE(QFile::link(elsewhere, path));
    };
    // Each case breaks one place of a fresh store and then runs an operation that has to pass
    // through that place. Opening the snapshot tests its folder, copy and lease file; listing
    // tests the root, database folder, catalog lock and metadata; deletion is used for the
    // baseline record because it must consult it.
    const struct {
        const char* what;
        std::function<void(SnapshotStoreTest&, const Snapshot&)> arrange;
        std::function<void(SnapshotStoreTest&, const Snapshot&)> act;
    } cases[] = {
        {"root",
         [&](SnapshotStoreTest& t, const Snapshot&) { moveAndLink(t.root); },
         [](SnapshotStoreTest& t, const Snapshot&) { await(t.store->history(t.source)); }},
        {"database folder",
         [&](SnapshotStoreTest& t, const Snapshot&) { moveAndLink(t.databaseFolder()); },
         [](SnapshotStoreTest& t, const Snapshot&) { await(t.store->history(t.source)); }},
        {"snapshot folder",
         [&](SnapshotStoreTest& t, const Snapshot& s) { moveAndLink(t.folderOf(s)); },
         [](SnapshotStoreTest& t, const Snapshot& s) { await(t.store->open(s)); }},
        {"catalog lock",
         [](SnapshotStoreTest& t, const Snapshot&) {
             // The target does not exist. Opening such a link for creation would make a file
             // outside the store, so the link has to be noticed first. The name is still free
             // because makeSnapshot takes no lock.
             ASSERT_TRUE(QFile::link(t.base.filePath(QStringLiteral("lock")),
                                     t.root + QStringLiteral("/.catalog-lock")));
         },
         [](SnapshotStoreTest& t, const Snapshot&) { await(t.store->history(t.source)); }},
        {"metadata",
         [&](SnapshotStoreTest& t, const Snapshot& s) {
             moveAndLink(t.folderOf(s) + QStringLiteral("/metadata.json"));
         },
         [](SnapshotStoreTest& t, const Snapshot&) { await(t.store->history(t.source)); }},
        {"copy",
         [&](SnapshotStoreTest& t, const Snapshot& s) {
             moveAndLink(t.folderOf(s) + QStringLiteral("/database.sqlite"));
         },
         [](SnapshotStoreTest& t, const Snapshot& s) { await(t.store->open(s)); }},
        {"lease file",
         [](SnapshotStoreTest& t, const Snapshot& s) {
             ASSERT_TRUE(QFile::link(t.base.filePath(QStringLiteral("lease")),
                                     t.folderOf(s) + QStringLiteral("/.lease")));
         },
         [](SnapshotStoreTest& t, const Snapshot& s) { await(t.store->open(s)); }},
        {"baseline record",
         [](SnapshotStoreTest& t, const Snapshot& s) {
             const QString elsewhere = t.base.filePath(QStringLiteral("baseline.json"));
             // The record behind the link is valid and names some other snapshot. Were the link
             // followed, the deletion would go ahead, so the refusal must come from the link.
             writeFile(elsewhere, baselineRecord(QUuid::createUuid()));
             ASSERT_TRUE(QFile::link(elsewhere, t.folderOf(s) + QStringLiteral("/../baseline.json")));
         },
         [](SnapshotStoreTest& t, const Snapshot& s) { await(t.store->deleteSnapshot(s)); }},
    };
    int number = 0;
    for (const auto& test : cases) {
        // A new store for each case, because the arranged damage stays in the old one.
        openStore(QStringLiteral("store-%1").arg(++number));
        const Snapshot snapshot = makeSnapshot();
        test.arrange(*this, snapshot);
        expectRefusal([&] { test.act(*this, snapshot); }, unsafe, test.what);
    }
}

TEST_F(SnapshotStoreTest, RootMustBePrivate) {
    // Others may read and enter the root, but write permission for the group or for everyone else
    // is enough to refuse it, since they could then swap entries under the service.
    const struct {
        QFile::Permissions mode;
        bool safe;
    } cases[] = {
        {QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner, true},
        {QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup, true},
        {QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::WriteGroup | QFile::ExeGroup, false},
        {QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::WriteOther | QFile::ExeOther, false},
    };
    for (const auto& test : cases) {
        makePrivateFolder(root, true);
        // The mode is set explicitly on every pass, so a case does not depend on what the one
        // before it left.
        ASSERT_TRUE(QFile::setPermissions(root, test.mode));
        if (test.safe)
            EXPECT_TRUE(await(store->history(source)).isEmpty());
        else
            expectRefusal([&] { await(store->history(source)); }, unsafe);
    }
    // A file in place of the root is no store either.
    ASSERT_TRUE(QDir(root).removeRecursively());
    writeFile(root, "x");
    expectRefusal([&] { await(store->history(source)); }, unsafe, "file");
}

TEST_F(SnapshotStoreTest, FrameCreatesAPrivateRoot) {
    // Two missing parent levels, to show that the first operation creates the whole chain.
    openStore(QStringLiteral("a/b/store"));
    EXPECT_FALSE(QFileInfo::exists(base.filePath(QStringLiteral("a")))) << "constructing creates nothing";
    EXPECT_TRUE(await(store->history(source)).isEmpty());
    // Checks a newly made parent as well as the root: both must be closed to group and others.
    for (const QString& folder : {base.filePath(QStringLiteral("a")), root}) {
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder.toStdString();
    }
    EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("/.catalog-lock")));
    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral(".catalog-lock")})
        << "listing a never-captured file creates no database folder";

    CancellationToken token;
    // Cancelled before the call, so the listing must notice the token although there is nothing to
    // list.
    token.cancel();
    EXPECT_THROW(await(store->history(source, token)), Cancelled);
}

// MARK: - Listing, renaming, deleting, opening

TEST_F(SnapshotStoreTest, HistoryListsNewestFirstAndPassesOverOtherNames) {
    // Created in a different order from their start times, so neither the order of creation nor
    // that of the random folder names can pass for the expected result.
    const Snapshot middle = makeSnapshot(QStringLiteral("middle"), 10);
    const Snapshot oldest = makeSnapshot(std::nullopt, 0);
    const Snapshot newest = makeSnapshot(QStringLiteral("newest"), 20);
    writeFile(databaseFolder() + QStringLiteral("/baseline.json"), baselineRecord(oldest.id));
    writeFile(databaseFolder() + QStringLiteral("/notes.txt"), "x");
    // The braces make this another spelling of a valid UUID. The listing has to pass over it,
    // because snapshot folders carry the canonical form without braces.
    makePrivateFolder(databaseFolder() + QStringLiteral("/{") + canonicalUuid(oldest.id) + u'}', false);

    EXPECT_EQ(await(store->history(source)), (QList<Snapshot>{newest, middle, oldest}));

    // A label change keeps the order; spaces only clear the label.
    const Snapshot renamed = await(store->rename(oldest, QStringLiteral("  renamed \n")));
    EXPECT_EQ(renamed.label, QStringLiteral("renamed"));
    Snapshot cleared = await(store->rename(newest, QStringLiteral(" \n ")));
    EXPECT_EQ(cleared.label, std::nullopt);
    EXPECT_EQ(cleared.title(), QStringLiteral("Snapshot"));
    // Reads the file itself, because a label stored as an empty string could look the same through
    // the returned snapshot.
    QFile metadata(folderOf(newest) + QStringLiteral("/metadata.json"));
    ASSERT_TRUE(metadata.open(QIODevice::ReadOnly));
    EXPECT_FALSE(metadata.readAll().contains("\"label\""));
    // One byte over the limit. The comparison of "middle" below shows that the refused rename left
    // its record alone.
    expectRefusal([&] { await(store->rename(middle, QString(241, u'n'))); },
                  QStringLiteral("Use a snapshot name of at most 240 UTF-8 bytes."));

    const QList<Snapshot> listed = await(store->history(source));
    ASSERT_EQ(listed.size(), 3);
    EXPECT_EQ(listed[0], cleared);
    EXPECT_EQ(listed[1], middle);
    EXPECT_EQ(listed[2], renamed);
    EXPECT_EQ(listed[2].sourceIdentity, oldest.sourceIdentity) << "only the label changes";

    // A damaged or missing record fails the whole listing.
    writeFile(folderOf(middle) + QStringLiteral("/metadata.json"), "{\"version\":1,");
    EXPECT_THROW(await(store->history(source)), JsonError);
    ASSERT_TRUE(QFile::remove(folderOf(middle) + QStringLiteral("/metadata.json")));
    EXPECT_THROW(await(store->history(source)), FileError);
}

TEST_F(SnapshotStoreTest, DeletionWaitsForEveryLease) {
    const Snapshot snapshot = makeSnapshot(QStringLiteral("first"));
    const QString folder = folderOf(snapshot);

    // Two leases on one snapshot, each with a descriptor of its own. Releasing one therefore does
    // not release the lock that the other still holds.
    auto first = await(store->open(snapshot));
    auto second = await(store->open(snapshot));
    EXPECT_EQ(first->databasePath(), folder + QStringLiteral("/database.sqlite"));
    EXPECT_NE(first->descriptor(), second->descriptor());

    expectRefusal([&] { await(store->deleteSnapshot(snapshot)); }, inUse, "two leases");
    // Dropping the pointer gives up that lease. The second one alone must still be enough to hold
    // off the deletion.
    first.reset();
    expectRefusal([&] { await(store->deleteSnapshot(snapshot)); }, inUse, "one lease");
    second.reset();
    await(store->deleteSnapshot(snapshot));
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(await(store->history(source)).isEmpty());
    // The folder is gone by now, so this fails on file access with FileError and not with one of
    // the store's refusals.
    EXPECT_THROW(await(store->open(snapshot)), FileError);
}

TEST_F(SnapshotStoreTest, TheBaselineIsNotDeleted) {
    const Snapshot baseline = makeSnapshot();
    const Snapshot other = makeSnapshot();
    writeFile(databaseFolder() + QStringLiteral("/baseline.json"), baselineRecord(baseline.id));

    expectRefusal([&] { await(store->deleteSnapshot(baseline)); },
                  QStringLiteral("This is the What Changed baseline. Clear or replace the baseline in What Changed "
                                 "before deleting it."));
    // The refusal must come before anything is removed, so the copy has to be there still.
    EXPECT_TRUE(QFileInfo::exists(folderOf(baseline) + QStringLiteral("/database.sqlite")));
    await(store->deleteSnapshot(other));
    EXPECT_FALSE(QFileInfo::exists(folderOf(other)));

    // A baseline record of unknown version blocks the deletion. Treating it as no baseline could
    // delete the very snapshot it names.
    writeFile(databaseFolder() + QStringLiteral("/baseline.json"), baselineRecord(baseline.id, 2));
    expectRefusal([&] { await(store->deleteSnapshot(baseline)); },
                  QStringLiteral("Unsupported baseline metadata version."));
}

TEST_F(SnapshotStoreTest, LeaseCarriesTheStoredRecord) {
    const Snapshot old = makeSnapshot(QStringLiteral("old"));
    await(store->rename(old, QStringLiteral("new")));
    // Opens with the outdated value on purpose: the snapshot is found by its ids, and the lease
    // then carries the label read from the disk.
    const auto lease = await(store->open(old));
    EXPECT_EQ(lease->snapshot().label, QStringLiteral("new"));
    // Renaming needs no lease of its own; the lease keeps what it was given.
    await(store->rename(old, QStringLiteral("newer")));
    EXPECT_EQ(lease->snapshot().label, QStringLiteral("new"));

    // The record stays in place and just the copy is removed, which gets a message of its own.
    ASSERT_TRUE(QFile::remove(folderOf(old) + QStringLiteral("/database.sqlite")));
    expectRefusal([&] { await(store->open(old)); }, QStringLiteral("The snapshot database is missing."));

    Snapshot badIdentifier = old;
    // Three malformed ids: upper case, 63 characters, and 64 characters ending in a letter that is
    // no hexadecimal digit. The id becomes part of a path, so its form is checked first.
    for (const QString& id : {old.databaseID.toUpper(), old.databaseID.left(63), old.databaseID.left(63) + u'g'}) {
        badIdentifier.databaseID = id;
        expectRefusal([&] { await(store->open(badIdentifier)); },
                      QStringLiteral("Invalid snapshot database identifier."), qPrintable(id));
    }
}

// A copy replaced by something that is not a regular file (a FIFO would block whoever opens it)
// is refused when a lease is taken, before anything opens it.
TEST_F(SnapshotStoreTest, LeasesRefuseACopyThatIsNotARegularFile) {
    const Snapshot snapshot = makeSnapshot();
    const QString database = folderOf(snapshot) + QStringLiteral("/database.sqlite");
    ASSERT_TRUE(QFile::remove(database));
    // Opening a FIFO to read blocks until a writer appears, so a check made after opening would
    // hang this test instead of failing it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(database).constData(), 0600), 0);
    const QString notRegular = QStringLiteral("The snapshot database is not a regular file.");
    expectRefusal([&] { await(store->open(snapshot)); }, notRegular, "open");
    // This overload is given a path instead of a snapshot and must make the same check.
    expectRefusal([&] { await(store->open(database)); }, notRegular, "open file");
}

TEST_F(SnapshotStoreTest, OpenFileAcceptsOnlyCompletedCopies) {
    const Snapshot snapshot = makeSnapshot(QStringLiteral("copy"));
    const QString folder = folderOf(snapshot);

    // The staging folder gets a complete copy and a valid record. What gives it away is its name,
    // which does not match the id in the record.
    const QString staging = databaseFolder() + QStringLiteral("/.partial-") + canonicalUuid(QUuid::createUuid());
    makePrivateFolder(staging, false);
    ASSERT_TRUE(QFile::copy(folder + QStringLiteral("/database.sqlite"), staging + QStringLiteral("/database.sqlite")));
    ASSERT_TRUE(QFile::copy(folder + QStringLiteral("/metadata.json"), staging + QStringLiteral("/metadata.json")));
    const QString outside = sources.path(QStringLiteral("outside/database.sqlite"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(outside).path()));
    ASSERT_TRUE(QFile::copy(source, outside));

    // The file lies in a genuine snapshot folder, but the path has to name the database copy
    // itself.
    expectRefusal([&] { await(store->open(folder + QStringLiteral("/metadata.json"))); },
                  QStringLiteral("Not a completed snapshot database."), "metadata");
    expectRefusal([&] { await(store->open(staging + QStringLiteral("/database.sqlite"))); },
                  QStringLiteral("Invalid snapshot metadata."), "staging");
    expectRefusal([&] { await(store->open(outside)); }, unsafe, "outside");

    // The link lies outside the store and leads into it. It is followed, and the lease reports the
    // real location, in contrast to links inside the store, which are refused.
    const QString link = sources.path(QStringLiteral("link.sqlite"));
    ASSERT_TRUE(QFile::link(folder + QStringLiteral("/database.sqlite"), link));
    const auto lease = await(store->open(link));
    EXPECT_EQ(lease->snapshot(), snapshot);
    EXPECT_EQ(lease->databasePath(), folder + QStringLiteral("/database.sqlite"));
    // A lease obtained through a file path holds off deletion in the same way as one obtained from
    // a snapshot.
    expectRefusal([&] { await(store->deleteSnapshot(snapshot)); }, inUse, "leased through open(file)");
}

// MARK: - Interrupted changes

// Deletion killed at each of its changes to the file system (strace stops the helper with SIGKILL
// as it enters each of its unlink, rmdir and rename calls in turn) leaves a consistent history:
// the snapshot whole or gone, the other one listed and usable, nothing hidden left behind once
// listed, and a new capture listed too.
TEST_F(SnapshotStoreTest, DeletionKilledAtEachChangeLeavesAConsistentHistory) {
    if (!test::straceTraces())
        GTEST_SKIP() << "strace cannot trace processes here";
    int runs = 0;
    Snapshot kept;
    Snapshot victim;
    bool halfDeleted = false; // a kill fell after the snapshot went out of the history
    // Runs before each helper start and builds a new store, so every kill meets the same two
    // snapshots. The returned list is the helper's command line: root, source and the id to
    // delete.
    const auto prepare = [&] {
        openStore(QStringLiteral("store%1").arg(++runs));
        kept = makeSnapshot(QStringLiteral("kept"), 0);
        victim = makeSnapshot(QStringLiteral("victim"), 10);
        return QStringList{root, source, QStringLiteral("--delete"), canonicalUuid(victim.id)};
    };
    const auto check = [&](const test::KilledRun& run) {
        // Taken before the history is read, because that call sweeps the hidden leftovers which
        // show how far the deletion had come.
        const QStringList left = QDir(databaseFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        // A run that was killed and yet no longer shows the victim's folder under its own name was
        // stopped in the middle of the deletion.
        halfDeleted = halfDeleted || (!run.completed && !left.contains(canonicalUuid(victim.id)));
        QList<QUuid> listed;
        for (const Snapshot& snapshot : await(store->history(source))) {
            listed.append(snapshot.id);
            // A listed snapshot must also be openable. The lease is dropped at the end of the
            // statement, so it does not stand in the way of later operations.
            EXPECT_NO_THROW(await(store->open(snapshot))) << qPrintable(*snapshot.label);
        }
        EXPECT_TRUE(listed.contains(kept.id));
        // Either both snapshots are listed or the kept one alone. Any other count would mean a
        // duplicate or a stray entry.
        EXPECT_EQ(listed.contains(victim.id), listed.size() == 2);
        if (run.completed)
            EXPECT_EQ(listed, QList<QUuid>{kept.id});
        // The history call above has swept by now, so no hidden name may remain in the database
        // folder.
        for (const QString& name : QDir(databaseFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
            EXPECT_FALSE(name.startsWith(u'.')) << qPrintable(name);
        // Makes a real capture in the store as the kill left it, showing that no leftover blocks
        // further use.
        const Snapshot captured = await(store->create(source, QStringLiteral("new")));
        EXPECT_EQ(await(store->history(source)).first().id, captured.id);
    };
    // Which variant of a call is used depends on the C library and the system, so the related ones
    // are all named.
    test::killAtEachCall({QStringLiteral("rename"), QStringLiteral("renameat"), QStringLiteral("renameat2"),
                          QStringLiteral("unlink"), QStringLiteral("unlinkat"), QStringLiteral("rmdir")},
                         QStringLiteral(ORVIK_SNAPSHOT_CAPTURE_HELPER_COMMAND), prepare, check);
    EXPECT_TRUE(halfDeleted) << "no kill fell between the snapshot leaving the history and its removal";
}

// What an interrupted deletion, rename or baseline change leaves under a hidden name is swept by
// the next operation on that database; a snapshot caught mid-deletion answers as being deleted.
TEST_F(SnapshotStoreTest, LeftoversOfInterruptedChangesAreSweptByTheNextOperation) {
    const Snapshot snapshot = makeSnapshot(QStringLiteral("kept"));
    const Snapshot deleted = makeSnapshot(QStringLiteral("deleted"));
    const QString hidden = databaseFolder() + QStringLiteral("/.deleting-") + canonicalUuid(deleted.id);
    const QString metadataLeft =
        folderOf(snapshot) + QStringLiteral("/.metadata.json-") + canonicalUuid(QUuid::createUuid());
    const QString baselineLeft = databaseFolder() + QStringLiteral("/.baseline.json-") + canonicalUuid(QUuid::createUuid());
    // Has the prefix of a baseline leftover but no UUID after it, so the sweep must leave it
    // alone.
    const QString notOurs = databaseFolder() + QStringLiteral("/.baseline.json-notes");
    writeFile(notOurs, "x");
    // Three different entry points, each expected to sweep all three kinds of leftover. The rename
    // keeps the label as it was, so the snapshot is the same for the operations around it.
    const std::pair<const char*, std::function<void()>> operations[] = {
        {"history", [&] { EXPECT_EQ(await(store->history(source)), QList<Snapshot>{snapshot}); }},
        {"rename", [&] { await(store->rename(snapshot, QStringLiteral("kept"))); }},
        {"baseline", [&] { EXPECT_EQ(await(store->baseline(source)).id, std::nullopt); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        // On the first pass the real folder is renamed, just as an interrupted deletion leaves it.
        // The sweep then removes it, so later passes make an empty folder under the hidden name.
        if (QFileInfo::exists(folderOf(deleted)))
            ASSERT_EQ(::rename(QFile::encodeName(folderOf(deleted)).constData(), QFile::encodeName(hidden).constData()), 0);
        else
            makePrivateFolder(hidden, false);
        writeFile(metadataLeft, "{");
        writeFile(baselineLeft, "{");
        // Must come before the operation, which removes the hidden folder by which open recognises
        // a deletion in progress.
        expectRefusal([&] { await(store->open(deleted)); }, QStringLiteral("This snapshot is being deleted. Try again."));
        operation();
        EXPECT_FALSE(QFileInfo::exists(hidden));
        EXPECT_FALSE(QFileInfo::exists(metadataLeft));
        EXPECT_FALSE(QFileInfo::exists(baselineLeft));
        EXPECT_TRUE(QFileInfo::exists(notOurs));
    }
}

// MARK: - Other processes

TEST_F(SnapshotStoreTest, AnotherProcessHoldingTheCatalogStopsEveryOperation) {
    // Also brings the root into being, which flock(1) needs in order to create the lock file in
    // it.
    const Snapshot snapshot = makeSnapshot();
    const QString copy = folderOf(snapshot) + QStringLiteral("/database.sqlite");
    {
        // An exclusive lock held by another process, released at the end of the block, where the
        // destructor waits for that process to finish.
        const ForeignLock foreign(root + QStringLiteral("/.catalog-lock"), false);
        ASSERT_TRUE(foreign.held());
        // All of these must be refused at the catalog lock, before they touch the store; the
        // listing after the block finds the snapshot unchanged, even though a rename and a
        // deletion were among them.
        const struct {
            const char* what;
            std::function<void()> act;
        } cases[] = {
            {"history", [&] { await(store->history(source)); }},
            {"rename", [&] { await(store->rename(snapshot, QStringLiteral("x"))); }},
            {"delete", [&] { await(store->deleteSnapshot(snapshot)); }},
            {"open", [&] { await(store->open(snapshot)); }},
            {"open file", [&] { await(store->open(copy)); }},
            {"estimate", [&] { await(store->estimate(source)); }},
            {"create", [&] { await(store->create(source, std::nullopt)); }},
            {"baseline", [&] { await(store->baseline(source)); }},
            {"clear baseline", [&] { await(store->clearBaseline(source, snapshot.id)); }},
            {"lock catalog", [&] { store->lockCatalog(); }},
        };
        for (const auto& test : cases)
            expectRefusal(test.act, inUse, test.what);
    }
    EXPECT_EQ(await(store->history(source)), QList<Snapshot>{snapshot});

    // A shared lock on the lease file is what a reader in another process would hold. It keeps
    // deletion out and still admits further leases here.
    const ForeignLock reader(folderOf(snapshot) + QStringLiteral("/.lease"), true);
    ASSERT_TRUE(reader.held());
    expectRefusal([&] { await(store->deleteSnapshot(snapshot)); }, inUse, "foreign lease");
    EXPECT_NE(await(store->open(snapshot)), nullptr) << "leases coexist across processes";
}

TEST_F(SnapshotStoreTest, ChildProcessesInheritNoLock) {
    const Snapshot snapshot = makeSnapshot();
    // Both locks are held while the child runs; otherwise their absence from its listing would
    // prove nothing.
    const auto lease = await(store->open(snapshot));
    const FileLock catalog = store->lockCatalog();

    // In a long listing of /proc/<id>/fd each descriptor appears with the path it refers to, so an
    // inherited lock file would show up by name.
    const auto descriptors = [](const QString& process) {
        QProcess ls;
        ls.start(QStringLiteral("ls"), {QStringLiteral("-l"), QStringLiteral("/proc/%1/fd").arg(process)});
        EXPECT_TRUE(ls.waitForFinished(60000));
        return QString::fromLocal8Bit(ls.readAllStandardOutput());
    };
    // The same listing of this process shows both, so the child's would show them if inherited.
    const QString own = descriptors(QString::number(QCoreApplication::applicationPid()));
    ASSERT_TRUE(own.contains(QStringLiteral("/.lease"))) << own.toStdString();
    ASSERT_TRUE(own.contains(QStringLiteral("/.catalog-lock"))) << own.toStdString();
    // "self" is resolved by the ls process, so this lists the child's own descriptors. A lock
    // inherited by a child would stay held for as long as that child lived, even after the service
    // had released it.
    const QString child = descriptors(QStringLiteral("self"));
    EXPECT_FALSE(child.contains(QStringLiteral("/.lease"))) << child.toStdString();
    EXPECT_FALSE(child.contains(QStringLiteral("/.catalog-lock"))) << child.toStdString();
}
