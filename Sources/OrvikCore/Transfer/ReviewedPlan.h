#pragma once

// The private plan of one prepared review, shared by the stager's source files only.

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Database/RowIdentity.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"
#include "OrvikCore/Transfer/ReviewedChanges.h"

#include <QByteArrayView>
#include <QList>
#include <QVarLengthArray>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

namespace reviewed {

// One value of a staged payload, read in place: valid while the payload's bytes are.
struct StagedValue {
    SQLiteValue::Kind kind = SQLiteValue::Kind::Null;
    std::int64_t number = 0; // an integer, or the byte count of a deferred value
    double real = 0;
    QByteArrayView bytes; // a text's or a blob's
    SQLiteValue value() const;
};

// A staged payload read in place (StagedChange::toPayload's layout).
struct StagedView {
    bool update = false; // whether it holds a `before`
    QVarLengthArray<StagedValue, 16> before;
    QVarLengthArray<StagedValue, 16> after;
    // The encoded column names: payloads with the same bytes here set the same columns.
    QByteArrayView columns;
    QStringList columnNames() const;
};
// Throws "Invalid staged change." for bytes that are not a whole payload.
StagedView readPayload(QByteArrayView payload);

// Builds payloads in one buffer that it keeps between them.
class PayloadWriter {
public:
    // Starts a payload; an update's `before` values come first, then `after`, then the columns.
    void begin(bool update);
    void beginValues(qsizetype count);
    void value(const SQLiteValue& value);
    // A cell of the statement's row exactly as ReviewedTable::values takes it; the row has passed
    // ReviewedTable::check.
    void cell(const SQLiteStatement& statement, int column);
    void columns(const QStringList& names);
    // The whole payload of `change`.
    void change(const StagedChange& change);
    QByteArrayView payload() const { return buffer_; }

private:
    void bytes(const void* data, qsizetype size);
    void number(char tag, std::uint64_t payload);
    void sized(char tag, const void* payload, qsizetype size);
    QByteArray buffer_;
};

} // namespace reviewed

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
    // Held while the plan lives, so that a sweep at another start leaves its folder alone.
    std::optional<FileLock> directoryLock;
    FileIdentity fileID;
    SQLiteValue version;
    std::shared_ptr<PluginWritePolicy> policy;
    std::int64_t ticket = 0;
    std::int64_t scanned = 0;
    std::int64_t inserted = 0;
    std::int64_t updated = 0;
    std::int64_t unchanged = 0;
    QList<ChangePreview> preview;
    // The prepared insert of staged changes, made on first use.
    std::optional<SQLiteStatement> insertChange;
    // The payload being staged.
    reviewed::PayloadWriter payload;

    Plan() = default;
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    // Closes the connections, then removes the staging folder (failures ignored).
    ~Plan();

    ChangeReview review() const;
};

namespace reviewed {

// "PRAGMA data_version" of a connection, read by storage class.
SQLiteValue dataVersion(SQLiteConnection& connection);
// The file's identity (a file replaced at the same path compares unequal); code 1 "Cannot identify
// this database file." when there is none or it cannot be read.
FileIdentity fileID(const QString& path);
// Under the policy's lock: writes still enabled and the epoch still the plan's ticket (else the
// revoked-access sentence); stops first when the calling task is cancelled.
void requireAccess(const ReviewedChanges::Plan& plan);
[[noreturn]] void refuse(const QString& sentence);
// The guarded UPDATE of a staged update that sets `columns`: a plain "k" IS ? per key column (so
// the key's index finds the row), then for every column typeof(c)=typeof(?) AND c COLLATE BINARY
// IS ?. Parameters: the new values of `columns`, the key values, then each old value twice.
QByteArray guardedUpdate(const TableSchema& schema, const ComparisonIdentity& identity,
                         const QStringList& columns);
// The folder plan folders go below: `planRoot`, made and checked, or the private temporary folder
// when it is empty. Throws FileError when it cannot be had.
QString planFolder(const QString& planRoot);

} // namespace reviewed

} // namespace orvik
