/*
 * Checks automation rules from their definition to their place in the queue. Validation cases
 * change one valid rule and compare the refusal, an empty string meaning accepted; rule lists are
 * then checked for count and distinct ids and written to JSON and back. A choice turns an
 * installed job into a step with its initial field values. The inbox tests feed events through
 * receive and compare the ids in pending, whose order is the order in which rules were queued.
 */
#include "OrvikCore/Plugins/Package/PluginAutomation.h"

#include "OrvikCore/Plugins/Support/Refusals.h"
#include "OrvikCore/Snapshots/Snapshot.h"

#include <gtest/gtest.h>

#include <functional>

using namespace orvik;
using test::refusalOf;

namespace {

// The expected sentences are taken from the constants themselves, so the tests check which rule
// refuses and not how it is worded. They are std::string to compare directly with what refusalOf
// returns.
const std::string invalidRule = automationSentence::invalidRule;
const std::string invalidStep = automationSentence::invalidStep;
const std::string tooManyRules = automationSentence::tooManyRules;

// 64 hexadecimal digits, the one length a step accepts; the cases below shorten, lengthen or spoil
// it.
const QString digest = QString(64, u'a');

PluginAutomationStep step() {
    return PluginAutomationStep{QStringLiteral("com.example.jobs"), QStringLiteral("report"), digest,
                                {{QStringLiteral("limit"), PluginInspectorValue::number(3)}}};
}

// A new id on each call makes the rules of a list distinct without further work. With the defaults
// the rule fits an inserted event of whatever table, since an empty matching places no condition.
PluginAutomationRule rule(PluginAutomationTrigger trigger = PluginAutomationTrigger::inserted,
                          const QString& matching = QString()) {
    return PluginAutomationRule{QUuid::createUuid(), QStringLiteral("Count notes"), true, trigger, matching, {step()}};
}

// `count` field values.
PluginInspectorValues values(int count) {
    // The names f0, f1 and so on differ, so no insert replaces an earlier value and the result
    // really holds `count` entries.
    PluginInspectorValues made;
    for (int i = 0; i < count; ++i)
        made.insert(u'f' + QString::number(i), PluginInspectorValue::boolean(true));
    return made;
}

} // namespace

