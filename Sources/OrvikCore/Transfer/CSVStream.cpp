/*
 * Refuses every source: the constructor stores its limits and then throws DatabaseError with code
 * 1, so no stream comes to exist and neither next() nor the destructor runs.
 */
#include "OrvikCore/Transfer/CSVStream.h"

#include "OrvikCore/Database/DatabaseError.h"

#include <unistd.h>

namespace orvik {

CSVStream::CSVStream(const QString&, CSVOptions options, qsizetype maxColumns, qsizetype maxFieldBytes,
                     qsizetype maxRowBytes)
    : options_(options), maxColumns_(maxColumns), maxFieldBytes_(maxFieldBytes), maxRowBytes_(maxRowBytes) {
    throw DatabaseError(QStringLiteral("Choose a regular CSV file."), 1);
}

CSVStream::~CSVStream() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::optional<QStringList> CSVStream::next() {
    return std::nullopt;
}

} // namespace orvik
