/*
 * Exercises PluginStorage directly against real files in a temporary folder: one JSON file per
 * plugin, a lock file beside them, and new contents published by a rename. Most tests go through
 * the fixture, whose helpers build a call, hand it to handle and reduce the answer or the failure
 * to one string. Failures, time and cancellation are injected through replaceable file calls, a
 * clock function and a token, while lock contention and sudden death use a helper process.
 * Alongside the answer, tests check the bytes on disk, the folder's entries and whether the
 * receipt was marked, since these must agree. A test has to call useRoot before it uses the
 * fixture's storage.
 */
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Plugins/Runtime/PluginStorage.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"
#include "OrvikCore/Foundation/Futures.h"

#include "Support/PluginRunSupport.h"
#include "Support/TestSupport.h"

#include <QDir>
#include <QUuid>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik {
namespace {

const QString plugin = QStringLiteral("com.example.prefs");

// Leaving json out suits get and remove; for a set it produces the call with a missing value.
PluginDatabaseCall storageCall(const char* method, const QString& key, std::optional<QString> json = std::nullopt) {
    PluginDatabaseCall call;
    call.method = QString::fromUtf8(method);
    call.key = key;
    call.json = std::move(json);
    return call;
}

// The stored JSON text of the answer ("(none)" for no row), or the failure's sentence.
template <class F>
QString answer(F&& body) {
    try {
        const PluginQueryResult result = body();
        // The single "json" column is expected even when there is no row, so a missing key still
        // has a well-formed result.
        EXPECT_EQ(result.columns, QStringList{QStringLiteral("json")});
        EXPECT_FALSE(result.truncated);
        if (result.rows.isEmpty())
            return QStringLiteral("(none)");
        EXPECT_EQ(result.rows.size(), 1);
        EXPECT_EQ(result.rows.at(0).at(0).type, u"text");
        return QString::fromUtf8(result.rows.at(0).at(0).value.value_or("(absent)"));
    } catch (const DatabaseError& error) {
        // Storage refusals must carry code 1. Other exception types get an "(other)" prefix below,
        // so they cannot match an expected storage sentence by accident.
        EXPECT_EQ(error.code(), 1) << qPrintable(error.detail());
        return error.detail();
    } catch (...) {
        return QStringLiteral("(other) ") + failureSentence(std::current_exception());
    }
}

// A file that cannot be opened yields "(missing)", so a before-and-after comparison can tell a
// vanished file from an empty one.
QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

// A failed ASSERT here returns from this helper only; the calling test carries on with the failure
// recorded.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Hidden is needed to see the lock and leftover new files, whose names start with a dot, and
// System to see pipes and dangling links. Sorting by name lets the result be compared with a fixed
// list.
QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// For example, nested(2) is "[[1]]": the count is of arrays, and the number inside is not one of
// them.
QString nested(int levels) { return QString(levels, u'[') + u'1' + QString(levels, u']'); }

class PluginStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temporary_.isValid());
        // Neither this folder nor its parents exist yet, so the first storage call has to create
        // the whole path.
        root_ = temporary_.path() + QStringLiteral("/share/Orvik/PluginStorage");
    }

    QString file() const { return root_ + u'/' + plugin + QStringLiteral(".json"); }

    // A null receipt means the test does not look at the commit mark.
    QString run(const PluginDatabaseCall& call, PluginWriteReceipt* receipt = nullptr) const {
        return answer([&] { return storage_.handle(plugin, call, receipt); });
    }
    QString set(const QString& key, const QString& json, PluginWriteReceipt* receipt = nullptr) const {
        return run(storageCall("storage.set", key, json), receipt);
    }
    QString get(const QString& key) const { return run(storageCall("storage.get", key)); }

    QTemporaryDir temporary_;
    QString root_;
    // Members are constructed before SetUp fills root_, so the real folder can only be given
    // later, through useRoot.
    PluginStorage storage_{QString()};

    // Kept apart from SetUp, so a test may arrange what lies at root_ before the storage is
    // pointed at it.
    void useRoot() { storage_ = PluginStorage(root_); }
};

// Even a read takes the lock, so it has to create the folder and the lock file, but it must not
// create a plugin file.
TEST_F(PluginStorageTest, GetOfAnUnsetKeyMakesOnlyTheFolderAndItsLock) {
    useRoot();
    EXPECT_EQ(get(QStringLiteral("never")), u"(none)");
    EXPECT_EQ(entries(root_), QStringList{QStringLiteral(".lock")});
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(root_).constData(), &status), 0);
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky, so a stray special bit fails the check too.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(root_ + QStringLiteral("/.lock")).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_size, 0);
}

