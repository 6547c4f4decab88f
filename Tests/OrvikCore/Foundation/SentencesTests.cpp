/*
 * Joins a fixed introduction to a library's message through sentenceWithMessage and compares the
 * whole sentence: a message without a closing stop, one that has its own and an empty one each end
 * in one stop.
 */
#include "OrvikCore/Foundation/Sentences.h"

#include <gtest/gtest.h>

using namespace orvik;

TEST(Sentences, ALibraryMessageFollowsWithOneFullStop) {
    const struct {
        const char* message;
        const char* expected;
    } rows[] = {
        {"missing keys, etc.", "Cannot read: missing keys, etc."},
        {"Permission denied", "Cannot read: Permission denied."},
        {"", "Cannot read."},
        {"No. 5 failed", "Cannot read: No. 5 failed."},
    };
    for (const auto& row : rows)
        EXPECT_EQ(sentenceWithMessage(QStringLiteral("Cannot read"), QString::fromUtf8(row.message)),
                  QString::fromUtf8(row.expected))
            << row.message;
}
