#include "OrvikCore/Plugins/Runtime/PluginAutomationStore.h"

#include "OrvikCore/Foundation/FilePublisher.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"
#include "OrvikCore/Plugins/Package/PluginJSONBounds.h"
#include "OrvikCore/Plugins/Runtime/PluginHistoryDatabase.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik {

namespace {

bool isHexIdentity(const QString& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
           });
}

// A rule file's entry is acceptable to read or replace: a regular file of one link, within the limit.
bool acceptable(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_size >= 0 &&
           status.st_size <= PluginAutomationStore::fileLimit;
}

QList<PluginAutomationRule> decoded(const QByteArray& bytes) {
    PluginJSONBounds::validate(bytes);
    QList<PluginAutomationRule> rules = automationRulesFromJson(bytes);
    validateAutomationRules(rules);
    return rules;
}

} // namespace

PluginAutomationStore::PluginAutomationStore(QString root, FileCalls calls)
    : root_(QDir::cleanPath(QFileInfo(root).absoluteFilePath())), calls_(std::move(calls)),
      executor_(std::make_unique<SerialExecutor>(QStringLiteral("PluginAutomationStore"))) {}

PluginAutomationStore::~PluginAutomationStore() = default;

QString PluginAutomationStore::defaultRoot() { return dataFolder() + QStringLiteral("/Automation"); }

// MARK: - Calls

QFuture<QString> PluginAutomationStore::identity(QString source) const {
    return executor_->run([source = std::move(source)] { return identityOf(source); });
}

QFuture<QList<PluginAutomationRule>> PluginAutomationStore::load(QString identity) const {
    return executor_->run([this, identity = std::move(identity)] { return read(identity); });
}

QFuture<PluginAutomationStore::Saved> PluginAutomationStore::save(QList<PluginAutomationRule> rules, QString identity,
                                                                  QList<PluginAutomationRule> loaded) const {
    return executor_->run([this, rules = std::move(rules), identity = std::move(identity),
                           loaded = std::move(loaded)] { return write(rules, identity, loaded); });
}

// MARK: - Work

QString PluginAutomationStore::identityOf(const QString& source) {
    const QString text = resolvedPath(source) + u'\n' + PluginHistoryDatabase::identityOf(source);
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString PluginAutomationStore::fileName(const QString& identity) const {
    if (!isHexIdentity(identity) || resolvedPath(root_) != root_)
        throw pluginRefusal(automationSentence::unsafeLocation);
    return identity + QStringLiteral(".json");
}

int PluginAutomationStore::openRoot(bool missingIsFine) const {
    const int folder =
        calls_.open(QFile::encodeName(root_).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (folder >= 0)
        return folder;
    if (errno == ENOENT && missingIsFine)
        return -1;
    if (errno == ELOOP || errno == ENOTDIR)
        throw pluginRefusal(automationSentence::unsafeLocation);
    throw FileError::fromErrno(errno, QStringLiteral("open"), root_);
}

std::optional<QList<PluginAutomationRule>> PluginAutomationStore::readIn(int folder, const QString& name) const {
    const QString path = root_ + u'/' + name;
    const QByteArray native = QFile::encodeName(name);
    // Looked at before it is opened, so that nothing but a regular file is ever opened (a FIFO or a
    // device would block or answer), and checked again on the descriptor that is read.
    struct stat status {};
    if (calls_.fstatat(folder, native.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw FileError::fromErrno(errno, QStringLiteral("inspect"), path);
    }
    if (!acceptable(status))
        throw pluginRefusal(automationSentence::unsafeFile);
    FileDescriptor file(
        calls_.openat(folder, native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
    if (!file.isValid()) {
        if (errno == ENOENT)
            return std::nullopt;
        if (errno == ELOOP)
            throw pluginRefusal(automationSentence::unsafeFile);
        throw FileError::fromErrno(errno, QStringLiteral("open"), path);
    }
    if (calls_.fstat(file.get(), &status) != 0)
        throw FileError::fromErrno(errno, QStringLiteral("inspect"), path);
    if (!acceptable(status))
        throw pluginRefusal(automationSentence::unsafeFile);
    const QByteArray bytes = calls_.readUpTo(file.get(), fileLimit, path);
    if (bytes.size() > fileLimit)
        throw pluginRefusal(automationSentence::tooLarge);
    return decoded(bytes);
}

QList<PluginAutomationRule> PluginAutomationStore::read(const QString& identity) const {
    const QString name = fileName(identity);
    const FileDescriptor folder(openRoot(true));
    if (!folder.isValid())
        return {};
    return readIn(folder.get(), name).value_or(QList<PluginAutomationRule>());
}

PluginAutomationStore::Saved PluginAutomationStore::write(const QList<PluginAutomationRule>& rules,
                                                          const QString& identity,
                                                          const QList<PluginAutomationRule>& loaded) const {
    validateAutomationRules(rules);
    const QByteArray bytes = automationRulesJson(rules);
    if (bytes.size() > fileLimit)
        throw pluginRefusal(automationSentence::tooLarge);
    const QString name = fileName(identity);
    makePrivateFolder(root_, true);
    // Now that it exists, the root must still be the very path it names.
    if (resolvedPath(root_) != root_)
        throw pluginRefusal(automationSentence::unsafeLocation);
    const FileDescriptor folder(openRoot(false));

    // Two windows on one database each keep a copy of its rules: the later save must not drop
    // what the other saved meanwhile.
    if (readIn(folder.get(), name).value_or(QList<PluginAutomationRule>()) != loaded)
        throw pluginRefusal(automationSentence::changedElsewhere);

    // The rules hold values the user entered: the file is private from its first byte on.
    FileStaging staging;
    staging.prefix = '.' + QFile::encodeName(name) + '-';
    staging.closeBeforeRename = true;
    QString stagingPath;
    const auto content = [&](const StagedFile& file) -> std::int64_t {
        stagingPath = file.stagingPath();
        struct stat status {};
        if (calls_.fstat(file.descriptor(), &status) != 0)
            throw FileError::fromErrno(errno, QStringLiteral("inspect"), stagingPath);
        if (!S_ISREG(status.st_mode) || (status.st_mode & 077) != 0 || status.st_uid != ::geteuid())
            throw pluginRefusal(automationSentence::notPrivate);
        file.write(bytes);
        return 0;
    };
    FilePublished published;
    try {
        published = publishInFolder(folder.get(), root_, root_ + u'/' + name, staging, content, calls_);
    } catch (const FilePublishError& failure) {
        if (failure.step() == FilePublishError::Step::flush)
            throw FileError::fromErrno(failure.errorNumber(), QStringLiteral("write to disk"), stagingPath);
        throw FileError(failure);
    }
    // The new rules are in place whatever follows; a folder that cannot be flushed is a warning
    // (some file systems cannot flush a folder at all: their entries are as durable as they get).
    Saved saved;
    if (published.folderNotFlushed)
        saved.warning = QString::fromUtf8(automationSentence::folderNotFlushed);
    return saved;
}

} // namespace orvik
