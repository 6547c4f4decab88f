/*
 * Builds SQLite values as a kind plus a payload and derives other forms from them: cell text, byte
 * counts, memory estimates and comparisons. Typed text goes the other way: `input` asks
 * `keepsTypedText` about the column, tries `typedNumber` where text need not be kept, and falls
 * back to text. The kind decides which payload is read, so the factories set both together. The
 * free functions at the end format byte counts, which `display` uses for deferred values, and
 * quote identifiers for SQL.
 */
#include "OrvikCore/Database/SQLiteValue.h"

#include "OrvikCore/Foundation/Numbers.h"
#include "OrvikCore/Foundation/Utf8.h"

#include <cmath>

namespace orvik {

SQLiteValue SQLiteValue::integer(std::int64_t value) {
    SQLiteValue v;
    // The kind must match the union member written beside it: readers choose `number_.integer` or
    // `number_.real` by the kind alone.
    v.kind_ = Kind::Integer;
    v.number_.integer = value;
    return v;
}

SQLiteValue SQLiteValue::real(double value) {
    SQLiteValue v;
    v.kind_ = Kind::Real;
    v.number_.real = value;
    return v;
}

SQLiteValue SQLiteValue::text(QByteArray utf8) {
    SQLiteValue v;
    v.kind_ = Kind::Text;
    v.bytes_ = std::move(utf8);
    return v;
}

SQLiteValue SQLiteValue::blob(QByteArray bytes) {
    SQLiteValue v;
    v.kind_ = Kind::Blob;
    v.bytes_ = std::move(bytes);
    return v;
}

// The count goes into the integer half of the union and `bytes_` stays empty, so `textValue` on a
// deferred value yields no content.
SQLiteValue SQLiteValue::largeText(std::int64_t byteCount) {
    SQLiteValue v;
    v.kind_ = Kind::LargeText;
    v.number_.integer = byteCount;
    return v;
}

SQLiteValue SQLiteValue::largeBlob(std::int64_t byteCount) {
    SQLiteValue v;
    v.kind_ = Kind::LargeBlob;
    v.number_.integer = byteCount;
    return v;
}

std::int64_t SQLiteValue::byteCount() const noexcept {
    switch (kind_) {
    case Kind::Text:
    case Kind::Blob:
        return bytes_.size();
    case Kind::LargeText:
    case Kind::LargeBlob:
        return number_.integer;
    default:
        return 0;
    }
}

QString SQLiteValue::textValue() const { return textFromUtf8(bytes_); }

QString SQLiteValue::display() const {
    switch (kind_) {
    case Kind::Integer:
        return QString::number(number_.integer);
    case Kind::Real:
        return formatRealText(number_.real);
    case Kind::Text:
        return textFromUtf8(bytes_);
    case Kind::Blob:
        return QStringLiteral("BLOB \u00B7 %1 bytes").arg(bytes_.size());
    case Kind::LargeText:
        return QStringLiteral("Large Text \u00B7 ") + formatByteCount(number_.integer);
    case Kind::LargeBlob:
        return QStringLiteral("BLOB \u00B7 ") + formatByteCount(number_.integer);
    case Kind::Null:
        break;
    }
    return QStringLiteral("NULL");
}

// Case is ignored and a part of the type is enough, so `varchar(20)` keeps text through CHAR. BLOB
// has to match whole: with `LONGBLOB`, typed digits become a number.
bool SQLiteValue::keepsTypedText(QStringView declaredType) {
    const QString type = declaredType.toString().toUpper();
    return type.isEmpty() || type == u"BLOB" || type.contains(u"CHAR") || type.contains(u"CLOB") ||
           type.contains(u"TEXT");
}

SQLiteValue SQLiteValue::input(QStringView typed, QStringView declaredType) {
    return input(typed, keepsTypedText(declaredType));
}

SQLiteValue SQLiteValue::input(QStringView typed, bool keepsText) {
    if (keepsText)
        return text(typed);
    QByteArray utf8 = typed.toUtf8();
    if (std::optional<SQLiteValue> number = typedNumber(utf8))
        return *number;
    return text(std::move(utf8));
}

std::optional<SQLiteValue> SQLiteValue::typedNumber(QByteArrayView utf8) {
    const std::string_view bytes(utf8.data(), static_cast<std::size_t>(utf8.size()));
    // Integers are tried first because a double cannot hold every 64-bit integer: 9007199254740993
    // read as a real would become 9007199254740992.
    if (auto integerValue = parseInteger(bytes))
        return integer(*integerValue);
    // An infinite result counts as no number, so `input` keeps such text as typed instead of
    // storing infinity.
    if (auto realValue = parseReal(bytes); realValue && std::isfinite(*realValue))
        return real(*realValue);
    return std::nullopt;
}

std::int64_t SQLiteValue::memorySize() const noexcept {
    // A deferred value costs the flat 32 however large its content, since just the count is held;
    // a loaded text of 100 bytes costs 132.
    if (kind_ == Kind::Text || kind_ == Kind::Blob)
        return 32 + bytes_.size();
    return 32;
}

bool operator==(const SQLiteValue& a, const SQLiteValue& b) noexcept {
    // Integer 1 and real 1.0 therefore differ, and below this point one kind tells how to read
    // both unions. Two NULLs are equal here, unlike in SQL.
    if (a.kind_ != b.kind_)
        return false;
    switch (a.kind_) {
    case SQLiteValue::Kind::Integer:
    case SQLiteValue::Kind::LargeText:
    case SQLiteValue::Kind::LargeBlob:
        return a.number_.integer == b.number_.integer;
    case SQLiteValue::Kind::Real:
        return a.number_.real == b.number_.real;
    case SQLiteValue::Kind::Text:
    case SQLiteValue::Kind::Blob:
        return a.bytes_ == b.bytes_;
    case SQLiteValue::Kind::Null:
        return true;
    }
    return false;
}

bool SQLiteValue::equivalentForDisplay(const SQLiteValue& a, const SQLiteValue& b) {
    // U+00E9 and "e" followed by U+0301 differ in bytes but share one composed form, so they match
    // here. Texts with equal bytes skip the costly normalization.
    if (a.kind_ == Kind::Text && b.kind_ == Kind::Text && a.bytes_ != b.bytes_)
        return textFromUtf8(a.bytes_).normalized(QString::NormalizationForm_C) ==
               textFromUtf8(b.bytes_).normalized(QString::NormalizationForm_C);
    return a == b;
}

QString formatByteCount(std::int64_t bytes) {
    if (bytes == 1)
        return QStringLiteral("1 byte");
    if (bytes < 1000)
        return QStringLiteral("%1 bytes").arg(bytes);
    struct Unit {
        double size;
        const char16_t* name;
        int decimals;
    };
    static constexpr Unit units[] = {{1e3, u"KB", 0}, {1e6, u"MB", 1}, {1e9, u"GB", 2},
                                     {1e12, u"TB", 2}, {1e15, u"PB", 2}};
    const Unit* unit = &units[0];
    // The units ascend, so the last one that fits wins. The 0.9995 factor moves up a unit just
    // before rounding would print "1000": 999,499 gives "999 KB", while 999,500 gives "1 MB"
    // instead of "1000 KB".
    for (const Unit& candidate : units)
        if (static_cast<double>(bytes) >= candidate.size * (candidate.decimals ? 0.9995 : 1.0) ||
            &candidate == &units[0])
            unit = &candidate;
    QString number = QString::number(static_cast<double>(bytes) / unit->size, 'f', unit->decimals);
    // Zeros are trimmed only after a decimal point: "1.50" becomes "1.5" and "2.00" becomes "2",
    // but the "10" of 10 KB must stay whole.
    if (number.contains(u'.')) {
        while (number.endsWith(u'0'))
            number.chop(1);
        if (number.endsWith(u'.'))
            number.chop(1);
    }
    return number + u' ' + QString::fromUtf16(unit->name);
}

QString quoteIdentifier(QStringView name) {
    QString out;
    out.reserve(name.size() + 2);
    out += u'"';
    for (QChar c : name) {
        out += c;
        if (c == u'"')
            out += u'"';
    }
    out += u'"';
    return out;
}

QByteArray quoteIdentifier(QByteArrayView utf8Name) {
    QByteArray out;
    out.reserve(utf8Name.size() + 2);
    out += '"';
    // Going byte by byte is enough: in UTF-8 the byte of a double quote never occurs inside a
    // longer character.
    for (char c : utf8Name) {
        out += c;
        if (c == '"')
            out += '"';
    }
    out += '"';
    return out;
}

} // namespace orvik
