#include "OrvikCore/Database/WriteAheadLog.h"

#include <QtGlobal>

#include <cstring>

namespace orvik {

namespace {

constexpr qsizetype headerBytes = 32;
constexpr qsizetype frameHeaderBytes = 24;
constexpr quint32 magic = 0x377f0682; // the lowest bit tells the checksum's word order
constexpr quint32 formatVersion = 3007000;

quint32 bigEndian(const unsigned char* bytes) {
    return quint32(bytes[0]) << 24 | quint32(bytes[1]) << 16 | quint32(bytes[2]) << 8 | quint32(bytes[3]);
}

quint32 littleEndian(const unsigned char* bytes) {
    return quint32(bytes[3]) << 24 | quint32(bytes[2]) << 16 | quint32(bytes[1]) << 8 | quint32(bytes[0]);
}

// The log's running checksum: pairs of 32-bit words, in the order the magic number names.
struct Checksum {
    bool bigEndianWords;
    quint32 first = 0;
    quint32 second = 0;

    // `size` is a multiple of 8.
    void add(const unsigned char* bytes, qsizetype size) {
        for (qsizetype at = 0; at + 8 <= size; at += 8) {
            const quint32 a = bigEndianWords ? bigEndian(bytes + at) : littleEndian(bytes + at);
            const quint32 b = bigEndianWords ? bigEndian(bytes + at + 4) : littleEndian(bytes + at + 4);
            first += a + second;
            second += b + first;
        }
    }

    bool matches(const unsigned char* stored) const {
        return first == bigEndian(stored) && second == bigEndian(stored + 4);
    }
};

} // namespace

bool writeAheadLogHoldsFrame(QByteArrayView head) {
    if (head.size() < headerBytes)
        return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(head.data());
    const quint32 headerMagic = bigEndian(bytes);
    if ((headerMagic & ~quint32(1)) != magic || bigEndian(bytes + 4) != formatVersion)
        return false;
    const quint32 pageSize = bigEndian(bytes + 8);
    if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0)
        return false;
    Checksum checksum{(headerMagic & 1) != 0};
    checksum.add(bytes, 24);
    if (!checksum.matches(bytes + 24))
        return false;

    if (head.size() < headerBytes + frameHeaderBytes + qsizetype(pageSize))
        return false;
    const unsigned char* frame = bytes + headerBytes;
    if (bigEndian(frame) == 0 || std::memcmp(frame + 8, bytes + 16, 8) != 0)
        return false;
    checksum.add(frame, 8);
    checksum.add(frame + frameHeaderBytes, pageSize);
    return checksum.matches(frame + 16);
}

} // namespace orvik
