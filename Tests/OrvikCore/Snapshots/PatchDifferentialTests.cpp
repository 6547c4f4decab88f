// Guarded SQL patches checked against the real sqlite3 shell: random tables and random changes
// are compared by the engine, patches of random selections are applied to copies of the from
// state, and the result must hold exactly the selected rows' to-state (storage class and bytes,
// reals by their bits) with every other row untouched. Patches against a target that drifted must
// commit nothing.

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Snapshots/DatabaseDiffService.h"
#include "OrvikCore/Snapshots/PatchSQL.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"
#include "OrvikCore/Foundation/Futures.h"

#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QUuid>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

using namespace orvik;

namespace {

const QString conflictMessage = QStringLiteral("Orvik patch conflict: no changes committed");

std::shared_ptr<SnapshotLease> lease(const QString& path) {
    Snapshot snapshot;
    snapshot.id = QUuid::createUuid();
    snapshot.databaseID = QStringLiteral("differential");
    return std::make_shared<SnapshotLease>(snapshot, path, FileLock::adopt(-1, true));
}

// One cell as SQLite holds it: storage class and exact bytes (reals by their bits).
QByteArray cellText(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return "i" + QByteArray::number(static_cast<qlonglong>(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT: {
        const double value = sqlite3_column_double(statement, column);
        return "r" + QByteArray(reinterpret_cast<const char*>(&value), sizeof value).toHex();
    }
    case SQLITE_TEXT:
        return "t" + QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                                sqlite3_column_bytes(statement, column))
                         .toHex();
    case SQLITE_BLOB:
        return "b" + QByteArray(static_cast<const char*>(sqlite3_column_blob(statement, column)),
                                sqlite3_column_bytes(statement, column))
                         .toHex();
    default:
        return "n";
    }
}

// Every row of a table, each row as its cells joined by "|", sorted.
std::multiset<std::string> tableState(const QString& path, const QString& table) {
    const auto connection = SQLiteConnection::open(path, {});
    SQLiteStatement statement = connection->prepare("SELECT * FROM " + quoteIdentifier(table).toUtf8());
    std::multiset<std::string> rows;
    while (statement.step()) {
        QByteArray row;
        for (int column = 0; column < statement.columnCount(); ++column)
            row += cellText(statement.handle(), column) + '|';
        rows.insert(row.toStdString());
    }
    return rows;
}

// Rows by the value of the tag column, which names a logical row in the generated data.
std::map<std::int64_t, std::string> rowsByTag(const QString& path, const QString& table) {
    const auto connection = SQLiteConnection::open(path, {});
    SQLiteStatement statement =
        connection->prepare("SELECT tag,* FROM " + quoteIdentifier(table).toUtf8());
    std::map<std::int64_t, std::string> rows;
    while (statement.step()) {
        QByteArray row;
        for (int column = 1; column < statement.columnCount(); ++column)
            row += cellText(statement.handle(), column) + '|';
        rows[sqlite3_column_int64(statement.handle(), 0)] = row.toStdString();
    }
    return rows;
}

QByteArray schemaText(const QString& path) {
    const auto connection = SQLiteConnection::open(path, {});
    SQLiteStatement statement = connection->prepare(QByteArrayLiteral(
        "SELECT group_concat(type||' '||name||' '||ifnull(sql,''), char(10)) FROM "
        "(SELECT * FROM sqlite_schema ORDER BY type, name)"));
    statement.step();
    return statement.value(0).bytes();
}

QString integrityCheck(const QString& path) {
    const auto connection = SQLiteConnection::open(path, {});
    SQLiteStatement statement = connection->prepare(QByteArrayLiteral("PRAGMA integrity_check"));
    return statement.step() ? statement.value(0).display() : QString();
}

struct ShellRun {
    int exitCode = -1;
    QString output; // standard output and error together
};

// Runs the script with the sqlite3 shell on `database`.
ShellRun runShell(const QString& database, const QString& scriptPath, bool bail) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(scriptPath);
    QStringList arguments;
    if (bail)
        arguments << QStringLiteral("-bail");
    arguments << database;
    process.start(QStringLiteral("sqlite3"), arguments);
    EXPECT_TRUE(process.waitForFinished(60000));
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAll())};
}

// Feeds the script to the sqlite3 shell (without -bail) one complete statement at a time while
// another connection holds the target's write lock, and lets the lock go as soon as the shell
// has reported its first "database is locked": the rest of the script runs uncontended. Each
// statement is followed by a query of a missing table, whose error on the unbuffered standard
// error shows that the statement before it has run. Returns the shell's standard error.
QString runAfterLockedStart(const QString& database, const QString& scriptPath) {
    QFile file(scriptPath);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    const auto holder = test::openWritable(database);
    holder->execute(QByteArrayLiteral("BEGIN IMMEDIATE"));
    bool holding = true;
    QProcess shell;
    shell.setReadChannel(QProcess::StandardError);
    shell.start(QStringLiteral("sqlite3"), {database});
    EXPECT_TRUE(shell.waitForStarted(60000));
    QByteArray errors;
    QByteArray statement;
    int marker = 0;
    for (const QByteArray& line : lines) {
        statement += line + '\n';
        if (!sqlite3_complete(statement.constData()))
            continue;
        const QByteArray name = "orvik-marker-" + QByteArray::number(++marker);
        shell.write(statement + "SELECT * FROM \"" + name + "\";\n");
        statement.clear();
        while (!errors.contains(name)) {
            if (!shell.waitForReadyRead(60000)) {
                ADD_FAILURE() << "the shell did not answer: " << errors.toStdString();
                shell.kill();
                shell.waitForFinished();
                return QString::fromUtf8(errors);
            }
            errors += shell.readAllStandardError();
        }
        if (holding && errors.contains("database is locked")) {
            holder->execute(QByteArrayLiteral("COMMIT"));
            holding = false;
        }
    }
    shell.closeWriteChannel();
    EXPECT_TRUE(shell.waitForFinished(60000));
    errors += shell.readAllStandardError();
    EXPECT_FALSE(holding) << "the patch never met the lock";
    return QString::fromUtf8(errors);
}

QString writeScript(const QString& path, const SQLPatch& patch) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(patch.sql.toUtf8());
    return path;
}

