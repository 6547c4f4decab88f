/*
 * Tests the framing layer that passes messages between a host and a plugin runner, and the nesting
 * check on plugin JSON. Bytes go in through PluginWire::read, wait in a buffer and come out as
 * frames from next; in the other direction queue sets up one frame and write sends it piece by
 * piece until the wire is idle. Most tests feed the wire from in-memory byte sources, so read
 * boundaries and errno values are exact, while a few use real pipes within a single thread, which
 * works because the wire's end is made non-blocking first. Failures surface as a DatabaseError
 * whose detail text is compared.
 */
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Plugins/Package/PluginJSONBounds.h"
#include "OrvikCore/Plugins/Runtime/PluginWire.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace orvik;

namespace {

// Compared whole with the thrown detail, so rewording a message in the wire or the validator means
// changing it here too.
const QString unknownFrame = QStringLiteral("Unknown plugin IPC frame.");
const QString frameLimit = QStringLiteral("Plugin frame exceeded its limit.");
// Covers more than overflow: a source failing with EIO or EBADF is expected to give this same
// text.
const QString outputLimit = QStringLiteral("Plugin output exceeded its limit.");
// Also the refusal for a response body over 262,144 bytes on an idle wire, so the text alone does
// not tell the two cases apart.
const QString overlapping = QStringLiteral("Unexpected overlapping plugin IPC.");
const QString inputClosed = QStringLiteral("Plugin input closed unexpectedly.");
const QString malformed = QStringLiteral("Malformed plugin JSON.");
const QString tooDeep = QStringLiteral("Plugin JSON exceeds the nesting limit.");

// The detail of the DatabaseError `call` throws (code 1 expected); empty when it throws nothing.
template <typename Call>
QString refusalOf(Call&& call) {
    try {
        call();
    } catch (const DatabaseError& error) {
        // A wrong code is recorded but the detail is still returned, so the caller's comparison
        // runs as well. Exceptions of other types pass through and fail the test in gtest.
        EXPECT_EQ(error.code(), 1);
        return error.detail();
    }
    return QString();
}

// A byte source that hands out `chunks` one per call, then answers EAGAIN (or end of file).
PluginWire::ByteSource chunksThen(std::vector<QByteArray> chunks, bool endOfFile = false) {
    // The position is held through a shared pointer because the lambda's call operator is const;
    // copies of the source therefore continue from one common position and a source can be played
    // through just once.
    auto next = std::make_shared<std::size_t>(0);
    return [chunks = std::move(chunks), next, endOfFile](char* buffer, qsizetype capacity) -> qsizetype {
        if (*next == chunks.size()) {
            if (endOfFile)
                return 0;
            // The wire tells "nothing yet" from a real failure by errno alone, so it has to be set
            // before returning -1.
            errno = EAGAIN;
            return -1;
        }
        const QByteArray& chunk = chunks[(*next)++];
        // Chunks must fit the capacity the wire offers, since a chunk is handed over whole and is
        // not split; cut larger input with pieces first.
        EXPECT_LE(chunk.size(), capacity);
        std::memcpy(buffer, chunk.constData(), static_cast<std::size_t>(chunk.size()));
        return chunk.size();
    };
}

// `bytes` cut into read-sized pieces.
std::vector<QByteArray> pieces(const QByteArray& bytes, qsizetype size = PluginWire::readChunk) {
    // The last piece may be shorter: 131,077 bytes at 16 KiB give eight full pieces and one of 5
    // bytes. Empty input gives no pieces, so the source starts with its closing answer.
    std::vector<QByteArray> result;
    for (qsizetype at = 0; at < bytes.size(); at += size)
        result.push_back(bytes.mid(at, size));
    return result;
}

// Writes a header without its body, which lets a test announce a length such as 0xffffffff without
// allocating it. The length goes out high byte first: 131,073 is 0x00020001 and becomes 00 02 00
// 01.
QByteArray header(std::uint8_t kind, std::uint32_t length) {
    QByteArray bytes;
    for (const std::uint32_t byte : {std::uint32_t(kind), length >> 24, length >> 16 & 0xff, length >> 8 & 0xff, length & 0xff})
        bytes.append(static_cast<char>(byte));
    return bytes;
}

// Owns both descriptors, with -1 marking an end that is closed. Closing swaps in -1, so an end
// closed early by a test is not closed again by the destructor, when its number might already
// belong to another file.
struct Pipe {
    int readEnd = -1;
    int writeEnd = -1;
    Pipe() {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        readEnd = ends[0];
        writeEnd = ends[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (readEnd >= 0)
            ::close(std::exchange(readEnd, -1));
    }
    void closeWrite() {
        if (writeEnd >= 0)
            ::close(std::exchange(writeEnd, -1));
    }
};

} // namespace

TEST(PluginWireTest, FramesCarryKindBigEndianLengthAndBody) {
    // 258 bytes make the two low length bytes differ (01 02), so a swapped byte order would show.
    const QByteArray body(0x0102, 'x');
    const QByteArray frame = PluginWire::frame(PluginWire::responseKind, body);
    // The explicit size is needed because the literal holds zero bytes, at which the plain
    // constructor would stop.
    EXPECT_EQ(frame.left(5), QByteArray("r\x00\x00\x01\x02", 5));
    EXPECT_EQ(frame.mid(5), body);
    EXPECT_EQ(PluginWire::frame(PluginWire::acknowledgementKind, {}), QByteArray("a\0\0\0\0", 5));

    const PluginWire wire(QByteArrayLiteral("{\"a\":1}"));
    // A wire built with a request starts out busy: 5 header bytes plus 7 of JSON are queued under
    // kind q, and nothing is sent until write is called.
    EXPECT_EQ(wire.outgoing(), QByteArray("q\0\0\0\x07{\"a\":1}", 12));
    EXPECT_EQ(wire.sent(), 0);
    EXPECT_FALSE(wire.idle());
    EXPECT_TRUE(wire.incoming().isEmpty());
}

TEST(PluginWireTest, NextTestsEachHeaderAgainstItsKind) {
    struct Row {
        const char* name;
        QByteArray input;
        // Empty both when more bytes are needed and when the header is refused; the refusal text
        // separates the two.
        std::optional<qsizetype> body; // the one frame's body size, when a frame comes out
        QString refusal;
    };
    const auto full = [](std::uint8_t kind, qsizetype size) { return PluginWire::frame(kind, QByteArray(size, '1')); };
    // The header-only rows show that the length is judged before the body arrives: 131,072 waits
    // for more, 131,073 is refused at once. Four bytes of a foreign kind still wait, as the kind
    // is judged on a complete five-byte header. The largest length would turn into -1 in a signed
    // 32-bit value and slip under a limit.
    const std::vector<Row> rows = {
        {"empty body", full(PluginWire::callKind, 0), 0, {}},
        {"four bytes of a foreign kind", QByteArray("q\0\0\0", 4), std::nullopt, {}},
        {"request kind from the runner", header(0x71, 0), std::nullopt, unknownFrame},
        {"response kind from the runner", header(0x72, 0), std::nullopt, unknownFrame},
        {"acknowledgement kind from the runner", header(0x61, 0), std::nullopt, unknownFrame},
        {"zero kind", header(0x00, 0), std::nullopt, unknownFrame},
        {"call at its limit, header only", header(PluginWire::callKind, 131'072), std::nullopt, {}},
        {"call at its limit", full(PluginWire::callKind, 131'072), 131'072, {}},
        {"call past its limit, header only", header(PluginWire::callKind, 131'073), std::nullopt, frameLimit},
        {"event at its limit", full(PluginWire::eventKind, 4'096), 4'096, {}},
        {"event past its limit", header(PluginWire::eventKind, 4'097), std::nullopt, frameLimit},
        {"reply at its limit", full(PluginWire::replyKind, 524'288), 524'288, {}},
        {"reply past its limit", header(PluginWire::replyKind, 524'289), std::nullopt, frameLimit},
        {"largest length", header(PluginWire::replyKind, 0xffffffff), std::nullopt, frameLimit},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PluginWire wire;
        // Reading must not throw even for a bad header; the refusal is left to next.
        ASSERT_FALSE(wire.read(chunksThen(pieces(row.input))));
        std::optional<PluginFrame> frame;
        EXPECT_EQ(refusalOf([&] { frame = wire.next(); }), row.refusal);
        // Has to stop the test on a mismatch, because the expected body size is dereferenced
        // below.
        ASSERT_EQ(frame.has_value(), row.body.has_value());
        if (frame) {
            EXPECT_EQ(frame->kind, static_cast<std::uint8_t>(row.input[0]));
            EXPECT_EQ(frame->body, row.input.mid(5));
            EXPECT_EQ(frame->body.size(), *row.body);
            EXPECT_TRUE(wire.incoming().isEmpty());
        } else {
            EXPECT_EQ(wire.incoming(), row.input); // nothing taken
        }
    }
}

TEST(PluginWireTest, FramesComeOutWhateverTheReadBoundaries) {
    const QByteArray call = PluginWire::frame(PluginWire::callKind, QByteArrayLiteral("{\"method\":\"schema\"}"));
    const QByteArray event = PluginWire::frame(PluginWire::eventKind, QByteArrayLiteral("{}"));
    const QByteArray reply = PluginWire::frame(PluginWire::replyKind, QByteArrayLiteral("[1]"));
    const QByteArray all = call + event + reply;
    const std::vector<PluginFrame> expected = {
        {PluginWire::callKind, call.mid(5)}, {PluginWire::eventKind, event.mid(5)}, {PluginWire::replyKind, reply.mid(5)}};

    // Merged: three frames in one read, taken by three successive calls.
    PluginWire merged;
    // End of file is reported while three complete frames are still buffered, so a caller must go
    // on taking frames after read returns true.
    EXPECT_TRUE(merged.read(chunksThen({all}, true)));
    for (const PluginFrame& frame : expected)
        EXPECT_EQ(merged.next(), frame);
    EXPECT_EQ(merged.next(), std::nullopt);

    // Split: one byte per pass of the run loop; a frame comes out with its last byte and the
    // buffer is untouched until then.
    PluginWire split;
    std::vector<PluginFrame> frames;
    for (qsizetype at = 0; at < all.size(); ++at) {
        EXPECT_FALSE(split.read(chunksThen({all.mid(at, 1)})));
        // A real copy is needed, as incoming gives a view into the buffer that next may change.
        const QByteArray before = split.incoming().toByteArray();
        std::optional<PluginFrame> frame = split.next();
        if (frame) {
            frames.push_back(*frame);
            EXPECT_TRUE(split.incoming().isEmpty());
        } else {
            EXPECT_EQ(split.incoming(), before);
        }
        // The frames are 24, 7 and 8 bytes long, so they are due at offsets 23, 30 and 38.
        const bool last = at + 1 == call.size() || at + 1 == call.size() + event.size() || at + 1 == all.size();
        EXPECT_EQ(frame.has_value(), last) << at;
    }
    EXPECT_EQ(frames, expected);
}

TEST(PluginWireTest, ReadStopsAtTheBufferLimitAndOnFailures) {
    // Small valid frames, more of them than the buffer holds, in one pass.
    const QByteArray frame = PluginWire::frame(PluginWire::eventKind, QByteArray(95, '0')); // 100 bytes
    QByteArray many;
    // Ends between 1 and 100 bytes short of the limit, leaving room for the start of one more
    // frame. The headers must all be acceptable, since a refused one would stop the reading early
    // and the buffer limit would not be reached.
    while (many.size() < PluginWire::incomingLimit - 100)
        many += frame;
    // ... then the start of a reply frame of the largest allowed body, up to the limit.
    QByteArray exactly = many + PluginWire::frame(PluginWire::replyKind, QByteArray(PluginWire::replyLimit, 'r'));
    exactly.truncate(PluginWire::incomingLimit);

    struct Row {
        const char* name;
        PluginWire::ByteSource source;
        QString refusal;
        // Bytes buffered after the call, also when it throws: a chunk that would cross the limit
        // is dropped whole.
        qsizetype kept;
    };
    const auto failing = [](int error) {
        // Gives the same answer on every call, so a read that retried on EINTR instead of
        // returning would loop forever here.
        return [error](char*, qsizetype) -> qsizetype {
            errno = error;
            return -1;
        };
    };
    const std::vector<Row> rows = {
        {"exactly the limit", chunksThen(pieces(exactly)), {}, PluginWire::incomingLimit},
        // 32 reads of 16 KiB are kept; nothing of the 33rd, which would cross the limit.
        {"one byte past the limit", chunksThen(pieces(exactly + "e")), outputLimit, 524'288},
        {"valid frames past the limit", chunksThen(pieces(exactly + frame)), outputLimit, 524'288},
        {"interrupted", failing(EINTR), {}, 0},
        {"would block", failing(EWOULDBLOCK), {}, 0},
        {"input and output error", failing(EIO), outputLimit, 0},
        {"bad descriptor", failing(EBADF), outputLimit, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PluginWire wire;
        std::optional<bool> endOfFile;
        EXPECT_EQ(refusalOf([&] { endOfFile = wire.read(row.source); }), row.refusal);
        // A throwing read leaves the optional unset, which proves that no result came back along
        // with the refusal.
        EXPECT_EQ(endOfFile, row.refusal.isEmpty() ? std::optional(false) : std::nullopt);
        EXPECT_EQ(wire.incoming().size(), row.kept);
    }
}

TEST(PluginWireTest, EachHeaderIsTestedOnceHoweverTheBytesArrive) {
    // A full buffer of empty frames arriving a byte per read call in one pass: a wire that
    // looked at every buffered header again on each call would inspect about 10^10 headers.
    const QByteArray empty = PluginWire::frame(PluginWire::eventKind, {});
    QByteArray all;
    // Fills up to the largest multiple of five bytes that the limit allows.
    while (all.size() + empty.size() <= PluginWire::incomingLimit)
        all += empty;
    const QByteArray refused = header(PluginWire::eventKind, PluginWire::eventLimit + 1);
    qsizetype position = 0;
    // The last empty frame gives way to a refused header of equal size, so the stream still fits
    // the buffer and the refusal can come only from the header.
    const QByteArray stream = all.left(all.size() - empty.size()) + refused;
    const PluginWire::ByteSource byByte = [&](char* buffer, qsizetype) -> qsizetype {
        if (position == stream.size()) {
            errno = EAGAIN;
            return -1;
        }
        *buffer = stream[position++];
        return 1;
    };

    PluginWire wire;
    EXPECT_FALSE(wire.read(byByte));
    EXPECT_EQ(position, stream.size()); // stopped at the refused header, the last bytes
    qsizetype frames = 0;
    // The good frames ahead of the bad header are still delivered; next throws when it reaches
    // that header and leaves it in the buffer.
    EXPECT_EQ(refusalOf([&] {
                  while (wire.next())
                      ++frames;
              }),
              frameLimit);
    EXPECT_EQ(frames, all.size() / empty.size() - 1);
    EXPECT_EQ(wire.incoming(), refused);
}

TEST(PluginWireTest, AnOversizedFrameIsRefusedFromItsHeaderWhileTheRunnerKeepsWriting) {
    // A runner refills its pipe as fast as the wire drains it: reading stops at the header.
    const QByteArray oversized = PluginWire::frame(PluginWire::replyKind, QByteArray(600'000, 'x'));
    PluginWire wire;
    EXPECT_FALSE(wire.read(chunksThen(pieces(oversized))));
    EXPECT_LE(wire.incoming().size(), PluginWire::readChunk);
    EXPECT_EQ(refusalOf([&] { wire.next(); }), QStringLiteral("Plugin frame exceeded its limit."));
}

TEST(PluginWireTest, ReadsAConfiguredPipeUntilEndOfFile) {
    Pipe pipe;
    PluginWire::configure(pipe.readEnd);
    EXPECT_TRUE(::fcntl(pipe.readEnd, F_GETFL) & O_NONBLOCK);

    PluginWire wire;
    EXPECT_FALSE(wire.read(pipe.readEnd)); // empty: EAGAIN, not a block
    const QByteArray reply = PluginWire::frame(PluginWire::replyKind, QByteArrayLiteral("{\"result\":null}"));
    // Seven bytes are the header and two of the 15 body bytes, so the header is accepted but no
    // frame is due yet.
    ASSERT_EQ(::write(pipe.writeEnd, reply.constData(), 7), 7);
    EXPECT_FALSE(wire.read(pipe.readEnd));
    EXPECT_EQ(wire.next(), std::nullopt);
    ASSERT_EQ(::write(pipe.writeEnd, reply.constData() + 7, reply.size() - 7), reply.size() - 7);
    pipe.closeWrite();
    EXPECT_TRUE(wire.read(pipe.readEnd)); // the last bytes and the end in one call
    EXPECT_EQ(wire.next(), (PluginFrame{PluginWire::replyKind, reply.mid(5)}));

    EXPECT_EQ(refusalOf([] { PluginWire::configure(-1); }), QStringLiteral("Cannot configure plugin IPC."));
}

TEST(PluginWireTest, QueueRefusesWhileBusyAndBodiesPastTheResponseLimit) {
    Pipe pipe;
    PluginWire::configure(pipe.writeEnd);
    PluginWire wire;
    EXPECT_TRUE(wire.idle());
    // One byte over the limit; the refusal leaves the wire idle with nothing queued.
    EXPECT_EQ(refusalOf([&] { wire.queue(PluginWire::responseKind, QByteArray(262'145, 'x')); }), overlapping);
    EXPECT_TRUE(wire.outgoing().isEmpty());

    // The largest response is more than the pipe takes at once: the write stops on EAGAIN.
    const QByteArray body(262'144, 'x');
    wire.queue(PluginWire::responseKind, body);
    EXPECT_EQ(wire.sent(), 0);
    // Nobody reads the pipe during this call, so on a blocking descriptor the test would hang
    // here.
    wire.write(pipe.writeEnd);
    EXPECT_GT(wire.sent(), 0);
    EXPECT_FALSE(wire.idle());
    const QByteArray busy = wire.outgoing();
    EXPECT_EQ(refusalOf([&] { wire.queue(PluginWire::acknowledgementKind, {}); }), overlapping);
    EXPECT_EQ(wire.outgoing(), busy); // the frame in flight is kept

    // The runner drains its input; the rest goes out on later passes.
    QByteArray received;
    std::vector<char> buffer(65'536);
    // The read end still blocks, but while the wire is busy its last write stopped on a full pipe,
    // so there is data to read. Each pass drains some and lets write continue from sent.
    while (!wire.idle()) {
        const ssize_t count = ::read(pipe.readEnd, buffer.data(), buffer.size());
        ASSERT_GT(count, 0);
        received.append(buffer.data(), count);
        wire.write(pipe.writeEnd);
    }
    const bool idle = wire.idle();
    // Without this the blocking read below would wait forever once the pipe is empty, because this
    // process itself would still hold a write end.
    pipe.closeWrite();
    for (ssize_t count; (count = ::read(pipe.readEnd, buffer.data(), buffer.size())) > 0;)
        received.append(buffer.data(), count);
    EXPECT_EQ(received, PluginWire::frame(PluginWire::responseKind, body));
    EXPECT_TRUE(idle);
    // A finished frame stays in outgoing; idle means that sent has caught up with its size, and
    // the next queue is then accepted.
    EXPECT_EQ(wire.sent(), wire.outgoing().size());
    EXPECT_NO_THROW(wire.queue(PluginWire::acknowledgementKind, {}));
}

TEST(PluginWireTest, WritingToAClosedInputFailsWithoutEndingTheProcess) {
    Pipe pipe;
    PluginWire::configure(pipe.writeEnd);
    // With the last reader gone a write raises SIGPIPE, which by default would kill the test
    // process.
    pipe.closeRead();
    PluginWire wire(QByteArrayLiteral("{}"));
    EXPECT_EQ(refusalOf([&] { wire.write(pipe.writeEnd); }), inputClosed); // EPIPE, no signal
    EXPECT_EQ(wire.sent(), 0);

    struct Row {
        const char* name;
        qsizetype result;
        int error;
        QString refusal;
    };
    const std::vector<Row> rows = {
        {"nothing taken", 0, 0, inputClosed},
        {"broken pipe", -1, EPIPE, inputClosed},
        {"bad descriptor", -1, EBADF, inputClosed},
        {"would block", -1, EAGAIN, {}},
        {"interrupted", -1, EINTR, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PluginWire stubbed(QByteArrayLiteral("{}"));
        EXPECT_EQ(refusalOf([&] {
                      // Stands in for the descriptor and repeats one result. A write that takes
                      // zero bytes counts as a closed input, while EAGAIN and EINTR return quietly
                      // with the frame still waiting.
                      stubbed.write([&](const char*, qsizetype) {
                          errno = row.error;
                          return row.result;
                      });
                  }),
                  row.refusal);
        EXPECT_EQ(stubbed.sent(), 0);
    }
}

TEST(PluginJSONBoundsTest, ValidateBoundsNestingAndBalance) {
    const auto nested = [](int levels) {
        return QByteArray(levels, '[') + QByteArray(levels, ']');
    };
    struct Row {
        const char* name;
        QByteArray json;
        QString refusal;
    };
    // Depth is what counts, not the number of brackets: two runs of 80 pass because the depth
    // falls back to zero between them. The depth limit is applied before balance, so 81 unclosed
    // braces are too deep rather than malformed. "}{" sums to zero yet is refused, so the depth
    // may not drop below zero on the way. In the escaped-quote row that fails, the quote does not
    // end the string and the closing bracket is swallowed by it.
    const std::vector<Row> rows = {
        {"empty input", {}, {}},
        {"80 levels", nested(80), {}},
        {"81 levels", nested(81), tooDeep},
        {"81 levels never closed", QByteArray(81, '{'), tooDeep},
        {"80 levels twice in a row", nested(80) + nested(80), {}},
        {"brackets inside strings", QByteArrayLiteral(R"({"a]]}}":"[[[{{"})"), {}},
        {"81 brackets inside a string", QByteArray("\"") + QByteArray(81, '[') + QByteArray("\""), {}},
        {"escaped quote", QByteArrayLiteral(R"(["a\"]"])"), {}},
        {"escaped backslash before the quote", QByteArrayLiteral(R"(["a\\"])"), {}},
        {"escaped quote leaves the string open", QByteArrayLiteral(R"(["a\"])"), malformed},
        {"lone closing bracket", QByteArrayLiteral("]"), malformed},
        {"closing before opening", QByteArrayLiteral("}{"), malformed},
        {"unclosed bracket", QByteArrayLiteral("[1,2"), malformed},
        {"unterminated string", QByteArrayLiteral(R"("abc)"), malformed},
        {"kinds are not paired", QByteArrayLiteral("[}"), {}},
        {"not JSON but balanced", QByteArrayLiteral("hello"), {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(refusalOf([&] { PluginJSONBounds::validate(row.json); }), row.refusal);
    }
}
