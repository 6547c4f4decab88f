// Feeds arbitrary bytes to the write-ahead log's readers as a "-wal" file.
//
// writeAheadLogHoldsFrame, given the leading bytes: an accepted head starts with the log's magic
// number and holds a header and a whole frame of at least 512 bytes; flipping any one bit of an
// accepted frame's page makes the checksum refuse it; bytes beyond the head never change the
// answer.
//
// writeAheadLogPages and writeAheadLogChange, given the whole log: a log whose head holds no
// frame commits no page; the pages are in ascending order, none is 0, each lies within the log;
// the log changes an empty file exactly when it commits a page, and changes no file that holds
// every committed page (as a checkpoint leaves it) until one byte of such a page differs; a walk
// allowed no frame says nothing of a log that commits a page.

#include "FuzzSupport.h"

#include "OrvikCore/Database/WriteAheadLog.h"

#include <QByteArray>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace orvik;
using orvik::fuzz::require;

namespace {

FileRead readerOf(const QByteArray& bytes) {
    return [&bytes](qint64 offset, char* into, qsizetype size) {
        if (offset >= bytes.size())
            return qsizetype(0);
        const qsizetype count = std::min<qsizetype>(size, bytes.size() - qsizetype(offset));
        std::memcpy(into, bytes.constData() + offset, size_t(count));
        return count;
    };
}

// A database file that holds, at each committed page's place, the log's bytes of that page, with
// one byte changed in the page `changed` (0: none); nothing elsewhere.
FileRead checkpointed(const QByteArray& log, const WriteAheadLogPages& committed, quint32 changed) {
    return [&log, &committed, changed](qint64 offset, char* into, qsizetype size) {
        const qsizetype pageSize = committed.pageSize;
        if (offset % pageSize != 0 || size != pageSize)
            return qsizetype(0);
        const auto page = quint32(offset / pageSize + 1);
        const auto found = std::lower_bound(committed.pages.begin(), committed.pages.end(),
                                            std::pair<quint32, qint64>(page, 0));
        if (found == committed.pages.end() || found->first != page)
            return qsizetype(0);
        std::memcpy(into, log.constData() + found->second, size_t(pageSize));
        if (page == changed)
            into[pageSize / 2] = char(into[pageSize / 2] ^ 0x10);
        return pageSize;
    };
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::maxInputBytes)
        return 0;
    const QByteArray log(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QByteArray head = log.left(writeAheadLogHeadBytes);
    const bool accepted = writeAheadLogHoldsFrame(head);
    require(writeAheadLogHoldsFrame(head + QByteArray(8, '\x5A')) == accepted || head.size() < writeAheadLogHeadBytes,
            "bytes beyond the head change nothing");

    const WriteAheadLogPages committed = writeAheadLogPages(readerOf(log));
    require(committed.complete, "an unbounded walk ends");
    require(accepted || committed.pages.empty(), "a log whose head holds no frame commits no page");
    quint32 previous = 0;
    for (const auto& [page, offset] : committed.pages) {
        require(page > previous, "pages in ascending order, none 0");
        require(offset >= 32 + 24 && offset + committed.pageSize <= log.size(), "a page lies within the log");
        previous = page;
    }
    const QByteArray empty;
    const WriteAheadLogChange onEmpty = writeAheadLogChange(readerOf(log), readerOf(empty));
    require(onEmpty == (committed.pages.empty() ? WriteAheadLogChange::none : WriteAheadLogChange::pageChanged),
            "a log changes an empty file exactly when it commits a page");
    require(writeAheadLogChange(readerOf(log), checkpointed(log, committed, 0)) == WriteAheadLogChange::none,
            "a log changes nothing in the file it was checkpointed into");
    if (!committed.pages.empty()) {
        const quint32 changed = committed.pages[size % committed.pages.size()].first;
        require(writeAheadLogChange(readerOf(log), checkpointed(log, committed, changed)) ==
                    WriteAheadLogChange::pageChanged,
                "a changed byte of a committed page is a change");
        WriteAheadLogBounds none;
        none.frames = 0;
        require(writeAheadLogChange(readerOf(log), readerOf(empty), none) == WriteAheadLogChange::unknown,
                "a walk allowed no frame says nothing");
    }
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