void copyFile(const QString& from, const QString& to) {
    QFile::remove(to);
    ASSERT_TRUE(QFile::copy(from, to));
    QFile::setPermissions(to, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// ---- random tables ------------------------------------------------------------------------------

enum class ValueType { any, integer, real, text, blob };

struct ColumnSpec {
    QString name;
    ValueType type;
    bool key = false;
    bool nocase = false;
    bool unique = false;
    bool tag = false;
};

struct TableSpec {
    QString name;
    QByteArray create;
    QList<ColumnSpec> columns;
    bool strict = false;
};

std::vector<TableSpec> tableSpecs() {
    using T = ValueType;
    return {
        {QStringLiteral("items"),
         "CREATE TABLE items(id INTEGER PRIMARY KEY, tag INTEGER, a, b REAL, c TEXT, d BLOB)",
         {{QStringLiteral("id"), T::integer, true},
          {QStringLiteral("tag"), T::integer, false, false, false, true},
          {QStringLiteral("a"), T::any},
          {QStringLiteral("b"), T::any},
          {QStringLiteral("c"), T::any},
          {QStringLiteral("d"), T::any}}},
        {QStringLiteral("Ord \"ers; x"),
         "CREATE TABLE \"Ord \"\"ers; x\"(k1 TEXT NOT NULL, k2 INTEGER NOT NULL, tag INTEGER, v, w REAL, "
         "PRIMARY KEY(k2, k1))",
         {{QStringLiteral("k1"), T::text, true},
          {QStringLiteral("k2"), T::integer, true},
          {QStringLiteral("tag"), T::integer, false, false, false, true},
          {QStringLiteral("v"), T::any},
          {QStringLiteral("w"), T::any}}},
        {QStringLiteral("wr"), "CREATE TABLE wr(k TEXT PRIMARY KEY, tag INTEGER, v, r REAL) WITHOUT ROWID",
         {{QStringLiteral("k"), T::text, true},
          {QStringLiteral("tag"), T::integer, false, false, false, true},
          {QStringLiteral("v"), T::any},
          {QStringLiteral("r"), T::real}}},
        {QStringLiteral("st"),
         "CREATE TABLE st(k INTEGER, j TEXT, tag INTEGER, v ANY, r REAL, b BLOB, PRIMARY KEY(k, j)) STRICT",
         {{QStringLiteral("k"), T::integer, true},
          {QStringLiteral("j"), T::text, true},
          {QStringLiteral("tag"), T::integer, false, false, false, true},
          {QStringLiteral("v"), T::any},
          {QStringLiteral("r"), T::real},
          {QStringLiteral("b"), T::blob}},
         true},
        {QStringLiteral("names"),
         "CREATE TABLE names(name TEXT COLLATE NOCASE PRIMARY KEY NOT NULL, tag INTEGER, v, r REAL)",
         {{QStringLiteral("name"), T::text, true, true},
          {QStringLiteral("tag"), T::integer, false, false, false, true},
          {QStringLiteral("v"), T::any},
          {QStringLiteral("r"), T::any}}},
        {QStringLiteral("uniq"), "CREATE TABLE uniq(id INTEGER PRIMARY KEY, tag INTEGER, u TEXT UNIQUE, v)",
         {{QStringLiteral("id"), T::integer, true},
          {QStringLiteral("tag"), T::integer, false, false, false, true},
          {QStringLiteral("u"), T::text, false, false, true},
          {QStringLiteral("v"), T::any}}},
    };
}

class Generator {
public:
    explicit Generator(std::uint64_t seed) : random_(seed) {}

    int below(int n) { return static_cast<int>(random_() % static_cast<std::uint64_t>(n)); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }

    SQLiteValue integer() {
        switch (below(5)) {
        case 0:
            return SQLiteValue::integer(std::numeric_limits<std::int64_t>::min());
        case 1:
            return SQLiteValue::integer(std::numeric_limits<std::int64_t>::max());
        case 2:
            return SQLiteValue::integer(static_cast<std::int64_t>(random_()));
        default:
            return SQLiteValue::integer(below(2001) - 1000);
        }
    }

    SQLiteValue real() {
        static const double specials[] = {50.2495110264889, -0.0, 0.0, 1.0, 1e20, 0.1, -2.5, 1e-7, 123456789.125};
        if (chance(0.4))
            return SQLiteValue::real(specials[below(std::size(specials))]);
        if (chance(0.5))
            return SQLiteValue::real(std::uniform_real_distribution<double>(-1e6, 1e6)(random_));
        const double mantissa = std::uniform_real_distribution<double>(0.5, 1.0)(random_);
        return SQLiteValue::real((chance(0.5) ? -1 : 1) * std::ldexp(mantissa, below(1201) - 600));
    }

    QByteArray textBytes(int maxPieces) {
        static const char* pieces[] = {"a", "B", "it's", ";", "\n", "\"", "\xc3\xa9", "\xe2\x86\x92", " ",
                                       "'; DROP TABLE x; --", "%", "\t", "z", "CAST(X'00' AS TEXT)"};
        QByteArray text;
        const int count = below(maxPieces + 1);
        for (int i = 0; i < count; ++i) {
            if (chance(0.05))
                text += '\0';
            text += pieces[below(std::size(pieces))];
        }
        return text;
    }

    SQLiteValue value(ValueType type, bool nullable) {
        if (nullable && chance(0.1))
            return SQLiteValue::null();
        switch (type) {
        case ValueType::integer:
            return integer();
        case ValueType::real:
            return real();
        case ValueType::text:
            return SQLiteValue::text(textBytes(5));
        case ValueType::blob: {
            QByteArray bytes;
            const int count = below(17);
            for (int i = 0; i < count; ++i)
                bytes += static_cast<char>(below(256));
            return SQLiteValue::blob(bytes);
        }
        case ValueType::any:
            break;
        }
        static const ValueType types[] = {ValueType::integer, ValueType::real, ValueType::text, ValueType::blob};
        return value(types[below(4)], nullable);
    }

    // A key value; NOCASE keys come from a small alphabet so that case-only changes occur.
    SQLiteValue keyValue(const ColumnSpec& column) {
        if (column.type == ValueType::integer)
            return chance(0.1) ? integer() : SQLiteValue::integer(below(400) - 100);
        if (column.nocase) {
            QByteArray text;
            const int length = 1 + below(5);
            for (int i = 0; i < length; ++i)
                text += "aAbBcC"[below(6)];
            return SQLiteValue::text(text);
        }
        return SQLiteValue::text(textBytes(3));
    }

private:
    std::mt19937_64 random_;
};

// The key of a row as SQLite's primary key compares it.
QByteArray keyOf(const TableSpec& spec, const QList<SQLiteValue>& row) {
    QByteArray key;
    for (qsizetype i = 0; i < spec.columns.size(); ++i) {
        if (!spec.columns[i].key)
            continue;
        const SQLiteValue& value = row[i];
        if (value.kind() == SQLiteValue::Kind::Integer)
            key += "i" + QByteArray::number(static_cast<qlonglong>(value.integerValue()));
        else
            key += "t" + (spec.columns[i].nocase ? value.bytes().toLower() : value.bytes()).toHex();
        key += '|';
    }
    return key;
}

QByteArray insertSQL(const TableSpec& spec) {
    QByteArray sql = "INSERT INTO " + quoteIdentifier(spec.name).toUtf8() + " VALUES(";
    for (qsizetype i = 0; i < spec.columns.size(); ++i)
        sql += i ? ",?" : "?";
    return sql + ')';
}

// Writes a before and an after database of one random table; returns their paths.
std::pair<QString, QString> makePair(test::TemporaryDatabases& folder, const TableSpec& spec, Generator& random) {
    const QString before = folder.path(QStringLiteral("before.sqlite"));
    const QString after = folder.path(QStringLiteral("after.sqlite"));
    QFile::remove(before);
    QFile::remove(after);
    int tagCounter = 0;
    int uniqueCounter = 0;
    std::set<QByteArray> keys;
    const auto freshRow = [&] {
        QList<SQLiteValue> row;
        for (;;) {
            row.clear();
            for (const ColumnSpec& column : spec.columns) {
                if (column.tag)
                    row.append(SQLiteValue::integer(++tagCounter));
                else if (column.unique)
                    row.append(SQLiteValue::text(QByteArray("u") + QByteArray::number(++uniqueCounter)));
                else if (column.key)
                    row.append(random.keyValue(column));
                else
                    row.append(random.value(column.type, true));
            }
            if (keys.insert(keyOf(spec, row)).second)
                return row;
        }
    };

    QList<QList<SQLiteValue>> rows;
    const int count = 25 + random.below(25);
    for (int i = 0; i < count; ++i)
        rows.append(freshRow());
    {
        const auto connection = test::openWritable(before);
        connection->execute(spec.create);
        for (const auto& row : rows)
            connection->execute(insertSQL(spec), row);
    }

    // The after state: deletions, updates (some of them changing the key, in letter case only
    // or entirely) and insertions. Keys stay unique in the after state; unique values are never
    // reused, so any selection of changes applies without a constraint conflict.
    QList<QList<SQLiteValue>> changed;
    keys.clear();
    for (auto& row : rows) {
        if (random.chance(0.15))
            continue;
        if (random.chance(0.45)) {
            for (qsizetype i = 0; i < spec.columns.size(); ++i) {
                const ColumnSpec& column = spec.columns[i];
                if (column.key || column.tag || !random.chance(0.5))
                    continue;
                row[i] = column.unique ? SQLiteValue::text(QByteArray("u") + QByteArray::number(++uniqueCounter))
                                       : random.value(column.type, true);
            }
            if (random.chance(0.2)) {
                for (qsizetype i = 0; i < spec.columns.size(); ++i) {
                    const ColumnSpec& column = spec.columns[i];
                    if (!column.key)
                        continue;
                    if (column.nocase) {
                        QByteArray text = row[i].bytes();
                        const int at = random.below(static_cast<int>(text.size()));
                        const char c = text[at];
                        text[at] = c >= 'a' ? static_cast<char>(c - 32) : static_cast<char>(c + 32);
                        row[i] = SQLiteValue::text(text);
                    } else {
                        row[i] = random.keyValue(column);
                    }
                }
                for (qsizetype i = 0; i < spec.columns.size(); ++i)
                    if (spec.columns[i].unique)
                        row[i] = SQLiteValue::text(QByteArray("u") + QByteArray::number(++uniqueCounter));
            }
        }
        if (keys.insert(keyOf(spec, row)).second)
            changed.append(row);
    }
    const int inserts = 5 + random.below(12);
    for (int i = 0; i < inserts; ++i)
        changed.append(freshRow());
    {
        const auto connection = test::openWritable(after);
        connection->execute(spec.create);
        for (const auto& row : changed)
            connection->execute(insertSQL(spec), row);
    }
    return {before, after};
}

// One change row of the held result with the tags of its before and after row.
struct Change {
    std::int64_t id = 0;
    QString kind;
    std::optional<std::int64_t> beforeTag;
    std::optional<std::int64_t> afterTag;
};

std::optional<std::int64_t> tagOf(const std::optional<QString>& preview) {
    if (!preview)
        return std::nullopt;
    EXPECT_TRUE(preview->startsWith(QStringLiteral("INTEGER "))) << preview->toStdString();
    return preview->mid(8).toLongLong();
}

std::vector<Change> changesOf(DatabaseDiffService& service, const QString& tableID) {
    std::vector<Change> changes;
    std::int64_t after = 0;
    for (;;) {
        const QList<DifferenceRow> page = finishedResult(service.rows(tableID, after, 100));
        if (page.isEmpty())
            return changes;
        for (const DifferenceRow& row : page) {
            Change change{row.id, row.kind, {}, {}};
            for (const DifferenceCell& cell : finishedResult(service.cells(tableID, row.id)))
                if (cell.column == u"tag") {
                    change.beforeTag = tagOf(cell.before);
                    change.afterTag = tagOf(cell.after);
                }
            changes.push_back(change);
            after = row.id;
        }
    }
}

// The table the patch must produce: the from state with each selected change's from-row
// replaced by its to-row.
std::multiset<std::string> expectedState(const std::multiset<std::string>& fromState,
                                        const std::map<std::int64_t, std::string>& fromRows,
                                        const std::map<std::int64_t, std::string>& toRows,
                                        const std::vector<Change>& selected, bool forward) {
    std::multiset<std::string> state = fromState;
    for (const Change& change : selected) {
        const auto fromTag = forward ? change.beforeTag : change.afterTag;
        const auto toTag = forward ? change.afterTag : change.beforeTag;
        if (fromTag) {
            const auto found = state.find(fromRows.at(*fromTag));
            EXPECT_NE(found, state.end());
            if (found != state.end())
                state.erase(found);
        }
        if (toTag)
            state.insert(toRows.at(*toTag));
    }
    return state;
}

class PatchDifferentialTest : public ::testing::Test {
protected:
    void SetUp() override {
        QProcess probe;
        probe.start(QStringLiteral("sqlite3"), {QStringLiteral("-version")});
        // Skipped only where the shell cannot start at all: a slow start on a busy machine fails.
        if (!probe.waitForStarted(60000))
            GTEST_SKIP() << "the sqlite3 shell is not installed";
        ASSERT_TRUE(probe.waitForFinished(60000));
        ASSERT_EQ(probe.exitCode(), 0);
    }

    // Runs the patch with `sqlite3 -bail` on a fresh copy of `base`: it must commit and leave table
    // t as `expected` holds it.
    void expectAppliesToCopy(const QString& base, const SQLPatch& patch, const QString& expected) {
        const QString target = folder.path(QStringLiteral("target.sqlite"));
        copyFile(base, target);
        const ShellRun run = runShell(target, writeScript(folder.path(QStringLiteral("patch.sql")), patch), true);
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        EXPECT_EQ(tableState(target, QStringLiteral("t")), tableState(expected, QStringLiteral("t")));
    }

    // One before and one after state of table t, each made by `common` and its own rows.
    struct FullPatchCase {
        QByteArray common;
        const char* before;
        const char* after;
        QString forwardRefusal; // empty where the patch is built
        QString reverseRefusal;
    };

    // Compares the two states of each case (their definitions first given `redeclaration`, run
    // with writable_schema, when there is one) and exports every change of table t in both
    // directions: the patch is refused with the case's sentence, or is built and applies with
    // `sqlite3 -bail` on a copy of its base.
    void expectFullPatches(const std::vector<FullPatchCase>& cases, const char* redeclaration = nullptr) {
        for (const FullPatchCase& c : cases) {
            SCOPED_TRACE(c.common.toStdString() + " " + c.before + " -> " + c.after);
            ++serial_;
            const QString before =
                folder.create(QStringLiteral("before%1.sqlite").arg(serial_), (c.common + c.before).constData());
            const QString after =
                folder.create(QStringLiteral("after%1.sqlite").arg(serial_), (c.common + c.after).constData());
            if (redeclaration)
                for (const QString& path : {before, after})
                    runWithWritableSchema(path, redeclaration);
            const QList<TableDifference> result = finishedResult(service.compare(lease(before), lease(after)));
            ASSERT_EQ(result.size(), 1);
            ASSERT_EQ(result[0].status, QStringLiteral("Compared")) << result[0].explanation.toStdString();
            QSet<std::int64_t> ids;
            for (std::int64_t id = 1; id <= result[0].inserted + result[0].updated + result[0].deleted; ++id)
                ids.insert(id);
            for (PatchDirection direction : allPatchDirections) {
                const bool forward = direction == PatchDirection::forward;
                SCOPED_TRACE(forward ? "forward" : "reverse");
                SQLPatch patch;
                QString refusal;
                try {
                    patch = finishedResult(service.sqlPatch(QStringLiteral("table:t"), ids, direction));
                } catch (const DatabaseError& error) {
                    EXPECT_EQ(error.code(), 1);
                    refusal = error.detail();
                }
                EXPECT_EQ(refusal.toStdString(), (forward ? c.forwardRefusal : c.reverseRefusal).toStdString());
                if (refusal.isEmpty())
                    expectAppliesToCopy(forward ? before : after, patch, forward ? after : before);
            }
        }
    }

    // Runs `script` on the file with writable_schema allowed, as no connection of the program
    // allows it.
    static void runWithWritableSchema(const QString& path, const char* script) {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(path).constData(), &raw, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        const QByteArray all = "PRAGMA writable_schema=ON;" + QByteArray(script) + "PRAGMA writable_schema=OFF;";
        EXPECT_EQ(sqlite3_exec(raw, all.constData(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
        sqlite3_close(raw);
    }

    test::TemporaryDatabases folder;
    DatabaseDiffService service;

private:
    int serial_ = 0;
};

} // namespace

TEST_F(PatchDifferentialTest, RandomChangesApplyExactlyInBothDirections) {
    Generator random(0x0f1e2d3c4b5a6978ULL);
    int checkedPatches = 0;
    for (const TableSpec& spec : tableSpecs()) {
        SCOPED_TRACE(spec.name.toStdString());
        const auto [before, after] = makePair(folder, spec, random);
        const QString tableID = QStringLiteral("table:") + spec.name;
        const QList<TableDifference> result = finishedResult(service.compare(lease(before), lease(after)));
        const auto entry = std::find_if(result.begin(), result.end(),
                                        [&](const TableDifference& d) { return d.id() == tableID; });
        ASSERT_NE(entry, result.end());
        ASSERT_EQ(entry->status, QStringLiteral("Compared")) << entry->explanation.toStdString();

        const std::vector<Change> changes = changesOf(service, tableID);
        ASSERT_EQ(static_cast<std::int64_t>(changes.size()), entry->inserted + entry->updated + entry->deleted);
        ASSERT_GT(entry->inserted, 0);
        ASSERT_GT(entry->updated, 0);
        ASSERT_GT(entry->deleted, 0);

        const auto beforeRows = rowsByTag(before, spec.name);
        const auto afterRows = rowsByTag(after, spec.name);
        const auto beforeState = tableState(before, spec.name);
        const auto afterState = tableState(after, spec.name);

        for (int round = 0; round < 6; ++round) {
            const bool forward = round % 2 == 0;
            // Round 0 and 1 take every change: the patch must turn one state into the other.
            std::vector<Change> selected;
            for (const Change& change : changes)
                if (round < 2 || random.chance(0.3))
                    selected.push_back(change);
            if (selected.empty())
                selected.push_back(changes[random.below(static_cast<int>(changes.size()))]);
            QSet<std::int64_t> ids;
            for (const Change& change : selected)
                ids.insert(change.id);

            const PatchDirection direction = forward ? PatchDirection::forward : PatchDirection::reverse;
            const SQLPatch patch = finishedResult(service.sqlPatch(tableID, ids, direction));
            EXPECT_EQ(patch.rowCount, ids.size());
            EXPECT_EQ(patch.direction, direction);
            ASSERT_TRUE(patch.sql.endsWith(u'\n'));

            const QString& from = forward ? before : after;
            const QString target = folder.path(QStringLiteral("target.sqlite"));
            copyFile(from, target);
            const QString script = writeScript(folder.path(QStringLiteral("patch.sql")), patch);
            const ShellRun run = runShell(target, script, true);
            ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
            EXPECT_EQ(run.output, QString());

            const auto expected = expectedState(forward ? beforeState : afterState, forward ? beforeRows : afterRows,
                                                forward ? afterRows : beforeRows, selected, forward);
            EXPECT_EQ(tableState(target, spec.name), expected) << "round " << round;
            if (round < 2)
                EXPECT_EQ(tableState(target, spec.name), forward ? afterState : beforeState);
            ++checkedPatches;

            if (round == 2) {
                // A second run finds the rows changed and commits nothing, with or without -bail.
                const auto patched = tableState(target, spec.name);
                for (bool bail : {true, false}) {
                    const ShellRun again = runShell(target, script, bail);
                    EXPECT_TRUE(again.output.contains(conflictMessage)) << again.output.toStdString();
                    EXPECT_EQ(tableState(target, spec.name), patched);
                }
            }
        }
    }
    EXPECT_EQ(checkedPatches, 36);
}

// A patch refuses to touch a target that drifted from the from state in any guarded way: the whole
// transaction rolls back, whether or not the runner stops at the first error.
TEST_F(PatchDifferentialTest, DriftedTargetsCommitNothing) {
    Generator random(0x5eed5eedULL);
    for (const TableSpec& spec : tableSpecs()) {
        SCOPED_TRACE(spec.name.toStdString());
        const auto [before, after] = makePair(folder, spec, random);
        const QString tableID = QStringLiteral("table:") + spec.name;
        finishedResult(service.compare(lease(before), lease(after)));
        const std::vector<Change> changes = changesOf(service, tableID);
        QSet<std::int64_t> ids;
        std::optional<std::int64_t> updatedTag;
        for (const Change& change : changes) {
            ids.insert(change.id);
            if (change.kind == u"Updated" && !updatedTag)
                updatedTag = change.beforeTag;
        }
        ASSERT_TRUE(updatedTag);
        const SQLPatch patch = finishedResult(service.sqlPatch(tableID, ids, PatchDirection::forward));
        const QString script = writeScript(folder.path(QStringLiteral("patch.sql")), patch);

        const QByteArray T = quoteIdentifier(spec.name).toUtf8();
        const QByteArray drifts[] = {
            "CREATE TRIGGER extra AFTER UPDATE ON " + T + " BEGIN SELECT 1; END",
            "ALTER TABLE " + T + " ADD COLUMN extra ANY",
            "UPDATE " + T + " SET tag=tag+1000000 WHERE tag=" + QByteArray::number(static_cast<qlonglong>(*updatedTag)),
            "CREATE TABLE child(x REFERENCES " + quoteIdentifier(spec.name.toUpper()).toUtf8() + ")",
        };
        for (const QByteArray& drift : drifts) {
            for (bool bail : {true, false}) {
                SCOPED_TRACE(drift.toStdString() + (bail ? " with -bail" : " without -bail"));
                const QString target = folder.path(QStringLiteral("target.sqlite"));
                copyFile(before, target);
                test::openWritable(target)->execute(QByteArray(drift));
                const auto drifted = tableState(target, spec.name);
                const QByteArray schema = schemaText(target);
                const ShellRun run = runShell(target, script, bail);
                EXPECT_TRUE(run.output.contains(conflictMessage)) << run.output.toStdString();
                EXPECT_NE(run.exitCode, 0);
                EXPECT_EQ(tableState(target, spec.name), drifted);
                EXPECT_EQ(schemaText(target), schema);
            }
        }
    }
}

// Rows that give up a unique value are written before rows that take it, in both directions.
TEST_F(PatchDifferentialTest, UniqueValueMovesBetweenRows) {
    const QString before = folder.create(QStringLiteral("before.sqlite"),
                                         "CREATE TABLE t(id INTEGER PRIMARY KEY, u TEXT UNIQUE, v);"
                                         "INSERT INTO t VALUES(1,'x',1),(2,'y',2),(5,'k',5);");
    const QString after = folder.create(QStringLiteral("after.sqlite"),
                                        "CREATE TABLE t(id INTEGER PRIMARY KEY, u TEXT UNIQUE, v);"
                                        "INSERT INTO t VALUES(2,'x',2),(3,'y',3),(5,'k2',5);");
    finishedResult(service.compare(lease(before), lease(after)));
    const QSet<std::int64_t> ids{1, 2, 3, 4};
    for (PatchDirection direction : allPatchDirections) {
        const bool forward = direction == PatchDirection::forward;
        expectAppliesToCopy(forward ? before : after,
                            finishedResult(service.sqlPatch(QStringLiteral("table:t"), ids, direction)),
                            forward ? after : before);
    }
}

// A partial unique index or a CHECK constraint may name the rowid of a table keyed by text: the
// patch is tried on its rows' own rowids, and a row it inserts on the rowid its base would give
// it. A patch whose rows would stand on other rowids on its base than in the snapshot they come
// from, where a constraint tells the two apart, is refused; every patch that is built applies on
// a copy of its base.
TEST_F(PatchDifferentialTest, ConstraintsNamingTheRowidSeeTheBasesRowids) {
    const QString exchange =
        QStringLiteral("Selected rows exchange values in a unique column. Export them in separate patches.");
    const QString check = QStringLiteral("Selected rows break a CHECK constraint of table \"\u2068t\u2069\".");
    const QString renumbered = QStringLiteral(
        "Selected rows would get other row numbers on the base, which a constraint of table \"\u2068t\u2069\" reads.");
    const QByteArray filler = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10) "
                              "INSERT INTO t(k) SELECT 'f'||i FROM n;";
    const char* fiveRows = "INSERT INTO t VALUES('r1','a'),('r2','b'),('r3','c'),('r4','d'),('r5','e');";
    expectFullPatches({
        // Rows a and b (rowids 11 and 12) swap a value in and out of a partial unique index.
        {"CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, u TEXT); CREATE UNIQUE INDEX ix ON t(u) WHERE rowid > 10;" +
             filler,
         "INSERT INTO t VALUES('a','x'),('b','y');", "INSERT INTO t VALUES('a','y'),('b','x');", exchange, exchange},
        {"CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, u TEXT); CREATE UNIQUE INDEX ix ON t(u) WHERE rowid <= 2;" +
             filler,
         "INSERT INTO t VALUES('a','x'),('b','y');", "INSERT INTO t VALUES('a','y'),('b','x');", {}, {}},
        {"CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, u TEXT, CHECK(rowid > 5));",
         "INSERT INTO t(rowid,k,u) VALUES(6,'a','x');", "INSERT INTO t(rowid,k,u) VALUES(6,'a','y');", {}, {}},
        // A row deleted first gives its rowid back: inserted, b (or d) takes rowid 7 after a's 6.
        {"CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, u TEXT, CHECK(rowid > 5));",
         "INSERT INTO t(rowid,k,u) VALUES(6,'a','x'),(7,'d','z');",
         "INSERT INTO t(rowid,k,u) VALUES(6,'a','x'),(8,'b','y');", {}, {}},
        // Where a column takes the name rowid, the rowid is reached as _rowid_, and where columns
        // take rowid and _rowid_, as oid.
        {"CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, rowid TEXT, u TEXT, CHECK(_rowid_ > 5));",
         "INSERT INTO t(_rowid_,k,u) VALUES(6,'a','x');", "INSERT INTO t(_rowid_,k,u) VALUES(6,'a','y');", {}, {}},
        {"CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, rowid INT, u TEXT); "
         "CREATE UNIQUE INDEX ix ON t(u) WHERE _rowid_ > 10;" + filler,
         "INSERT INTO t(k,rowid,u) VALUES('a',1,'x'),('b',2,'y');",
         "INSERT INTO t(k,rowid,u) VALUES('a',1,'y'),('b',2,'x');", exchange, exchange},
        {"CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, rowid INT, _rowid_ INT, u TEXT); "
         "CREATE UNIQUE INDEX ix ON t(u) WHERE oid > 10;" + filler,
         "INSERT INTO t(k,rowid,_rowid_,u) VALUES('a',1,1,'x'),('b',2,2,'y');",
         "INSERT INTO t(k,rowid,_rowid_,u) VALUES('a',1,1,'y'),('b',2,2,'x');", exchange, exchange},
        // Where columns take all three names, constraints see those columns and no rowid.
        {"CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, rowid, _rowid_, oid, u TEXT, CHECK(rowid > 5));"
         "CREATE UNIQUE INDEX ix ON t(u) WHERE oid > 10;",
         "INSERT INTO t VALUES('a',6,0,11,'x'),('b',6,0,11,'y');",
         "INSERT INTO t VALUES('a',6,0,11,'y'),('b',6,0,11,'x');",
         exchange, exchange},
        // The source holds a row its CHECK refuses: the patch may rewrite it, not write it.
        {"CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, u TEXT, CHECK(u <> 'bad')); PRAGMA ignore_check_constraints=ON;",
         "INSERT INTO t VALUES('a','bad');", "INSERT INTO t VALUES('a','ok');", {}, check},
        // Inserted forwards, b takes rowid 7 after a's 6 on the base, which the CHECK refuses; in the
        // after state it stands on 3, which the CHECK lets pass.
        {"CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, u TEXT, CHECK(rowid <= 6));",
         "INSERT INTO t(rowid,k,u) VALUES(6,'a','x');", "INSERT INTO t(rowid,k,u) VALUES(6,'a','x'),(3,'b','y');",
         renumbered, {}},
        // n is inserted on rowid 6 after r5 and r5 then deleted: forwards, the patch deletes r5
        // first and n takes rowid 5, where the index holds it beside r1's 'a' (or the CHECK
        // refuses it). Backwards, r5 takes rowid 5 again, in the first table.
        {"CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, u TEXT); CREATE UNIQUE INDEX ix ON t(u) WHERE rowid <= 5;",
         fiveRows, (QByteArray(fiveRows) + "INSERT INTO t VALUES('n','a'); DELETE FROM t WHERE k='r5';").constData(),
         renumbered, {}},
        {"CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, u TEXT, CHECK(rowid <> 5));",
         "INSERT INTO t(rowid,k,u) VALUES(1,'r1','a'),(2,'r2','b'),(3,'r3','c'),(4,'r4','d'),(6,'r6','e');",
         "INSERT INTO t(rowid,k,u) VALUES(1,'r1','a'),(2,'r2','b'),(3,'r3','c'),(4,'r4','d'),(6,'r6','e');"
         "INSERT INTO t VALUES('n','a'); DELETE FROM t WHERE k='r6';",
         renumbered, renumbered},
        // An updated row keeps its rowid, which the after state gives it otherwise (as VACUUM may):
        // forwards, r5 takes 'a' on rowid 5, inside the index beside r1.
        {"CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, u TEXT); CREATE UNIQUE INDEX ix ON t(u) WHERE rowid <= 5;",
         fiveRows, "INSERT INTO t(rowid,k,u) VALUES(1,'r1','a'),(2,'r2','b'),(3,'r3','c'),(4,'r4','d'),(7,'r5','a');",
         renumbered, {}},
        // The base holds the largest rowid, so SQLite gives a row the patch inserts a free rowid at
        // random: n would most likely stand above 1000, inside the index beside r2's 'z' (or on a
        // rowid the CHECK may refuse). Where no constraint reads the rowid the patch is built.
        {"CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, u TEXT); CREATE UNIQUE INDEX ix ON t(u) WHERE rowid > 1000;",
         "INSERT INTO t(rowid,k,u) VALUES(1,'r1','a'),(2000,'r2','z'),(9223372036854775807,'big','q');",
         "INSERT INTO t(rowid,k,u) VALUES(1,'r1','a'),(2000,'r2','z'),(9223372036854775807,'big','q'),(50,'n','z');",
         renumbered, {}},
        {"CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, u TEXT, CHECK(rowid <> 7));",
         "INSERT INTO t(rowid,k,u) VALUES(9223372036854775806,'a','x'),(9223372036854775807,'big','q');",
         "INSERT INTO t(rowid,k,u) VALUES(9223372036854775806,'a','x'),(9223372036854775807,'big','q'),"
         "(5,'n','y');",
         renumbered, {}},
        {"CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, u TEXT CHECK(u <> 'bad')); "
         "CREATE UNIQUE INDEX ix ON t(u) WHERE u > 'a';",
         "INSERT INTO t(rowid,k,u) VALUES(9223372036854775807,'big','q');",
         "INSERT INTO t(rowid,k,u) VALUES(9223372036854775807,'big','q'),(5,'n','y');", {}, {}},
    });
}

// Rows that break their own table's declaration (a NOT NULL or a unique index declared through
// writable_schema over rows already there) are tried as the source holds them: beside the rows a
// patch selects, and among them where they share a unique value. A selected row that holds a NULL
// under the NOT NULL (which SQLite then never finds by its NULL) or that the patch writes with one
// is refused.
TEST_F(PatchDifferentialTest, RowsBreakingTheirTablesDeclarationAreTriedAsTheyStand) {
    const QString notNull = QStringLiteral("Selected rows break a NOT NULL constraint of table \"\u2068t\u2069\".");
    const QByteArray table = "CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, u TEXT, v);";
    expectFullPatches(
        {
            // z, the highest row, is not selected: it is tried beside the inserted n.
            {table, "INSERT INTO t VALUES('a','x',1),('z',NULL,1);",
             "INSERT INTO t VALUES('a','x',2),('z',NULL,1),('n','y',1);", {}, {}},
            {table, "INSERT INTO t VALUES('z',NULL,1);", "INSERT INTO t VALUES('z','w',1);", notNull, notNull},
            {table, "INSERT INTO t VALUES('a','x',1);", "INSERT INTO t VALUES('a','x',1),('d',NULL,1);", notNull,
             notNull},
        },
        "UPDATE sqlite_schema SET sql='CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, u TEXT NOT NULL, v)' "
        "WHERE name='t';");
    // a and b hold the same value of a unique index: forwards a goes and b gives the value up;
    // backwards the patch would write the value twice. The index holds for the rows a patch
    // writes: c cannot take the value b keeps, nor a the value c keeps, wherever a patch of them
    // goes.
    const QString exchange =
        QStringLiteral("Selected rows exchange values in a unique column. Export them in separate patches.");
    const QByteArray indexed = table + "CREATE INDEX ix ON t(u);";
    expectFullPatches({{indexed, "INSERT INTO t VALUES('a','x',1),('b','x',1);", "INSERT INTO t VALUES('b','w',1);",
                        {}, exchange},
                       {indexed, "INSERT INTO t VALUES('a','x',1),('b','x',1);",
                        "INSERT INTO t VALUES('a','y',1),('b','x',2),('c','x',1);", exchange, exchange}},
                      "UPDATE sqlite_schema SET sql='CREATE UNIQUE INDEX ix ON t(u)' WHERE name='ix';");
    // A row that no copy of its table takes (text in an INTEGER column of a STRICT table) is
    // refused in a sentence of the program's own.
    const QString uncheckable = QStringLiteral("Selected rows cannot be checked on a copy of table \"\u2068t\u2069\".");
    expectFullPatches({{"CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, n INTEGER, v ANY);",
                        "INSERT INTO t VALUES('z','abc',1);", "INSERT INTO t VALUES('z','abc',2);", uncheckable,
                        uncheckable}},
                      "UPDATE sqlite_schema SET sql='CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, n INTEGER, v ANY) "
                      "STRICT' WHERE name='t';");
    // So is a patch whose run on the copy fails otherwise than at one of its own checks: forwards
    // it writes the one integer whose abs() overflows, and the CHECK fails with SQLite's error.
    expectFullPatches({{"CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, n INTEGER, CHECK(abs(n) >= 0));",
                        "INSERT INTO t VALUES('a',1);",
                        "PRAGMA ignore_check_constraints=ON; INSERT INTO t VALUES('a',-9223372036854775808);",
                        uncheckable, {}}});
}

// A patch is tried with its base's highest row, so that the rows it inserts are numbered as there;
// a value it takes from that row when the row is not selected is no exchange between selected
// rows: the patch is built, and applies where that row changed as well.
TEST_F(PatchDifferentialTest, ValueTakenFromTheUnselectedHighestRowIsNoExchange) {
    const char* table = "CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, u TEXT UNIQUE);";
    const QString before = folder.create(QStringLiteral("before.sqlite"),
                                         (QByteArray(table) + "INSERT INTO t VALUES('a','x'),('r','z');").constData());
    const QString after = folder.create(
        QStringLiteral("after.sqlite"),
        (QByteArray(table) + "INSERT INTO t VALUES('a','z'),('r','w'),('c','c');").constData());
    finishedResult(service.compare(lease(before), lease(after)));
    // Change 1 inserts c, change 2 gives a the value r holds on the base; r's change 3 is left out.
    const SQLPatch patch = finishedResult(service.sqlPatch(QStringLiteral("table:t"), {1, 2}, PatchDirection::forward));
    const QString target = folder.path(QStringLiteral("target.sqlite"));
    copyFile(before, target);
    test::openWritable(target)->execute(QByteArrayLiteral("UPDATE t SET u='w' WHERE k='r'"));
    const ShellRun run = runShell(target, writeScript(folder.path(QStringLiteral("patch.sql")), patch), true);
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_EQ(tableState(target, QStringLiteral("t")), tableState(after, QStringLiteral("t")));
}

// A patch that takes a value from the unselected highest row is still refused when a CHECK
// constraint refuses one of its writes: it would fail on every base.
TEST_F(PatchDifferentialTest, CheckFailureBesideAValueTakenFromTheHighestRowIsRefused) {
    const char* table = "CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, u TEXT UNIQUE, v INT CHECK(v < 10));";
    const QString before = folder.create(
        QStringLiteral("before.sqlite"), (QByteArray(table) + "INSERT INTO t VALUES('a','x',1),('r','z',1);").constData());
    const QString after = folder.create(
        QStringLiteral("after.sqlite"),
        (QByteArray(table) + "PRAGMA ignore_check_constraints=ON;"
                             "INSERT INTO t VALUES('a','x',50),('r','w',1),('c','z',1);")
            .constData());
    finishedResult(service.compare(lease(before), lease(after)));
    // Change 1 inserts c with the value r holds on the base, change 2 writes a's refused 50; r's
    // change 3 is left out.
    try {
        finishedResult(service.sqlPatch(QStringLiteral("table:t"), {1, 2}, PatchDirection::forward));
        ADD_FAILURE() << "the patch was built";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.detail(), QStringLiteral("Selected rows break a CHECK constraint of table \"\u2068t\u2069\"."));
    }
}

// A real that changes only its sign between 0.0 and -0.0 is a change where the column keeps the
// sign (no declared type, BLOB, STRICT ANY): counted, shown and carried by the patch bit for bit.
// A REAL column stores both zeros as 0.0, so there the file holds no change.
TEST_F(PatchDifferentialTest, SignOfZeroIsComparedAndPatchedExactly) {
    const struct {
        const char* table;
        bool keepsSign;
    } cases[] = {
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, v);", true},
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);", true},
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, v ANY) STRICT;", true},
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, v REAL);", false},
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, v REAL) STRICT;", false},
    };
    const QByteArray positive = QByteArray::fromHex("0000000000000000");
    const QByteArray negative = QByteArray::fromHex("0000000000000080");
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        ++serial;
        // Row 1 goes from 0.0 to -0.0, row 2 back; rows 3 and 4 keep their zero.
        const QString before = folder.create(
            QStringLiteral("before%1.sqlite").arg(serial),
            (QByteArray(c.table) + "INSERT INTO t VALUES(1,0.0),(2,-0.0),(3,-0.0),(4,0.0);").constData());
        const QString after = folder.create(
            QStringLiteral("after%1.sqlite").arg(serial),
            (QByteArray(c.table) + "INSERT INTO t VALUES(1,-0.0),(2,0.0),(3,-0.0),(4,0.0);").constData());
        // What SQLite stored: the sign survives only where the column keeps it.
        const auto stored = [](const QString& path, int id) {
            SQLiteStatement statement = SQLiteConnection::open(path, {})->prepare(
                QByteArrayLiteral("SELECT v FROM t WHERE id=?"), {SQLiteValue::integer(id)});
            EXPECT_TRUE(statement.step());
            EXPECT_EQ(sqlite3_column_type(statement.handle(), 0), SQLITE_FLOAT);
            const double value = sqlite3_column_double(statement.handle(), 0);
            return QByteArray(reinterpret_cast<const char*>(&value), sizeof value);
        };
        EXPECT_EQ(stored(after, 1), c.keepsSign ? negative : positive);
        EXPECT_EQ(stored(before, 2), c.keepsSign ? negative : positive);

        const QList<TableDifference> result = finishedResult(service.compare(lease(before), lease(after)));
        ASSERT_EQ(result.size(), 1);
        ASSERT_EQ(result[0].status, QStringLiteral("Compared")) << result[0].explanation.toStdString();
        EXPECT_EQ(result[0].inserted + result[0].deleted, 0);
        if (!c.keepsSign) {
            EXPECT_EQ(result[0].updated, 0);
            continue;
        }
        ASSERT_EQ(result[0].updated, 2);
        const QList<DifferenceRow> rows = finishedResult(service.rows(QStringLiteral("table:t"), 0, 100));
        ASSERT_EQ(rows.size(), 2);
        EXPECT_EQ(rows[0].identity, QStringLiteral("id=INTEGER 1"));
        EXPECT_EQ(rows[1].identity, QStringLiteral("id=INTEGER 2"));
        const QList<DifferenceCell> cells = finishedResult(service.cells(QStringLiteral("table:t"), rows[0].id));
        ASSERT_EQ(cells.size(), 2);
        EXPECT_EQ(cells[1], (DifferenceCell{QStringLiteral("v"), QStringLiteral("REAL 0.0"), QStringLiteral("REAL -0.0"),
                                            true}));

        for (PatchDirection direction : allPatchDirections) {
            const bool forward = direction == PatchDirection::forward;
            SCOPED_TRACE(forward ? "forward" : "reverse");
            for (const QSet<std::int64_t>& ids : {QSet<std::int64_t>{rows[0].id}, QSet<std::int64_t>{rows[0].id, rows[1].id}}) {
                const SQLPatch patch = finishedResult(service.sqlPatch(QStringLiteral("table:t"), ids, direction));
                EXPECT_TRUE(patch.sql.contains(QStringLiteral("-0.0000000000000000e+00")));
                const QString target = folder.path(QStringLiteral("target.sqlite"));
                copyFile(forward ? before : after, target);
                const ShellRun run = runShell(target, writeScript(folder.path(QStringLiteral("patch.sql")), patch), true);
                EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
                const QString& to = forward ? after : before;
                const QString& from = forward ? before : after;
                EXPECT_EQ(stored(target, 1), stored(to, 1));
                EXPECT_EQ(stored(target, 2), stored(ids.size() == 2 ? to : from, 2));
                EXPECT_EQ(tableState(target, QStringLiteral("t")) == tableState(to, QStringLiteral("t")), ids.size() == 2);
            }
        }
    }
}

