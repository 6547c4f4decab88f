#include "OrvikCore/Plugins/Runtime/PluginWire.h"

#include "OrvikCore/Database/DatabaseError.h"

#include <algorithm>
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

// The wire's sentence refusing a frame header of `kind` and `length` from the runner, or nothing
// when `next` accepts it.
const char* headerRefusal(std::uint8_t kind, qsizetype length) {
    const std::optional<qsizetype> limit = runnerLimit(kind);
    if (!limit)
        return "Unknown plugin IPC frame.";
    if (length > *limit)
        return "Plugin frame exceeded its limit.";
    return nullptr;
}

// The body length in the big-endian header at the start of `bytes` (at least five of them).
qsizetype bodyLength(QByteArrayView bytes) {
    const auto byte = [&bytes](qsizetype index) { return std::uint32_t(static_cast<std::uint8_t>(bytes[index])); };
    return static_cast<qsizetype>(byte(1) << 24 | byte(2) << 16 | byte(3) << 8 | byte(4));
}

} // namespace

PluginWire::PluginWire(const QByteArray& requestBody) : outgoing_(frame(requestKind, requestBody)) {}

QByteArray PluginWire::frame(std::uint8_t kind, const QByteArray& body) {
    Q_ASSERT(body.size() <= std::numeric_limits<std::uint32_t>::max());
    const auto length = static_cast<std::uint32_t>(body.size());
    QByteArray bytes;
    bytes.reserve(headerBytes + body.size());
    bytes.append(static_cast<char>(kind));
    bytes.append(static_cast<char>(length >> 24 & 0xff));
    bytes.append(static_cast<char>(length >> 16 & 0xff));
    bytes.append(static_cast<char>(length >> 8 & 0xff));
    bytes.append(static_cast<char>(length & 0xff));
    bytes.append(body);
    return bytes;
}

void PluginWire::configure(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0)
        refuse("Cannot configure plugin IPC.");
}

void PluginWire::queue(std::uint8_t kind, const QByteArray& body) {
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
    while (sent_ < outgoing_.size()) {
        const qsizetype written = sink(outgoing_.constData() + sent_, outgoing_.size() - sent_);
        if (written > 0) {
            sent_ += written;
            continue;
        }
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
    checked_ = std::max(checked_, taken_) - taken_;
    taken_ = 0;
}

bool PluginWire::read(const ByteSource& source) {
    compact();
    std::array<char, readChunk> buffer; // filled by the source before any byte is used
    for (;;) {
        const qsizetype count = source(buffer.data(), readChunk);
        if (count == 0)
            return true;
        if (count < 0) {
            if (retryLater(errno))
                return false;
            refuse("Plugin output exceeded its limit.");
        }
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

bool PluginWire::holdsRefusedHeader() {
    // Headers before `checked_` were accepted and their frames are complete: each header is
    // looked at once however small the reads, and again only while its body is still coming.
    checked_ = std::max(checked_, taken_);
    while (incoming_.size() - checked_ >= headerBytes) {
        const QByteArrayView rest = QByteArrayView(incoming_).sliced(checked_);
        const qsizetype length = bodyLength(rest);
        if (headerRefusal(static_cast<std::uint8_t>(rest[0]), length))
            return true;
        if (rest.size() < headerBytes + length)
            return false;
        checked_ += headerBytes + length;
    }
    return false;
}

std::optional<PluginFrame> PluginWire::next() {
    const QByteArrayView rest = incoming();
    if (rest.size() < headerBytes) {
        compact();
        return std::nullopt;
    }
    const auto kind = static_cast<std::uint8_t>(rest[0]);
    const qsizetype length = bodyLength(rest);
    if (const char* refusal = headerRefusal(kind, length))
        refuse(refusal);
    if (rest.size() < headerBytes + length) {
        compact();
        return std::nullopt;
    }
    PluginFrame frame{kind, rest.sliced(headerBytes, length).toByteArray()};
    taken_ += headerBytes + length;
    return frame;
}

} // namespace orvik