TEST_F(PluginStorageTest, StoresEachValueAsItsOwnJsonTextAndMarksTheReceipt) {
    useRoot();
    PluginWriteReceipt receipt;
    EXPECT_EQ(set(QStringLiteral("n"), QStringLiteral("5"), &receipt), u"5");
    EXPECT_TRUE(receipt.didCommit());
    EXPECT_EQ(receipt.changedRows(), std::nullopt);
    EXPECT_EQ(set(QStringLiteral("s"), QStringLiteral("\"a/b\""), &receipt), u"\"a/b\"");
    // The spaces around and inside the object come back unchanged: a value is kept as the text it
    // was given, not parsed and written out again. This set also replaces the earlier 5 under the
    // same key.
    EXPECT_EQ(set(QStringLiteral("n"), QStringLiteral(" {\"x\": [1, null]} "), &receipt), u" {\"x\": [1, null]} ");
    EXPECT_EQ(get(QStringLiteral("s")), u"\"a/b\"");
    // A stored string keeps its quotes inside the member's string.
    EXPECT_EQ(contents(file()), QByteArray(R"({"n":" {\"x\": [1, null]} ","s":"\"a\/b\""})"));
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(file()).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    EXPECT_EQ(run(storageCall("storage.remove", QStringLiteral("n")), &receipt), u"(none)");
    EXPECT_EQ(get(QStringLiteral("n")), u"(none)");
    EXPECT_EQ(get(QStringLiteral("s")), u"\"a/b\"");
    // No hidden new file may remain after a series of successful writes.
    EXPECT_EQ(entries(root_), (QStringList{QStringLiteral(".lock"), plugin + QStringLiteral(".json")}));
}

TEST_F(PluginStorageTest, ValuesAreCheckedBeforeAnythingChanges) {
    const QString tooLong = QStringLiteral("Storage values must be JSON up to 4 KiB.");
    const QString invalid = QStringLiteral("Invalid JSON storage value.");
    const QString tooDeep = QStringLiteral("Storage nesting exceeds 16 levels.");
    struct Case {
        const char* name;
        std::optional<QString> json;
        QString expected; // empty: accepted
    };
    // Each repetition opens one object as the member "a" of the one before, and the closing braces
    // must match that number.
    const QString objects17 = QStringLiteral("{\"a\":").repeated(17) + u'1' + QString(17, u'}');
    const QString objects16 = QStringLiteral("{\"a\":").repeated(16) + u'1' + QString(16, u'}');
    // The size limit counts UTF-8 bytes including the quotes: 4,094 letters + 2 make 4,096 and
    // pass, while 2,048 two-byte letters + 2 make 4,098 and fail although they are only 2,050
    // characters. Depth counts arrays and objects, so a number inside 16 of them is still
    // accepted. A missing value gets the size sentence, but a present, empty one is invalid JSON.
    const Case cases[] = {
        {"bare number", QStringLiteral("5"), {}},
        {"bare string", QStringLiteral("\"a\""), {}},
        {"null", QStringLiteral("null"), {}},
        {"4,096 bytes", u'"' + QString(4094, u'x') + u'"', {}},
        {"4,097 bytes", u'"' + QString(4095, u'x') + u'"', tooLong},
        {"4,098 bytes in 2,050 characters", u'"' + QString(2048, QChar(0xe9)) + u'"', tooLong},
        {"missing", std::nullopt, tooLong},
        {"not JSON", QStringLiteral("{"), invalid},
        {"two values", QStringLiteral("1,2"), invalid},
        {"nothing", QString(), invalid},
        {"a bare word", QStringLiteral("undefined"), invalid},
        {"16 arrays around a number", nested(16), {}},
        {"17 arrays around a number", nested(17), tooDeep},
        {"16 objects", objects16, {}},
        {"17 objects", objects17, tooDeep},
    };
    useRoot();
    ASSERT_EQ(set(QStringLiteral("k"), QStringLiteral("\"old\"")), u"\"old\"");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray before = contents(file());
        PluginWriteReceipt receipt;
        const QString result = run(storageCall("storage.set", QStringLiteral("k"), c.json), &receipt);
        if (c.expected.isEmpty()) {
            // Dereferencing is sound here because the one case without a value expects a refusal
            // and takes the other branch.
            EXPECT_EQ(result, *c.json);
            EXPECT_TRUE(receipt.didCommit());
            // Puts the old value back, so a following refusal is checked against a file whose
            // content the refused value would have changed.
            ASSERT_EQ(set(QStringLiteral("k"), QStringLiteral("\"old\"")), u"\"old\"");
        } else {
            // A refusal must leave three things in agreement: the sentence, the unchanged bytes
            // and the unmarked receipt.
            EXPECT_EQ(result, c.expected);
            EXPECT_EQ(contents(file()), before);
            EXPECT_FALSE(receipt.didCommit());
        }
    }
}