// Text is written as UTF-8 bytes, which a UTF-16 target would read as other characters: there the
// patch commits nothing, not even an insertion.
TEST_F(PatchDifferentialTest, UTF16TargetCommitsNothing) {
    const char* table = "CREATE TABLE t(id INTEGER PRIMARY KEY, v);";
    const QString before = folder.create(QStringLiteral("before.sqlite"),
                                         (QByteArray(table) + "INSERT INTO t VALUES(1,'a'),(2,'b');").constData());
    const QString after = folder.create(QStringLiteral("after.sqlite"),
                                        (QByteArray(table) + "INSERT INTO t VALUES(1,'a'),(2,'b'),(3,'hello');").constData());
    finishedResult(service.compare(lease(before), lease(after)));
    const QString script = writeScript(folder.path(QStringLiteral("patch.sql")),
                                       finishedResult(service.sqlPatch(QStringLiteral("table:t"), {1}, PatchDirection::forward)));
    const QString target = folder.create(
        QStringLiteral("target16.sqlite"),
        (QByteArray("PRAGMA encoding='UTF-16le';") + table + "INSERT INTO t VALUES(1,'a'),(2,'b');").constData());
    const auto untouched = tableState(target, QStringLiteral("t"));
    for (bool bail : {true, false}) {
        const ShellRun run = runShell(target, script, bail);
        EXPECT_TRUE(run.output.contains(conflictMessage)) << run.output.toStdString();
        EXPECT_EQ(tableState(target, QStringLiteral("t")), untouched);
    }
    // The same patch applies to the UTF-8 copy.
    const QString copy = folder.path(QStringLiteral("target8.sqlite"));
    copyFile(before, copy);
    const ShellRun run = runShell(copy, script, true);
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_EQ(tableState(copy, QStringLiteral("t")), tableState(after, QStringLiteral("t")));
}

