/*
 * Loads a plugin package from disk and reads and writes the approval record that refers to it by
 * digest. Loading goes from the outside in: the folder is resolved and tested against its root,
 * the manifest is read and validated, and only then is the entry file it names read. Both files
 * pass through readContained and readRegularFile, and fromContents builds the package from their
 * bytes. The digest covers the raw bytes, so they are carried along beside the decoded manifest.
 */
#include "OrvikCore/Plugins/Package/PluginPackage.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik {

namespace {

[[noreturn]] void refuse(const char* sentence) { throw DatabaseError(QString::fromUtf8(sentence), 1); }

QString joined(const QString& folder, const QString& name) {
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

// `path` + "/", so that a prefix test accepts only what lies strictly below it.
QString below(const QString& path) { return path.endsWith(u'/') ? path : path + u'/'; }

} // namespace

QByteArray PluginPackage::readRegularFile(const QString& path, std::int64_t limit) {
    const QByteArray native = QFile::encodeName(path);
    int fd = -1;
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe, which the
    // type test below then refuses. A signal can interrupt the open, so EINTR tries again.
    do
        fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw FileError::fromErrno(errno, QStringLiteral("open"), path);
    const FileDescriptor file(fd);

    // The status comes from the descriptor, not the path, so it describes the file that will be
    // read even if the path is replaced meanwhile.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        throw FileError::fromErrno(errno, QStringLiteral("inspect"), path);
    if (!S_ISREG(info.st_mode) || info.st_size < 0 || info.st_size > limit)
        refuse(pluginPackageMessages::notRegularOrTooLarge);

    // One byte more than allowed shows a file that grew since its status was taken.
    QByteArray bytes = readUpTo(file.get(), static_cast<qsizetype>(limit), path);
    if (bytes.size() > limit)
        refuse(pluginPackageMessages::grewTooLarge);
    return bytes;
}

QByteArray PluginPackage::readContained(const QString& package, const QString& relativePath, std::int64_t limit) {
    // Resolving first means ".." and links are judged by where they lead. `package` must already
    // be resolved, or a package reached through a link would have its own files refused.
    const QString path = resolvedPath(joined(package, relativePath));
    if (!path.startsWith(below(package)))
        refuse(pluginPackageMessages::escapesPackage);
    return readRegularFile(path, limit);
}

PluginPackage PluginPackage::read(const QString& package, const QString& root) {
    const QString resolvedRoot = resolvedPath(root);
    const QString resolvedPackage = resolvedPath(package);
    // The slash added by below keeps "/plugins-old/a" out of "/plugins". The length test matters
    // for the root "/": the package "/" starts with "/" too, but 1 <= 1 refuses it.
    if (!resolvedPackage.startsWith(below(resolvedRoot)) || resolvedPackage.size() <= below(resolvedRoot).size())
        refuse(pluginPackageMessages::escapesRoot);

    const QByteArray manifestBytes = readContained(resolvedPackage, QStringLiteral("manifest.json"), manifestLimit);
    PluginManifest manifest = PluginManifest::fromJson(manifestBytes);
    // Has to come before the next read, which takes its path from the manifest.
    manifest.validate();
    const QByteArray entryBytes = readContained(resolvedPackage, manifest.entry, entryLimit);
    return fromContents(std::move(manifest), manifestBytes, entryBytes);
}

PluginPackage PluginPackage::fromContents(QByteArrayView manifestBytes, QByteArrayView entryBytes) {
    PluginManifest manifest = PluginManifest::fromJson(manifestBytes);
    manifest.validate();
    return fromContents(std::move(manifest), manifestBytes, entryBytes);
}

PluginPackage PluginPackage::fromContents(PluginManifest manifest, QByteArrayView manifestBytes, QByteArrayView entryBytes) {
    // QString::fromUtf8 does not fail on malformed input but puts replacement characters in its
    // place, so without this test the source could differ from the bytes the digest covers.
    if (!isStrictUtf8(entryBytes))
        refuse(pluginPackageMessages::notUtf8);
    PluginPackage package;
    package.manifest = std::move(manifest);
    package.source = QString::fromUtf8(entryBytes);
    package.digest = digestOf(manifestBytes, entryBytes);
    return package;
}

QString PluginPackage::digestOf(QByteArrayView manifestBytes, QByteArrayView entryBytes) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The order is part of the result, and so is each byte: reformatting the manifest without
    // changing its meaning gives another digest.
    hash.addData(manifestBytes);
    hash.addData(entryBytes);
    return QString::fromLatin1(hash.result().toHex());
}

void PluginApproval::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("digest", digest);
    writer.member("enabled", enabled);
    writer.endObject();
}

QByteArray PluginApproval::toJson() const { return pluginItemRules::compactJson(*this); }

PluginApproval PluginApproval::fromJson(const JsonReader& reader) {
    PluginApproval approval;
    // Any string is accepted; neither its length nor its hexadecimal digits are checked here.
    approval.digest = reader.string(u"digest");
    approval.enabled = reader.boolean(u"enabled");
    return approval;
}

PluginApproval PluginApproval::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

} // namespace orvik