// Each case changes a fresh valid rule. Two sentences tell the levels apart: invalidRule for the
// rule's own members and its size, invalidStep for what is wrong inside a step.
TEST(PluginAutomationRule, ValidationStopsAtTheFirstBrokenRule) {
    // 53 of these are 159 bytes, so one more letter reaches the accepted 160 and two reach the
    // refused 161. Counted in characters, both titles would be far below the limit.
    const QString euro = QString(QChar(0x20AC)); // 3 UTF-8 bytes
    const struct {
        const char* name;
        std::function<void(PluginAutomationRule&)> change;
        std::string failure;
    } cases[] = {
        {"valid", [](PluginAutomationRule&) {}, {}},
        {"160-byte title", [&](PluginAutomationRule& r) { r.title = euro.repeated(53) + u'a'; }, {}},
        {"161-byte title", [&](PluginAutomationRule& r) { r.title = euro.repeated(53) + QStringLiteral("ab"); },
         invalidRule},
        {"title of spaces and line breaks", [](PluginAutomationRule& r) { r.title = QStringLiteral(" \n\u2028 "); },
         invalidRule},
        {"title with leading spaces", [](PluginAutomationRule& r) { r.title = QStringLiteral("  Count"); }, {}},
        {"512-byte matching", [](PluginAutomationRule& r) { r.matching = QString(512, u'm'); }, {}},
        {"513-byte matching", [](PluginAutomationRule& r) { r.matching = QString(513, u'm'); }, invalidRule},
        {"matching with NUL", [](PluginAutomationRule& r) { r.matching = QStringLiteral("no\0tes"); }, invalidRule},
        {"no steps", [](PluginAutomationRule& r) { r.steps.clear(); }, invalidRule},
        {"8 steps", [](PluginAutomationRule& r) { r.steps = QList<PluginAutomationStep>(8, step()); }, {}},
        {"9 steps", [](PluginAutomationRule& r) { r.steps = QList<PluginAutomationStep>(9, step()); }, invalidRule},
        {"matching with opened",
         [](PluginAutomationRule& r) {
             // The trigger decides whether matching may be filled: opened and manual rules refuse
             // it, while the inserted and jobCompleted cases accept it.
             r.trigger = PluginAutomationTrigger::opened;
             r.matching = QStringLiteral("notes");
         },
         invalidRule},
        {"matching with a manual rule",
         [](PluginAutomationRule& r) {
             r.trigger = PluginAutomationTrigger::manual;
             r.matching = QStringLiteral("notes");
         },
         invalidRule},
        {"matching with jobCompleted",
         [](PluginAutomationRule& r) {
             // For a finished job the text has the form plugin id, slash, job id, the same form
             // that PluginAutomationChoice::id() gives.
             r.trigger = PluginAutomationTrigger::jobCompleted;
             r.matching = QStringLiteral("com.example.jobs/report");
         },
         {}},
        {"rule JSON over 32 KiB",
         [](PluginAutomationRule& r) {
             // 8 × 4,100 = 32,800 bytes of text alone, more than 32 KiB (32,768). Eight steps are
             // allowed by count, so the size is what refuses the rule.
             PluginAutomationStep large = step();
             large.fields = {{QStringLiteral("note"), PluginInspectorValue::text(QString(4100, u'x'))}};
             r.steps = QList<PluginAutomationStep>(8, large);
         },
         invalidRule},
        // The rule's own checks come before its steps'.
        {"empty title and a broken step",
         [](PluginAutomationRule& r) {
             // Both levels are broken, and the different sentences show which one was checked
             // first.
             r.title.clear();
             r.steps[0].digest.clear();
         },
         invalidRule},
        {"empty plugin id", [](PluginAutomationRule& r) { r.steps[0].plugin.clear(); }, invalidStep},
        {"257-byte plugin id", [](PluginAutomationRule& r) { r.steps[0].plugin = QString(257, u'p'); }, invalidStep},
        {"80-byte job id", [](PluginAutomationRule& r) { r.steps[0].job = QString(80, u'j'); }, {}},
        {"81-byte job id", [](PluginAutomationRule& r) { r.steps[0].job = QString(81, u'j'); }, invalidStep},
        {"63-digit digest", [](PluginAutomationRule& r) { r.steps[0].digest.chop(1); }, invalidStep},
        {"65-digit digest", [](PluginAutomationRule& r) { r.steps[0].digest += u'a'; }, invalidStep},
        {"digest with a non-hex digit", [](PluginAutomationRule& r) { r.steps[0].digest[10] = u'g'; }, invalidStep},
        {"upper-case digest", [](PluginAutomationRule& r) { r.steps[0].digest = QString(64, u'F'); }, {}},
        {"16 field values", [](PluginAutomationRule& r) { r.steps[0].fields = values(16); }, {}},
        {"17 field values", [](PluginAutomationRule& r) { r.steps[0].fields = values(17); }, invalidStep},
        {"second step broken", [](PluginAutomationRule& r) { r.steps.append(PluginAutomationStep{}); }, invalidStep},
    };
    for (const auto& c : cases) {
        PluginAutomationRule checked = rule();
        c.change(checked);
        EXPECT_EQ(refusalOf([&] { checked.validate(); }), c.failure) << c.name;
    }
}

// Covers the checks on a list as a whole. Too many rules and a repeated id are refused with the
// same sentence, so the duplicate is tried with just two rules, where the count cannot be the
// cause.
TEST(PluginAutomationRule, ListsHoldAtMostSixteenDistinctRules) {
    QList<PluginAutomationRule> rules;
    for (int i = 0; i < 16; ++i)
        rules.append(rule());
    EXPECT_EQ(refusalOf([&] { validateAutomationRules(rules); }), "");
    EXPECT_EQ(refusalOf([&] { validateAutomationRules(rules + QList{rule()}); }), tooManyRules);
    QList<PluginAutomationRule> twice{rule(), rule()};
    twice[1].id = twice[0].id;
    EXPECT_EQ(refusalOf([&] { validateAutomationRules(twice); }), tooManyRules);
    // Then each rule's own check, the first failure as it is.
    QList<PluginAutomationRule> broken{rule(), rule()};
    // The first rule is valid, so the refusal proves that the check goes on past it to the second.
    broken[1].steps.clear();
    EXPECT_EQ(refusalOf([&] { validateAutomationRules(broken); }), invalidRule);
}

