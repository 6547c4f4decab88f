/*
 * Checks how automation events travel from the manager's core to its subscribers, and how the core
 * stores job drafts. Events are posted on the core inside onManager and come back through a
 * subscription, either by take, which drains what is already queued, or by the future that next
 * returns. A subscription has to exist before the event is posted. The last two tests also look
 * into the core's own containers to confirm that dropped subscriptions and superseded drafts leave
 * nothing behind.
 */
#include "OrvikCore/Plugins/Support/ManagerRoots.h"

#include <gtest/gtest.h>

using namespace orvik;
using namespace orvik::test;

namespace {

// Captures its arguments by reference and moves the database out, which relies on onManager having
// run the lambda before it returns.
void note(ManagerRoots& roots, const QString& matching, std::shared_ptr<PluginDatabase> database = nullptr) {
    roots.onManager([&] {
        roots.core().noteAutomationEvent(std::move(database), PluginAutomationTrigger::jobCompleted, matching, std::nullopt);
    });
}

} // namespace

TEST(PluginAutomationBus, ASlowSubscriberGetsOnlyThe32NewestEvents) {
    ManagerRoots roots;
    const std::unique_ptr<PluginAutomationSubscription> events = roots.manager->automationEvents();
    // Nothing is read while 0 to 39 are posted. With room for 32, the oldest 40 - 32 = 8 events (0
    // to 7) give way, so the first one taken is 8.
    for (int i = 0; i < 40; ++i)
        note(roots, QString::number(i));
    for (int i = 8; i < 40; ++i) {
        const std::optional<PluginAutomationEvent> event = events->take();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->matching, QString::number(i));
        EXPECT_EQ(event->trigger, PluginAutomationTrigger::jobCompleted);
    }
    // An empty queue yields nullopt at once instead of waiting.
    EXPECT_EQ(events->take(), std::nullopt);
}

TEST(PluginAutomationBus, EverySubscriberGetsEveryEventWithItsMatchingTextCut) {
    ManagerRoots roots;
    const std::unique_ptr<PluginAutomationSubscription> first = roots.manager->automationEvents();
    const std::unique_ptr<PluginAutomationSubscription> second = roots.manager->automationEvents();
    // Asked for before any event exists, so the post below has to complete a pending future, while
    // the first subscriber finds the same event in its queue.
    const QFuture<PluginAutomationEvent> waiting = second->next();
    // One character of two code units, so the cut counts characters.
    const QString accented = QStringLiteral("e\u0301");
    auto database = std::make_shared<PluginDatabase>(QStringLiteral("/nowhere/other.sqlite"));
    const QUuid origin = QUuid::createUuid();
    roots.onManager([&] {
        // 600 characters are 1200 code units. The cut keeps 512 characters, or 1024 code units;
        // counting code units would have left only 256 characters.
        roots.core().noteAutomationEvent(database, PluginAutomationTrigger::inserted, accented.repeated(600), origin);
    });
    const PluginAutomationEvent received = finishedResult(waiting);
    EXPECT_EQ(received.matching, accented.repeated(512));
    EXPECT_EQ(received.database, database);
    EXPECT_EQ(received.origin, origin);
    EXPECT_EQ(first->take()->matching, accented.repeated(512));
}

TEST(PluginAutomationBus, ADroppedSubscriptionIsForgottenAndBumpsLeaveSubscriptionsAlone) {
    ManagerRoots roots;
    std::unique_ptr<PluginAutomationSubscription> events = roots.manager->automationEvents();
    roots.discover();
    EXPECT_EQ(roots.onManager([&] { return roots.core().automationObservers.size(); }), 1u);
    // Destroying the subscription is what unregisters it; no separate call is made.
    events.reset();
    EXPECT_EQ(roots.onManager([&] { return roots.core().automationObservers.size(); }), 0u);
}

TEST(PluginManagerDrafts, APluginKeepsAtMostOneCommittablePlan) {
    ManagerRoots roots;
    const QString a = QStringLiteral("com.example.a");
    const QString b = QStringLiteral("com.example.b");
    // Leaves the plan's lifetime as constructed. The test later sees that lifetime end through its
    // own draft, so the core's copy has to share the same lifetime object.
    const auto draftOf = [](const QString& plugin) {
        PluginManager::Core::JobDraft draft;
        draft.plugin = plugin;
        draft.plan.id = QUuid::createUuid();
        return draft;
    };
    const PluginManager::Core::JobDraft first = draftOf(a);
    const PluginManager::Core::JobDraft other = draftOf(b);
    const PluginManager::Core::JobDraft second = draftOf(a);
    roots.onManager([&] {
        PluginManager::Core& core = roots.core();
        core.keepDraft(first);
        core.keepDraft(other);
        // A second plan of the same plugin, prepared while the first waited, expires the first.
        core.keepDraft(second);
        EXPECT_EQ(core.jobDrafts.size(), 2u);
        EXPECT_EQ(core.jobDrafts.count(first.plan.id), 0u);
        EXPECT_EQ(core.jobLeases.count(first.plan.id), 0u);
        // The lease kept is the plan's own lifetime.
        EXPECT_EQ(core.jobLeases.at(second.plan.id), second.plan.lifetime);
        EXPECT_EQ(core.jobDrafts.at(second.plan.id).lease, second.plan.lifetime);
        // Purging takes the draft and its lease together, so both maps shrink to the one plan of
        // the other plugin.
        core.purgeDrafts(b);
        EXPECT_EQ(core.jobDrafts.size(), 1u);
        EXPECT_EQ(core.jobLeases.size(), 1u);
    });
    // Leaving the maps is not enough: a plan handed out earlier must also see its lifetime end,
    // whether it was replaced or purged.
    EXPECT_FALSE(first.plan.lifetime->isActive());
    EXPECT_FALSE(other.plan.lifetime->isActive());
    EXPECT_TRUE(second.plan.lifetime->isActive());
}
