/*
 * Checks the runner's wire format, a kind byte and a four-byte big-endian body length followed by
 * the body, first in memory and then over real pipes. The in-memory tests hand decodeFrame a view
 * that it advances past each whole frame and leaves alone while one is incomplete. The pipe test
 * plays the application's side on one thread, so it writes what Channel is to read beforehand.
 */
#include "RunnerFrames.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

using namespace orvik::runner;

namespace {

TEST(RunnerFrames, DecodesWholeFramesOnlyAndMovesOn) {
    const std::string two = encodeFrame(responseKind, "{\"a\":1}") + encodeFrame(acknowledgementKind, "");
    // The first frame is 5 header bytes plus 7 of body, so cuts 0 to 11 cover each incomplete
    // prefix, including the empty one.
    for (std::size_t cut = 0; cut < encodeFrame(responseKind, "{\"a\":1}").size(); ++cut) {
        std::string_view part(two.data(), cut);
        EXPECT_FALSE(decodeFrame(part)) << cut;
        EXPECT_EQ(part.size(), cut);
    }
    std::string_view bytes(two);
    const auto first = decodeFrame(bytes);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, responseKind);
    EXPECT_EQ(first->body, "{\"a\":1}");
    const auto second = decodeFrame(bytes);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, acknowledgementKind);
    EXPECT_TRUE(second->body.empty());
    EXPECT_TRUE(bytes.empty());
}

TEST(RunnerFrames, RefusesUnknownKindsAndOversizedBodiesFromTheHeader) {
    struct Case {
        std::string header;
        const char* sentence;
    };
    // The explicit length 5 keeps the zero bytes, at which a plain literal conversion would stop.
    // No body follows, so the refusal must come from the header alone. Lengths are big-endian: 0,
    // 4, 0, 1 announces 262,145 bytes, one over the limit.
    const Case cases[] = {
        {std::string("f\0\0\0\0", 5), "Unknown plugin IPC frame."},
        {std::string("a\0\0\0\1", 5), "Plugin frame exceeded its limit."},
        {std::string("r\0\4\0\1", 5), "Plugin frame exceeded its limit."},
        {std::string("q\0\x08\0\1", 5), "Plugin frame exceeded its limit."},
    };
    for (const Case& c : cases) {
        std::string_view bytes(c.header);
        try {
            decodeFrame(bytes);
            ADD_FAILURE() << c.sentence;
        } catch (const FrameError& error) {
            EXPECT_STREQ(error.what(), c.sentence);
        }
    }
    std::string limit = std::string("r\0\4\0\0", 5);
    std::string_view atLimit(limit);
    EXPECT_FALSE(decodeFrame(atLimit)); // 262,144 bytes announced: allowed, still incomplete
}

TEST(RunnerFrames, ChannelReadsAcrossPipeWritesAndFailsOnATruncatedFrame) {
    int toRunner[2];
    int fromRunner[2];
    ASSERT_EQ(pipe(toRunner), 0);
    ASSERT_EQ(pipe(fromRunner), 0);
    Channel channel(toRunner[0], fromRunner[1]);

    const std::string request = encodeFrame(requestKind, "{\"source\":\"x\"}");
    // Splits the request inside its five-byte header.
    ASSERT_EQ(write(toRunner[1], request.data(), 3), 3);
    ASSERT_EQ(write(toRunner[1], request.data() + 3, request.size() - 3), static_cast<ssize_t>(request.size() - 3));
    const Frame frame = channel.read();
    EXPECT_EQ(frame.kind, requestKind);
    EXPECT_EQ(frame.body, "{\"source\":\"x\"}");

    channel.write(replyKind, "{}");
    // Five header bytes plus the two of "{}".
    char reply[7];
    ASSERT_EQ(read(fromRunner[0], reply, sizeof reply), 7);
    EXPECT_EQ(std::string(reply, 7), encodeFrame(replyKind, "{}"));

    // A whole header but only 3 of the 14 body bytes it announces. Closing the sole write end then
    // gives the reader end of file; with it open, the read would block forever.
    ASSERT_EQ(write(toRunner[1], request.data(), 8), 8);
    close(toRunner[1]);
    EXPECT_THROW(channel.read(), FrameError);
    close(toRunner[0]);
    close(fromRunner[0]);
    close(fromRunner[1]);
}

} // namespace