TEST_F(PluginStorageTest, RefusesMalformedOperationsKeysAndPluginIds) {
    const QString refusal = QStringLiteral("Invalid storage operation or key.");
    struct Case {
        const char* name;
        QString plugin;
        PluginDatabaseCall call;
        QString expected;
    };
    // One letter and 63 dots make exactly 64 characters. Dots are allowed after the first
    // character, which the leading-dot case below complements.
    const QString key64 = u'k' + QString(63, u'.');
    const QString longPlugin = QStringLiteral("com.") + QString(156, u'a'); // 160 bytes
    auto withoutKey = storageCall("storage.get", {});
    // The helper always fills in a key, so it is cleared here to tell an absent key from the empty
    // one in the table.
    withoutKey.key.reset();
    const Case cases[] = {
        {"key of 64 characters", plugin, storageCall("storage.set", key64, QStringLiteral("1")), QStringLiteral("1")},
        {"key of 65 characters", plugin, storageCall("storage.set", key64 + u'x', QStringLiteral("1")), refusal},
        {"leading dot", plugin, storageCall("storage.get", QStringLiteral(".a")), refusal},
        {"leading underscore", plugin, storageCall("storage.get", QStringLiteral("_a")), refusal},
        {"empty key", plugin, storageCall("storage.get", QString()), refusal},
        {"missing key", plugin, withoutKey, refusal},
        {"slash in key", plugin, storageCall("storage.get", QStringLiteral("a/b")), refusal},
        {"other method", plugin, storageCall("storage.list", QStringLiteral("a")), refusal},
        {"plugin id of 160 bytes", longPlugin, storageCall("storage.get", QStringLiteral("a")), QStringLiteral("(none)")},
        {"plugin id of 161 bytes", longPlugin + u'a', storageCall("storage.get", QStringLiteral("a")), refusal},
        {"plugin id without a dot", QStringLiteral("example"), storageCall("storage.get", QStringLiteral("a")), refusal},
        {"plugin id with a capital", QStringLiteral("com.Example"), storageCall("storage.get", QStringLiteral("a")), refusal},
        {"plugin id climbing out", QStringLiteral("../x.y"), storageCall("storage.get", QStringLiteral("a")), refusal},
    };
    useRoot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Goes to handle directly because run always uses the fixture's plugin id, and these cases
        // vary it.
        EXPECT_EQ(answer([&] { return storage_.handle(c.plugin, c.call); }), c.expected);
    }
    // Only the accepted set wrote a file.
    EXPECT_EQ(entries(root_), (QStringList{QStringLiteral(".lock"), plugin + QStringLiteral(".json")}));
}

TEST_F(PluginStorageTest, HoldsAtMost64KeysAnd64KiB) {
    useRoot();
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(set(QStringLiteral("k%1").arg(i), QStringLiteral("1")), u"1");
    const QByteArray full = contents(file());
    EXPECT_EQ(set(QStringLiteral("k64"), QStringLiteral("1")), u"Plugin storage quota exceeded (64 keys / 64 KiB).");
    EXPECT_EQ(contents(file()), full);
    // Replacing an existing key works at the full 64, since the number of keys does not grow.
    EXPECT_EQ(set(QStringLiteral("k63"), QStringLiteral("2")), u"2");

    // Sixteen values of 4 KiB fill the file; the seventeenth would pass 65,536 bytes.
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(run(storageCall("storage.remove", QStringLiteral("k%1").arg(i))), u"(none)");
    // In the file, each value takes 4,006 bytes: 4,000 letters, two escaped quotes and the outer
    // quotes. With names, commas and braces, b0 to b15 come to 64,199 bytes, and b16 would add
    // 4,013 for 68,212. Only 17 keys are involved, so it is the size limit that refuses, not the
    // key limit.
    const QString big = u'"' + QString(4000, u'x') + u'"';
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(set(QStringLiteral("b%1").arg(i), big), big);
    EXPECT_EQ(set(QStringLiteral("b16"), big), u"Plugin storage quota exceeded (64 keys / 64 KiB).");
}