// A key column whose own collation differs from the primary key's: the patch acts on exactly the
// changed row, in both directions, with and without -bail.
TEST_F(PatchDifferentialTest, KeyCollationOtherThanTheColumnsActsOnTheExactRow) {
    const char* rtrim = "CREATE TABLE t(a TEXT COLLATE RTRIM NOT NULL, v, PRIMARY KEY(a COLLATE BINARY));";
    const char* nocase = "CREATE TABLE t(a TEXT COLLATE NOCASE NOT NULL, v, PRIMARY KEY(a COLLATE BINARY));";
    const struct {
        const char* table;
        const char* before;
        const char* after;
    } cases[] = {
        {rtrim, "INSERT INTO t VALUES('x',1),('x ',2);", "INSERT INTO t VALUES('x',1);"},
        {rtrim, "INSERT INTO t VALUES('x',1),('x ',2);", "INSERT INTO t VALUES('x',1),('x ',3);"},
        {rtrim, "INSERT INTO t VALUES('x ',1);", "INSERT INTO t VALUES('x ',1),('x',2);"},
        {nocase, "INSERT INTO t VALUES('ABC',1);", "INSERT INTO t VALUES('ABC',1),('abc',2);"},
        {nocase, "INSERT INTO t VALUES('ABC',1),('abc',2);", "INSERT INTO t VALUES('ABC',1),('abc',3);"},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.table) + " " + c.before + " -> " + c.after);
        ++serial;
        const QString before = folder.create(QStringLiteral("before%1.sqlite").arg(serial),
                                             (QByteArray(c.table) + c.before).constData());
        const QString after = folder.create(QStringLiteral("after%1.sqlite").arg(serial),
                                            (QByteArray(c.table) + c.after).constData());
        const QList<TableDifference> result = finishedResult(service.compare(lease(before), lease(after)));
        ASSERT_EQ(result.size(), 1);
        ASSERT_EQ(result[0].status, QStringLiteral("Compared")) << result[0].explanation.toStdString();
        ASSERT_EQ(result[0].inserted + result[0].updated + result[0].deleted, 1);
        for (PatchDirection direction : allPatchDirections) {
            const bool forward = direction == PatchDirection::forward;
            const QString script = writeScript(folder.path(QStringLiteral("patch.sql")),
                                               finishedResult(service.sqlPatch(QStringLiteral("table:t"), {1}, direction)));
            for (bool bail : {true, false}) {
                SCOPED_TRACE(forward ? (bail ? "forward, -bail" : "forward") : (bail ? "reverse, -bail" : "reverse"));
                const QString target = folder.path(QStringLiteral("target.sqlite"));
                copyFile(forward ? before : after, target);
                const ShellRun run = runShell(target, script, bail);
                EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
                EXPECT_EQ(tableState(target, QStringLiteral("t")),
                          tableState(forward ? after : before, QStringLiteral("t")));
            }
        }
    }
}

