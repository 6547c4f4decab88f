#pragma once

#include <QByteArrayView>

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

} // namespace orvik
