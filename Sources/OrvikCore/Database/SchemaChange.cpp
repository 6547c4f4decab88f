/*
 * Turns a guided schema edit into the text of one SQL statement; nothing is executed here. The
 * factories pack their arguments into the matching payload struct, and `SchemaChange::sql` visits
 * that payload to build the statement, calling `NewColumn::sql` for column definitions. Names pass
 * through `quoteIdentifier`, while column types and default expressions are inserted as they
 * stand, so they must already be valid SQL.
 */
#include "OrvikCore/Database/SchemaChange.h"

#include "OrvikCore/Database/SQLiteValue.h"

#include <QStringList>

namespace orvik {

namespace {

// Joins several lambdas into one visitor, from which `std::visit` picks by payload type. The
// using-declaration puts their call operators into one overload set; without it the call would be
// ambiguous. A payload type with no matching lambda fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

} // namespace

// A required primary key "id" of type INTEGER gives `"id" INTEGER PRIMARY KEY NOT NULL`.
QString NewColumn::sql() const {
    QString text = quoteIdentifier(name) + u' ' + type;
    if (primaryKey)
        text += QStringLiteral(" PRIMARY KEY");
    if (required)
        text += QStringLiteral(" NOT NULL");
    // The caller supplies what SQLite's DEFAULT syntax needs: quotes around a text literal,
    // parentheses around an expression such as `(1 + 2)`.
    if (defaultSQL)
        text += QStringLiteral(" DEFAULT ") + *defaultSQL;
    // A reference needs both halves; one alone would be a different (implicit) reference.
    if (referenceTable && referenceColumn)
        text += QStringLiteral(" REFERENCES ") + quoteIdentifier(*referenceTable) + u'(' +
                quoteIdentifier(*referenceColumn) + u')';
    return text;
}

SchemaChange SchemaChange::createTable(QString table, QList<NewColumn> columns) {
    return SchemaChange(CreateTable{std::move(table), std::move(columns)});
}

SchemaChange SchemaChange::renameTable(QString table, QString newName) {
    return SchemaChange(RenameTable{std::move(table), std::move(newName)});
}

SchemaChange SchemaChange::addColumn(QString table, NewColumn column) {
    return SchemaChange(AddColumn{std::move(table), std::move(column)});
}

SchemaChange SchemaChange::renameColumn(QString table, QString column, QString newName) {
    // The braces fill the struct by field order. With three strings, a swapped pair would still
    // compile and rename the wrong thing.
    return SchemaChange(RenameColumn{std::move(table), std::move(column), std::move(newName)});
}

SchemaChange SchemaChange::createIndex(QString index, QString table, QString column, bool unique) {
    return SchemaChange(CreateIndex{std::move(index), std::move(table), std::move(column), unique});
}

SchemaChange SchemaChange::dropTable(QString table) { return SchemaChange(DropTable{std::move(table)}); }

SchemaChange SchemaChange::dropIndex(QString index) { return SchemaChange(DropIndex{std::move(index)}); }

QString SchemaChange::sql() const {
    return std::visit(
        Overloaded{
            [](const CreateTable& change) {
                QStringList columns;
                // SQLite needs at least one column here, and accepts the column form of PRIMARY
                // KEY on just one column of a table.
                for (const NewColumn& column : change.columns)
                    columns.append(column.sql());
                return QStringLiteral("CREATE TABLE ") + quoteIdentifier(change.table) + QStringLiteral(" (") +
                       columns.join(u',') + u')';
            },
            [](const RenameTable& change) {
                return QStringLiteral("ALTER TABLE ") + quoteIdentifier(change.table) + QStringLiteral(" RENAME TO ") +
                       quoteIdentifier(change.newName);
            },
            [](const AddColumn& change) {
                // SQLite is stricter here than in CREATE TABLE: it refuses an added column that is
                // a PRIMARY KEY, and on a table with rows one that is NOT NULL without a non-null
                // default.
                return QStringLiteral("ALTER TABLE ") + quoteIdentifier(change.table) + QStringLiteral(" ADD COLUMN ") +
                       change.column.sql();
            },
            [](const RenameColumn& change) {
                return QStringLiteral("ALTER TABLE ") + quoteIdentifier(change.table) +
                       QStringLiteral(" RENAME COLUMN ") + quoteIdentifier(change.column) + QStringLiteral(" TO ") +
                       quoteIdentifier(change.newName);
            },
            [](const CreateIndex& change) {
                // The optional word brings its own trailing space, so both forms are spaced
                // correctly: `CREATE UNIQUE INDEX "i" ON "t" ("c")` or `CREATE INDEX "i" ON "t"
                // ("c")`. The unique form fails in SQLite when the column already holds duplicate
                // non-null values.
                return QStringLiteral("CREATE ") + (change.unique ? QStringLiteral("UNIQUE ") : QString()) +
                       QStringLiteral("INDEX ") + quoteIdentifier(change.index) + QStringLiteral(" ON ") +
                       quoteIdentifier(change.table) + QStringLiteral(" (") + quoteIdentifier(change.column) + u')';
            },
            [](const DropTable& change) { return QStringLiteral("DROP TABLE ") + quoteIdentifier(change.table); },
            [](const DropIndex& change) { return QStringLiteral("DROP INDEX ") + quoteIdentifier(change.index); },
        },
        payload_);
}

} // namespace orvik