// A writer commits on the target in a loop while the patch runs without -bail: whenever the lock
// is taken from the patch, the target must end with all of the patch or none of it.
TEST_F(PatchDifferentialTest, ConcurrentWriterLeavesAllOrNothingWithoutBail) {
    const char* rows = "CREATE TABLE t(id INTEGER PRIMARY KEY, v);"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1000) ";
    const QString before =
        folder.create(QStringLiteral("before.sqlite"), (QByteArray(rows) + "INSERT INTO t SELECT i, 0 FROM n;").constData());
    const QString after =
        folder.create(QStringLiteral("after.sqlite"), (QByteArray(rows) + "INSERT INTO t SELECT i, 1 FROM n;").constData());
    finishedResult(service.compare(lease(before), lease(after)));
    QSet<std::int64_t> ids;
    for (std::int64_t id = 1; id <= 1000; ++id)
        ids.insert(id);
    const QString script = writeScript(folder.path(QStringLiteral("patch.sql")),
                                       finishedResult(service.sqlPatch(QStringLiteral("table:t"), ids, PatchDirection::forward)));
    const auto none = tableState(before, QStringLiteral("t"));
    const auto all = tableState(after, QStringLiteral("t"));

    int partial = 0;
    for (int run = 0; run < 30; ++run) {
        const QString target = folder.path(QStringLiteral("target.sqlite"));
        copyFile(before, target);
        test::makeDatabase(target, "CREATE TABLE noise(n INTEGER); INSERT INTO noise VALUES(0);");
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            const auto connection = test::openWritable(target);
            while (!stop.load()) {
                try {
                    connection->execute(QByteArrayLiteral("UPDATE noise SET n=n+1"));
                } catch (const DatabaseError&) {
                    // Busy while the patch holds the lock: try again.
                }
            }
        });
        const ShellRun shell = runShell(target, script, false);
        stop.store(true);
        writer.join();
        const auto state = tableState(target, QStringLiteral("t"));
        // All or nothing, and nothing whenever the conflict sentence says so.
        if ((state != none && state != all) || (state != none && shell.output.contains(conflictMessage)))
            ++partial;
        EXPECT_EQ(integrityCheck(target), QStringLiteral("ok"));
    }
    EXPECT_EQ(partial, 0);
}

