#include "OrvikCore/Database/DatabaseError.h"

namespace orvik {

DatabaseError::DatabaseError(QString detail, std::int32_t code)
    : detail_(std::move(detail)), code_(code), whatText_(detail_.toUtf8()) {}

QString DatabaseError::errorDescription() const {
    switch (primaryCode()) {
    case 5:
    case 6:
        return QStringLiteral("Another connection is holding a database lock. Wait for its transaction to finish, then try again. ") + detail_;
    case 8:
        return QStringLiteral("This database is currently read-only. Unlock Orvik to make changes. ") + detail_;
    case 9:
        return QStringLiteral("Cancelled");
    case 11:
        return QStringLiteral("SQLite detected damage in this database. Restore a known-good backup or recover a separate copy. Orvik does not automatically repair databases.");
    case 19:
        return QStringLiteral("That change violates a database constraint. ") + detail_;
    case 26:
        return QStringLiteral("SQLite cannot recognize this file. It may not be a SQLite database, may be encrypted, or may have a damaged header. Encrypted databases are not supported.");
    default:
        return detail_;
    }
}

const char* DatabaseError::what() const noexcept { return whatText_.constData(); }

} // namespace orvik
