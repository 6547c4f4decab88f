#pragma once

#include "OrvikCore/Database/SQLiteValue.h"

#include <QJsonValue>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace orvik {

class PluginReadLifetime;
class PluginWritePolicy;
class SQLiteConnection;
class SnapshotLease;

// One numbered step of an App's database model: its version (1, 2, 3 … in order), the tables it
// declares and its optional operations, both kept as the plugin wrote them; their rules belong to
// the App database rules (PluginAppMigrations).
struct PluginAppMigration {
    std::int64_t version = 0;
    QJsonValue tables;
    std::optional<QJsonValue> operations;

    friend bool operator==(const PluginAppMigration&, const PluginAppMigration&) = default;
};

// An App database definition a plugin declares. `title` names the App in recovery snapshot labels
// and edit-history operations.
struct PluginApp {
    QString id;
    QString title;
    QString description;
    QList<PluginAppMigration> migrations;

    // The version of the last declared migration; 0 when the App declares none.
    std::int64_t latestVersion() const { return migrations.isEmpty() ? 0 : migrations.last().version; }

    friend bool operator==(const PluginApp&, const PluginApp&) = default;
};

// One App definition of an enabled plugin.
struct InstalledApp {
    QString pluginID;
    QString pluginName;
    PluginApp app;

    friend bool operator==(const InstalledApp&, const InstalledApp&) = default;
};

// A reviewed upgrade (or adoption) of the open database's App: the version the file is at (for an
// adoption, the version adopted), and the file identity and schema version the apply must find
// unchanged.
struct PluginAppUpgradePlan {
    InstalledApp app;
    std::int64_t currentVersion = 0;
    bool adopting = false;
    QString identity;
    SQLiteValue schemaVersion;

    // The declared migrations after `currentVersion`; none for an adoption.
    QList<PluginAppMigration> pending() const {
        QList<PluginAppMigration> result;
        if (adopting)
            return result;
        for (const PluginAppMigration& migration : app.app.migrations)
            if (migration.version > currentVersion)
                result.append(migration);
        return result;
    }
    // `currentVersion` for an adoption, otherwise the App's latest declared version.
    std::int64_t targetVersion() const { return adopting ? currentVersion : app.app.latestVersion(); }
};

// What an applied upgrade left: the lease on the recovery snapshot (none when nothing had to be
// done), the version the file is at and whether the plan was an adoption. Releasing the lease ends
// the lease, not the snapshot.
struct PluginAppUpgradeResult {
    std::shared_ptr<SnapshotLease> snapshot;
    std::int64_t version = 0;
    bool adopted = false;
};

// The App database rules: ownership metadata, exact schema matching and the migration runner.
// Every failure is a DatabaseError (code 1) with the rule's own sentence. Implementations must be
// safe to call from any thread; each call uses only the connection it is given.
class PluginAppMigrations {
public:
    virtual ~PluginAppMigrations() = default;

    // The App's applied version read from the file's ownership tables (`_orvik_app`,
    // `_orvik_migrations`), which must be intact and name this plugin and App.
    virtual std::int64_t appliedVersion(const PluginApp& app, const QString& pluginID,
                                        SQLiteConnection& connection) const = 0;

    // Requires the file's schema to be exactly the App's declared schema at `version`; with
    // `owned` the ownership tables are allowed, without it they must be absent.
    virtual void validateAdoption(const PluginApp& app, std::int64_t version, SQLiteConnection& connection,
                                  bool owned) const = 0;

    // Everything one migration run takes.
    struct Apply {
        bool initialize = false;
        std::shared_ptr<PluginWritePolicy> policy;
        std::int64_t ticket = 0;
        std::shared_ptr<PluginReadLifetime> lease;
        // Work inside the transaction the caller holds ("Missing reserved upgrade transaction." when
        // none is open) instead of beginning one.
        bool reservedTransaction = false;
        // Adopt the file at this version: create the ownership tables and record the declared
        // migrations up to it, changing no user table. Absent: run every pending migration.
        std::optional<std::int64_t> adoptingVersion;
        // Called before each step; throws to stop the run.
        std::function<void()> validateSource;
    };

    // Runs the App's migrations (or the adoption) on `connection` and commits; on failure rolls
    // back and rethrows.
    virtual void apply(const PluginApp& app, const QString& pluginID, SQLiteConnection& connection,
                       const Apply& request) const = 0;
};

} // namespace orvik
