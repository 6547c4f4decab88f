/*
 * Turns messages into frames and back: one kind byte, a four-byte length with the highest byte
 * first, then the body. Channel moves frames over two file descriptors with blocking loops, while
 * decodeFrame takes them from bytes already in memory; both pass the header through checkedLength
 * before a body is copied or allocated. Failures surface as FrameError.
 */
#include "RunnerFrames.h"

#include <cerrno>

#include <unistd.h>

namespace orvik::runner {

namespace {

// Reads exactly `size` bytes; false at end of input before the first byte when `atBoundary`.
bool readExactly(int fd, char* buffer, std::size_t size, bool atBoundary) {
    std::size_t done = 0;
    while (done < size) {
        // A pipe may deliver fewer bytes than asked for, so the loop continues from done; a read
        // interrupted by a signal is simply tried again.
        const ssize_t count = ::read(fd, buffer + done, size - done);
        if (count > 0) {
            done += static_cast<std::size_t>(count);
        } else if (count == 0) {
            if (done == 0 && atBoundary)
                return false;
            throw FrameError("Plugin input closed unexpectedly.");
        } else if (errno != EINTR) {
            throw FrameError("Plugin input closed unexpectedly.");
        }
    }
    return true;
}

} // namespace

// A limit of 0 means the kind is known but must have an empty body; nullopt means the kind is not
// accepted as input.
std::optional<std::size_t> incomingLimit(std::uint8_t kind) {
    switch (kind) {
    case requestKind:
        return requestLimit;
    case responseKind:
        return responseLimit;
    case acknowledgementKind:
        return 0;
    default:
        return std::nullopt;
    }
}

std::string encodeFrame(std::uint8_t kind, std::string_view body) {
    std::string bytes;
    bytes.reserve(headerBytes + body.size());
    // The length goes out highest byte first: a body of 300 bytes is written as 0, 0, 1, 44.
    const auto length = static_cast<std::uint32_t>(body.size());
    bytes.push_back(static_cast<char>(kind));
    bytes.push_back(static_cast<char>((length >> 24) & 0xff));
    bytes.push_back(static_cast<char>((length >> 16) & 0xff));
    bytes.push_back(static_cast<char>((length >> 8) & 0xff));
    bytes.push_back(static_cast<char>(length & 0xff));
    bytes.append(body);
    return bytes;
}

namespace {

std::size_t checkedLength(const unsigned char* header) {
    const std::optional<std::size_t> limit = incomingLimit(header[0]);
    if (!limit)
        throw FrameError("Unknown plugin IPC frame.");
    const std::size_t length = (std::size_t{header[1]} << 24) | (std::size_t{header[2]} << 16) |
                               (std::size_t{header[3]} << 8) | std::size_t{header[4]};
    if (length > *limit)
        throw FrameError("Plugin frame exceeded its limit.");
    return length;
}

} // namespace

// An empty result means more bytes are needed and leaves the view untouched; a bad header throws
// even before its body has arrived. On success the view moves past the frame, so repeated calls
// walk a buffer.
std::optional<Frame> decodeFrame(std::string_view& bytes) {
    if (bytes.size() < headerBytes)
        return std::nullopt;
    const auto* header = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t length = checkedLength(header);
    // Subtracting cannot wrap, because the size was checked against headerBytes above.
    if (bytes.size() - headerBytes < length)
        return std::nullopt;
    Frame frame{header[0], std::string(bytes.substr(headerBytes, length))};
    bytes.remove_prefix(headerBytes + length);
    return frame;
}

Frame Channel::read() {
    unsigned char header[headerBytes];
    if (!readExactly(input_, reinterpret_cast<char*>(header), headerBytes, true))
        throw FrameError("Plugin input closed unexpectedly.");
    const std::size_t length = checkedLength(header);
    Frame frame{header[0], std::string(length, '\0')};
    if (length > 0)
        readExactly(input_, frame.body.data(), length, false);
    return frame;
}

void Channel::write(std::uint8_t kind, std::string_view body) {
    const std::string bytes = encodeFrame(kind, body);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::write(output_, bytes.data() + done, bytes.size() - done);
        if (count > 0)
            done += static_cast<std::size_t>(count);
        else if (count < 0 && errno == EINTR)
            continue;
        else
            throw FrameError("Plugin output closed unexpectedly.");
    }
}

} // namespace orvik::runner
