#pragma once

#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Plugins/Package/PluginAppSchema.h"
#include "OrvikCore/Plugins/Package/PluginTemplateSeed.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace orvik {

class CompactJsonWriter;
class JsonReader;
class PluginReadLifetime;
class PluginWritePolicy;
class SQLiteConnection;
class SnapshotLease;

// One numbered step of an App's schema: its version (1, 2, 3 … in order), the tables it creates and
// its optional schema operations on tables that earlier steps created.
struct PluginAppMigration {
    std::int64_t version = 0;
    QList<PluginAppTable> tables;
    std::optional<QList<PluginMigrationOperation>> operations; // absent: left out of the JSON

    void writeJson(CompactJsonWriter& writer, PluginJsonOrder order = PluginJsonOrder::declared) const;
    static PluginAppMigration fromJson(const JsonReader& reader);

    friend bool operator==(const PluginAppMigration&, const PluginAppMigration&) = default;
};

// An App database definition a plugin declares. `title` names the App in recovery snapshot labels
// and edit-history operations.
struct PluginApp {
    using Column = PluginAppColumn;
    using Table = PluginAppTable;
    using Migration = PluginAppMigration;

    QString id;
    QString title;
    QString description;
    QList<PluginAppMigration> migrations;

    // The version of the last declared migration; 0 when the App declares none.
    std::int64_t latestVersion() const { return migrations.isEmpty() ? 0 : migrations.last().version; }

    // The whole declaration, first failure thrown as DatabaseError (code 1): identifier, title,
    // description, 1 to 16 migrations numbered 1…n, at most 32 tables, at most 32,768 bytes of
    // compact JSON ("Invalid app metadata or ordered migration versions."); per migration 1 to 8
    // tables and operations; per table its columns' own rules, then the name rule, 1 to 32 columns
    // with distinct names ignoring case and at most one key ("Invalid app table or column
    // definition."); finally the replay of schema().
    void validate() const;

    // The tables after the first `version` migrations (all of them when absent), replayed from
    // the declaration alone and sorted by name: each operation validated and checked against the
    // tables and indexes declared before it, at most 90 of them at once. Throws DatabaseError
    // (code 1).
    QList<PluginAppTable> schema(std::optional<std::int64_t> version = std::nullopt) const;

    // 64 lowercase hexadecimal digits: SHA-256 of the migration's compact JSON with the members of
    // every object sorted by key. Stored with each applied migration and compared on every read of
    // a database's history, so this text must never change for the same migration.
    static QString digest(const PluginAppMigration& migration);
    static QByteArray digestText(const PluginAppMigration& migration);

    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    // Required: "id", "title", "description", "migrations" (each with "version" and "tables").
    // Unknown keys are ignored, null optional members read as absent. Throws JsonError.
    static PluginApp fromJson(const JsonReader& reader);
    static PluginApp fromJson(QByteArrayView text);

    friend bool operator==(const PluginApp&, const PluginApp&) = default;
};

// One App definition of an enabled plugin.
struct InstalledApp {
    QString pluginID;
    QString pluginName;
    PluginApp app;

    QString id() const { return pluginID + u'/' + app.id; }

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
        // Called before each step and at the commit; throws to stop the run.
        std::function<void()> validateSource;
        // When given, called instead of `validateSource` while a statement runs (every few hundred
        // virtual-machine steps): the same check made cheap enough for that, for a caller whose
        // full check costs system calls. Throws to stop the run.
        std::function<void()> validateSourceWhileRunning;
        // Tests: when given, called once the run's last statement has run, right before the last
        // checks and COMMIT.
        std::function<void()> beforeCommitForTesting;
        // Rows inserted after the migrations of a new database (with `initialize` only).
        QList<PluginTemplateSeed> seeds;
    };

    // Runs the App's migrations (or the adoption) on `connection` and commits; on failure rolls
    // back and rethrows.
    virtual void apply(const PluginApp& app, const QString& pluginID, SQLiteConnection& connection,
                       const Apply& request) const = 0;
};

} // namespace orvik
