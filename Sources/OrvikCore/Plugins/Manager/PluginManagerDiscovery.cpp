/*
 * Reads plugin packages from a bundled root and a user root, decides which may run, and handles
 * installing and enabling them. Discovery rebuilds the entries from the packages and stored
 * approvals, then loads commands for those enabled. Installing takes two calls: reviewInstallation
 * reads a folder into a draft, and install writes that draft to the user root and runs discovery
 * again. Because these coroutines can suspend, discover and setEnabled remember the generation
 * they started with and compare it after waiting, so an overtaken run does not write its results
 * over newer state.
 */
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Plugins/Manager/PluginManagerCore.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>

#include <exception>
#include <map>
#include <utility>
#include <vector>

namespace orvik {

namespace {

constexpr int entriesPerRoot = 256;
constexpr std::size_t packageLimit = 64;
constexpr qsizetype errorCharacters = 500;
const QString packageExtension = QStringLiteral(".orvik-plugin");


// An exception_ptr can only be examined by rethrowing it, so the type is tested in the handlers.
// The pointer must not be null.
bool isCancellation(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Cancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The row of the plugin list for a package error: the first 500 characters of its description.
QString shownError(const std::exception_ptr& failure) {
    return firstCharacters(failureSentence(failure), errorCharacters);
}

// The strict comparison refuses a bare ".orvik-plugin", which has no name before the extension.
bool isPackageName(const QString& name) {
    return name.size() > packageExtension.size() && name.endsWith(packageExtension);
}

// Works on the text of the path and leaves symbolic links unresolved, which is what lets install
// compare the result with resolvedPath.
QString cleanAbsolute(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

} // namespace

// MARK: - Discovery

std::vector<PluginManager::Core::DiscoveredPackage> PluginManager::Core::readPackages(const CancellationToken& token) {
    std::vector<DiscoveredPackage> candidates;
    // The bundled root comes first, so when both roots hold the same ID, the bundled package is
    // the front of its group in registerPackages.
    for (const auto& [root, builtIn] : {std::pair{bundledRoot, true}, std::pair{userRoot, false}}) {
        if (root.isEmpty() || !entryExists(root))
            continue;
        QStringList names;
        try {
            names = folderEntries(root);
        } catch (const FileError&) {
            throw pluginRefusal(pluginManagerMessages::cannotReadDirectory);
        }
        names.removeIf([](const QString& name) { return name.startsWith(u'.'); });
        // A fixed order: the listing's own order depends on the file system.
        names.sort();
        int listed = 0;
        for (const QString& name : names) {
            token.throwIfCancelled();
            // Going over a limit fails the whole discovery instead of shortening the list.
            // Non-package names count too: the 257th visible name in a root throws. With 64
            // packages already read across both roots, the next name throws whatever it is.
            if (++listed > entriesPerRoot || candidates.size() >= packageLimit)
                throw pluginRefusal(pluginManagerMessages::discoveryLimit);
            if (!isPackageName(name))
                continue;
            const QString path = root + u'/' + name;
            try {
                PluginPackage package = PluginPackage::read(path, root);
                const bool reserved = builtIn && trustedIDs.contains(package.manifest.id);
                candidates.push_back({std::move(package), reserved});
            } catch (...) {
                // One unreadable package becomes an error row and the loop goes on. Its manifest
                // ID may be unknown, so the path serves as the row's ID.
                InstalledPlugin row;
                row.id = path;
                row.name = name;
                row.error = shownError(std::current_exception());
                failures.append(row);
            }
        }
    }
    return candidates;
}

// Makes one entry per ID. The groups hold pointers into candidates, so that vector must not change
// while this runs. Packages sharing an ID are represented by the first one, with an error and
// without being enabled here.
void PluginManager::Core::registerPackages(const std::vector<DiscoveredPackage>& candidates, bool isolation) {
    std::map<QString, std::vector<const DiscoveredPackage*>> groups;
    for (const DiscoveredPackage& candidate : candidates)
        groups[candidate.package.manifest.id].push_back(&candidate);
    for (const auto& [id, group] : groups) {
        Entry entry;
        entry.package = group.front()->package;
        // An approval counts only for the digest it was given for. If digest A was approved and
        // the package now has digest B, the entry is registered but stays disabled until approved
        // again.
        const auto approval = approvals.constFind(id);
        const bool approved =
            approval != approvals.constEnd() && approval->enabled && approval->digest == entry.package.digest;
        if (group.size() > 1) {
            entry.registrationError = QString::fromUtf8(pluginManagerMessages::duplicateID);
        } else if (group.front()->reservedBuiltIn) {
            entry.trusted = true;
            entry.enabled = approved;
        } else if (!trustedIDs.contains(id) && isolation) {
            entry.isolated = true;
            entry.enabled = approved;
        } else {
            // Reached when isolation is unavailable, and also when a package outside the bundled
            // root carries a trusted ID: that one is refused even with isolation available.
            entry.registrationError = QString::fromUtf8(pluginManagerMessages::needsIsolation);
        }
        entries.emplace(id, std::move(entry));
    }
}

ActorTask<QList<InstalledPlugin>> PluginManager::Core::discover(CancellationToken token) {
    bump();
    // Taken after bump(), so a different generation after a co_await means that another operation
    // has taken over, and this run ends as Cancelled.
    const std::int64_t revision = generation;
    std::exception_ptr failure;
    QList<InstalledPlugin> list;
    try {
        entries.clear();
        failures.clear();
        approvals.clear();
        approvals = readApprovals();
        bool isolation = false;
        if (runner)
            isolation = co_await runner->isolationAvailable();
        if (generation != revision)
            throw Cancelled();

        const std::vector<DiscoveredPackage> candidates = readPackages(token);
        registerPackages(candidates, isolation);

        // The IDs are copied first because loadCommands can suspend and entries may change
        // meanwhile, which could invalidate an iterator held across the wait.
        QStringList enabled;
        for (const auto& [id, entry] : entries) {
            if (entry.enabled)
                enabled.append(id);
        }
        for (const QString& id : enabled) {
            try {
                co_await loadCommands(id, revision, token);
            } catch (...) {
                const std::exception_ptr loading = std::current_exception();
                // A cancelled token ends the discovery. Any other load failure stays with its
                // plugin, and the remaining ones are still loaded. The entry is looked up again
                // after the wait and may be gone.
                if (token.isCancelled())
                    throw Cancelled();
                const auto entry = entries.find(id);
                if (generation == revision && !isCancellation(loading) && entry != entries.end())
                    entry->second.registrationError = shownError(loading);
            }
        }
        if (generation != revision)
            throw Cancelled();
        discovered = true;
        list = pluginList();
    } catch (...) {
        // Held back so that notify() runs on failure too, since entries and failures were already
        // cleared or partly refilled.
        failure = std::current_exception();
    }
    notify();
    if (failure)
        std::rethrow_exception(failure);
    co_return list;
}

// MARK: - Installation

ActorTask<PluginInstallReview> PluginManager::Core::reviewInstallation(QString folder) {
    const QFileInfo info(folder);
    if (!isPackageName(info.fileName()))
        throw pluginRefusal(pluginManagerMessages::chooseFolder);
    // lstat describes the link itself; stat would follow it and the S_ISLNK test could not
    // succeed.
    struct stat status {};
    if (::lstat(QFile::encodeName(folder).constData(), &status) != 0)
        throw FileError::fromErrno(errno, QStringLiteral("inspect"), folder);
    if (S_ISLNK(status.st_mode))
        throw pluginRefusal(pluginManagerMessages::chooseFolder);
    PluginPackage package = PluginPackage::read(folder, info.absolutePath());
    PluginInstallReview review{QUuid::createUuid(), package.manifest};
    // Only the latest review can be installed. The clear comes after a successful read, so a
    // failed review leaves the earlier draft usable.
    installations.clear();
    installations.emplace(review.id, InstallDraft{review, std::move(package)});
    co_return review;
}

namespace {

// The entry path once more, as the installer writes it: relative, clean, contained.
QStringList entryComponents(const QString& entry) {
    const QStringList parts = entry.split(u'/');
    const bool contained = !entry.isEmpty() && !entry.startsWith(u'/') && !entry.contains(QChar(0)) &&
                           std::none_of(parts.begin(), parts.end(), [](const QString& part) {
                               return part.isEmpty() || part == u"." || part == u"..";
                           });
    if (!contained)
        throw DatabaseError(QString::fromUtf8(pluginManifestMessages::invalidEntry), 1);
    return parts;
}

// Creates a single level and fails if the path already exists, so an existing folder is not
// reused.
void makeStagingFolder(const QString& path) {
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0)
        throw FileError::fromErrno(errno, QStringLiteral("create"), path);
}

void writeNewFile(const QString& path, const QByteArray& bytes) {
    const FileDescriptor fd(createPrivateFile(path));
    writeAll(fd.get(), bytes, path);
    syncFile(fd.get());
}

// Writes the package into the new staging folder `staging`: the entry script (its folders
// created as needed), then the manifest as the compact writer encodes it.
void stagePackage(const QString& staging, const PluginPackage& package) {
    const QStringList parts = entryComponents(package.manifest.entry);
    QString folder = staging;
    QStringList folders{staging};
    // Stops before the last part, which is the file name. For "src/js/main.js" it creates "src"
    // and then "src/js"; for "main.js" it creates nothing.
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        folder += u'/' + parts[i];
        makeStagingFolder(folder);
        folders.append(folder);
    }
    writeNewFile(staging + u'/' + package.manifest.entry, package.source.toUtf8());
    writeNewFile(staging + QStringLiteral("/manifest.json"), package.manifest.toJson());
    // Syncing a file does not by itself make its name in the parent folder durable, so the folders
    // are synced once their contents are written.
    for (const QString& written : folders)
        syncFolder(written);
}

} // namespace

ActorTask<QList<InstalledPlugin>> PluginManager::Core::install(QUuid review, bool approved, CancellationToken token) {
    if (!approved)
        throw pluginRefusal(pluginManagerMessages::reviewFirst);
    const auto found = installations.find(review);
    if (found == installations.end())
        throw pluginRefusal(pluginManagerMessages::reviewFirst);
    // The draft is used up before the remaining checks, so a failed installation needs a new
    // review. What gets written is the content read at review time, not the chosen folder's
    // present content.
    const InstallDraft draft = std::move(found->second);
    installations.erase(found);

    const QString root = cleanAbsolute(userRoot);
    if (resolvedPath(root) != root)
        throw pluginRefusal(pluginManagerMessages::installLinks);
    makePrivateFolder(root, true);
    if (resolvedPath(root) != root)
        throw pluginRefusal(pluginManagerMessages::installLinks);
    const QString& id = draft.package.manifest.id;
    // Checked apart from the destination path because a package's folder name need not match its
    // ID. The path check in turn catches folders that have no entry, such as an unreadable
    // package.
    if (trustedIDs.contains(id) || entries.count(id) != 0)
        throw pluginRefusal(pluginManagerMessages::knownOrReserved);
    const QString destination = root + u'/' + id + packageExtension;
    if (entryExists(destination))
        throw pluginRefusal(pluginManagerMessages::alreadyInstalled);
    // The leading dot makes readPackages skip the folder while it is incomplete.
    const QString staging =
        root + QStringLiteral("/.install-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    makeStagingFolder(staging);
    try {
        stagePackage(staging, draft.package);
        token.throwIfCancelled();
        publishNoReplace(staging, destination);
    } catch (...) {
        try {
            removeRecursively(staging);
        } catch (...) {
            // The failure that ended the installation is the one to report.
        }
        throw;
    }
    // The package is already published, so a discovery that fails or is cancelled here does not
    // remove it.
    co_return co_await discover(token);
}

// MARK: - Enablement

ActorTask<QList<InstalledPlugin>> PluginManager::Core::setEnabled(QString plugin, bool enable, bool consent,
                                                                  CancellationToken token) {
    const auto found = entries.find(plugin);
    if (found == entries.end())
        throw pluginRefusal(pluginManagerMessages::notInstalled);
    // Disabling needs neither eligibility nor consent. For enabling, duplicates are recognised by
    // the start of their error text, so that wording and this test must change together. Other
    // errors, such as an earlier failed load, do not block a new attempt on an eligible plugin.
    if (enable) {
        const Entry& entry = found->second;
        if (!entry.eligible() ||
            (entry.registrationError && entry.registrationError->startsWith(u"Duplicate plugin ID")))
            throw pluginRefusal(pluginManagerMessages::notEligible);
        if (!consent)
            throw pluginRefusal(pluginManagerMessages::needsConsent);
    }
    // Stored before the entry changes: if writing throws, the entry is untouched. If loading fails
    // later, the approval remains, and the next discovery tries again while the digest matches.
    approvals = writeApproval(plugin, PluginApproval{found->second.package.digest, enable});
    bump();
    const std::int64_t revision = generation;
    std::exception_ptr failure;
    QList<InstalledPlugin> list;
    try {
        Entry fresh = found->second.withoutRegistrations();
        fresh.enabled = enable;
        fresh.registrationError.reset();
        fresh.lastRunError.reset();
        entries[plugin] = std::move(fresh);
        if (enable) {
            try {
                co_await loadCommands(plugin, revision, token);
            } catch (...) {
                const std::exception_ptr loading = std::current_exception();
                const auto entry = entries.find(plugin);
                if (generation == revision && !isCancellation(loading) && entry != entries.end())
                    entry->second.registrationError = shownError(loading);
                // Unlike discover, which keeps a load failure in the entry alone, this also
                // reports it to the caller.
                throw;
            }
        }
        list = pluginList();
    } catch (...) {
        failure = std::current_exception();
    }
    notify();
    if (failure)
        std::rethrow_exception(failure);
    co_return list;
}

} // namespace orvik
