#pragma once

#include "OrvikCore/Database/SQLiteConnection.h"
#include "Support/PatientDatabase.h"

#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace orvik::test {

// Runs a whole SQL script (several statements) on a connection; fails the test on an error.
inline void runScript(const std::shared_ptr<SQLiteConnection>& connection, const char* script) {
    char* message = nullptr;
    if (sqlite3_exec(connection->db(), script, nullptr, nullptr, &message) != SQLITE_OK) {
        ADD_FAILURE() << "script failed: " << (message ? message : "?") << "\n" << script;
        sqlite3_free(message);
    }
}

// A writable connection to a new or existing database file.
inline std::shared_ptr<SQLiteConnection> openWritable(const QString& path) {
    SQLiteConnection::Options options;
    options.readOnly = false;
    options.create = true;
    return SQLiteConnection::open(path, options);
}

// Creates (or extends) the database at `path` with the script and closes it again, waiting for
// a lock the program holds on it as another program would (see PatientDatabase.h); fails the
// test, naming the statement and the file, when SQLite refuses.
inline QString makeDatabase(const QString& path, const char* script) {
    const PatientAnswer answer = writePatiently(path, QByteArray(script));
    if (!answer.ok())
        ADD_FAILURE() << "script failed: " << answer.failure.toStdString();
    return path;
}

// The first value of the first row of `sql` on the file, as text (integers in decimal), or
// "(no row)", read as another program would (see PatientDatabase.h); fails the test, naming the
// statement and the file, and gives "(failed)" when SQLite refuses.
inline QString firstValue(const QString& file, const char* sql) {
    const PatientAnswer answer = readPatiently(file, QByteArray(sql));
    if (!answer.ok()) {
        ADD_FAILURE() << "read failed: " << answer.failure.toStdString();
        return QStringLiteral("(failed)");
    }
    if (!answer.first)
        return QStringLiteral("(no row)");
    return answer.first->kind() == SQLiteValue::Kind::Integer ? QString::number(answer.first->integerValue())
                                                               : answer.first->textValue();
}

// A temporary folder that holds test databases.
class TemporaryDatabases {
public:
    QString path(const QString& name) const { return folder_.filePath(name); }
    QString create(const QString& name, const char* script) { return makeDatabase(path(name), script); }
    QString folder() const { return folder_.path(); }

private:
    QTemporaryDir folder_;
};

} // namespace orvik::test
