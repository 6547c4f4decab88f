// Feeds arbitrary bytes as a JSON object whose members are read as the records a plugin hands
// the job host: "events" (job events, admitted in turn by one run's tally), "result" (a job
// result), "job" (a job declaration, checked against "permissions" or read and write access),
// "statements" (a statement plan) and "form" (a record form) with "row" (one stored row, key
// first). A member that does not decode is skipped. Every refusal must be a JSON decoding error
// or a refusal of code 1 with a sentence; whatever is accepted must read back from its compact
// form unchanged and pass again; the tally must keep its bounds; a stored row the form shows must
// be written back as parameters that show the same values.

#include "FuzzSupport.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginJob.h"
#include "OrvikCore/Plugins/Package/PluginJobEvents.h"
#include "OrvikCore/Plugins/Package/PluginJobResult.h"
#include "OrvikCore/Plugins/Package/PluginMutation.h"
#include "OrvikCore/Plugins/Package/PluginRecordForm.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

using namespace orvik;
using orvik::fuzz::require;

namespace {

// Runs `check`; true when it passed, false for a refusal of code 1, a stop for anything else.
bool passes(const std::function<void()>& check) {
    try {
        check();
        return true;
    } catch (const DatabaseError& error) {
        require(error.code() == 1 && !error.detail().isEmpty(), "a refusal without code 1 and a sentence");
        return false;
    }
}

// Reads one member with `read`; nothing when it is absent or does not decode.
template <class Record>
std::optional<Record> decoded(const std::function<Record()>& read) {
    try {
        return read();
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

void fuzzEvents(const std::vector<JsonReader>& items) {
    PluginJobEvents tally;
    int accepted = 0;
    int acceptedLogs = 0;
    for (const JsonReader& item : items) {
        const std::optional<PluginJobEvent> event = decoded<PluginJobEvent>([&] { return PluginJobEvent::fromJson(item); });
        if (!event)
            continue;
        require(PluginJobEvent::fromJson(event->toJson()) == *event, "an event reads back otherwise");
        const int events = tally.events();
        const int logs = tally.logs();
        const std::int64_t completed = tally.completed();
        const bool admitted = passes([&] { tally.accept(*event); });
        require(tally.events() == events + 1, "an event did not take its place");
        require(tally.logs() == logs + (event->kind == u"log" ? 1 : 0), "a log did not take its place");
        if (!admitted) {
            require(tally.completed() == completed, "a refused event moved the progress");
            continue;
        }
        ++accepted;
        if (event->kind == u"log") {
            ++acceptedLogs;
            continue;
        }
        require(event->kind == u"progress", "an event of another kind was admitted");
        require(tally.completed() == *event->completed && tally.total() == *event->total,
                "admitted progress is not recorded");
        require(completed <= tally.completed() && tally.completed() <= tally.total() && tally.total() >= 1
                    && tally.total() <= PluginJobEvents::totalLimit,
                "admitted progress out of its bounds");
    }
    require(accepted <= PluginJobEvents::eventLimit && acceptedLogs <= PluginJobEvents::logLimit,
            "more events admitted than a run may publish");
}

void fuzzResult(const PluginJobResult& result) {
    if (!passes([&] { result.validate(); }))
        return;
    const PluginJobResult again = PluginJobResult::fromJson(result.toJson());
    require(again == result, "an accepted result reads back otherwise");
    require(passes([&] { again.validate(); }), "an accepted result is refused on a second look");
}

void fuzzJob(const PluginJob& job, const QStringList& permissions) {
    if (!passes([&] { PluginJob::validate({job}, permissions); }))
        return;
    const PluginJob again = PluginJob::fromJson(job.toJson());
    require(again == job, "an accepted job reads back otherwise");
    require(passes([&] { PluginJob::validate({again}, permissions); }), "an accepted job is refused on a second look");
}

void fuzzStatements(const QList<PluginMutation>& statements) {
    if (!passes([&] { validateJobPlan(statements); }))
        return;
    for (const PluginMutation& statement : statements) {
        require(PluginMutation::fromJson(statement.toJson()) == statement, "an accepted statement reads back otherwise");
        for (const PluginSQLValue& parameter : statement.parameters)
            require(passes([&] { (void)parameter.sqlite(); }), "an accepted plan holds a value SQLite cannot take");
    }
}

void fuzzForm(const PluginRecordForm& form, const std::optional<QList<PluginSQLValue>>& row) {
    if (!passes([&] { form.validate(); }))
        return;
    const PluginRecordForm again = PluginRecordForm::fromJson(form.toJson());
    require(again == form, "an accepted form reads back otherwise");
    require(passes([&] { again.validate(); }), "an accepted form is refused on a second look");
    if (!row)
        return;

    PluginRecordForm::Input shown;
    if (!passes([&] { shown = form.input(*row); }))
        return;
    require(row->size() == form.fields.size() + 1, "a row of another width was shown");
    require(shown.values.size() == form.fields.size(), "a shown row lacks values");
    // Every field may be NULL here, so that a row of NULLs can be written back too.
    QSet<QString> nullable;
    for (const PluginInspectorField& field : form.fields)
        nullable.insert(field.id);
    QList<PluginSQLValue> parameters;
    if (!passes([&] { parameters = form.values(shown.values, shown.nulls, nullable); }))
        return; // a stored value the field's options or bounds do not allow
    require(parameters.size() == form.fields.size(), "not one parameter per field");
    parameters.prepend(row->front());
    PluginRecordForm::Input reread;
    require(passes([&] { reread = form.input(parameters); }), "written parameters cannot be shown");
    require(reread.values == shown.values && reread.nulls == shown.nulls, "written parameters show other values");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::maxInputBytes)
        return 0;
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    std::optional<JsonReader> parsed;
    try {
        parsed = JsonReader::parse(bytes);
    } catch (const JsonError&) {
        return 0;
    }
    const JsonReader& reader = *parsed;

    if (const auto events = decoded<std::vector<JsonReader>>([&] { return reader.objects(u"events"); }))
        fuzzEvents(*events);
    if (const auto result = decoded<PluginJobResult>([&] { return PluginJobResult::fromJson(reader.objectMember(u"result")); }))
        fuzzResult(*result);
    if (const auto job = decoded<PluginJob>([&] { return PluginJob::fromJson(reader.objectMember(u"job")); })) {
        const QStringList permissions =
            decoded<QStringList>([&] { return reader.strings(u"permissions"); })
                .value_or(QStringList{QStringLiteral("database.read"), QStringLiteral("database.write")});
        fuzzJob(*job, permissions);
    }
    if (const auto statements = decoded<QList<PluginMutation>>([&] {
            QList<PluginMutation> read;
            for (const JsonReader& item : reader.objects(u"statements"))
                read.append(PluginMutation::fromJson(item));
            return read;
        }))
        fuzzStatements(*statements);
    if (const auto form = decoded<PluginRecordForm>([&] { return PluginRecordForm::fromJson(reader.objectMember(u"form")); })) {
        const auto row = decoded<QList<PluginSQLValue>>([&] {
            QList<PluginSQLValue> read;
            for (const JsonReader& item : reader.objects(u"row"))
                read.append(PluginSQLValue::fromJson(item));
            return read;
        });
        fuzzForm(*form, row);
    }
    return 0;
}
