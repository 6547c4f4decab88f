/*
 * Converts job declarations to and from JSON and checks them, and separately checks the statement
 * plan a write job produces. Parsing only demands the right members and types, so a parsed job
 * still has to pass the static validate, which judges a whole list against the permissions. The
 * other validate judges the input values of one run against that job's fields. The functions here
 * hold no state between calls and report a broken rule by throwing.
 */
#include "OrvikCore/Plugins/Package/PluginJob.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginDeclarationRules.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"
#include "OrvikCore/Plugins/Package/PluginRegistrations.h"

namespace orvik {

namespace {

constexpr qsizetype maxPlanStatements = 20;
constexpr qsizetype maxPlanSQLBytes = 32768;
constexpr qsizetype maxPlanParameters = 128;
constexpr std::int64_t maxPlanChanges = 100;
constexpr qsizetype maxPlanJsonBytes = 65536;

DatabaseError planTooLarge() {
    return DatabaseError(
        QStringLiteral("Job plans support up to 20 statements, 100 expected changed rows and 64 KiB."), 1);
}

// The plan's compact JSON, as the write engine measures its statement list. A value that has no
// JSON form (bytes that are not UTF-8) leaves the plan without one.
qsizetype planJsonBytes(const QList<PluginMutation>& statements) {
    // The writer throws JsonError for text it cannot encode; turning that into the plan's own
    // error means validateJobPlan lets no JsonError out of this measurement.
    try {
        CompactJsonWriter writer;
        writer.beginArray();
        for (const PluginMutation& statement : statements)
            statement.writeJson(writer);
        writer.endArray();
        return writer.bytes().size();
    } catch (const JsonError&) {
        throw planTooLarge();
    }
}

} // namespace

// MARK: - Declarations

void PluginJob::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("id", id);
    writer.member("title", title);
    writer.member("mode", mode);
    writer.member("snapshotBeforeRun", snapshotBeforeRun);
    writer.optionalMember("fields", fields);
    writer.endObject();
}

QByteArray PluginJob::toJson() const { return pluginItemRules::compactJson(*this); }

PluginJob PluginJob::fromJson(const JsonReader& reader) {
    return {reader.string(u"id"), reader.string(u"title"), reader.string(u"mode"),
            reader.boolean(u"snapshotBeforeRun"),
            optionalRecordListMember<PluginInspectorField>(reader, u"fields")};
}

PluginJob PluginJob::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

void PluginJob::validate(const QList<PluginJob>& jobs, const QStringList& permissions) {
    using namespace pluginDeclarationRules;
    // The permission test is skipped for an empty list, so a plugin without jobs needs no read
    // permission.
    bool valid = jobs.size() <= listLimit && hasUniqueIds(jobs)
        && (jobs.isEmpty() || hasAnyPermission(permissions, {u"database.read", u"schema.read", u"database.events"}));
    for (const PluginJob& job : jobs)
        valid = valid && isItemIdentifier(job.id) && isTrimmedTitle(job.title);
    if (!valid)
        throw DatabaseError(QStringLiteral("Invalid job registrations or missing read permission."), 1);
    const bool mayWrite = permissions.contains(u"database.write");
    // Both forms fix the mode and the snapshot flag together, so "read" with a snapshot, "write"
    // without one and an unknown mode all end in the same error.
    for (const PluginJob& job : jobs) {
        const bool readJob = job.mode == u"read" && !job.snapshotBeforeRun;
        const bool writeJob = job.mode == u"write" && job.snapshotBeforeRun && mayWrite;
        if (!readJob && !writeJob)
            throw DatabaseError(
                QStringLiteral("Write jobs require database.write permission and snapshotBeforeRun:true."), 1);
    }
    // A separate loop, so a wrong mode in the last job is reported before a bad field in the
    // first.
    for (const PluginJob& job : jobs)
        validateFieldDefinitions(job.fields.value_or(QList<PluginInspectorField>()));
}

void PluginJob::validate(const PluginInspectorValues& values) const {
    validateFieldValues(fields.value_or(QList<PluginInspectorField>()), values);
}

// MARK: - Plans

void validateJobPlan(const QList<PluginMutation>& statements) {
    if (statements.size() > maxPlanStatements)
        throw planTooLarge();
    // The sum cannot overflow: each count is known to lie in 0 to 100 before it is added, and
    // there are at most 20 of them.
    std::int64_t total = 0;
    for (const PluginMutation& statement : statements) {
        if (statement.sql.contains(QChar(u'\0')) || statement.sql.toUtf8().size() > maxPlanSQLBytes
            || statement.parameters.size() > maxPlanParameters || statement.expectedChanges < 0
            || statement.expectedChanges > maxPlanChanges)
            throw planTooLarge();
        total += statement.expectedChanges;
    }
    // Statements can pass one by one and still fail together: two that expect 60 rows each add up
    // to 120. The JSON is built last, once the counts and SQL sizes are bounded.
    if (total > maxPlanChanges || planJsonBytes(statements) > maxPlanJsonBytes)
        throw planTooLarge();

    // Parameters are converted only after the whole plan is within its limits, so a size error
    // takes precedence. The result of sqlite() is dropped because the call matters only for the
    // error it throws on a value that cannot be converted.
    for (const PluginMutation& statement : statements) {
        for (const PluginSQLValue& parameter : statement.parameters) {
            if (parameter.type == QLatin1String("null") && parameter.value)
                throw pluginRefusal(pluginSentence::nullWithPayload);
            (void)parameter.sqlite();
        }
    }
}

} // namespace orvik