TEST_F(PluginStorageTest, RefusesUnsafeOrDamagedFilesAndLeavesThemAlone) {
    const QString corrupt = QStringLiteral("Plugin storage is corrupt; no values were overwritten.");
    const QString notPrivate = QStringLiteral("Plugin storage must be a private regular file, not a link or device.");
    // Builds one valid object with k0 to k64, one key more than the quota, so only the count can
    // be at fault.
    QByteArray manyKeys = "{";
    for (int i = 0; i < 65; ++i)
        manyKeys += (i ? "," : "") + QStringLiteral("\"k%1\":\"1\"").arg(i).toUtf8();
    manyKeys += "}";
    struct Case {
        const char* name;
        std::function<void(const QString& file)> damage;
        QString expected;
    };
    const QString outside = temporary_.path() + QStringLiteral("/outside.json");
    // Each case spoils one thing. The 65,537-byte file is a valid 9-byte object followed by 65,528
    // spaces, so it is refused for its size and not for its syntax.
    const Case cases[] = {
        {"empty file", [](const QString& f) { writeFile(f, {}); }, corrupt},
        {"an array", [](const QString& f) { writeFile(f, "[]"); }, corrupt},
        {"a number member", [](const QString& f) { writeFile(f, R"({"a":5})"); }, corrupt},
        {"cut short", [](const QString& f) { writeFile(f, R"({"a":"5")"); }, corrupt},
        {"a stored value that is not JSON", [](const QString& f) { writeFile(f, R"({"a":"{"})"); },
         QStringLiteral("Invalid JSON storage value.")},
        {"65 keys", [&](const QString& f) { writeFile(f, manyKeys); }, QStringLiteral("Plugin storage exceeds its key quota.")},
        {"65,537 bytes", [](const QString& f) { writeFile(f, "{\"a\":\"1\"}" + QByteArray(65528, ' ')); },
         QStringLiteral("Plugin storage exceeds its quota.")},
        {"a symbolic link",
         [&](const QString& f) {
             // The target is a valid storage file, so the refusal can come only from the link
             // itself.
             writeFile(outside, R"({"a":"1"})");
             ASSERT_TRUE(QFile::link(outside, f));
         },
         QStringLiteral("Plugin storage cannot be read safely.")},
        {"a second hard link",
         [&](const QString& f) {
             // The file is regular and its content valid; only its second name sets it apart.
             writeFile(f, R"({"a":"1"})");
             ASSERT_EQ(::link(QFile::encodeName(f).constData(), QFile::encodeName(outside).constData()), 0);
         },
         notPrivate},
        {"a pipe", [](const QString& f) { ASSERT_EQ(::mkfifo(QFile::encodeName(f).constData(), 0600), 0); }, notPrivate},
    };
    useRoot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(get(QStringLiteral("a")), u"(none)"); // makes the folder
        c.damage(file());
        // The name is a C string, so comparing it through string_view compares the text and not
        // the pointers.
        const bool pipe = c.name == std::string_view("a pipe"); // reading it would block
        const QByteArray before = pipe ? QByteArray() : contents(file());
        // All three operations must fail alike: a set or remove that started afresh from a damaged
        // file would wipe out what might still be recovered.
        for (const auto& call : {storageCall("storage.get", QStringLiteral("a")),
                                 storageCall("storage.set", QStringLiteral("a"), QStringLiteral("2")),
                                 storageCall("storage.remove", QStringLiteral("a"))}) {
            PluginWriteReceipt receipt;
            EXPECT_EQ(run(call, &receipt), c.expected) << qPrintable(call.method);
            EXPECT_FALSE(receipt.didCommit());
        }
        if (!pipe)
            EXPECT_EQ(contents(file()), before);
        // The damaged entry is still in its place, and the refused writes have left no new file
        // beside it.
        EXPECT_EQ(entries(root_), (QStringList{QStringLiteral(".lock"), plugin + QStringLiteral(".json")}));
        // unlink removes a symbolic link and not its target, so the outside file needs its own
        // removal. That second call is unchecked because most cases never create the file. Without
        // this cleanup the next case's first get would not answer "(none)".
        ASSERT_EQ(::unlink(QFile::encodeName(file()).constData()), 0);
        ::unlink(QFile::encodeName(outside).constData());
    }
}

