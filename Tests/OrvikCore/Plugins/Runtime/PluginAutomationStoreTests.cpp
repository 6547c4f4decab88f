/*
 * Checks how automation rules are kept in one JSON file per database, named after an identity made
 * from the database's path and file. A save passes the list its caller loaded earlier and is
 * refused when the file holds something else by then. The tests work on real files in a temporary
 * folder; where a fault or a race is hard to bring about, they replace a single system call
 * through `FileCalls`. Refusals are compared as text, with an empty string for success.
 */
#include "OrvikCore/Plugins/Runtime/PluginAutomationStore.h"

#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Futures.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Runtime/PluginHistoryDatabase.h"
#include "OrvikCore/Plugins/Support/Refusals.h"
#include "Support/FifoGuard.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvik;
using test::refusalOf;

namespace {

const std::string unsafeFile = automationSentence::unsafeFile;
const std::string unsafeLocation = automationSentence::unsafeLocation;
const std::string tooLarge = automationSentence::tooLarge;
const std::string changedElsewhere = automationSentence::changedElsewhere;

// Each call makes a new id, so two calls with the same title give unequal rules. Keep the returned
// rule to compare against it later.
PluginAutomationRule rule(const QString& title = QStringLiteral("Count notes")) {
    return PluginAutomationRule{
        QUuid::createUuid(), title, true, PluginAutomationTrigger::inserted, QStringLiteral("notes"),
        {PluginAutomationStep{QStringLiteral("com.example.jobs"), QStringLiteral("report"), QString(64, u'c'), {}}}};
}

// A rule whose compact JSON is exactly `bytes` long, padded in a text field of its step.
PluginAutomationRule ruleOfSize(qsizetype bytes) {
    PluginAutomationRule made = rule();
    // The field goes in empty before the measuring, so that its name and quotes are already
    // counted.
    made.steps[0].fields.insert(QStringLiteral("pad"), PluginInspectorValue::text(QString()));
    const qsizetype bare = pluginItemRules::compactJsonSize(made);
    // Each "x" adds exactly one byte. If the bare rule took 300 bytes, a target of 32768 would
    // need 32468 of them. The target must not be below the bare size.
    made.steps[0].fields[QStringLiteral("pad")] = PluginInspectorValue::text(QString(bytes - bare, u'x'));
    return made;
}

// Uses lstat, so a link would show its own mode and not its target's. The mask also keeps the
// set-id and sticky bits, which makes the comparisons with 0700 and 0600 exact.
mode_t modeOf(const QString& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &status), 0) << path.toStdString();
    return status.st_mode & 07777;
}

// A store below a temporary folder, its root not yet made, and one database file.
struct Store {
    // Has to stay the first member: the two paths below are built from it, and it is destroyed
    // last, after the store.
    QTemporaryDir temporary;
    QString root = temporary.filePath(QStringLiteral("data/Automation"));
    QString database = temporary.filePath(QStringLiteral("main.sqlite"));
    std::unique_ptr<PluginAutomationStore> store;
    QString identity;

    // The database file has to exist before its identity is taken. It is left empty, as the store
    // never gets to read it as a database here.
    explicit Store(FileCalls calls = FileCalls()) {
        QFile file(database);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        store = std::make_unique<PluginAutomationStore>(root, std::move(calls));
        identity = PluginAutomationStore::identityOf(database);
    }
    QString file() const { return root + u'/' + identity + QStringLiteral(".json"); }
    void writeFile(const QByteArray& bytes) const {
        // Puts the bytes where the store looks for them, bypassing its checks on saving, so that a
        // test can plant content the store would not write.
        makePrivateFolder(root, true);
        QFile out(file());
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(out.write(bytes), bytes.size());
    }
    // What cannot be opened for reading, whether absent or a folder, gives "(missing)" and so is
    // not mistaken for an empty file.
    QByteArray fileBytes() const {
        QFile in(file());
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray("(missing)");
    }
    std::string load() const {
        return refusalOf([&] { store->read(identity); });
    }
    // Leaving out `loaded` claims that the caller saw no rules, which is true just before the
    // first save.
    std::string save(const QList<PluginAutomationRule>& rules, const QList<PluginAutomationRule>& loaded = {}) const {
        return refusalOf([&] { store->write(rules, identity, loaded); });
    }
};

// The mask belongs to the whole process, so it is put back on leaving the scope, even when an
// assertion returns early.
struct Umask {
    mode_t previous;
    explicit Umask(mode_t mask) : previous(::umask(mask)) {}
    ~Umask() { ::umask(previous); }
};

} // namespace

