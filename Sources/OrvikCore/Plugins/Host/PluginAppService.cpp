#include "OrvikCore/Plugins/Host/PluginAppService.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Plugins/Host/PluginAppRules.h"
#include "OrvikCore/Plugins/Package/PluginHistoryStore.h"
#include "OrvikCore/Plugins/Package/PluginReadLifetime.h"
#include "OrvikCore/Plugins/Package/PluginTemplate.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace orvik {

namespace {

namespace messages = pluginAppServiceMessages;

DatabaseError refusal(const char* sentence) { return DatabaseError(QString::fromUtf8(sentence), 1); }

// The name part of a destination a creation may publish: a ".sqlite" extension in any case, no
// NUL, and an absolute path.
bool acceptableDestination(const QString& destination, const QString& name) {
    if (!QDir::isAbsolutePath(destination) || name.isEmpty() || name.contains(QChar(u'\0')) ||
        destination.contains(QChar(u'\0')))
        return false;
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot > 0 && name.sliced(dot + 1).compare(QLatin1String("sqlite"), Qt::CaseInsensitive) == 0;
}

// Every name (destination + suffix) must be absent from the folder: a link, dangling or not, or
// any other look-up failure counts as present.
void checkDestination(const FileCalls& calls, int folder, const QByteArray& name) {
    for (const QString& suffix : PluginAppService::companionSuffixes()) {
        const QByteArray entry = name + QFile::encodeName(suffix);
        struct stat status {};
        if (calls.fstatat(folder, entry.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
            throw refusal(messages::destinationExists);
    }
}

// Whether `name` in the folder is still the file open as `file` (a link is not followed).
bool stillNames(const FileCalls& calls, int folder, const QByteArray& name, int file) {
    struct stat created {};
    struct stat named {};
    return calls.fstat(file, &created) == 0 && calls.fstatat(folder, name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           created.st_dev == named.st_dev && created.st_ino == named.st_ino;
}

} // namespace

PluginAppService::PluginAppService(std::shared_ptr<const PluginAppMigrations> rules, const FileCalls& calls)
    : rules_(std::move(rules)), calls_(calls), executor_(QStringLiteral("Orvik App service")) {}

const QStringList& PluginAppService::companionSuffixes() {
    static const QStringList suffixes{QString(), QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal")};
    return suffixes;
}

QFuture<PluginAppCreation> PluginAppService::createBlank(QString destination, std::shared_ptr<PluginWritePolicy> policy,
                                            bool approved, CancellationToken token) {
    return executor_.run(
        [this, destination = std::move(destination), policy = std::move(policy), approved] {
            if (!approved)
                throw refusal(messages::blankNotApproved);
            if (!policy)
                throw refusal("Unlock Orvik to make changes.");
            Request request;
            request.destination = destination;
            request.policy = policy;
            request.ticket = policy->ticket();
            request.lease = std::make_shared<PluginReadLifetime>();
            return createNow(request, std::nullopt);
        },
        std::move(token));
}

QFuture<PluginAppCreation> PluginAppService::create(std::optional<PluginApp> app, QString pluginID, QString destination,
                                       std::shared_ptr<PluginWritePolicy> policy, std::int64_t ticket,
                                       std::shared_ptr<PluginReadLifetime> lease, QList<PluginTemplateSeed> seeds,
                                       std::optional<PluginHistoryContext> history, CancellationToken token) {
    Request request{std::move(app), std::move(pluginID), std::move(destination), std::move(policy), ticket,
                    std::move(lease), std::move(seeds)};
    return executor_.run([this, request = std::move(request), history = std::move(history)] { return createNow(request, history); },
                         std::move(token));
}

PluginAppCreation PluginAppService::createNow(const Request& request,
                                             const std::optional<PluginHistoryContext>& history) const {
    if (!history)
        return createFile(request);
    // The entry is begun first: when it cannot be, nothing is created.
    PluginWriteReceipt receipt(history);
    return performWithPluginHistory(*history, request.destination, std::nullopt, receipt, [&] {
        PluginAppCreation created = createFile(request);
        receipt.committed();
        return created;
    });
}

PluginAppCreation PluginAppService::createFile(const Request& request) const {
    // Inputs, before anything is touched.
    if (request.app) {
        if (!rules_)
            throw refusal(messages::unavailable);
        request.app->validate();
        PluginTemplate::validateSeeds(request.seeds, *request.app);
    } else if (!request.seeds.isEmpty()) {
        throw refusal(messages::blankWithSeeds);
    }
    const auto check = [&request] {
        if (!request.policy)
            throw refusal("Plugin editing access was revoked. No changes were committed.");
        request.policy->check(request.ticket);
        if (!request.lease)
            throw PluginReadLifetime::closedError();
        request.lease->check();
    };
    check();

    const QString name = QFileInfo(request.destination).fileName();
    if (!acceptableDestination(request.destination, name))
        throw refusal(messages::chooseFilename);
    // The folder with its links resolved: publication is a rename inside it.
    const QString folderPath = QFileInfo(QFileInfo(request.destination).absolutePath()).canonicalFilePath();
    if (folderPath.isEmpty())
        throw refusal(messages::cannotOpenFolder);
    const FileDescriptor folder(
        calls_.open(QFile::encodeName(folderPath).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!folder.isValid())
        throw refusal(messages::cannotOpenFolder);
    const QByteArray destinationName = QFile::encodeName(name);
    checkDestination(calls_, folder.get(), destinationName);

    const QString stagingName =
        QString::fromLatin1(stagingPrefix) + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
        QStringLiteral(".sqlite");
    const QByteArray staging = QFile::encodeName(stagingName);
    FileDescriptor stagingFile(
        calls_.openat(folder.get(), staging.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!stagingFile.isValid())
        throw refusal(messages::cannotStage);
    // From here on the staging names go on every path, publication included.
    struct RemoveStaging {
        const FileCalls& calls;
        int folder;
        QByteArray staging;
        ~RemoveStaging() {
            for (const QString& suffix : companionSuffixes())
                calls.unlinkat(folder, (staging + QFile::encodeName(suffix)).constData());
        }
    } removeStaging{calls_, folder.get(), staging};

    {
        SQLiteConnection::Options options;
        options.readOnly = false;
        options.create = false;
        const QString stagingPath = folderPath + u'/' + stagingName;
        const std::shared_ptr<SQLiteConnection> connection = SQLiteConnection::open(stagingPath, options);
        // SQLite opened the name: it must still be the file created above, not one put in its place.
        if (!stillNames(calls_, folder.get(), staging, stagingFile.get()))
            throw refusal(messages::cannotStage);
        if (request.app) {
            PluginAppMigrations::Apply apply;
            apply.initialize = true;
            apply.policy = request.policy;
            apply.ticket = request.ticket;
            apply.lease = request.lease;
            apply.seeds = request.seeds;
            rules_->apply(*request.app, request.pluginID, *connection, apply);
        } else {
            connection->transaction([&] {
                check();
                connection->execute(QByteArrayLiteral("PRAGMA user_version=0"));
                check();
            });
        }
    }

    // SQLite has closed the file: what the name leads to now is what would be published, so it
    // must still be the file built above, not one swapped in while SQLite held it.
    if (!stillNames(calls_, folder.get(), staging, stagingFile.get()))
        throw refusal(messages::cannotStage);
    if (calls_.sync(stagingFile.get()) != 0)
        throw refusal(messages::cannotFlush);
    check();
    checkDestination(calls_, folder.get(), destinationName);
    // Where a link had to stand in for the exclusive rename, the staging name goes with the others.
    bool linked = false;
    if (calls_.publishNoReplace(folder.get(), staging.constData(), destinationName.constData(), linked) != 0)
        throw refusal(messages::cannotPublish);
    // The file is published and its name taken, whatever follows: flushing the folder makes the
    // new name outlast a power loss, and a folder that cannot be flushed is only a warning.
    PluginAppCreation created;
    if (calls_.sync(folder.get()) != 0)
        created.warning = QString::fromUtf8(messages::notFlushedFolder);
    return created;
}

} // namespace orvik
