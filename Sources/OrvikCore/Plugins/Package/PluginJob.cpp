#include "OrvikCore/Plugins/Package/PluginJob.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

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

void validateJobPlan(const QList<PluginMutation>& statements) {
    if (statements.size() > maxPlanStatements)
        throw planTooLarge();
    std::int64_t total = 0;
    for (const PluginMutation& statement : statements) {
        if (statement.sql.contains(QChar(u'\0')) || statement.sql.toUtf8().size() > maxPlanSQLBytes
            || statement.parameters.size() > maxPlanParameters || statement.expectedChanges < 0
            || statement.expectedChanges > maxPlanChanges)
            throw planTooLarge();
        total += statement.expectedChanges;
    }
    if (total > maxPlanChanges || planJsonBytes(statements) > maxPlanJsonBytes)
        throw planTooLarge();

    for (const PluginMutation& statement : statements) {
        for (const PluginSQLValue& parameter : statement.parameters) {
            if (parameter.type == QLatin1String("null") && parameter.value)
                throw pluginRefusal(pluginSentence::nullWithPayload);
            (void)parameter.sqlite();
        }
    }
}

} // namespace orvik
