/*
 * Checks that a plugin write goes through only with a ticket from the current unlocked period.
 * `update` switches writes on or off and raises the epoch on a real change, `ticket` hands out
 * that epoch, and `check` refuses a ticket that no longer matches.
 */
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"

#include <gtest/gtest.h>

using namespace orvik;

namespace {

// The detail of the DatabaseError `call` throws (code 1 expected); empty when it throws nothing.
template <typename Call>
QString refusalOf(Call&& call) {
    try {
        call();
    } catch (const DatabaseError& error) {
        // A wrong code is reported without ending the helper, so the caller still compares the
        // detail.
        EXPECT_EQ(error.code(), 1);
        return error.detail();
    }
    return QString();
}

const QString revoked = QStringLiteral("Plugin editing access was revoked. No changes were committed.");
const QString unlock = QStringLiteral("Unlock Orvik to make changes.");

} // namespace

TEST(PluginWritePolicyTest, ATicketIsTheEpochWhileWritesAreOn) {
    PluginWritePolicy policy;
    EXPECT_FALSE(policy.enabled());
    EXPECT_EQ(policy.epoch(), 0);
    EXPECT_EQ(refusalOf([&] { (void)policy.ticket(); }), unlock); // nothing is prepared while locked
    // The number equals the epoch, yet it is refused: a match counts only while writes are on.
    EXPECT_EQ(refusalOf([&] { policy.check(0); }), revoked);

    policy.update(true);
    policy.update(true); // no change, so no new epoch
    EXPECT_TRUE(policy.enabled());
    EXPECT_EQ(policy.epoch(), 1);
    const std::int64_t ticket = policy.ticket();
    EXPECT_EQ(ticket, 1);
    EXPECT_NO_THROW(policy.check(ticket));
    EXPECT_EQ(refusalOf([&] { policy.check(ticket + 1); }), revoked);
}

TEST(PluginWritePolicyTest, ATicketFromBeforeALockStaysRevokedAfterUnlockingAgain) {
    PluginWritePolicy policy;
    policy.update(true);
    const std::int64_t ticket = policy.ticket();

    policy.update(false);
    EXPECT_EQ(refusalOf([&] { policy.check(ticket); }), revoked);
    EXPECT_EQ(refusalOf([&] { (void)policy.ticket(); }), unlock);

    policy.update(true);
    // On, off and on again are three changes, so the ticket numbered 1 no longer matches.
    EXPECT_EQ(policy.epoch(), 3);
    EXPECT_EQ(refusalOf([&] { policy.check(ticket); }), revoked);
    EXPECT_NO_THROW(policy.check(policy.ticket()));
}

TEST(PluginWritePolicyTest, CheckStopsACancelledTaskFirst) {
    PluginWritePolicy policy;
    policy.update(true);
    const std::int64_t ticket = policy.ticket();
    CancellationToken token;
    token.cancel();
    {
        const CancellationToken::Scope scope(token);
        EXPECT_THROW(policy.check(ticket), Cancelled);
        // Now the ticket is revoked as well, and cancellation still comes first.
        policy.update(false);
        EXPECT_THROW(policy.check(ticket), Cancelled);
    }
    // The scope has ended, so the cancelled token no longer applies and the lock's refusal shows.
    EXPECT_EQ(refusalOf([&] { policy.check(ticket); }), revoked);
}