// A runner that goes on after a statement met another connection's write lock: the patch still
// commits all or nothing, and a conflict found afterwards leaves the target untouched.
TEST_F(PatchDifferentialTest, RunnerGoingOnAfterALockedStartCommitsAllOrNothing) {
    const char* table = "CREATE TABLE t(id INTEGER PRIMARY KEY, v);";
    const QString before = folder.create(QStringLiteral("before.sqlite"),
                                         (QByteArray(table) + "INSERT INTO t VALUES(1,0),(2,0),(3,0),(4,0),(5,0);").constData());
    const QString after = folder.create(QStringLiteral("after.sqlite"),
                                        (QByteArray(table) + "INSERT INTO t VALUES(1,1),(2,1),(3,1),(4,1),(5,1);").constData());
    finishedResult(service.compare(lease(before), lease(after)));
    const QString script = writeScript(folder.path(QStringLiteral("patch.sql")),
                                       finishedResult(service.sqlPatch(QStringLiteral("table:t"), {1, 2, 3, 4, 5},
                                                        PatchDirection::forward)));
    for (const char* drift : {"", "UPDATE t SET v=7 WHERE id=5"}) {
        SCOPED_TRACE(drift);
        const QString target = folder.path(QStringLiteral("target.sqlite"));
        copyFile(before, target);
        if (*drift)
            test::openWritable(target)->execute(QByteArray(drift));
        const auto untouched = tableState(target, QStringLiteral("t"));
        const QString errors = runAfterLockedStart(target, script);
        const auto state = tableState(target, QStringLiteral("t"));
        if (*drift)
            EXPECT_EQ(state, untouched) << errors.toStdString();
        else
            EXPECT_TRUE(state == untouched || state == tableState(after, QStringLiteral("t"))) << errors.toStdString();
        EXPECT_EQ(integrityCheck(target), QStringLiteral("ok"));
    }
}
