#pragma once

#include <QByteArray>
#include <QException>
#include <QString>

#include <cstdint>

namespace orvik {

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

    // The sentence the user sees.
    QString errorDescription() const;

    // The same error with more text after the detail.
    DatabaseError appending(const QString& more) const { return DatabaseError(detail_ + more, code_); }

    const char* what() const noexcept override;
    void raise() const override { throw *this; }
    DatabaseError* clone() const override { return new DatabaseError(*this); }

private:
    QString detail_;
    std::int32_t code_;
    QByteArray whatText_;
};

} // namespace orvik
