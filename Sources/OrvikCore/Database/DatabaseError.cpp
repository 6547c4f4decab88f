#include "OrvikCore/Database/DatabaseError.h"

namespace orvik {

DatabaseError::DatabaseError(QString detail, std::int32_t code)
    : detail_(std::move(detail)), code_(code), whatText_(detail_.toUtf8()) {}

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
    const QString detail = statement == StatementText::shown ? detail_ : detail_.chopped(statementLength_);
    switch (primaryCode()) {
    case 5:
    case 6:
        return QStringLiteral("Another connection is holding a database lock. Wait for its transaction to finish, then try again. ") + detail;
    case 8:
        return QStringLiteral("This database is currently read-only. Unlock Orvik to make changes. ") + detail;
    case 9:
        return QStringLiteral("Cancelled");
    case 11:
        return QStringLiteral("SQLite detected damage in this database. Restore a known-good backup or recover a separate copy. Orvik does not automatically repair databases.");
    case 19:
        return QStringLiteral("That change violates a database constraint. ") + detail;
    case 26:
        return QStringLiteral("SQLite cannot recognize this file. It may not be a SQLite database, may be encrypted, or may have a damaged header. Encrypted databases are not supported.");
    default:
        return detail;
    }
}

const char* DatabaseError::what() const noexcept { return whatText_.constData(); }

} // namespace orvik
