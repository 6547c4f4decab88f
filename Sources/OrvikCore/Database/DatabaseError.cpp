#include "OrvikCore/Database/DatabaseError.h"

#include <sqlite3.h>

namespace orvik {

DatabaseError::DatabaseError(QString detail, std::int32_t code)
    : detail_(std::move(detail)), code_(code), whatText_(detail_.toUtf8()) {}

namespace {

const QString movedSentence = QStringLiteral("Database file moved, removed or replaced. Reopen to continue.");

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
    const QString detail = statement == StatementText::shown ? detail_ : unnamed;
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
