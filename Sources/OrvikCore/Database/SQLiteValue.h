#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QMetaType>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

namespace orvik {

class CompactJsonWriter;

// One SQLite value as it travels through the program. Text is held as the bytes SQLite stored
// (UTF-8, though a file may hold invalid sequences), so it binds, compares and addresses rows
// exactly; only its shown forms (`textValue`, `display`, JSON) turn invalid sequences into U+FFFD.
// The deferred cases carry only the byte count of a value too large to load inline.
class SQLiteValue {
public:
    enum class Kind : std::uint8_t { Integer, Real, Text, Blob, LargeText, LargeBlob, Null };

    // Texts up to this many bytes are loaded inline; longer ones stay deferred.
    static constexpr std::int64_t inlineTextLimit = 65536;

    SQLiteValue() = default; // NULL

    static SQLiteValue null() { return {}; }
    static SQLiteValue integer(std::int64_t value);
    static SQLiteValue real(double value);
    static SQLiteValue text(QByteArray utf8);
    static SQLiteValue text(QStringView value) { return text(value.toUtf8()); }
    static SQLiteValue text(const char* utf8) { return text(QByteArray(utf8)); }
    static SQLiteValue blob(QByteArray bytes);
    static SQLiteValue largeText(std::int64_t byteCount);
    static SQLiteValue largeBlob(std::int64_t byteCount);

    Kind kind() const noexcept { return kind_; }
    bool isNull() const noexcept { return kind_ == Kind::Null; }
    bool isDeferred() const noexcept { return kind_ == Kind::LargeText || kind_ == Kind::LargeBlob; }

    // Payload accessors; each is meaningful only for its own case.
    std::int64_t integerValue() const noexcept { return number_.integer; }
    double realValue() const noexcept { return number_.real; }
    const QByteArray& bytes() const noexcept { return bytes_; } // text (as stored) or blob
    // The text as characters (a leading U+FEFF kept), invalid UTF-8 shown as U+FFFD.
    QString textValue() const;
    std::int64_t byteCount() const noexcept; // deferred count, or the loaded byte count

    // Display text of a cell.
    QString display() const;
    // The value for text typed into a cell of a column with the given declared type.
    static SQLiteValue input(QStringView typed, QStringView declaredType);
    // The same, for a column whose `keepsTypedText(declaredType)` is known: many values of one
    // column are read without examining its type again.
    static SQLiteValue input(QStringView typed, bool keepsText);
    // The number that UTF-8 text typed into a column that does not keep typed text stands for: a
    // 64-bit integer, else a finite real; none for any other text.
    static std::optional<SQLiteValue> typedNumber(QByteArrayView utf8);
    // Whether text typed into a column of this declared type stays text (a text, character or
    // untyped column, or exactly BLOB).
    static bool keepsTypedText(QStringView declaredType);
    // Estimated bytes held, for cache and page budgets.
    std::int64_t memorySize() const noexcept;

    // Identity equality: same case and same payload; texts compare byte for byte as SQLite
    // does, reals as doubles (NaN never equals itself).
    friend bool operator==(const SQLiteValue& a, const SQLiteValue& b) noexcept;
    friend bool operator!=(const SQLiteValue& a, const SQLiteValue& b) noexcept { return !(a == b); }

    // Equality for values compared as the user reads them: like ==, but texts compare under
    // Unicode canonical equivalence.
    static bool equivalentForDisplay(const SQLiteValue& a, const SQLiteValue& b);

    // JSON coding: an object with one key naming the case, holding {"_0": payload}.
    enum class NonFiniteReals { Refuse, AsStrings }; // AsStrings: "Infinity", "-Infinity", "NaN"
    void writeJson(CompactJsonWriter& writer, NonFiniteReals nonFinite = NonFiniteReals::Refuse) const;
    QByteArray toJson(NonFiniteReals nonFinite = NonFiniteReals::Refuse) const;
    // Throws JsonError on a malformed value.
    static SQLiteValue fromJson(const QJsonValue& json, NonFiniteReals nonFinite = NonFiniteReals::Refuse);

private:
    union Number {
        std::int64_t integer;
        double real;
    };
    Number number_{0};
    QByteArray bytes_;
    Kind kind_ = Kind::Null;
};

// Formats a byte count in the file style of decimal units ("12 bytes", "66 KB", "1.5 MB").
QString formatByteCount(std::int64_t bytes);

// Wraps an identifier in double quotes, doubling any double quote inside it.
QString quoteIdentifier(QStringView name);
QByteArray quoteIdentifier(QByteArrayView utf8Name);

} // namespace orvik

Q_DECLARE_METATYPE(orvik::SQLiteValue)
