#pragma once

#include "OrvikCore/Foundation/MonotonicClock.h"
#include "OrvikCore/Plugins/Package/PluginApp.h"

#include <QStringList>

#include <memory>

namespace orvik {

// The App database rules: the ownership tables of an App database, the exact comparison of a
// file's schema with an App's declared schema, and the migration runner. Stateless apart from its
// clock, so one instance serves every thread; each call uses only the connection it is given.
//
// An owned file carries `_orvik_app` (one row: plugin, App, format 1) and `_orvik_migrations`
// (one row per applied migration with its digest), created with exactly `appTableSQL` and
// `migrationsTableSQL`. Every failure is a DatabaseError: code 1 with the rule's sentence, or
// SQLite's code and message for a failing statement.
class PluginAppRules final : public PluginAppMigrations {
public:
    static constexpr char appTableSQL[] = "CREATE TABLE _orvik_app (singleton INTEGER PRIMARY KEY "
                                          "CHECK(singleton=1), plugin_id TEXT NOT NULL, app_id TEXT NOT NULL, "
                                          "format INTEGER NOT NULL)";
    static constexpr char migrationsTableSQL[] =
        "CREATE TABLE _orvik_migrations (version INTEGER PRIMARY KEY, digest TEXT NOT NULL, applied_at TEXT NOT NULL)";

    // One migration run must finish within this many seconds of its start on `clock`.
    static constexpr double runSeconds = 3.0;
    // Virtual-machine steps between two checks of a running statement.
    static constexpr int progressSteps = 500;

    explicit PluginAppRules(MonotonicClock clock = monotonicSeconds);

    // The statements that create one migration's tables and run its operations, in the order a
    // run executes them.
    static QStringList migrationStatements(const PluginAppMigration& migration);

    // Only reads: the ownership tables exactly as created, no index or trigger on them, the row
    // naming `pluginID`, the App and format 1, and a history 1…k whose digests are the App's.
    std::int64_t appliedVersion(const PluginApp& app, const QString& pluginID,
                                SQLiteConnection& connection) const override;

    // Replays the App's migrations up to `version` in a private in-memory database and requires
    // every schema object of the file to be one of the replay's, with the same type and CREATE
    // text, and every one of the replay's to be there. With `owned` the two ownership tables are
    // passed over; without it they count as foreign objects. Never changes the file.
    void validateAdoption(const PluginApp& app, std::int64_t version, SQLiteConnection& connection,
                          bool owned) const override;

    // Creation (`initialize`), adoption (`adoptingVersion`) or upgrade, in one transaction that is
    // checked before every step and, through the connection's progress handler and commit hook,
    // while statements run: the source check, the write ticket, the lease, the deadline and write
    // access. Commits on success; otherwise rolls back (also a reserved transaction it was handed)
    // and rethrows.
    void apply(const PluginApp& app, const QString& pluginID, SQLiteConnection& connection,
               const Apply& request) const override;

private:
    MonotonicClock clock_;
};

// The App database rules every session's plugin database and the App service use.
std::shared_ptr<const PluginAppMigrations> pluginAppRules();

namespace pluginAppRuleMessages {
inline constexpr char missingMetadata[] = "Missing or modified Orvik App metadata. This database cannot be upgraded.";
inline constexpr char extraMetadataObjects[] = "Extra app metadata triggers or indexes are not supported.";
inline constexpr char incompatibleOwner[] = "App ownership or format is incompatible.";
inline constexpr char incompatibleHistory[] = "Migration history is incompatible, modified or newer than this app.";
inline constexpr char adoptionNeedsReservation[] = "Adoption requires a reserved transaction.";
inline constexpr char samplesOnlyNew[] = "Samples are only allowed in new app databases.";
inline constexpr char missingReservation[] = "Missing reserved upgrade transaction.";
inline constexpr char timedOut[] = "App migration timed out.";
inline constexpr char needsWriteAccess[] = "App migrations require write access.";
inline constexpr char notEmpty[] = "Only a new empty database can become a Orvik App.";
inline constexpr char editingRevoked[] = "Plugin editing access was revoked. No changes were committed.";
inline constexpr char chooseVersion[] = "Choose a declared app schema version.";
inline constexpr char invalidModel[] = "Invalid modeled schema.";
inline constexpr char schemaTooLarge[] = "Schema exceeds adoption limits.";
inline constexpr char notExactMatch[] = "The database does not exactly match this app version. Extra/modified "
                                        "objects or existing Orvik metadata cannot be adopted.";
inline constexpr char missingTables[] = "Required app tables are missing or have different definitions.";
} // namespace pluginAppRuleMessages

} // namespace orvik
