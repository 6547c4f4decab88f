#pragma once

// The runner's side of the plugin wire, without Qt: blocking frame I/O on two descriptors. Every
// frame is one kind byte, the body length as four big-endian bytes, then the body (UTF-8 JSON).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvik::runner {

// Kinds the application sends.
inline constexpr std::uint8_t requestKind = 0x71;         // "q"
inline constexpr std::uint8_t responseKind = 0x72;        // "r"
inline constexpr std::uint8_t acknowledgementKind = 0x61; // "a"
// Kinds the runner sends.
inline constexpr std::uint8_t callKind = 0x63;  // "c"
inline constexpr std::uint8_t eventKind = 0x65; // "e"
inline constexpr std::uint8_t replyKind = 0x66; // "f"

// Largest bodies in bytes, per kind, as the application enforces them.
inline constexpr std::size_t requestLimit = 524'288;
inline constexpr std::size_t responseLimit = 262'144;
inline constexpr std::size_t callLimit = 131'072;
inline constexpr std::size_t eventLimit = 4'096;
inline constexpr std::size_t replyLimit = 524'288;
inline constexpr std::size_t headerBytes = 5;

// A failure of the wire; `what()` is the sentence.
class FrameError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Frame {
    std::uint8_t kind = 0;
    std::string body;
};

// The body limit of a kind, or nothing for a kind the application never sends.
std::optional<std::size_t> incomingLimit(std::uint8_t kind);

// The frame bytes: kind, big-endian length, body.
std::string encodeFrame(std::uint8_t kind, std::string_view body);

// Takes one frame off the front of `bytes` (moving it on), or nothing while incomplete. Throws
// FrameError for a kind the application never sends or a length beyond its kind's limit, as soon
// as the header is in.
std::optional<Frame> decodeFrame(std::string_view& bytes);

// Blocking frame exchange on the request and reply descriptors.
class Channel {
public:
    Channel(int input, int output) noexcept : input_(input), output_(output) {}

    int input() const noexcept { return input_; }
    int output() const noexcept { return output_; }

    // Reads exactly one frame. Throws FrameError at end of input (also inside a frame), on a read
    // error, and for the cases of `decodeFrame`.
    Frame read();
    // Writes one whole frame, retrying on EINTR; throws FrameError when the write fails. Sizes
    // are not checked here: the application alone enforces every limit, on what it reads.
    void write(std::uint8_t kind, std::string_view body);

private:
    int input_;
    int output_;
};

} // namespace orvik::runner
