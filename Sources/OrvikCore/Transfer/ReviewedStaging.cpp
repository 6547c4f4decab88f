#include "OrvikCore/Transfer/ReviewedChanges.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/ReviewedTable.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/FileSweep.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Transfer/ReviewedPlan.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sqlite3.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>

namespace orvik {

namespace reviewed {

void refuse(const QString& sentence) {
    throw DatabaseError(sentence, 1);
}

Limits& limits() {
    static Limits shared;
    return shared;
}

SQLiteValue dataVersion(SQLiteConnection& connection) {
    SQLiteStatement statement = connection.prepare(QByteArrayLiteral("PRAGMA data_version"));
    if (!statement.step())
        refuse(QStringLiteral("Cannot read database revision."));
    return statement.value(0);
}

FileIdentity fileID(const QString& path) {
    std::optional<FileIdentity> identity;
    try {
        identity = fileIdentity(path);
    } catch (const FileError&) {
        // A link loop, a file where a folder was, a folder we may not search: no identity either.
    }
    if (!identity)
        refuse(QStringLiteral("Cannot identify this database file."));
    return *identity;
}

void requireAccess(const ReviewedChanges::Plan& plan) {
    plan.policy->check(plan.ticket);
}

} // namespace reviewed

namespace {

const QString changedAfterReview = QStringLiteral("The database changed after review. Prepare a fresh preview.");

// A plan's folder in the private temporary folder, and the lock file it holds inside it.
const char planPrefix[] = "orvik-review-";
const char planLockName[] = "lock";

[[noreturn]] void invalidChange() {
    throw DatabaseError(QStringLiteral("Invalid staged change."), 1);
}

// Each value in the keyed form {"<case>": {"_0": payload}}; integers, reals and byte counts travel
// as decimal strings (reals in their shortest round-trip form) so that they come back bit for bit.
void writeValue(CompactJsonWriter& writer, const SQLiteValue& value) {
    const auto number = [&](const char* name, auto payload) {
        char digits[64];
        const auto end = std::to_chars(digits, digits + sizeof digits, payload).ptr;
        writer.key(name);
        writer.beginObject();
        writer.key("_0");
        writer.string(QByteArrayView(digits, end - digits));
        writer.endObject();
    };
    writer.beginObject();
    switch (value.kind()) {
    case SQLiteValue::Kind::Null:
        writer.key("null");
        writer.beginObject();
        writer.endObject();
        break;
    case SQLiteValue::Kind::Integer:
        number("integer", value.integerValue());
        break;
    case SQLiteValue::Kind::Real:
        number("real", value.realValue());
        break;
    case SQLiteValue::Kind::LargeText:
        number("largeText", value.byteCount());
        break;
    case SQLiteValue::Kind::LargeBlob:
        number("largeBlob", value.byteCount());
        break;
    case SQLiteValue::Kind::Text:
        writer.key("text");
        writer.beginObject();
        // Text that is not UTF-8 cannot be a JSON string; its bytes go as base64 instead.
        if (QByteArrayView(value.bytes()).isValidUtf8()) {
            writer.key("_0");
            writer.string(QByteArrayView(value.bytes()));
        } else {
            writer.key("bytes");
            writer.string(QByteArrayView(value.bytes().toBase64()));
        }
        writer.endObject();
        break;
    case SQLiteValue::Kind::Blob:
        writer.key("blob");
        writer.beginObject();
        writer.key("_0");
        writer.string(QByteArrayView(value.bytes().toBase64()));
        writer.endObject();
        break;
    }
    writer.endObject();
}

void writeValues(CompactJsonWriter& writer, const QList<SQLiteValue>& values) {
    writer.beginArray();
    for (const SQLiteValue& value : values)
        writeValue(writer, value);
    writer.endArray();
}

template <class T>
T parseNumber(const QJsonValue& json) {
    if (!json.isString())
        invalidChange();
    const QByteArray text = json.toString().toLatin1();
    T result{};
    const auto [end, error] = std::from_chars(text.constData(), text.constData() + text.size(), result);
    if (error != std::errc() || end != text.constData() + text.size() || text.isEmpty())
        invalidChange();
    return result;
}

QByteArray base64(const QJsonValue& json) {
    if (!json.isString())
        invalidChange();
    const auto decoded = QByteArray::fromBase64Encoding(json.toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        invalidChange();
    return *decoded;
}

SQLiteValue readValue(const QJsonValue& json) {
    const QJsonObject object = json.toObject();
    if (!json.isObject() || object.size() != 1 || !object.begin().value().isObject())
        invalidChange();
    const QString kind = object.begin().key();
    const QJsonObject payload = object.begin().value().toObject();
    const QJsonValue first = payload.value(QLatin1String("_0"));
    if (kind == u"null")
        return SQLiteValue::null();
    if (kind == u"integer")
        return SQLiteValue::integer(parseNumber<std::int64_t>(first));
    if (kind == u"real")
        return SQLiteValue::real(parseNumber<double>(first));
    if (kind == u"largeText")
        return SQLiteValue::largeText(parseNumber<std::int64_t>(first));
    if (kind == u"largeBlob")
        return SQLiteValue::largeBlob(parseNumber<std::int64_t>(first));
    if (kind == u"blob")
        return SQLiteValue::blob(base64(first));
    if (kind == u"text") {
        if (payload.contains(QLatin1String("bytes")))
            return SQLiteValue::text(base64(payload.value(QLatin1String("bytes"))));
        if (!first.isString())
            invalidChange();
        return SQLiteValue::text(first.toString().toUtf8());
    }
    invalidChange();
}

QList<SQLiteValue> readValues(const QJsonValue& json) {
    if (!json.isArray())
        invalidChange();
    QList<SQLiteValue> values;
    const QJsonArray array = json.toArray();
    values.reserve(array.size());
    for (const QJsonValue& value : array)
        values.append(readValue(value));
    return values;
}

} // namespace

QByteArray StagedChange::toJson() const {
    CompactJsonWriter writer;
    writer.beginObject();
    if (before) {
        writer.key("before");
        writeValues(writer, *before);
    }
    writer.key("after");
    writeValues(writer, after);
    writer.key("columns");
    writer.beginArray();
    for (const QString& column : columns)
        writer.string(QStringView(column));
    writer.endArray();
    writer.endObject();
    return writer.take();
}

StagedChange StagedChange::fromJson(QByteArrayView json) {
    // Qt's reader is the faster, but it drops a U+FEFF that starts a string: a payload that holds
    // that character anywhere is read by our own.
    QJsonObject object;
    if (json.contains("\xEF\xBB\xBF")) {
        try {
            object = JsonReader::parse(json).object();
        } catch (const JsonError&) {
            invalidChange();
        }
    } else {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(json.toByteArray(), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            invalidChange();
        object = document.object();
    }
    StagedChange change;
    if (object.contains(QLatin1String("before")))
        change.before = readValues(object.value(QLatin1String("before")));
    change.after = readValues(object.value(QLatin1String("after")));
    const QJsonValue columns = object.value(QLatin1String("columns"));
    if (!columns.isArray())
        invalidChange();
    for (const QJsonValue& column : columns.toArray()) {
        if (!column.isString())
            invalidChange();
        change.columns.append(column.toString());
    }
    return change;
}

ReviewedChanges::Plan::~Plan() {
    insertChange.reset();
    read.reset();
    store.reset();
    if (!directory.isEmpty()) {
        try {
            removeRecursively(directory);
        } catch (...) {
        }
    }
}

ChangeReview ReviewedChanges::Plan::review() const {
    ChangeReview result;
    result.id = id;
    result.table = schema.object.name;
    for (const DatabaseColumn& column : schema.columns)
        result.columns.append(column.name);
    result.scanned = scanned;
    result.inserted = inserted;
    result.updated = updated;
    result.unchanged = unchanged;
    result.preview = preview;
    return result;
}

std::unique_ptr<ReviewedChanges::Plan> ReviewedChanges::begin(const QString& source, const TableSchema& schema,
                                                              const std::shared_ptr<PluginWritePolicy>& policy) {
    if (committing_)
        reviewed::refuse(QStringLiteral("A reviewed change is still committing."));
    plan_.reset();
    if (!policy)
        reviewed::refuse(QStringLiteral("Unlock Orvik to make changes."));
    const std::int64_t ticket = policy->ticket();

    auto plan = std::make_unique<Plan>();
    plan->id = QUuid::createUuid();
    plan->source = source;
    plan->schema = schema;
    plan->policy = policy;
    plan->ticket = ticket;
    plan->fileID = reviewed::fileID(source);

    SQLiteConnection::Options readOptions;
    readOptions.readOnly = true;
    readOptions.cancellation = cancellation_;
    plan->read = SQLiteConnection::open(source, readOptions);
    sqlite3_limit(plan->read->db(), SQLITE_LIMIT_LENGTH, int(payloadLimit));
    plan->version = reviewed::dataVersion(*plan->read);
    plan->read->execute(QByteArrayLiteral("BEGIN"));
    plan->identity = ReviewedTable::validate(*plan->read, schema.object.name, QStringLiteral("main"));

    {
        SQLiteStatement statement =
            plan->read->prepare(QByteArrayLiteral("SELECT sql FROM sqlite_schema WHERE name=? AND type='table'"),
                                {SQLiteValue::text(QStringView(schema.object.name))});
        QStringList names;
        for (const DatabaseColumn& column : schema.columns)
            names.append(column.name);
        bool same = statement.step();
        if (same) {
            const SQLiteValue sql = statement.value(0);
            same = sql.kind() == SQLiteValue::Kind::Text && sql.textValue() == schema.object.sql &&
                   plan->identity.allColumns == names;
        }
        if (!same)
            reviewed::refuse(QStringLiteral("Schema changed. Refresh before preparing changes."));
    }

    const QString directory = privateTemporaryFolder() + u'/' + QLatin1String(planPrefix) +
                              QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    makePrivateFolder(directory, false);
    plan->directory = directory; // from here on the plan removes it when it goes
    plan->directoryLock = FileLock::tryLock(directory + u'/' + QLatin1String(planLockName), false);
    if (!plan->directoryLock || !lockNewFile(plan->directoryLock->descriptor()))
        throw FileError(ENOENT, directory, QStringLiteral("Cannot create %1: it was removed.").arg(directory));

    SQLiteConnection::Options storeOptions;
    storeOptions.readOnly = false;
    storeOptions.create = true;
    storeOptions.cancellation = std::make_shared<CancellationHandle>();
    storeOptions.singleThread = true;
    plan->store = SQLiteConnection::open(directory + QStringLiteral("/plan.sqlite"), storeOptions);
    plan->store->execute(QByteArrayLiteral("PRAGMA cache_size=-2048"));
    plan->store->execute(QByteArrayLiteral("PRAGMA max_page_count=65536"));
    plan->store->execute(QByteArrayLiteral("CREATE TABLE changes(id INTEGER PRIMARY KEY, payload BLOB NOT NULL)"));
    return plan;
}

void ReviewedChanges::check(Plan& plan) const {
    CancellationToken::checkCurrent();
    reviewed::requireAccess(plan);
    bool same = false;
    try {
        same = reviewed::fileID(plan.source) == plan.fileID && reviewed::dataVersion(*plan.read) == plan.version;
    } catch (const DatabaseError& error) {
        if (error.isCancellation())
            throw;
    }
    if (!same)
        reviewed::refuse(changedAfterReview);
}

void ReviewedChanges::append(const StagedChange& change, Plan& plan) const {
    if (plan.inserted + plan.updated >= reviewed::limits().changes.load())
        reviewed::refuse(QStringLiteral("Guided changes support up to 100,000 changed rows per operation."));
    const QByteArray json = change.toJson();
    if (json.size() > payloadLimit)
        reviewed::refuse(QStringLiteral("A reviewed row exceeds 1 MiB."));
    if (!plan.insertChange)
        plan.insertChange.emplace(plan.store, QByteArrayLiteral("INSERT INTO changes(payload) VALUES(?)"));
    SQLiteStatement& insert = *plan.insertChange;
    sqlite3_reset(insert.handle());
    insert.bind({SQLiteValue::blob(json)});
    insert.step();
    sqlite3_reset(insert.handle());
    if (change.before)
        ++plan.updated;
    else
        ++plan.inserted;
    if (plan.preview.size() < previewLimit) {
        ChangePreview preview;
        preview.id = int(plan.preview.size());
        preview.afterColumns = change.before ? plan.identity.allColumns : change.columns;
        preview.before = change.before;
        preview.after = change.after;
        plan.preview.append(std::move(preview));
    }
}

void ReviewedChanges::sweepAbandonedPlans() {
    try {
        removeAbandonedFolders(privateTemporaryFolder(), planPrefix, planLockName);
    } catch (...) {
        // Sweeping is housekeeping: nothing to report.
    }
}

} // namespace orvik
