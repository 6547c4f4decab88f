#pragma once

#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Foundation/FileSafety.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <string>

namespace orvik {

// The private file that holds one query result ("orvik-query-<UUID>.sqlite" in the private
// temporary folder) and its open descriptor, which holds an exclusive flock for as long as the
// spool lives so that a sweep, in this process or another, leaves it alone.
class QuerySpoolFile {
public:
    // A new name in `folder`, known to this process's sweeps as live from now on; no file yet.
    explicit QuerySpoolFile(const QString& folder);
    ~QuerySpoolFile();
    QuerySpoolFile(const QuerySpoolFile&) = delete;
    QuerySpoolFile& operator=(const QuerySpoolFile&) = delete;

    const QString& path() const noexcept { return path_; }

    // Creates the file and locks it. False when another process's sweep got hold of the new file
    // before the lock did; the sweep removes it then.
    bool createLocked();
    // Removes the file and its rollback journal; failures are ignored.
    void removeQuietly() const;

    // Removes spool files and their journals in the private temporary folder that no live spool,
    // of this or another process, holds. Never follows links; failures are ignored.
    static void sweepStale();

private:
    const QByteArray name_;
    const QString path_;
    FileDescriptor descriptor_;
};

// Rows are stored in the spool as the JSON text CompactJsonWriter writes for the array of their
// values (SQLiteValue::writeJson, non-finite reals as strings), written and read back directly.

// Makes the row what the spool stores and gives back, then writes its JSON text into `out`
// (replacing what it held, keeping its capacity) exactly as CompactJsonWriter writes it, without
// a writer or a buffer per row. JSON text must be UTF-8, so each invalid sequence of a text value
// becomes U+FFFD, in the row too.
void encodeSpoolRow(QList<SQLiteValue>& row, std::string& out);

// Reads a spool row: the exact shape encodeSpoolRow writes directly, any other valid JSON of
// values with the general reader. Throws JsonError for anything else.
QList<SQLiteValue> readSpoolRow(const QByteArray& payload, qsizetype expectedColumns);

} // namespace orvik
