#pragma once

// A test's own reads and writes of a file the program may be holding (a window, an open database, a
// plugin host): on a connection of the test's own that waits for the program's lock as a patient
// second program would, for up to a minute, where the program's own connections give up after
// 1.2 s. Neither test framework is included: the GoogleTest and Qt Test support wrap these in
// helpers that fail the test their framework's way, with the failure given here.

#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Database/SQLiteValue.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QThread>

#include <sqlite3.h>

#include <exception>
#include <memory>
#include <optional>

namespace orvik::test {

// How long a test's connection waits for a lock another connection holds.
inline constexpr int patientLockWaitMilliseconds = 60'000;

// What running SQL on a file gave.
struct PatientAnswer {
    // The first column of the first row a statement gave, as the program reads it and as SQLite's
    // own text of it (none for NULL); none without a row.
    std::optional<SQLiteValue> first;
    std::optional<QString> firstText;
    // Empty when every statement ran; otherwise why one did not, naming the SQL and the file.
    QString failure;

    bool ok() const { return failure.isEmpty(); }
};

namespace patient {

inline QString failureOf(const QString& path, const QByteArray& sql, const QString& detail) {
    return QStringLiteral("\"%1\" on %2: %3").arg(QString::fromUtf8(sql), path, detail);
}

inline bool isBusy(int result) { return (result & 0xff) == SQLITE_BUSY; }

} // namespace patient

// A connection to `path` by the program's open sequence (writable ones create the file) whose
// statements wait up to a minute for another connection's lock. Throws as SQLiteConnection::open.
inline std::shared_ptr<SQLiteConnection> openPatiently(const QString& path, bool writable = false) {
    SQLiteConnection::Options options;
    options.readOnly = !writable;
    options.create = writable;
    std::shared_ptr<SQLiteConnection> connection = SQLiteConnection::open(path, options);
    sqlite3_busy_timeout(connection->db(), patientLockWaitMilliseconds);
    return connection;
}

// Runs every statement of `sql` on `connection` (open on `path`, which failures name) to its end,
// stopping at the first failure. SQLite answers SQLITE_BUSY without waiting where waiting could
// deadlock (this connection reads while another waits to commit): a statement outside a
// transaction has then changed nothing, and runs again from its start, until the minute is over.
inline PatientAnswer runPatiently(const std::shared_ptr<SQLiteConnection>& connection, const QString& path,
                                  const QByteArray& sql) {
    PatientAnswer answer;
    sqlite3* const db = connection->db();
    QElapsedTimer waited;
    waited.start();
    const char* next = sql.constData();
    const char* const end = next + sql.size();
    while (next < end) {
        sqlite3_stmt* handle = nullptr;
        const char* tail = nullptr;
        const int prepared = sqlite3_prepare_v2(db, next, static_cast<int>(end - next), &handle, &tail);
        const QByteArray text = QByteArray(next, static_cast<qsizetype>((tail ? tail : end) - next)).trimmed();
        if (prepared != SQLITE_OK) {
            sqlite3_finalize(handle);
            answer.failure = patient::failureOf(path, text, QString::fromUtf8(sqlite3_errmsg(db)));
            return answer;
        }
        next = tail ? tail : end;
        if (!handle) // white space or a comment
            continue;
        SQLiteStatement statement(connection, handle);
        int result = SQLITE_OK;
        for (;;) {
            while ((result = sqlite3_step(handle)) == SQLITE_ROW) {
                if (!answer.first && sqlite3_column_count(handle) > 0) {
                    answer.first = statement.value(0, true);
                    if (sqlite3_column_type(handle, 0) != SQLITE_NULL)
                        answer.firstText =
                            QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(handle, 0)),
                                              sqlite3_column_bytes(handle, 0));
                }
            }
            if (!patient::isBusy(result) || !sqlite3_get_autocommit(db) ||
                waited.elapsed() >= patientLockWaitMilliseconds)
                break;
            sqlite3_reset(handle);
            QThread::msleep(10);
        }
        if (result != SQLITE_DONE) {
            QString detail = QString::fromUtf8(sqlite3_errmsg(db));
            if (patient::isBusy(result))
                detail += QStringLiteral(" (after waiting %1 ms for the lock)").arg(waited.elapsed());
            answer.failure = patient::failureOf(path, text, detail);
            return answer;
        }
    }
    return answer;
}

// Runs `sql` on a new connection to `path` (writable ones create the file), waiting for locks as
// runPatiently does; a file that cannot be opened is a failure too.
inline PatientAnswer runPatiently(const QString& path, const QByteArray& sql, bool writable) {
    std::shared_ptr<SQLiteConnection> connection;
    try {
        connection = openPatiently(path, writable);
    } catch (const std::exception& error) {
        PatientAnswer answer;
        answer.failure =
            patient::failureOf(path, sql, QStringLiteral("cannot open: ") + QString::fromUtf8(error.what()));
        return answer;
    }
    return runPatiently(connection, path, sql);
}

// Reads `sql` on a read-only connection of its own.
inline PatientAnswer readPatiently(const QString& path, const QByteArray& sql) {
    return runPatiently(path, sql, false);
}
// Runs the script `sql` on a writable connection of its own.
inline PatientAnswer writePatiently(const QString& path, const QByteArray& sql) {
    return runPatiently(path, sql, true);
}

} // namespace orvik::test