TEST(PluginAutomationStore, TheIdentityNamesThePathAndTheFile) {
    Store store;
    // Rebuilds the identity by hand: SHA-256 in hexadecimal over the canonical path, a line break
    // and the history identity. The folder is made canonical because the temporary path may itself
    // lead through a link.
    const QString expected =
        QCryptographicHash::hash((QDir(store.temporary.path()).canonicalPath() + QStringLiteral("/main.sqlite\n") +
                                  PluginHistoryDatabase::identityOf(store.database))
                                     .toUtf8(),
                                 QCryptographicHash::Sha256)
            .toHex();
    EXPECT_EQ(finishedResult(store.store->identity(store.database)), expected);
    // A link is no regular file: the history identity refuses it.
    const QString link = store.temporary.filePath(QStringLiteral("link.sqlite"));
    ASSERT_TRUE(QFile::link(store.database, link));
    EXPECT_EQ(refusalOf([&] { PluginAutomationStore::identityOf(link); }), "Cannot identify history source.");
}

TEST(PluginAutomationStore, TheFirstSaveMakesAPrivateFolderAndAPrivateFile) {
    // Under this mask, files and folders made with the usual modes would end up as 0644 and 0755.
    // The private modes expected below must therefore come from the store.
    const Umask mask(022);
    std::optional<mode_t> staged;
    FileCalls calls;
    // Looks at the new file just before it is renamed into place, to show that it is private
    // before it gets its final name, not made so afterwards.
    calls.renameat = [&staged](int folder, const char* from, const char* to) {
        struct stat status {};
        if (::fstatat(folder, from, &status, AT_SYMLINK_NOFOLLOW) == 0)
            staged = status.st_mode & 07777;
        return ::renameat(folder, from, folder, to);
    };
    Store store(calls);
    EXPECT_EQ(finishedResult(store.store->load(store.identity)), QList<PluginAutomationRule>());
    EXPECT_FALSE(QFileInfo::exists(store.root)); // a load makes nothing

    const QList<PluginAutomationRule> rules{rule(), rule(QStringLiteral("Second"))};
    const PluginAutomationStore::Saved saved = finishedResult(store.store->save(rules, store.identity, {}));
    EXPECT_EQ(saved.warning, std::nullopt);
    // Also shows that the rename went through the replaced call, since the value would otherwise
    // still be absent.
    EXPECT_EQ(staged, std::optional<mode_t>(0600));
    EXPECT_EQ(modeOf(store.root), 0700u);
    // The parent folder did not exist either and gets the same private mode.
    EXPECT_EQ(modeOf(store.temporary.filePath(QStringLiteral("data"))), 0700u);
    EXPECT_EQ(modeOf(store.file()), 0600u);
    EXPECT_EQ(store.fileBytes(), automationRulesJson(rules));
    EXPECT_EQ(finishedResult(store.store->load(store.identity)), rules);
    // Nothing but the rule file is left in the folder.
    EXPECT_EQ(folderEntries(store.root), QStringList{store.identity + QStringLiteral(".json")});

    // An empty list is written as an empty array, never removed.
    EXPECT_EQ(store.save({}, rules), "");
    EXPECT_EQ(store.fileBytes(), QByteArray("[]"));
}

TEST(PluginAutomationStore, AnotherWindowsSaveIsNeverLost) {
    Store store;
    const PluginAutomationRule mine = rule(QStringLiteral("Mine"));
    const PluginAutomationRule theirs = rule(QStringLiteral("Theirs"));
    // Both windows loaded no rules; the other one saved first.
    ASSERT_EQ(store.save({theirs}), "");
    // The empty `loaded` list no longer matches the file, which holds the other window's rule, so
    // this save stops instead of replacing it.
    EXPECT_EQ(store.save({mine}, {}), changedElsewhere);
    EXPECT_EQ(store.fileBytes(), automationRulesJson({theirs}));
    // Once it has loaded again, the window saves on top of what it saw.
    EXPECT_EQ(store.save({theirs, mine}, {theirs}), "");
    EXPECT_EQ(store.store->read(store.identity), (QList<PluginAutomationRule>{theirs, mine}));
}

