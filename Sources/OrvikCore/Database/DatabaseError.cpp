#include "OrvikCore/Database/DatabaseError.h"

#include <sqlite3.h>

namespace orvik {

DatabaseError::DatabaseError(QString detail, std::int32_t code)
    : detail_(std::move(detail)), code_(code), whatText_(detail_.toUtf8()) {}

namespace {

const QString movedSentence = QStringLiteral("Database file moved, removed or replaced. Reopen to continue.");

} // namespace

DatabaseError DatabaseError::fileMoved() { return DatabaseError(movedSentence, SQLITE_READONLY_DBMOVED); }

QString DatabaseError::errorDescription() const {
    // The sentence of the family, then the detail unless the sentence already ends with it: a
    // sentence is never said twice.
    const auto withDetail = [this](const QString& sentence) {
        const QString detail = detail_.trimmed();
        if (detail.isEmpty() || sentence == detail || sentence.endsWith(u' ' + detail))
            return sentence;
        return sentence + u' ' + detail_;
    };
    if (code_ == SQLITE_READONLY_DBMOVED)
        return movedSentence;
    switch (primaryCode()) {
    case 5:
    case 6:
        return withDetail(QStringLiteral("Another connection is holding a database lock. Wait for its transaction to finish, then try again."));
    case 8:
        return withDetail(QStringLiteral("This database is currently read-only. Unlock Orvik to make changes."));
    case 9:
        return QStringLiteral("Cancelled");
    case 11:
        return QStringLiteral("SQLite detected damage in this database. Restore a known-good backup or recover a separate copy. Orvik does not automatically repair databases.");
    case 19:
        return withDetail(QStringLiteral("That change violates a database constraint."));
    case 26:
        return QStringLiteral("SQLite cannot recognize this file. It may not be a SQLite database, may be encrypted, or may have a damaged header. Encrypted databases are not supported.");
    default:
        return detail_;
    }
}

const char* DatabaseError::what() const noexcept { return whatText_.constData(); }

} // namespace orvik
