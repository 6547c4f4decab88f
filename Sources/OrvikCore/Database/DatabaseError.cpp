#include "OrvikCore/Database/DatabaseError.h"

#include "OrvikCore/Foundation/Graphemes.h"

#include <QStringList>

#include <sqlite3.h>

#include <algorithm>

namespace orvik {

DatabaseError::DatabaseError(QString detail, std::int32_t code)
    : detail_(std::move(detail)), code_(code), whatText_(detail_.toUtf8()) {}

namespace {

const QString movedSentence = QStringLiteral("Database file moved, removed or replaced. Reopen to continue.");

// The columns SQLite names for a UNIQUE, PRIMARY KEY or NOT NULL constraint, or for a STRICT
// column: "table.column", joined by ", ", all of one table. The table's name is the shortest one
// after which the rest splits into columns at ", table." alone (the first "." when none does: a
// name holding "." or ", " can make the split ambiguous, yet every name stands isolated).
QString isolatedColumns(const QString& list) {
    const auto columnsAfter = [&list](qsizetype dot) {
        return list.sliced(dot + 1).split(QStringLiteral(", ") + list.first(dot) + u'.');
    };
    qsizetype dot = list.indexOf(u'.');
    if (dot < 0)
        return isolatedName(list);
    for (qsizetype candidate = dot; candidate >= 0; candidate = list.indexOf(u'.', candidate + 1)) {
        const QStringList columns = columnsAfter(candidate);
        const auto holdsSeparator = [](const QString& column) { return column.contains(u", "); };
        if (std::none_of(columns.cbegin(), columns.cend(), holdsSeparator)) {
            dot = candidate;
            break;
        }
    }
    const QString table = isolatedName(list.first(dot));
    QStringList isolated;
    for (const QString& column : columnsAfter(dot))
        isolated.append(table + u'.' + isolatedName(column));
    return isolated.join(QStringLiteral(", "));
}

// SQLite's message of a constraint failure with each name it quotes from the schema isolated as
// isolatedName isolates a name: the columns of "UNIQUE constraint failed: t.a, t.b" and of a NOT
// NULL one, the index of "UNIQUE constraint failed: index 'name'", a CHECK constraint's name or
// text, the column of "cannot store TEXT value in INTEGER column t.c". Its words stay as they are.
QString isolatedConstraintNames(const QString& message) {
    const QString failed = QStringLiteral("constraint failed: ");
    if (const qsizetype at = message.indexOf(failed); at >= 0 && at + failed.size() < message.size()) {
        const QString head = message.first(at + failed.size());
        const QString names = message.sliced(at + failed.size());
        if (head.endsWith(QStringLiteral("CHECK ") + failed))
            return head + isolatedName(names);
        const QString index = QStringLiteral("index '");
        if (names.size() > index.size() && names.startsWith(index) && names.endsWith(u'\''))
            return head + index + isolatedName(names.sliced(index.size()).chopped(1)) + u'\'';
        return head + isolatedColumns(names);
    }
    const QString column = QStringLiteral(" column ");
    if (message.contains(QStringLiteral("cannot store "))) {
        if (const qsizetype at = message.indexOf(column); at >= 0 && at + column.size() < message.size())
            return message.first(at + column.size()) + isolatedColumns(message.sliced(at + column.size()));
    }
    return message;
}

} // namespace

DatabaseError DatabaseError::fileMoved() { return DatabaseError(movedSentence, SQLITE_READONLY_DBMOVED); }

DatabaseError DatabaseError::naming(const QByteArray& sql) const {
    const QString statement = QStringLiteral(" [") + QString::fromUtf8(sql) + u']';
    DatabaseError named(detail_ + statement, code_);
    named.statementLength_ = statementLength_ + statement.size();
    return named;
}

DatabaseError DatabaseError::prefixed(const QString& prefix) const {
    DatabaseError longer(prefix + detail_, code_);
    longer.statementLength_ = statementLength_;
    return longer;
}

QString DatabaseError::errorDescription(StatementText statement) const {
    const QString unnamed = detail_.chopped(statementLength_);
    QString detail = primaryCode() == SQLITE_CONSTRAINT ? isolatedConstraintNames(unnamed) : unnamed;
    if (statement == StatementText::shown)
        detail += detail_.last(statementLength_);
    // The sentence of the family, then the detail unless the sentence already ends with it: a
    // sentence is never said twice.
    const auto withDetail = [](const QString& sentence, const QString& said) {
        const QString trimmed = said.trimmed();
        if (trimmed.isEmpty() || sentence == trimmed || sentence.endsWith(u' ' + trimmed))
            return sentence;
        return sentence + u' ' + said;
    };
    if (code_ == SQLITE_READONLY_DBMOVED)
        return movedSentence;
    switch (primaryCode()) {
    case 5:
    case 6:
        // A lock depends on what other connections do, never on the statement's text, which is
        // most often the program's own (a COMMIT, a BEGIN): the sentence leaves it out.
        return withDetail(QStringLiteral("Another connection is holding a database lock. Wait for its transaction to finish, then try again."),
                          unnamed);
    case 8:
        return withDetail(QStringLiteral("This database is currently read-only. Unlock Orvik to make changes."), detail);
    case 9:
        return QStringLiteral("Cancelled");
    case 11:
        return QStringLiteral("SQLite detected damage in this database. Restore a known-good backup or recover a separate copy. Orvik does not automatically repair databases.");
    case 19:
        return withDetail(QStringLiteral("That change violates a database constraint."), detail);
    case 26:
        return QStringLiteral("SQLite cannot recognize this file. It may not be a SQLite database, may be encrypted, or may have a damaged header. Encrypted databases are not supported.");
    default:
        return detail;
    }
}

const char* DatabaseError::what() const noexcept { return whatText_.constData(); }

} // namespace orvik