TEST(PluginAutomationStore, TheSizeLimitHoldsOnReadAndOnWrite) {
    Store store;
    // Blank space between the elements of a valid list makes the file exactly as long as wanted.
    const QByteArray one = automationRulesJson({rule()});
    // Drops the closing bracket, adds blanks and closes the list again. For a list of 200 bytes
    // and a wanted 1000 that is 199 + 800 + 1.
    const auto padded = [&](qsizetype size) {
        return one.left(one.size() - 1) + QByteArray(size - one.size(), ' ') + ']';
    };
    // The limit itself is accepted; one more byte is refused.
    store.writeFile(padded(PluginAutomationStore::fileLimit));
    EXPECT_EQ(store.load(), "");
    store.writeFile(padded(PluginAutomationStore::fileLimit + 1));
    EXPECT_EQ(store.load(), unsafeFile);

    // Sixteen rules of 32 KiB each pass their own checks but not the file's limit: nothing is
    // written.
    Store empty;
    // 16 × 32768 is 524288 bytes before any bracket or comma is counted.
    QList<PluginAutomationRule> large;
    for (int i = 0; i < 16; ++i)
        large.append(ruleOfSize(32768));
    EXPECT_EQ(refusalOf([&] { validateAutomationRules(large); }), "");
    EXPECT_EQ(empty.save(large), tooLarge);
    // The size is checked before anything is created, so not even the folder appears.
    EXPECT_FALSE(QFileInfo::exists(empty.root));
}

TEST(PluginAutomationStore, UnsafeFilesAndLocationsAreRefused) {
    const QList<PluginAutomationRule> rules{rule()};
    // A list whose brackets nest `levels` deep.
    const auto nested = [](int levels) {
        // The outer list and the object are two levels, so `levels` must be at least 2 and the
        // rest are inner brackets: 78 pairs for 80. At 80 the nesting is accepted and the text
        // fails merely because it is no rule; 81 hits the nesting limit itself.
        return "[{\"x\":" + QByteArray(levels - 2, '[') + QByteArray(levels - 2, ']') + "}]";
    };
    const struct {
        const char* name;
        std::function<void(Store&)> prepare;
        std::string load;
        std::string save;
    } cases[] = {
        {"a symbolic link",
         [](Store& s) {
             // The link's target holds a valid empty list, so the refusal is about the link and
             // not about the content.
             const QString elsewhere = s.temporary.filePath(QStringLiteral("elsewhere.json"));
             QFile out(elsewhere);
             ASSERT_TRUE(out.open(QIODevice::WriteOnly));
             out.write("[]");
             out.close();
             makePrivateFolder(s.root, true);
             ASSERT_TRUE(QFile::link(elsewhere, s.file()));
         },
         unsafeFile, unsafeFile},
        {"a second hard link",
         [](Store& s) {
             // The file is valid but has two names once the link is made, so a change to it would
             // show up elsewhere too.
             s.writeFile("[]");
             ASSERT_EQ(::link(QFile::encodeName(s.file()).constData(),
                              QFile::encodeName(s.temporary.filePath(QStringLiteral("copy.json"))).constData()),
                       0);
         },
         unsafeFile, unsafeFile},
        {"a folder", [](Store& s) { ASSERT_TRUE(QDir().mkpath(s.file())); }, unsafeFile, unsafeFile},
        {"a link in the root",
         [](Store& s) {
             // The root lies below "data", which here is a link to a real folder. The path would
             // resolve, yet a link on the way to the store is refused.
             const QString real = s.temporary.filePath(QStringLiteral("real"));
             ASSERT_TRUE(QDir().mkpath(real));
             ASSERT_TRUE(QFile::link(real, s.temporary.filePath(QStringLiteral("data"))));
         },
         unsafeLocation, unsafeLocation},
        {"an identity that is not 64 hexadecimal digits", [](Store& s) { s.identity = QStringLiteral("../x"); },
         unsafeLocation, unsafeLocation},
        {"an upper-case identity", [](Store& s) { s.identity = s.identity.toUpper(); }, "", ""},
        {"an empty file", [](Store& s) { s.writeFile(""); }, "JSON", "JSON"},
        {"80 nesting levels", [&](Store& s) { s.writeFile(nested(80)); }, "JSON", "JSON"},
        {"81 nesting levels", [&](Store& s) { s.writeFile(nested(81)); }, "Plugin JSON exceeds the nesting limit.",
         "Plugin JSON exceeds the nesting limit."},
    };
    for (const auto& c : cases) {
        Store store;
        c.prepare(store);
        // Taken after the preparation, so it holds what the planted file contained.
        const QByteArray before = store.fileBytes();
        const std::string loaded = store.load();
        // A save reads the present file to compare it with `loaded`, which is why it meets the
        // same refusals as a load.
        const std::string saved = store.save(rules);
        // JSON errors are the reader's own words; here only their kind matters.
        EXPECT_EQ(loaded.rfind("JSON: ", 0) == 0 ? "JSON" : loaded, c.load) << c.name;
        EXPECT_EQ(saved.rfind("JSON: ", 0) == 0 ? "JSON" : saved, c.save) << c.name;
        // A refused save must leave the file's bytes as they were. The row with an accepted save
        // is left out, since it does write.
        if (!c.save.empty())
            EXPECT_EQ(store.fileBytes(), before) << c.name;
    }
}