TEST_F(PluginStorageTest, RefusesALinkedFolderOrLock) {
    const QString real = temporary_.path() + QStringLiteral("/real");
    ASSERT_TRUE(QDir().mkpath(real));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(root_).path()));
    // Only the parent folder is made beforehand, so that the link can take the place of the
    // storage folder itself.
    ASSERT_TRUE(QFile::link(real, root_));
    useRoot();
    EXPECT_EQ(get(QStringLiteral("a")), u"Plugin storage directory is unavailable or a symbolic link.");
    EXPECT_TRUE(entries(real).isEmpty());

    // Removing the link leaves its target alone, and a real folder then takes its place to reach
    // the lock check.
    ASSERT_TRUE(QFile::remove(root_));
    ASSERT_TRUE(QDir().mkpath(root_));
    // The link dangles: opening the lock through it with creation allowed would make "elsewhere"
    // in the other folder, which the last check would show.
    ASSERT_TRUE(QFile::link(real + QStringLiteral("/elsewhere"), root_ + QStringLiteral("/.lock")));
    EXPECT_EQ(get(QStringLiteral("a")), u"Plugin storage lock unavailable.");
    EXPECT_TRUE(entries(real).isEmpty());
}

TEST_F(PluginStorageTest, RemovingAnAbsentKeyStillRewritesTheFile) {
    useRoot();
    PluginWriteReceipt first;
    EXPECT_EQ(run(storageCall("storage.remove", QStringLiteral("a")), &first), u"(none)");
    EXPECT_TRUE(first.didCommit());
    // With no file to begin with, the remove publishes an empty object.
    EXPECT_EQ(contents(file()), QByteArray("{}"));

    ASSERT_EQ(set(QStringLiteral("a"), QStringLiteral("1")), u"1");
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(file()).constData(), &before), 0);
    PluginWriteReceipt second;
    EXPECT_EQ(run(storageCall("storage.remove", QStringLiteral("zzz")), &second), u"(none)");
    EXPECT_TRUE(second.didCommit());
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(file()).constData(), &after), 0);
    // A changed inode shows that the file was replaced by a new one through the rename and not
    // rewritten in place, even though the content is the same.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(contents(file()), QByteArray(R"({"a":"1"})"));

    // A read rewrites nothing.
    EXPECT_EQ(get(QStringLiteral("a")), u"1");
    struct stat read {};
    ASSERT_EQ(::stat(QFile::encodeName(file()).constData(), &read), 0);
    EXPECT_EQ(read.st_ino, after.st_ino);
}

// Fails one kind of operation at its Nth call; writes hand over at most 1,000 bytes at a time.
class FailingFiles {
public:
    enum class Operation { create, write, sync, rename };
    // nth counts from 1 and only calls of the chosen operation. With zeroWrite, the chosen write
    // reports 0 bytes instead of -1.
    FailingFiles(Operation operation, int nth, int error, bool zeroWrite = false)
        : operation_(operation), nth_(nth), error_(error), zeroWrite_(zeroWrite) {
        calls_.openat = [this](int folder, const char* name, int flags, mode_t mode) {
            return fails(Operation::create) ? -1 : ::openat(folder, name, flags, mode);
        };
        calls_.write = [this](int fd, const void* bytes, std::size_t count) -> ssize_t {
            if (fails(Operation::write))
                return zeroWrite_ ? 0 : -1;
            // The cap makes writes come back short, so the storage has to loop over the rest, and
            // a later write exists to be failed.
            return ::write(fd, bytes, std::min<std::size_t>(count, 1000));
        };
        calls_.fsync = [this](int fd) { return fails(Operation::sync) ? -1 : ::fsync(fd); };
        calls_.renameat = [this](int folder, const char* from, const char* to) {
            return fails(Operation::rename) ? -1 : ::renameat(folder, from, folder, to);
        };
    }
    // The stored lambdas capture this, so a copy's calls would still count and fail through the
    // original object.
    FailingFiles(const FailingFiles&) = delete;
    FailingFiles& operator=(const FailingFiles&) = delete;

    // These calls refer back to this object, so it must outlive the storage that uses them; the
    // tests declare it first.
    const FileCalls& calls() const { return calls_; }

private:
    bool fails(Operation operation) {
        // The counter moves only for the chosen operation, because the comparison before it stops
        // the evaluation. It keeps growing past nth, so exactly one call fails and a retry goes
        // through.
        if (operation != operation_ || ++counted_ != nth_)
            return false;
        errno = error_;
        return true;
    }

    Operation operation_;
    int nth_;
    int error_;
    bool zeroWrite_;
    int counted_ = 0;
    FileCalls calls_;
};

