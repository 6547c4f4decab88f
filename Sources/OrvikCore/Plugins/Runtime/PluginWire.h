#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <functional>
#include <optional>

namespace orvik {

// One frame of the plugin wire: its kind byte and its body (one JSON value as UTF-8, undecoded).
struct PluginFrame {
    std::uint8_t kind = 0;
    QByteArray body;

    friend bool operator==(const PluginFrame&, const PluginFrame&) = default;
};

// Both directions of the pipes between the application and one plugin runner. Every frame is one
// kind byte, the body length as four big-endian bytes, then the body. The wire keeps the runner's
// bytes that do not yet form a frame (never more than `incomingLimit`), and the one frame being
// sent to the runner with how much of it is written. A plain value owned by one run: no lock.
//
// Every failure is a DatabaseError with code 1.
class PluginWire {
public:
    // Kinds sent by the application.
    static constexpr std::uint8_t requestKind = 0x71;         // "q": the request, first and once
    static constexpr std::uint8_t responseKind = 0x72;        // "r": the answer to a database call
    static constexpr std::uint8_t acknowledgementKind = 0x61; // "a": an accepted job event, empty
    // Kinds sent by the runner: the only ones `next` accepts.
    static constexpr std::uint8_t callKind = 0x63;  // "c": a database call
    static constexpr std::uint8_t eventKind = 0x65; // "e": a job event
    static constexpr std::uint8_t replyKind = 0x66; // "f": the final reply

    // Largest bodies in bytes, per kind.
    static constexpr qsizetype requestLimit = 524'288;
    static constexpr qsizetype responseLimit = 262'144; // also the limit of everything `queue` takes
    static constexpr qsizetype callLimit = 131'072;
    static constexpr qsizetype eventLimit = 4'096;
    static constexpr qsizetype replyLimit = 524'288;

    static constexpr qsizetype headerBytes = 5;
    // The most the wire buffers of the runner's output: the largest body with its header.
    static constexpr qsizetype incomingLimit = replyLimit + headerBytes;
    // Bytes asked of the runner's output per read call.
    static constexpr qsizetype readChunk = 16'384;

    // A source of bytes with the contract of POSIX read: fills at most `capacity` bytes of
    // `buffer` and returns their count, 0 at end of input, or a negative value with errno set.
    using ByteSource = std::function<qsizetype(char* buffer, qsizetype capacity)>;
    // A sink of bytes with the contract of POSIX write: takes at most `size` leading bytes of
    // `bytes` and returns their count, or a negative value with errno set.
    using ByteSink = std::function<qsizetype(const char* bytes, qsizetype size)>;

    // Nothing read and nothing to send.
    PluginWire() = default;
    // Nothing read; the request frame over `requestBody` queued. The caller has checked its size.
    explicit PluginWire(const QByteArray& requestBody);

    // The frame bytes: kind, big-endian body length, body. The body must be shorter than 4 GiB.
    static QByteArray frame(std::uint8_t kind, const QByteArray& body);

    // Makes a pipe descriptor non-blocking (the process ignores SIGPIPE, so a write to a closed
    // pipe fails with EPIPE). Throws "Cannot configure plugin IPC." when the flags cannot be read
    // or set.
    static void configure(int descriptor);

    // Replaces the outgoing frame with a frame of `kind` over `body`. Throws "Unexpected
    // overlapping plugin IPC." while the previous frame is not completely written or when the
    // body exceeds `responseLimit`.
    void queue(std::uint8_t kind, const QByteArray& body);

    // Writes what is left of the outgoing frame until it is all written or the descriptor takes
    // no more now (EAGAIN, EWOULDBLOCK, EINTR: the rest goes on a later call). Throws "Plugin
    // input closed unexpectedly." when a write returns 0 or fails otherwise (EPIPE included).
    void write(int descriptor);
    void write(const ByteSink& sink);

    // Appends what the descriptor holds to the buffered input, 16 KiB per call. Returns true at
    // end of file (bytes read before it stay buffered), false when nothing more is available now
    // (EAGAIN, EWOULDBLOCK, EINTR) or as soon as the buffer holds a header that `next` refuses.
    // Throws "Plugin output exceeded its limit." when the buffer would pass `incomingLimit`
    // (nothing of that read is kept) or the read fails otherwise.
    bool read(int descriptor);
    bool read(const ByteSource& source);

    // Takes the next complete frame off the front of the buffered input, or returns nothing (and
    // leaves the buffer as it is) while the frame is incomplete. A frame's length is tested as
    // soon as its five header bytes are in: throws "Unknown plugin IPC frame." for a kind other
    // than call, event or reply, and "Plugin frame exceeded its limit." for a length beyond its
    // kind's limit.
    std::optional<PluginFrame> next();

    // Bytes read but not yet taken as frames.
    QByteArrayView incoming() const noexcept { return QByteArrayView(incoming_).sliced(taken_); }
    // The whole frame being sent (header and body).
    const QByteArray& outgoing() const noexcept { return outgoing_; }
    // How many leading bytes of `outgoing` are written.
    std::int64_t sent() const noexcept { return sent_; }
    // True when the outgoing frame is completely written, so another may be queued.
    bool idle() const noexcept { return sent_ == outgoing_.size(); }

private:
    // Drops the bytes of frames already taken from the front of `incoming_`.
    void compact();
    // True when a frame header among the buffered bytes has a kind or length `next` refuses.
    bool holdsRefusedHeader();

    // Frames are taken by moving `taken_` on; the buffer is compacted once per batch (when `next`
    // finds no complete frame, and before reading), so a buffer full of small frames costs one
    // move and not one per frame.
    QByteArray incoming_;
    qsizetype taken_ = 0;
    // Where the first header `holdsRefusedHeader` has not yet passed starts in `incoming_`.
    qsizetype checked_ = 0;
    QByteArray outgoing_;
    std::int64_t sent_ = 0;
};

} // namespace orvik