TEST(PluginAutomationStore, AFifoIsRefusedWithoutWaitingForAWriter) {
    Store store;
    makePrivateFolder(store.root, true);
    ASSERT_EQ(::mkfifo(QFile::encodeName(store.file()).constData(), 0600), 0);
    // Opening a FIFO for reading normally waits until someone opens it for writing. The helper
    // reports whether the read got stuck and what it threw.
    const test::FifoRun run = test::runBesideFifos([&] { store.store->read(store.identity); }, {store.file()});
    EXPECT_FALSE(run.blocked);
    // Must stop here if nothing was thrown: rethrowing a null exception pointer is undefined.
    ASSERT_TRUE(run.failure);
    EXPECT_EQ(refusalOf([&] { std::rethrow_exception(run.failure); }), unsafeFile);
}

// The rule file swapped for a link between its look and its open: the open itself refuses the
// link, though it leads to a regular file of valid rules.
TEST(PluginAutomationStore, AFileSwappedForALinkAfterItsLookIsRefused) {
    bool swapPending = false;
    QByteArray elsewhere;
    FileCalls calls;
    calls.fstatat = [&](int folder, const char* name, struct stat* status, int flags) {
        const int result = ::fstatat(folder, name, status, flags);
        // The caller gets the status of the regular file while the name already leads to the link.
        // The flag is cleared first, so later looks go through untouched.
        if (result == 0 && swapPending) {
            swapPending = false;
            EXPECT_EQ(::unlinkat(folder, name, 0), 0);
            EXPECT_EQ(::symlinkat(elsewhere.constData(), folder, name), 0);
        }
        return result;
    };
    Store store(calls);
    const QList<PluginAutomationRule> rules{rule()};
    ASSERT_EQ(store.save(rules), "");
    const QString copy = store.temporary.filePath(QStringLiteral("elsewhere.json"));
    ASSERT_TRUE(QFile::copy(store.file(), copy));
    // Has to be set before the swap is armed, and the swap is armed only after the save, whose own
    // looks must not trigger it.
    elsewhere = QFile::encodeName(copy);
    swapPending = true;
    EXPECT_EQ(store.load(), unsafeFile);
    // Proves that the swap happened, so the refusal was not for another reason.
    EXPECT_FALSE(swapPending);
    EXPECT_TRUE(QFileInfo(store.file()).isSymLink());
}

TEST(PluginAutomationStore, AMovedDatabaseStartsWithNoRules) {
    Store store;
    ASSERT_EQ(store.save({rule()}), "");
    const QString moved = store.temporary.filePath(QStringLiteral("moved.sqlite"));
    ASSERT_TRUE(QFile::rename(store.database, moved));
    // The path is part of the identity, so the same file under a new name gets another identity
    // and finds no rules.
    const QString identity = PluginAutomationStore::identityOf(moved);
    EXPECT_NE(identity, store.identity);
    EXPECT_EQ(store.store->read(identity), QList<PluginAutomationRule>());
    // The old file stays.
    EXPECT_TRUE(QFileInfo::exists(store.file()));
}

TEST(PluginAutomationStore, AFileThatCannotBePrivateIsNeverPublished) {
    FileCalls calls;
    // The file system reports the new file readable by others.
    calls.fstat = [](int fd, struct stat* status) {
        // Runs the real call and then adds read bits for group and others: 0600 is reported as
        // 0644.
        const int rc = ::fstat(fd, status);
        status->st_mode |= 0044;
        return rc;
    };
    Store store(calls);
    EXPECT_EQ(store.save({rule()}), automationSentence::notPrivate);
    EXPECT_EQ(store.fileBytes(), QByteArray("(missing)"));
    // The unfinished file under its temporary name is removed as well.
    EXPECT_TRUE(folderEntries(store.root).isEmpty());
}

TEST(PluginAutomationStore, AFolderThatCannotBeFlushedIsOnlyAWarning) {
    FileCalls calls;
    // Fails for folders and passes other files on, so the rules themselves reach the disk and just
    // the flush of the folder's entry is reported as failed.
    calls.fsync = [](int fd) {
        struct stat status {};
        if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
            errno = EIO;
            return -1;
        }
        return ::fsync(fd);
    };
    Store store(calls);
    const QList<PluginAutomationRule> rules{rule()};
    // The save returns normally with a warning, because the new file is already in place and
    // readable by then.
    const PluginAutomationStore::Saved saved = store.store->write(rules, store.identity, {});
    EXPECT_EQ(saved.warning, QString::fromUtf8(automationSentence::folderNotFlushed));
    EXPECT_EQ(store.store->read(store.identity), rules);
}