TEST_F(PluginStorageTest, AFailedPublicationLeavesTheOldFileAndNoTrace) {
    struct Case {
        const char* name;
        FailingFiles::Operation operation;
        int nth;
        int error;
        bool zeroWrite;
        QString expected;
    };
    // The new file comes to 4,012 bytes, which takes five writes of at most 1,000, so failing the
    // second or third one strikes in the middle of the file.
    const QString value = u'"' + QString(4000, u'v') + u'"';
    const Case cases[] = {
        {"create", FailingFiles::Operation::create, 1, ENOSPC, false, QStringLiteral("Cannot write plugin storage.")},
        {"first write", FailingFiles::Operation::write, 1, ENOSPC, false, QStringLiteral("Plugin storage write failed.")},
        {"third write", FailingFiles::Operation::write, 3, EIO, false, QStringLiteral("Plugin storage write failed.")},
        {"a write of nothing", FailingFiles::Operation::write, 2, 0, true, QStringLiteral("Plugin storage write failed.")},
        {"file flush", FailingFiles::Operation::sync, 1, EIO, false, QStringLiteral("Plugin storage flush failed.")},
        {"rename", FailingFiles::Operation::rename, 1, EACCES, false, QStringLiteral("Plugin storage publication failed.")},
        {"an interrupted write is retried", FailingFiles::Operation::write, 2, EINTR, false, value},
    };
    useRoot();
    ASSERT_EQ(set(QStringLiteral("k"), QStringLiteral("\"old\"")), u"\"old\"");
    const QByteArray old = contents(file());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FailingFiles files(c.operation, c.nth, c.error, c.zeroWrite);
        const PluginStorage failing(root_, files.calls());
        // Counted before the call and compared after it, so a descriptor left open on a failure
        // path shows up.
        const int descriptors = test::openDescriptors();
        PluginWriteReceipt receipt;
        EXPECT_EQ(answer([&] { return failing.handle(plugin, storageCall("storage.set", QStringLiteral("k"), value), &receipt); }),
                  c.expected);
        EXPECT_EQ(test::openDescriptors(), descriptors);
        EXPECT_EQ(entries(root_), (QStringList{QStringLiteral(".lock"), plugin + QStringLiteral(".json")}));
        // Only the interrupted write expects the value back, so this comparison picks out the one
        // case that must commit.
        EXPECT_EQ(receipt.didCommit(), c.expected == value);
        // The successful case has replaced the content, so the old value is restored for the
        // comparison below and the cases that follow.
        if (c.expected == value)
            ASSERT_EQ(set(QStringLiteral("k"), QStringLiteral("\"old\"")), u"\"old\"");
        EXPECT_EQ(contents(file()), old);
    }
}

TEST_F(PluginStorageTest, AFailedFolderFlushAfterTheRenameStillMarksTheReceipt) {
    useRoot();
    ASSERT_EQ(set(QStringLiteral("k"), QStringLiteral("1")), u"1");
    // The first flush is of the new file, before the rename; the second is of the folder, after
    // it.
    FailingFiles files(FailingFiles::Operation::sync, 2, EIO);
    const PluginStorage failing(root_, files.calls());
    PluginWriteReceipt receipt;
    EXPECT_EQ(answer([&] { return failing.handle(plugin, storageCall("storage.set", QStringLiteral("k"), QStringLiteral("2")), &receipt); }),
              u"Plugin storage flush failed.");
    // The new file is in place and visible, so the command must report its preferences saved.
    EXPECT_TRUE(receipt.didCommit());
    EXPECT_EQ(get(QStringLiteral("k")), u"2");
}

TEST_F(PluginStorageTest, CancellationBeforeTheRenameLeavesTheOldFile) {
    useRoot();
    ASSERT_EQ(set(QStringLiteral("k"), QStringLiteral("1")), u"1");
    const QByteArray old = contents(file());
    // The token is cancelled while the new file is flushed, after every write.
    CancellationToken token;
    FileCalls files;
    // The lambda cancels its own copy of the token, which works because copies share one cancelled
    // state with the token in the scope below.
    files.fsync = [token](int fd) mutable {
        token.cancel();
        return ::fsync(fd);
    };
    const PluginStorage cancelling(root_, files);
    PluginWriteReceipt receipt;
    // handle takes no token, so the scope is what makes this one visible to the call on this
    // thread.
    const CancellationToken::Scope scope(token);
    // Cancellation must arrive as its own exception type and not as a storage failure.
    EXPECT_THROW(cancelling.handle(plugin, storageCall("storage.set", QStringLiteral("k"), QStringLiteral("2")), &receipt),
                 Cancelled);
    EXPECT_FALSE(receipt.didCommit());
    EXPECT_EQ(contents(file()), old);
    EXPECT_EQ(entries(root_), (QStringList{QStringLiteral(".lock"), plugin + QStringLiteral(".json")}));
}