TEST(PluginAutomationRule, RuleFilesReadBackWhatWasWritten) {
    // The values are picked to be awkward in JSON: a slash in matching, quotes and leading spaces
    // in the title, and enabled switched off. The title must come back with its spaces, not
    // trimmed.
    PluginAutomationRule first = rule(PluginAutomationTrigger::imported, QStringLiteral("orders/2024"));
    first.title = QStringLiteral("  Import \"orders\"");
    first.enabled = false;
    first.steps[0].fields.insert(QStringLiteral("tags"), PluginInspectorValue::selections({QStringLiteral("a")}));
    first.steps[0].fields.insert(QStringLiteral("note"), PluginInspectorValue::text(QStringLiteral("x")));
    // The second rule has an empty matching. The missing-key check below depends on that, as it
    // removes exactly this empty member and leaves the first rule's matching alone.
    const QList<PluginAutomationRule> rules{first, rule(PluginAutomationTrigger::manual)};
    const QByteArray json = automationRulesJson(rules);
    // Upper-case ids, a solidus escaped, bare field values.
    EXPECT_TRUE(json.contains(canonicalUuid(first.id).toLatin1()));
    EXPECT_TRUE(json.contains(R"("matching":"orders\/2024")"));
    // Fields come out sorted by name although tags was inserted before note, and the number 3 is
    // written as 3.0.
    EXPECT_TRUE(json.contains(R"("fields":{"limit":3.0,"note":"x","tags":["a"]})"));
    EXPECT_EQ(automationRulesFromJson(json), rules);

    // An unknown trigger, a missing key or an empty file does not read.
    QByteArray unknown = json;
    unknown.replace("\"imported\"", "\"scheduled\"");
    // rfind with position 0 can match at the very start alone, so a result of 0 means that the
    // sentence begins with "JSON: ".
    EXPECT_EQ(refusalOf([&] { automationRulesFromJson(unknown); }).rfind("JSON: ", 0), 0u);
    QByteArray missing = json;
    missing.replace("\"matching\":\"\",", "");
    EXPECT_EQ(refusalOf([&] { automationRulesFromJson(missing); }).rfind("JSON: ", 0), 0u);
    // Empty text and an empty object are both refused; neither is read as an empty list of rules.
    EXPECT_EQ(refusalOf([&] { automationRulesFromJson(""); }).rfind("JSON: ", 0), 0u);
    EXPECT_EQ(refusalOf([&] { automationRulesFromJson("{}"); }).rfind("JSON: ", 0), 0u);
}

// Shows how a choice becomes a step: plugin id, job id and digest are taken over, and each
// declared field supplies its initial value under its own id.
TEST(PluginAutomationChoice, ItsStepHoldsEveryFieldAtItsInitialValue) {
    PluginInspectorField limit;
    limit.id = QStringLiteral("limit");
    limit.type = QStringLiteral("number");
    limit.label = QStringLiteral("Limit");
    limit.initialValue = PluginInspectorValue::number(5);
    PluginJob job{QStringLiteral("report"), QStringLiteral("Report"), QStringLiteral("read"), false,
                  QList<PluginInspectorField>{limit}};
    const PluginAutomationChoice choice{InstalledJob{QStringLiteral("com.example.jobs"), QStringLiteral("Jobs"), job},
                                        digest};
    EXPECT_EQ(choice.id(), QStringLiteral("com.example.jobs/report"));
    const PluginAutomationStep expected{QStringLiteral("com.example.jobs"), QStringLiteral("report"), digest,
                                        {{QStringLiteral("limit"), PluginInspectorValue::number(5)}}};
    EXPECT_EQ(choice.step(), expected);
    // A job may have no field list whatever. Its step then has empty fields instead of failing.
    job.fields.reset();
    EXPECT_TRUE((PluginAutomationChoice{InstalledJob{QStringLiteral("p"), QStringLiteral("P"), job}, digest})
                    .step()
                    .fields.isEmpty());
}

