/*
 * Tests how a job's events are checked one at a time and how an event is written and read as JSON.
 * `PluginJobEvents` keeps state between calls of `accept`: the counts of events and logs, the last
 * completed count, and the total that the first admitted progress fixes. Order therefore matters,
 * and a sequence of steps runs against one instance. A refused event still uses up its place in
 * the limits but leaves the progress as it was.
 */
#include "OrvikCore/Plugins/Package/PluginJobEvents.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"

#include <gtest/gtest.h>

#include <vector>

using namespace orvik;

namespace {

const QString tooMany = QStringLiteral("A job may publish at most 128 events.");
const QString badProgress = QStringLiteral("Job progress must use a fixed total and increasing completed count.");
const QString badLog = QStringLiteral("Invalid job log or log limit exceeded.");
const QString unknown = QStringLiteral("Unknown job event.");

// Both counts are optional so that a row can leave one out and show that progress needs the two
// together.
PluginJobEvent progress(std::optional<std::int64_t> completed, std::optional<std::int64_t> total) {
    return PluginJobEvent{QStringLiteral("progress"), completed, total, std::nullopt, std::nullopt};
}

PluginJobEvent log(std::optional<QString> level, std::optional<QString> message) {
    return PluginJobEvent{QStringLiteral("log"), std::nullopt, std::nullopt, std::move(level), std::move(message)};
}

PluginJobEvent info(const QString& message) { return log(QStringLiteral("info"), message); }

// The sentence `accept` refuses the event with, or an empty text when it admits it.
QString outcome(PluginJobEvents& events, const PluginJobEvent& event) {
    // Only `DatabaseError` becomes text; another kind of exception leaves this helper and fails
    // the test. The error code is checked here, so the callers need to compare just the sentence.
    try {
        events.accept(event);
        return {};
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.code(), 1);
        return error.detail();
    }
}

struct Step {
    PluginJobEvent event;
    QString refusal; // empty: admitted
};

// The steps share one `PluginJobEvents`, so the outcome of a step depends on those before it.
struct Case {
    const char* name;
    std::vector<Step> steps;
};

} // namespace

