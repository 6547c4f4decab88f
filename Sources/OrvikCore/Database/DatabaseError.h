#pragma once

#include <QByteArray>
#include <QException>
#include <QString>

#include <cstdint>

namespace orvik {

// Whether a failure's description keeps the text of the statement that failed, which its detail
// ends with in brackets (see `DatabaseError::naming`). The program's own SQL means nothing to a
// user reading an alert; the SQL a user typed does.
enum class StatementText { shown, omitted };

// The one error every core operation throws. `code` is an SQLite result code (extended codes
// included), 1 for the program's own refusals, or 8 for writes the program refuses. `detail` is
// the sentence that explains the failure.
class DatabaseError : public QException {
public:
    DatabaseError(QString detail, std::int32_t code);

    // A write refused because the file at the path is no longer the one that was opened (SQLite's
    // code for a database file moved since it was opened).
    static DatabaseError fileMoved();

    std::int32_t code() const noexcept { return code_; }
    const QString& detail() const noexcept { return detail_; }

    // The primary result code: the low eight bits of `code`.
    std::int32_t primaryCode() const noexcept { return code_ & 0xff; }
    // True for interrupted work (by a cancel or a progress deadline).
    bool isCancellation() const noexcept { return primaryCode() == 9; }

    // The sentence the user sees. A lock's sentence never shows the statement that met the lock.
    QString errorDescription(StatementText statement = StatementText::shown) const;

    // The same error naming the statement that failed: " [" + the SQL text + "]" follows the detail.
    DatabaseError naming(const QByteArray& sql) const;
    // The same error with `prefix` before its detail.
    DatabaseError prefixed(const QString& prefix) const;

    const char* what() const noexcept override;
    void raise() const override { throw *this; }
    DatabaseError* clone() const override { return new DatabaseError(*this); }

private:
    QString detail_;
    std::int32_t code_;
    qsizetype statementLength_ = 0; // of the bracketed statement at the end of `detail_`
    QByteArray whatText_;
};

} // namespace orvik
