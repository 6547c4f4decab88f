// Feeds arbitrary bytes to writeAheadLogHoldsFrame as the leading bytes of a "-wal" file. An
// accepted head starts with the log's magic number and holds a header and a whole frame of at
// least 512 bytes; flipping any one bit of an accepted frame's page makes the checksum refuse it;
// bytes beyond the head never change the answer.

#include "FuzzSupport.h"

#include "OrvikCore/Database/WriteAheadLog.h"

#include <QByteArray>

#include <algorithm>
#include <cstddef>
#include <cstdint>

using namespace orvik;
using orvik::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::maxInputBytes)
        return 0;
    const QByteArray head(reinterpret_cast<const char*>(data),
                          static_cast<qsizetype>(std::min<std::size_t>(size, writeAheadLogHeadBytes)));
    const bool accepted = writeAheadLogHoldsFrame(head);
    require(writeAheadLogHoldsFrame(head + QByteArray(8, '\x5A')) == accepted || head.size() < writeAheadLogHeadBytes,
            "bytes beyond the head change nothing");
    if (!accepted)
        return 0;
    require(head.size() >= 32 + 24 + 512, "an accepted head holds a header and a whole frame");
    require(head.startsWith(QByteArray("\x37\x7f\x06", 3)), "an accepted head starts with the magic number");

    const qsizetype pageSize = (qsizetype(std::uint8_t(head[8])) << 24) | (qsizetype(std::uint8_t(head[9])) << 16) |
                               (qsizetype(std::uint8_t(head[10])) << 8) | qsizetype(std::uint8_t(head[11]));
    const qsizetype at = 32 + 24 + (size > 0 ? qsizetype(data[size - 1]) * 257 % pageSize : 0);
    QByteArray damaged = head;
    damaged[at] = char(damaged[at] ^ (1 << (size % 8)));
    require(!writeAheadLogHoldsFrame(damaged), "a changed page bit is refused");
    return 0;
}
