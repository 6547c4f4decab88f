// Feeds arbitrary bytes as a runner's output through PluginWire, cut at read boundaries chosen by
// the first bytes (with "nothing now" and interrupted reads between them), and every complete frame
// through PluginJSONBounds, as the run loop does. The fifth byte may repeat the stream until it is
// longer than the wire's buffer; reading stops after `maxFrames` frames, so that a stream of tiny
// repeated frames costs no more than a long input of its own. Properties: the buffered input never
// passes 524,293 bytes; every frame has a runner kind and a body within its kind's limit; the
// frames taken and the bytes still buffered are exactly the bytes read; every refusal is one of the
// wire's or the scan's sentences with code 1; a body the strict JSON reader accepts is never called
// malformed by the scan.

#include "FuzzSupport.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginJSONBounds.h"
#include "OrvikCore/Plugins/Runtime/PluginWire.h"

#include <QSet>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>

using namespace orvik;
using orvik::fuzz::require;

namespace {

constexpr std::size_t settingsBytes = 5;
constexpr qsizetype repeatedBytes = PluginWire::incomingLimit + 80'000;
// More frames than the longest input holds (five bytes each at least), so only a repeated stream
// is cut short; frames of the largest bodies still reach the end of the wire's buffer.
constexpr qsizetype maxFrames = 2'048;
static_assert(maxFrames * PluginWire::headerBytes > fuzz::maxInputBytes);

const QString wireRefusals[] = {
    QStringLiteral("Plugin output exceeded its limit."),
    QStringLiteral("Unknown plugin IPC frame."),
    QStringLiteral("Plugin frame exceeded its limit."),
};

bool isWireRefusal(const DatabaseError& error) {
    if (error.code() != 1)
        return false;
    for (const QString& sentence : wireRefusals)
        if (error.detail() == sentence)
            return true;
    return false;
}

qsizetype limitOf(std::uint8_t kind) {
    switch (kind) {
    case PluginWire::callKind:
        return PluginWire::callLimit;
    case PluginWire::eventKind:
        return PluginWire::eventLimit;
    case PluginWire::replyKind:
        return PluginWire::replyLimit;
    default:
        return -1;
    }
}

// The scan's answer for one body, checked against its sentences and against the strict reader.
void scan(const QByteArray& body) {
    try {
        PluginJSONBounds::validate(body);
    } catch (const DatabaseError& error) {
        require(error.code() == 1, "the scan refused with a code other than 1");
        const bool tooDeep = error.detail() == QStringLiteral("Plugin JSON exceeds the nesting limit.");
        const bool malformed = error.detail() == QStringLiteral("Malformed plugin JSON.");
        require(tooDeep || malformed, "the scan refused with another sentence");
        if (malformed) {
            bool parsed = true;
            try {
                (void)JsonReader::parse(body);
            } catch (const std::exception&) {
                parsed = false;
            }
            require(!parsed, "the scan called JSON malformed that the strict reader accepts");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < settingsBytes || size > fuzz::maxInputBytes)
        return 0;
    std::uint32_t state = (std::uint32_t(data[0]) << 24 | std::uint32_t(data[1]) << 16 |
                           std::uint32_t(data[2]) << 8 | data[3]) | 1;
    const auto random = [&state] { // xorshift32
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    const bool repeat = data[4] & 1;
    const bool smallReads = data[4] & 2;

    QByteArray stream(reinterpret_cast<const char*>(data + settingsBytes), static_cast<qsizetype>(size - settingsBytes));
    if (repeat && !stream.isEmpty()) {
        const QByteArray unit = stream;
        while (stream.size() < repeatedBytes)
            stream += unit;
    }

    qsizetype position = 0;
    const PluginWire::ByteSource source = [&](char* buffer, qsizetype capacity) -> qsizetype {
        const std::uint32_t pick = random();
        if (pick % 8 == 0) {
            errno = pick % 16 == 0 ? EINTR : EAGAIN;
            return -1;
        }
        if (position == stream.size())
            return 0;
        const qsizetype most = smallReads ? 1 + qsizetype(pick >> 8) % 64 : 1 + qsizetype(pick >> 8) % capacity;
        const qsizetype count = std::min({most, capacity, stream.size() - position});
        std::memcpy(buffer, stream.constData() + position, static_cast<std::size_t>(count));
        position += count;
        return count;
    };

    PluginWire wire;
    qsizetype taken = 0; // stream bytes taken as frames
    qsizetype frames = 0;
    QSet<QByteArray> scanned;
    const auto holdsTheRest = [&] {
        require(wire.incoming() == QByteArrayView(stream).sliced(taken, position - taken),
                "the frames and the buffer are not the bytes read");
    };
    try {
        for (bool endOfFile = false; !endOfFile && frames < maxFrames;) {
            try {
                endOfFile = wire.read(source);
            } catch (const DatabaseError&) {
                require(wire.incoming().size() <= PluginWire::incomingLimit, "the input buffer passed its limit");
                throw;
            }
            require(wire.incoming().size() <= PluginWire::incomingLimit, "the input buffer passed its limit");
            for (std::optional<PluginFrame> frame; frames < maxFrames && (frame = wire.next());) {
                const qsizetype limit = limitOf(frame->kind);
                require(limit >= 0, "a frame of a foreign kind came out");
                require(frame->body.size() <= limit, "a frame passed its kind's limit");
                const QByteArray bytes = PluginWire::frame(frame->kind, frame->body);
                require(QByteArrayView(stream).sliced(taken, bytes.size()) == bytes, "a frame is not the bytes read");
                taken += bytes.size();
                ++frames;
                // The scan's answer depends on the body alone: a repeated stream's bodies are
                // scanned once each.
                if (!scanned.contains(frame->body)) {
                    scanned.insert(frame->body);
                    scan(frame->body);
                }
            }
            require(taken + wire.incoming().size() == position, "the frames and the buffer are not the bytes read");
        }
        holdsTheRest();
    } catch (const DatabaseError& error) {
        require(isWireRefusal(error), "the wire refused with another error");
        if (error.detail() != wireRefusals[0])
            holdsTheRest(); // a refused header leaves the buffer as it was
    }
    return 0;
}