TEST(PluginAutomationInbox, EventsQueueFittingRulesInListOrder) {
    const QString notes = QStringLiteral("notes");
    PluginAutomationRule exact = rule(PluginAutomationTrigger::inserted, notes);
    PluginAutomationRule any = rule();
    PluginAutomationRule disabled = rule();
    disabled.enabled = false;
    PluginAutomationRule capital = rule(PluginAutomationTrigger::inserted, QStringLiteral("Notes"));
    PluginAutomationRule other = rule(PluginAutomationTrigger::imported);
    // "é" written as e and a combining accent matches the precomposed letter.
    PluginAutomationRule composed = rule(PluginAutomationTrigger::inserted, QStringLiteral("caf\u00e9"));
    // For an inserted event on "notes", exact and any are queued. The others drop out in turn:
    // disabled is switched off, "Notes" differs in case, the fifth waits for imported, and the
    // last names another table.
    const QList<PluginAutomationRule> rules{exact, any, disabled, capital, other, composed};

    const struct {
        // `active` is the rule running now and `origin` marks an event that came from a chain. The
        // expected ids are in queue order.
        const char* name;
        QString matching;
        std::optional<QUuid> active;
        std::optional<QUuid> origin;
        QList<QUuid> pending;
    } cases[] = {
        {"table name", notes, std::nullopt, std::nullopt, {exact.id, any.id}},
        {"case-sensitive", QStringLiteral("NOTES"), std::nullopt, std::nullopt, {any.id}},
        {"canonically equal", QStringLiteral("cafe\u0301"), std::nullopt, std::nullopt, {any.id, composed.id}},
        {"the running rule is left out", notes, exact.id, std::nullopt, {any.id}},
        {"an event a chain caused queues nothing", notes, std::nullopt, QUuid::createUuid(), {}},
    };
    for (const auto& c : cases) {
        PluginAutomationInbox inbox;
        inbox.receive(PluginAutomationTrigger::inserted, c.matching, rules, c.active, c.origin);
        EXPECT_EQ(inbox.pending, c.pending) << c.name;
    }

    // A rule already pending keeps its place; queued ids are appended.
    PluginAutomationInbox inbox;
    // Queued first, this rule stays in front. The event would queue exact and then any, but any is
    // already pending, so only exact is added behind it.
    inbox.enqueue(any.id, std::nullopt);
    inbox.receive(PluginAutomationTrigger::inserted, notes, rules, std::nullopt, std::nullopt);
    EXPECT_EQ(inbox.pending, (QList<QUuid>{any.id, exact.id}));
    // Removing an id that is not pending changes nothing.
    inbox.remove(QUuid::createUuid());
    inbox.remove(any.id);
    EXPECT_EQ(inbox.pending, QList<QUuid>{exact.id});
}

TEST(PluginAutomationInbox, SixteenPendingDropFurtherRules) {
    QList<PluginAutomationRule> rules;
    for (int i = 0; i < 18; ++i)
        rules.append(rule(PluginAutomationTrigger::changed));
    PluginAutomationInbox inbox;
    // The last rule is queued by hand and takes one of the 16 places. The event then adds rules 0
    // to 14, which makes 1 + 15 = 16, and drops 15 and 16, so the last pending id is that of rule
    // 14.
    inbox.enqueue(rules.at(17).id, std::nullopt);
    inbox.receive(PluginAutomationTrigger::changed, QString(), rules, std::nullopt, std::nullopt);
    ASSERT_EQ(inbox.pending.size(), 16);
    EXPECT_EQ(inbox.pending.first(), rules.at(17).id);
    EXPECT_EQ(inbox.pending.last(), rules.at(14).id);
    // A full inbox ignores a further id without an error; the new id is dropped and no older one
    // makes room for it.
    inbox.enqueue(rules.at(16).id, std::nullopt);
    EXPECT_FALSE(inbox.pending.contains(rules.at(16).id));
    inbox.clear();
    EXPECT_TRUE(inbox.pending.isEmpty());
}
