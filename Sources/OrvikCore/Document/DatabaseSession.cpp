#include "OrvikCore/Document/DatabaseSession.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Plugins/Host/PluginAppRules.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"

#include <QFile>
#include <QHash>

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

namespace orvik {

namespace {

const char* const timeoutMessage = "Database Info took too long. Try again when the database is less busy.";

DatabaseError timeoutError() { return DatabaseError(QString::fromLatin1(timeoutMessage), 1); }

// Between two steps of the inspection: the caller's cancel first, then the time limit.
void checkProgress(const CancellationToken& token, const ProgressDeadline& deadline) {
    token.throwIfCancelled();
    if (deadline.passed())
        throw timeoutError();
}

// Runs a statement that returns no rows worth reading. Failures carry SQLite's own message.
void run(const std::shared_ptr<SQLiteConnection>& connection, const char* sql) {
    SQLiteStatement statement = connection->prepare(QByteArray(sql));
    while (statement.step()) {
    }
}

// Column 0 of the first row, with texts over 64 KiB and blobs left deferred; NULL without a row.
SQLiteValue scalar(const std::shared_ptr<SQLiteConnection>& connection, const char* sql,
                   const CancellationToken& token, const ProgressDeadline& deadline) {
    checkProgress(token, deadline);
    SQLiteStatement statement = connection->prepare(QByteArray(sql));
    return statement.step() ? statement.value(0) : SQLiteValue::null();
}

bool isRecognizedFullTextModule(const QString& module) {
    return module == u"fts3" || module == u"fts4" || module == u"fts5";
}

struct TableScan {
    bool complete = true;
    bool foreignKeyFound = false;
    std::set<QString> ftsModules;
};

TableScan scanTables(const std::shared_ptr<SQLiteConnection>& connection, const CancellationToken& token,
                     const ProgressDeadline& deadline) {
    TableScan scan;
    // One row past the limit tells a schema of exactly the limit from a larger one.
    SQLiteStatement tables = connection->prepare(QByteArrayLiteral(
        "SELECT name, sql FROM sqlite_schema WHERE type = 'table' AND name NOT GLOB 'sqlite_*' "
        "ORDER BY name LIMIT 4097"));
    int examined = 0;
    std::int64_t bytesSeen = 0;
    while (tables.step()) {
        checkProgress(token, deadline);
        if (examined == DatabaseSession::inspectedTableLimit) {
            scan.complete = false;
            break;
        }
        ++examined;
        // Without `full`, a text over 64 KiB stays deferred and any blob too: those are skipped.
        const SQLiteValue name = tables.value(0);
        const SQLiteValue sql = tables.value(1);
        if (name.kind() != SQLiteValue::Kind::Text || sql.kind() != SQLiteValue::Kind::Text) {
            scan.complete = false;
            continue;
        }
        bytesSeen += name.bytes().size() + sql.bytes().size();
        if (bytesSeen > DatabaseSession::inspectedSchemaBytes) {
            scan.complete = false;
            break;
        }
        if (auto module = DatabaseSession::virtualModule(sql.textValue());
            module && isRecognizedFullTextModule(*module))
            scan.ftsModules.insert(module->toUpper());
        if (!scan.foreignKeyFound) {
            SQLiteStatement keys = connection->prepare(QByteArrayLiteral("PRAGMA foreign_key_list(") +
                                                       quoteIdentifier(QByteArrayView(name.bytes())) + ')');
            scan.foreignKeyFound = keys.step();
        }
    }
    return scan;
}

} // namespace

// MARK: - File observation

FileObservation FileObservation::read(const QString& path) {
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
        // A path through a non-folder names nothing, just like a missing file.
        if (errno == ENOENT || errno == ENOTDIR)
            return missing();
        return unavailable();
    }
    return present(static_cast<std::int64_t>(status.st_size));
}

// MARK: - Session

DatabaseSession::DatabaseSession(QString databasePath)
    : databasePath_(std::move(databasePath)), cancellation_(std::make_shared<CancellationHandle>()),
      pluginDatabase_(std::make_shared<PluginDatabase>(databasePath_, monotonicSeconds, pluginAppRules())),
      executor_(QStringLiteral("DatabaseSession")) {}

DatabaseSession::~DatabaseSession() = default;

QFuture<void> DatabaseSession::close() {
    return executor_.run([this] {
        closed_ = true;
        // Synchronous: plugin work on the file stops now, without waiting for the plugin actor.
        pluginDatabase_->revoke();
    });
}

QFuture<DatabaseInfo> DatabaseSession::inspect(CancellationToken token) {
    return executor_.run([this](const CancellationToken& jobToken) { return runInspection(jobToken); },
                         std::move(token));
}

