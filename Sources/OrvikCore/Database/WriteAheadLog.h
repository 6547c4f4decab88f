#pragma once

#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <utility>
#include <vector>

namespace orvik {

// The leading bytes of a write-ahead log that writeAheadLogHoldsFrame() looks at: the header and
// a first frame of the largest page size.
inline constexpr qsizetype writeAheadLogHeadBytes = 32 + 24 + 65536;

// Whether the beginning of a write-ahead log ("-wal" file) shows a frame that SQLite's recovery
// accepts: a 32-byte header with the log's magic number, format 3007000, a page size SQLite allows
// and a matching checksum, followed by a whole first frame of a page other than 0 that carries
// the header's salts and continues its checksum. A log without such a frame adds nothing to its
// database. `head` holds the file's first writeAheadLogHeadBytes bytes, or the whole file when it
// is shorter; nothing beyond them is read.
bool writeAheadLogHoldsFrame(QByteArrayView head);

// Reads up to `size` bytes at `offset` of a file into `into` and returns how many it read: fewer
// at the file's end, none past it or when the read fails.
using FileRead = std::function<qsizetype(qint64 offset, char* into, qsizetype size)>;

// How far a walk over a log may go.
struct WriteAheadLogBounds {
    // Frames the walk takes at most; each costs it 8 bytes of memory.
    qint64 frames = qint64(1) << 20;
    // Asked before each frame taken and each page compared: once it answers true, the walk stops.
    std::function<bool()> expired = [] { return false; };
};

// The pages a log gives its database as SQLite's recovery reads it: from the first frame on, the
// frames that carry the header's salts and continue its running checksum, up to the last of them
// that ends a transaction (a frame with a database size); frames after it belong to no commit.
struct WriteAheadLogPages {
    qint64 pageSize = 0;
    // Each page number that such a frame holds, up to the database size of the last commit, with
    // the offset in the log of that page's bytes in the last such frame holding it; in page order.
    std::vector<std::pair<quint32, qint64>> pages;
    // False when the walk stopped at its bounds before the last frame the log holds; `pages` is
    // then empty.
    bool complete = true;
};

WriteAheadLogPages writeAheadLogPages(const FileRead& log, const WriteAheadLogBounds& bounds = {});

enum class WriteAheadLogChange {
    none,        // every page the log commits is the database file's page of that number
    pageChanged, // a committed page differs from the file's, or the file has no page of its number
    unknown,     // the walk stopped at its bounds
};

// What the log's committed pages do to the database file, each compared with the file's page at
// that offset (one page of each read at a time).
WriteAheadLogChange writeAheadLogChange(const FileRead& log, const FileRead& file,
                                        const WriteAheadLogBounds& bounds = {});

// The same for the log and the database file at these paths, within `seconds` of uptime. A file
// that cannot be opened reads as empty.
WriteAheadLogChange writeAheadLogChangeOfFiles(const QString& logPath, const QString& databasePath, double seconds);

} // namespace orvik