TEST(PluginJobEvents, AdmitsOrRefusesEachEventInTurn) {
    // One byte short of the limit: `b` fills it to 1,024, while the two-byte `é` takes it to
    // 1,025. In the same way the three-byte U+20AC fits after 1,021 letters but not after 1,022.
    const QString ascii1023(1023, QLatin1Char('a'));
    const QString twoByte512(512, QChar(0xE9)); // 1,024 UTF-8 bytes in 512 characters
    const QString twoByte513(513, QChar(0xE9)); // 1,026 bytes, still short of 1,024 characters
    // The counts 1 of 10 are valid, so the added level alone must cause the refusal. The three
    // events below are built on the same plan.
    PluginJobEvent progressWithLevel = progress(1, 10);
    progressWithLevel.level = QStringLiteral("info");
    PluginJobEvent progressWithMessage = progress(1, 10);
    progressWithMessage.message = QStringLiteral("m");
    PluginJobEvent logWithCompleted = info(QStringLiteral("m"));
    logWithCompleted.completed = 1;
    PluginJobEvent logWithTotal = info(QStringLiteral("m"));
    logWithTotal.total = 1;

    // In the second row 0/10 and 5/10 pass, then 4/10, 6/11 and 11/10 are refused, and 6/10 still
    // passes because the refusals changed nothing. An equal count is admitted, as 5/10 twice
    // shows. After a refused 0/0, 0/20 fixes the total and 1/10 fails against it. No row is long
    // enough to meet the limits of 64 logs or 128 events.
    const std::vector<Case> cases = {
        {"first completed is compared with zero", {{progress(-1, 10), badProgress}, {progress(0, 10), {}}}},
        {"completed rises under the first total",
         {{progress(0, 10), {}},
          {progress(5, 10), {}},
          {progress(4, 10), badProgress},
          {progress(6, 11), badProgress},
          {progress(11, 10), badProgress},
          {progress(6, 10), {}}}},
        {"the first total is fixed", {{progress(1, 10), {}}, {progress(2, 11), badProgress}, {progress(2, 10), {}}}},
        {"a refused first progress leaves the total open",
         {{progress(0, 0), badProgress}, {progress(0, 20), {}}, {progress(1, 10), badProgress}}},
        {"completed never decreases",
         {{progress(5, 10), {}}, {progress(5, 10), {}}, {progress(4, 10), badProgress},
          {progress(6, 10), {}}}},
        {"completed stays within the total", {{progress(11, 10), badProgress}, {progress(10, 10), {}}}},
        {"total from 1 to 1,000,000,000",
         {{progress(0, 0), badProgress},
          {progress(0, -5), badProgress},
          {progress(0, 1'000'000'001), badProgress},
          {progress(0, 1'000'000'000), {}}}},
        {"total of one", {{progress(1, 1), {}}}},
        {"progress needs both counts",
         {{progress(std::nullopt, 10), badProgress}, {progress(1, std::nullopt), badProgress}}},
        {"progress carries no level or message",
         {{progressWithLevel, badProgress}, {progressWithMessage, badProgress}}},
        {"log levels",
         {{log(QStringLiteral("info"), QStringLiteral("m")), {}},
          {log(QStringLiteral("warning"), QStringLiteral("m")), {}},
          {log(QStringLiteral("error"), QStringLiteral("m")), {}},
          {log(QStringLiteral("debug"), QStringLiteral("m")), badLog},
          {log(QStringLiteral("Info"), QStringLiteral("m")), badLog},
          {log(std::nullopt, QStringLiteral("m")), badLog}}},
        {"log carries no counts", {{logWithCompleted, badLog}, {logWithTotal, badLog}}},
        {"log message from 1 to 1,024 UTF-8 bytes",
         {{info(QString()), badLog},
          {log(QStringLiteral("info"), std::nullopt), badLog},
          {info(QStringLiteral("x")), {}},
          {info(ascii1023 + QLatin1Char('b')), {}},
          {info(ascii1023 + QStringLiteral("bc")), badLog},
          {info(twoByte512), {}},
          {info(twoByte513), badLog},
          {info(QString(1022, QLatin1Char('a')) + QChar(0xE9)), {}},
          {info(ascii1023 + QChar(0xE9)), badLog},
          {info(QString(1021, QLatin1Char('a')) + QChar(0x20AC)), {}},
          {info(QString(1022, QLatin1Char('a')) + QChar(0x20AC)), badLog}}},
        {"unknown kinds",
         {{PluginJobEvent{QStringLiteral("other"), {}, {}, {}, {}}, unknown},
          {PluginJobEvent{QStringLiteral("Progress"), 1, 10, {}, {}}, unknown},
          {PluginJobEvent{QString(), {}, {}, {}, {}}, unknown}}},
    };
    for (const Case& testCase : cases) {
        PluginJobEvents events;
        for (std::size_t index = 0; index < testCase.steps.size(); ++index)
            EXPECT_EQ(outcome(events, testCase.steps[index].event), testCase.steps[index].refusal)
                << testCase.name << ", step " << index;
        // Refused steps are counted too: the first row has one refusal and one admission, and the
        // count is 2.
        EXPECT_EQ(events.events(), static_cast<int>(testCase.steps.size())) << testCase.name;
    }
}

TEST(PluginJobEvents, RecordsTheLastProgress) {
    PluginJobEvents events;
    EXPECT_TRUE(events.totalOpen());
    events.accept(progress(3, 40));
    events.accept(info(QStringLiteral("m")));
    // Going back from 3 to 2 is refused. It raises the event count to 3 but leaves the completed
    // count at 3 and the log count at 1.
    EXPECT_EQ(outcome(events, progress(2, 40)), badProgress);
    EXPECT_EQ(events.completed(), 3);
    EXPECT_EQ(events.total(), 40);
    EXPECT_FALSE(events.totalOpen());
    EXPECT_EQ(events.events(), 3);
    EXPECT_EQ(events.logs(), 1);
}

TEST(PluginJobEvents, SixtyFourLogsThenOnlyProgress) {
    PluginJobEvents events;
    for (int index = 0; index < PluginJobEvents::logLimit; ++index)
        ASSERT_EQ(outcome(events, info(QStringLiteral("line"))), QString()) << index;
    EXPECT_EQ(outcome(events, info(QStringLiteral("line"))), badLog);
    // Reaching the log limit does not close the stream: this is the 66th event of the 128 allowed.
    EXPECT_EQ(outcome(events, progress(1, 2)), QString());
}

TEST(PluginJobEvents, RefusedLogsUseUpTheirPlaces) {
    PluginJobEvents events;
    // The level `Info` is refused for its capital, yet the ten attempts take ten places, so only
    // 54 proper logs fit before the limit of 64.
    for (int index = 0; index < 10; ++index)
        ASSERT_EQ(outcome(events, log(QStringLiteral("Info"), QStringLiteral("m"))), badLog) << index;
    for (int index = 10; index < PluginJobEvents::logLimit; ++index)
        ASSERT_EQ(outcome(events, info(QStringLiteral("line"))), QString()) << index;
    EXPECT_EQ(outcome(events, info(QStringLiteral("line"))), badLog) << "the 65th log";
    // The counter moves on even for the log that was over the limit, which gives 65.
    EXPECT_EQ(events.logs(), PluginJobEvents::logLimit + 1);
}

TEST(PluginJobEvents, RefusedEventsCountTowardsTheEventLimit) {
    PluginJobEvents events;
    for (int index = 0; index < 100; ++index)
        ASSERT_EQ(outcome(events, PluginJobEvent{QStringLiteral("other"), {}, {}, {}, {}}), unknown);
    // After 100 refused events these 28 fill the limit of 128 exactly.
    for (int completed = 1; completed <= 28; ++completed)
        ASSERT_EQ(outcome(events, progress(completed, 100)), QString()) << completed;
    EXPECT_EQ(events.events(), PluginJobEvents::eventLimit);
    // 29 of 100 would be a proper next step, so the event limit is the only reason left to refuse
    // it.
    EXPECT_EQ(outcome(events, progress(29, 100)), tooMany);
    EXPECT_EQ(outcome(events, info(QStringLiteral("m"))), tooMany);
    EXPECT_EQ(events.completed(), 28);
}

TEST(PluginJobEvents, JsonWritesPresentMembersInOrderAndReadsBack) {
    // `accept` would refuse a log with counts, but writing applies no such rule. The slash is
    // written escaped, while `é` stays as plain UTF-8.
    PluginJobEvent full{QStringLiteral("log"), 1, 2, QStringLiteral("info"), QStringLiteral("a/\u00e9")};
    EXPECT_EQ(full.toJson(), QByteArray(R"({"kind":"log","completed":1,"total":2,"level":"info","message":"a\/é"})"));
    EXPECT_EQ(PluginJobEvent::fromJson(full.toJson()), full);

    const PluginJobEvent minimal{QStringLiteral("progress"), {}, {}, {}, {}};
    EXPECT_EQ(minimal.toJson(), QByteArray(R"({"kind":"progress"})"));
    // A null member reads as absent, and an unknown member is skipped.
    EXPECT_EQ(PluginJobEvent::fromJson(QByteArrayView(R"({"kind":"progress","total":null,"other":[1]})")), minimal);
}

TEST(PluginJobEvents, JsonRefusesMissingKindAndWrongTypes) {
    // Values are not converted: a count given as "1" or 2.5 is refused, and only `kind` is
    // required.
    for (const char* json : {R"({})", R"({"kind":1})", R"({"kind":"progress","completed":"1"})",
                             R"({"kind":"progress","total":2.5})", R"({"kind":"log","level":true})",
                             R"({"kind":"log","message":["m"]})"})
        EXPECT_THROW(PluginJobEvent::fromJson(QByteArrayView(json)), JsonError) << json;
}
