#pragma once

#include "OrvikCore/Foundation/FileCalls.h"
#include "OrvikCore/Plugins/Package/PluginAutomation.h"

#include <QFuture>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace orvik {

class SerialExecutor;

// The opt-in automation rules of every database, one private JSON file per database in one
// folder: "<identity>.json", a compact array of at most 16 rules, at most 512 KiB. The identity
// names a database by its resolved path and the file's own identity, so a file replaced at its
// path, or reached through another path, starts with no rules (the old file stays).
//
// Every call reads or writes the file anew; nothing is kept between calls. A rule file is read
// only through a descriptor opened without following a link, and only when that descriptor is a
// regular file of one link within the size limit. A save writes a new private file (0600) beside
// the old one, flushes it and renames it into place, then flushes the folder; it refuses a list
// when the file no longer holds the rules its caller loaded (another window saved meanwhile).
//
// An actor: `identity`, `load` and `save` run one at a time on the store's own executor.
class PluginAutomationStore {
public:
    // The largest rule file, in bytes.
    static constexpr qsizetype fileLimit = 524288;

    // What a save that put the new file in place reports: a warning when its folder could not be
    // flushed afterwards (the rules are saved, but a power loss could still lose the new name).
    struct Saved {
        std::optional<QString> warning;
    };

    // A store over `root`, made absolute and clean (its links are not resolved: a root reached
    // through a link is refused by every call). Touches no file.
    explicit PluginAutomationStore(QString root, FileCalls calls = FileCalls());
    ~PluginAutomationStore();
    PluginAutomationStore(const PluginAutomationStore&) = delete;
    PluginAutomationStore& operator=(const PluginAutomationStore&) = delete;

    // "Automation" in the data folder; only computes the path.
    static QString defaultRoot();

    const QString& root() const noexcept { return root_; }

    // 64 lower-case hexadecimal digits: SHA-256 of the database's resolved path, a line feed and
    // its edit-history identity (which fails for a path that is no regular file, a link included).
    QFuture<QString> identity(QString source) const;
    // The rules of the database `identity` names; none without a rule file.
    QFuture<QList<PluginAutomationRule>> load(QString identity) const;
    // Checks `rules` and writes them as the database's rule list, once the file still holds
    // `loaded` (the list its caller last loaded or saved; none for a database without a file);
    // "Rules changed in another window. Review them again." otherwise, and nothing is written.
    QFuture<Saved> save(QList<PluginAutomationRule> rules, QString identity, QList<PluginAutomationRule> loaded) const;

    // The same work on the calling thread.
    static QString identityOf(const QString& source);
    QList<PluginAutomationRule> read(const QString& identity) const;
    Saved write(const QList<PluginAutomationRule>& rules, const QString& identity,
                const QList<PluginAutomationRule>& loaded) const;

private:
    // The checked file name for `identity`, once the root is the path it names.
    QString fileName(const QString& identity) const;
    // The root folder, opened without following a link; invalid when it does not exist and
    // `missingIsFine`.
    int openRoot(bool missingIsFine) const;
    // The rules the file holds, read through `folder`; none when there is no file.
    std::optional<QList<PluginAutomationRule>> readIn(int folder, const QString& name) const;

    const QString root_;
    const FileCalls calls_;
    const std::unique_ptr<SerialExecutor> executor_;
};

} // namespace orvik
