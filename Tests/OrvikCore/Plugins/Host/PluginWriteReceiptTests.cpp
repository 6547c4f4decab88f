/*
 * Checks that a write receipt hands back the history it was built with, starts uncommitted, and
 * lets a later commit overwrite the count, so 3 gives way to no count while the commit flag stays
 * set.
 */
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"

#include <gtest/gtest.h>

using namespace orvik;

TEST(PluginWriteReceiptTest, KeepsItsHistoryAndTheLastMarkedCount) {
    const PluginHistoryContext history{nullptr, QStringLiteral("com.example.tool"), QStringLiteral("Streaming import: t")};
    PluginWriteReceipt receipt(history);
    EXPECT_EQ(receipt.history(), history);
    EXPECT_FALSE(receipt.didCommit());
    EXPECT_EQ(receipt.changedRows(), std::nullopt);

    receipt.committed(3);
    EXPECT_TRUE(receipt.didCommit());
    EXPECT_EQ(receipt.changedRows(), 3);

    // A storage file published later in the same command knows no row count.
    receipt.committed(std::nullopt);
    EXPECT_TRUE(receipt.didCommit());
    EXPECT_EQ(receipt.changedRows(), std::nullopt);
    EXPECT_EQ(PluginWriteReceipt().history(), std::nullopt);
}