// Starts the helper holding the folder's lock for `seconds`; returns once it holds it.
void holdLock(QProcess& holder, const QString& root, double seconds) {
    holder.start(QStringLiteral(ORVIK_PLUGIN_STORAGE_HELPER),
                 {QStringLiteral("hold"), root, QString::number(seconds)});
    ASSERT_TRUE(holder.waitForStarted());
    ASSERT_TRUE(holder.waitForReadyRead(60'000)); // the cap only ends a hung helper
    // Started is not enough: only this line says that the lock is really held, so the caller
    // cannot race the helper.
    ASSERT_EQ(holder.readLine().trimmed(), QByteArray("locked"));
}

TEST_F(PluginStorageTest, WaitsUpToASecondForAnotherProcessHoldingTheLock) {
    useRoot();
    ASSERT_EQ(set(QStringLiteral("k"), QStringLiteral("1")), u"1");
    QProcess holder;
    holdLock(holder, root_, 3600); // until it is killed
    // A failed ASSERT in holdLock leaves only that function, so the test has to stop here itself.
    ASSERT_FALSE(HasFatalFailure());

    // The wait runs on the storage's clock, here one that moves a quarter second per reading.
    std::vector<double> readings;
    // Readings run 100.0, 100.25, 100.5, 100.75 and 101.0, so the call gives up on the fifth
    // without depending on real time.
    const PluginStorage ticking(root_, FileCalls(), [&readings] {
        readings.push_back(100.0 + 0.25 * static_cast<double>(readings.size()));
        return readings.back();
    });
    PluginWriteReceipt receipt;
    EXPECT_EQ(answer([&] { return ticking.handle(plugin, storageCall("storage.set", QStringLiteral("k"), QStringLiteral("2")), &receipt); }),
              u"Plugin storage is busy.");
    ASSERT_FALSE(readings.empty()); // the wait is measured on the storage's clock
    EXPECT_EQ(readings.back(), 101.0); // given up at the first reading a second after the start
    EXPECT_FALSE(receipt.didCommit());

    // The holder ends while the next call waits, the clock standing still: the write goes through.
    int frozenReadings = 0;
    // The third reading kills the holder and waits for its end, at which point the system drops
    // its lock. The clock never leaves 100.0, so the call cannot time out and has to succeed by
    // trying the lock again.
    const PluginStorage releasing(root_, FileCalls(), [&] {
        if (++frozenReadings == 3) {
            holder.kill();
            holder.waitForFinished();
        }
        return 100.0;
    });
    EXPECT_EQ(answer([&] { return releasing.handle(plugin, storageCall("storage.set", QStringLiteral("k"), QStringLiteral("3"))); }),
              u"3");
    EXPECT_GE(frozenReadings, 3); // it waited
    EXPECT_EQ(get(QStringLiteral("k")), u"3");
}

TEST_F(PluginStorageTest, TheLockWaitEndsOnTheMonotonicClockAndOnCancellation) {
    useRoot();
    // This call creates the lock file, which the open below needs since it does not ask for
    // creation.
    ASSERT_EQ(get(QStringLiteral("k")), u"(none)");
    // Another open description of the lock file conflicts like another process.
    const int held = ::open(QFile::encodeName(root_ + QStringLiteral("/.lock")).constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    // An injected clock that leaps a second on its second reading ends the wait at once.
    int leaps = 0;
    // The first reading sets the start at 100.0 and the second gives 101.0, a full second later,
    // so exactly two readings are expected.
    const PluginStorage leaping(root_, FileCalls(), [&leaps] { return leaps++ == 0 ? 100.0 : 101.0; });
    EXPECT_EQ(answer([&] { return leaping.handle(plugin, storageCall("storage.get", QStringLiteral("k"))); }),
              u"Plugin storage is busy.");
    EXPECT_EQ(leaps, 2);

    // The job is cancelled while the call waits, on its clock's third reading; the clock stands
    // still until long after, so a wait that missed the cancellation ends as busy instead.
    CancellationToken token;
    // call does its work asynchronously, so the count is atomic, and it is shared so that copies
    // of the clock function advance the same number.
    auto readings = std::make_shared<std::atomic<int>>(0);
    const PluginStorage cancelled(root_, FileCalls(), [token, readings]() mutable {
        const int reading = ++*readings;
        if (reading == 3)
            token.cancel();
        return reading < 1000 ? 100.0 : 101.0;
    });
    // Here the token is passed to call directly, with no scope on the calling thread.
    QFuture<PluginQueryResult> waiting = cancelled.call(plugin, storageCall("storage.get", QStringLiteral("k")), {}, token);
    EXPECT_THROW((void)finishedResult(waiting), Cancelled);
    ::close(held);

    // Through the actor once the lock is free.
    auto receipt = std::make_shared<PluginWriteReceipt>();
    // The lock has to be closed first, or this set would wait for it and end as busy.
    QFuture<PluginQueryResult> stored =
        storage_.call(plugin, storageCall("storage.set", QStringLiteral("k"), QStringLiteral("true")), receipt);
    EXPECT_EQ(answer([&] { return finishedResult(stored); }), u"true");
    EXPECT_TRUE(receipt->didCommit());
}

TEST_F(PluginStorageTest, EveryCallSweepsTheNewFilesOfKilledWriters) {
    useRoot();
    ASSERT_EQ(set(QStringLiteral("k"), QStringLiteral("1")), u"1");
    // New files are named with a dot and a UUID without braces, so this one looks like a killed
    // writer's leftover.
    const QString stale = u'.' + QUuid::createUuid().toString(QUuid::WithoutBraces);
    writeFile(root_ + u'/' + stale, "{\"k\":\"2\"}");
    // A hidden file whose name is not a UUID must survive the sweep, and so must the folder below,
    // although its name fits.
    writeFile(root_ + QStringLiteral("/.notes"), "kept");
    const QString folder = u'.' + QUuid::createUuid().toString(QUuid::WithoutBraces);
    ASSERT_TRUE(QDir(root_).mkdir(folder));

    // A read sweeps too: a killed writer's file is never anyone's work in progress under the lock.
    EXPECT_EQ(get(QStringLiteral("k")), u"1");
    // The folder sorts first whatever its UUID: the character after the dot is a digit or a letter
    // from a to f, which comes before the l of ".lock".
    EXPECT_EQ(entries(root_), (QStringList{folder, QStringLiteral(".lock"), QStringLiteral(".notes"), plugin + QStringLiteral(".json")}));
}

TEST_F(PluginStorageTest, AWriterKilledAtAnyMomentLeavesAWholeFile) {
    useRoot();
    const QString counter = root_ + QStringLiteral("/com.example.counter.json");
    const PluginStorage reader(root_);
    auto readCounter = [&] {
        return answer([&] { return reader.handle(QStringLiteral("com.example.counter"), storageCall("storage.get", QStringLiteral("n"))); });
    };
    qint64 last = 0;
    // The fixed seed repeats the same sequence of delays on each run of the test.
    std::mt19937 random(20240611);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        QProcess writer;
        writer.start(QStringLiteral(ORVIK_PLUGIN_STORAGE_HELPER), {QStringLiteral("write"), root_});
        // Waiting for the helper's first output keeps the kill from landing before it has begun
        // its work.
        ASSERT_TRUE(writer.waitForReadyRead(60'000)); // the caps only end a hung helper
        // Only spreads the kills over the writer's rounds; what the kill leaves holds at any moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 39)(random)));
        ::kill(static_cast<pid_t>(writer.processId()), SIGKILL);
        // Once the process has ended, its lock is released and nothing more can change in the
        // folder.
        ASSERT_TRUE(writer.waitForFinished(60'000));

        const QString n = readCounter();
        bool number = false;
        const qint64 value = n.toLongLong(&number);
        // A missing counter or a failure sentence does not parse as a number, so it stops the test
        // here with its text shown.
        ASSERT_TRUE(number) << qPrintable(n);
        // Each round must add at least one to the surviving count. There is no upper bound, since
        // the writer may finish several rounds before it is killed.
        EXPECT_GE(value, last + 1);
        last = value;
        // Every filler was written whole: each is a 4,000-letter string.
        for (int i = 0; i < 8; ++i) {
            const QString filler = answer([&] {
                return reader.handle(QStringLiteral("com.example.counter"), storageCall("storage.get", QStringLiteral("f%1").arg(i)));
            });
            // 4,000 letters and the two quotes make 4,002; "(none)" or a failure sentence has
            // another length and fails as well.
            EXPECT_EQ(filler.size(), 4002) << qPrintable(filler.left(80));
        }
        // A hidden new file the killed writer left is gone once the reader has held the lock.
        EXPECT_EQ(entries(root_), (QStringList{QStringLiteral(".lock"), QStringLiteral("com.example.counter.json")}));
    }
    EXPECT_TRUE(QFile::exists(counter));
}

} // namespace
} // namespace orvik
