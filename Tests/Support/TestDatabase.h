#pragma once

#include "OrvikCore/Database/SQLiteConnection.h"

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

// Creates (or extends) the database at `path` with the script and closes it again.
inline QString makeDatabase(const QString& path, const char* script) {
    runScript(openWritable(path), script);
    return path;
}

// The first value of the first row of `sql` on the file, as text (integers in decimal), or
// "(no row)".
inline QString firstValue(const QString& file, const char* sql) {
    SQLiteStatement statement = SQLiteConnection::open(file, {})->prepare(QByteArray(sql));
    return statement.step() ? (statement.value(0).kind() == SQLiteValue::Kind::Integer
                                   ? QString::number(statement.value(0).integerValue())
                                   : statement.value(0).textValue())
                            : QStringLiteral("(no row)");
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