DatabaseInfo DatabaseSession::runInspection(const CancellationToken& token) {
    token.throwIfCancelled();
    if (closed_)
        throw DatabaseError(QStringLiteral("This database session is closed."), 1);

    SQLiteConnection::Options options;
    options.cancellation = cancellation_;
    const std::shared_ptr<SQLiteConnection> connection = SQLiteConnection::open(databasePath_, options);
    // Declared after the connection, so the handler is removed before the connection goes.
    const ProgressDeadline deadline(connection, 1000, inspectionSeconds, ProgressDeadline::Clock::Uptime);

    DatabaseInfo info;
    try {
        // One deferred read transaction: every read below sees the same state of the file.
        run(connection, "BEGIN");
        const SQLiteValue journalMode = scalar(connection, "PRAGMA journal_mode", token, deadline);
        const SQLiteValue pageSize = scalar(connection, "PRAGMA page_size", token, deadline);

        // Internal tables are not counted, but the automatic indexes of constraints are.
        QHash<QString, std::int64_t> counts;
        SQLiteStatement countRows = connection->prepare(QByteArrayLiteral(
            "SELECT type, count(*) FROM sqlite_schema WHERE name NOT GLOB 'sqlite_*' OR type = 'index' "
            "GROUP BY type"));
        while (countRows.step()) {
            checkProgress(token, deadline);
            const SQLiteValue count = countRows.value(1);
            if (count.kind() == SQLiteValue::Kind::Integer)
                counts.insert(countRows.value(0).display(), count.integerValue());
        }

        const TableScan scan = scanTables(connection, token, deadline);
        checkProgress(token, deadline);

        if (pageSize.kind() != SQLiteValue::Kind::Integer)
            throw DatabaseError(QStringLiteral("SQLite did not return a page size."), 1);

        info.databasePath = databasePath_;
        info.sqliteVersion = QString::fromUtf8(sqlite3_libversion());
        info.journalMode = journalMode.display().toUpper();
        info.pageSize = pageSize.integerValue();
        info.tables = counts.value(QStringLiteral("table"));
        info.views = counts.value(QStringLiteral("view"));
        info.indexes = counts.value(QStringLiteral("index"));
        info.triggers = counts.value(QStringLiteral("trigger"));
        info.databaseSize = FileObservation::read(databasePath_);
        info.walSize = FileObservation::read(walPath());
        info.shmSize = FileObservation::read(shmPath());
        info.inspectionReadOnly = sqlite3_db_readonly(connection->db(), "main") == 1;
        if (scan.foreignKeyFound)
            info.capabilities.hasForeignKeys = true;
        else if (scan.complete)
            info.capabilities.hasForeignKeys = false;
        for (const QString& module : scan.ftsModules)
            info.capabilities.ftsModules.append(module);
        info.capabilities.inspectionComplete = scan.complete;
        info.capabilities.hasViews = info.views > 0;
        info.capabilities.hasTriggers = info.triggers > 0;
    } catch (...) {
        try {
            run(connection, "ROLLBACK");
        } catch (...) {
            // The first failure is the one to report.
        }
        // A cancelled caller wins over the time limit, and the time limit over the raw failure:
        // an interrupt by the progress handler is reported as the time limit.
        token.throwIfCancelled();
        if (deadline.passed())
            throw timeoutError();
        throw;
    }
    run(connection, "ROLLBACK");
    return info;
}

// MARK: - Virtual table module

std::optional<QString> DatabaseSession::virtualModule(QStringView sql) {
    // Only the first few words matter: CREATE VIRTUAL TABLE [IF NOT EXISTS] name USING module.
    constexpr qsizetype maximumTokens = 10;
    QStringList tokens;
    const qsizetype length = sql.size();
    qsizetype at = 0;
    while (at < length && tokens.size() < maximumTokens) {
        const QChar c = sql[at];
        // SQLite reads U+FEFF where a token starts as white space.
        if (c.isSpace() || c == QChar(0xFEFF)) {
            ++at;
            continue;
        }
        if (c == u'-' && at + 1 < length && sql[at + 1] == u'-') {
            const qsizetype end = sql.indexOf(u'\n', at + 2);
            at = end < 0 ? length : end + 1;
            continue;
        }
        if (c == u'/' && at + 1 < length && sql[at + 1] == u'*') {
            const qsizetype end = sql.indexOf(u"*/", at + 2);
            at = end < 0 ? length : end + 2;
            continue;
        }
        if (c == u'(')
            break;

        QString token;
        if (c == u'"' || c == u'\'' || c == u'`') {
            // Quoted: runs to the closing quote; a doubled quote stands for one quote character.
            ++at;
            while (at < length) {
                if (sql[at] == c) {
                    if (at + 1 < length && sql[at + 1] == c) {
                        token.append(c);
                        at += 2;
                        continue;
                    }
                    ++at;
                    break;
                }
                token.append(sql[at]);
                ++at;
            }
        } else if (c == u'[') {
            const qsizetype end = sql.indexOf(u']', at + 1);
            const qsizetype stop = end < 0 ? length : end;
            token = sql.mid(at + 1, stop - at - 1).toString();
            at = end < 0 ? length : end + 1;
        } else {
            const qsizetype start = at;
            while (at < length && !sql[at].isSpace() && sql[at] != u'(' && sql[at] != u'/' && sql[at] != u'-')
                ++at;
            // A "-" or "/" that starts no comment: not a statement this reader understands.
            if (at == start)
                return std::nullopt;
            token = sql.mid(start, at - start).toString();
        }
        tokens.append(token.toLower());
    }

    if (tokens.size() < 3 || tokens[0] != u"create" || tokens[1] != u"virtual" || tokens[2] != u"table")
        return std::nullopt;
    const bool ifNotExists =
        tokens.size() >= 6 && tokens[3] == u"if" && tokens[4] == u"not" && tokens[5] == u"exists";
    const qsizetype name = ifNotExists ? 6 : 3;
    if (name + 2 < tokens.size() && tokens[name + 1] == u"using")
        return tokens[name + 2];
    return std::nullopt;
}

} // namespace orvik
