#pragma once

// The private plan of one prepared review, shared by the stager's source files only.

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Database/RowIdentity.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Plugins/PluginWritePolicy.h"
#include "OrvikCore/Transfer/ReviewedChanges.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <memory>

namespace orvik {

// One prepared review: the read connection inside its read transaction, the staging database in
// its private folder, and what proves at commit time that nothing changed since. The folder goes
// (with everything in it) when the plan goes.
struct ReviewedChanges::Plan {
    QUuid id;
    QString source;
    TableSchema schema;
    ComparisonIdentity identity;
    std::shared_ptr<SQLiteConnection> read;
    std::shared_ptr<SQLiteConnection> store;
    QString directory;
    FileIdentity fileID;
    SQLiteValue version;
    std::shared_ptr<PluginWritePolicy> policy;
    std::int64_t ticket = 0;
    std::int64_t scanned = 0;
    std::int64_t inserted = 0;
    std::int64_t updated = 0;
    std::int64_t unchanged = 0;
    QList<ChangePreview> preview;

    Plan() = default;
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    // Closes the connections, then removes the staging folder (failures ignored).
    ~Plan();

    ChangeReview review() const;
};

} // namespace orvik
