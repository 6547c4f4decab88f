/*
 * Exchanges length-prefixed frames with a plugin runner over non-blocking descriptors. Outgoing
 * data is one frame at a time, sent in as many passes as the pipe needs; incoming bytes collect in
 * a buffer from which complete frames are taken one by one. Descriptors should go through
 * configure first, because the read loop runs until the source reports that it would block. The
 * consumed part of the buffer is tracked by an offset and cut off later, and each refusal is a
 * DatabaseError of code 1.
 */
#include "OrvikCore/Plugins/PluginWire.h"

#include "OrvikCore/Database/DatabaseError.h"

#include <array>
#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

namespace orvik {

namespace {

[[noreturn]] void refuse(const char* sentence) {
    throw DatabaseError(QString::fromLatin1(sentence), 1);
}

// The error numbers after which a non-blocking call is simply tried again on a later pass.
bool retryLater(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// The largest body the runner may send in a frame of `kind`; nothing for a foreign kind.
std::optional<qsizetype> runnerLimit(std::uint8_t kind) {
    switch (kind) {
    case PluginWire::callKind:
        return PluginWire::callLimit;
    case PluginWire::eventKind:
        return PluginWire::eventLimit;
    case PluginWire::replyKind:
        return PluginWire::replyLimit;
    default:
        return std::nullopt;
    }
}

} // namespace

// The request becomes the first outgoing frame directly, so the size limit in queue does not apply
// to it.
PluginWire::PluginWire(const QByteArray& requestBody) : outgoing_(frame(requestKind, requestBody)) {}

QByteArray PluginWire::frame(std::uint8_t kind, const QByteArray& body) {
    Q_ASSERT(body.size() <= std::numeric_limits<std::uint32_t>::max());
    const auto length = static_cast<std::uint32_t>(body.size());
    QByteArray bytes;
    bytes.reserve(headerBytes + body.size());
    // One kind byte, then the body length with its highest byte first: 258 bytes give 0, 0, 1, 2.
    bytes.append(static_cast<char>(kind));
    bytes.append(static_cast<char>(length >> 24 & 0xff));
    bytes.append(static_cast<char>(length >> 16 & 0xff));
    bytes.append(static_cast<char>(length >> 8 & 0xff));
    bytes.append(static_cast<char>(length & 0xff));
    bytes.append(body);
    return bytes;
}

void PluginWire::configure(int descriptor) {
    // The current flags are read first so that adding O_NONBLOCK keeps the others.
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0)
        refuse("Cannot configure plugin IPC.");
}

void PluginWire::queue(std::uint8_t kind, const QByteArray& body) {
    // The frame below replaces the whole outgoing buffer, so queueing over a partly sent one would
    // cut it off mid-stream.
    if (!idle() || body.size() > responseLimit)
        refuse("Unexpected overlapping plugin IPC.");
    outgoing_ = frame(kind, body);
    sent_ = 0;
}

void PluginWire::write(int descriptor) {
    write([descriptor](const char* bytes, qsizetype size) -> qsizetype {
        return ::write(descriptor, bytes, static_cast<std::size_t>(size));
    });
}

void PluginWire::write(const ByteSink& sink) {
    // A partial write only moves sent_: if 4 of 10 bytes are accepted before the pipe is full, the
    // next pass resumes at the fifth.
    while (sent_ < outgoing_.size()) {
        const qsizetype written = sink(outgoing_.constData() + sent_, outgoing_.size() - sent_);
        if (written > 0) {
            sent_ += written;
            continue;
        }
        // errno is meaningful only for a negative result, so a custom sink has to set it; a result
        // of zero is refused.
        if (written < 0 && retryLater(errno))
            return;
        refuse("Plugin input closed unexpectedly.");
    }
}

bool PluginWire::read(int descriptor) {
    return read([descriptor](char* buffer, qsizetype capacity) -> qsizetype {
        return ::read(descriptor, buffer, static_cast<std::size_t>(capacity));
    });
}

void PluginWire::compact() {
    incoming_.remove(0, taken_);
    taken_ = 0;
}

bool PluginWire::read(const ByteSource& source) {
    // Drops frames already taken, so the limit below counts only bytes still waiting.
    compact();
    std::array<char, readChunk> buffer{};
    for (;;) {
        const qsizetype count = source(buffer.data(), readChunk);
        // End of input; frames already buffered can still be fetched with next.
        if (count == 0)
            return true;
        if (count < 0) {
            if (retryLater(errno))
                return false;
            refuse("Plugin output exceeded its limit.");
        }
        // Tested before appending, so the buffer itself never grows past the limit.
        if (incoming_.size() + count > incomingLimit)
            refuse("Plugin output exceeded its limit.");
        incoming_.append(buffer.data(), count);
        // A runner that keeps writing refills the pipe as fast as it is drained: stop as soon as
        // a header that `next` refuses is in, so an oversized frame is refused from its header
        // and not as an overflow of its buffered body.
        if (holdsRefusedHeader())
            return false;
    }
}

bool PluginWire::holdsRefusedHeader() const {
    QByteArrayView rest = incoming();
    while (rest.size() >= headerBytes) {
        const auto byte = [&rest](qsizetype index) { return static_cast<std::uint8_t>(rest[index]); };
        // Each byte is widened to unsigned 32 bits before shifting, so a top byte of 0x80 or more
        // cannot spill into a sign bit.
        const qsizetype length = static_cast<qsizetype>(std::uint32_t(byte(1)) << 24 | std::uint32_t(byte(2)) << 16 |
                                                        std::uint32_t(byte(3)) << 8 | std::uint32_t(byte(4)));
        const std::optional<qsizetype> limit = runnerLimit(byte(0));
        if (!limit || length > *limit)
            return true;
        // The body is still arriving, so no later header can be in the buffer yet.
        if (rest.size() < headerBytes + length)
            return false;
        // Only the local view moves on; taken_ stays, so next still delivers the good frames
        // before it refuses the bad one. Both must apply the same kind and length tests.
        rest = rest.sliced(headerBytes + length);
    }
    return false;
}

std::optional<PluginFrame> PluginWire::next() {
    const QByteArrayView rest = incoming();
    if (rest.size() < headerBytes) {
        compact();
        return std::nullopt;
    }
    const auto byte = [&rest](qsizetype index) { return static_cast<std::uint8_t>(rest[index]); };
    const std::uint8_t kind = byte(0);
    const qsizetype length = static_cast<qsizetype>(std::uint32_t(byte(1)) << 24 | std::uint32_t(byte(2)) << 16 |
                                                    std::uint32_t(byte(3)) << 8 | std::uint32_t(byte(4)));
    const std::optional<qsizetype> limit = runnerLimit(kind);
    // Kind and length are judged before waiting for the body, so a bad frame is refused from its
    // header alone.
    if (!limit)
        refuse("Unknown plugin IPC frame.");
    if (length > *limit)
        refuse("Plugin frame exceeded its limit.");
    if (rest.size() < headerBytes + length) {
        compact();
        return std::nullopt;
    }
    // toByteArray copies the body, which lets the frame outlive the later removal of these bytes.
    PluginFrame frame{kind, rest.sliced(headerBytes, length).toByteArray()};
    // A body of 3 bytes moves the offset by 8, to the next header.
    taken_ += headerBytes + length;
    return frame;
}

} // namespace orvik
