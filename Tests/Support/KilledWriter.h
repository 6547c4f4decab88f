#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace orvik::test {

// A table `t` whose values fill about 150 pages, for the killed writer to change.
inline constexpr const char* killedWriterScript =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
    "INSERT INTO t(v) SELECT zeroblob(300) FROM n;";

// Leaves the database at `path` (made with killedWriterScript) as a writer killed in the middle
// of its transaction leaves it: pages of the change in the file, the old pages in a hot journal.
// True when the helper was killed as planned.
inline bool leaveUnfinishedChange(const QString& path) {
    QProcess writer;
    writer.start(QStringLiteral(ORVIK_KILLED_WRITER_COMMAND), {path});
    if (!writer.waitForFinished(60000)) {
        writer.kill();
        writer.waitForFinished();
        return false;
    }
    return writer.exitStatus() == QProcess::CrashExit;
}

} // namespace orvik::test
