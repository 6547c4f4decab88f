/*
 * Stores the rows of a query result as JSON text and looks after the private file that holds them.
 * A spool file's name enters a process-wide set before the file exists and leaves it after the
 * descriptor is closed, so the sweep can pass over this process's files by name and rely on locks
 * for those of other processes. Rows go out through encodeSpoolRow and come back through
 * readSpoolRow, which tries a strict reader of that exact text first and turns to Qt's JSON parser
 * when it refuses. Writer and strict reader must change together; debug builds compare both with
 * the general writer.
 */
#include "OrvikCore/Query/QuerySpool.h"

#include "OrvikCore/Foundation/FileSweep.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Foundation/JsonString.h"
#include "OrvikCore/Foundation/Numbers.h"
#include "OrvikCore/Foundation/Paths.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>
#include <QUuid>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik {

namespace {

// The sweep recognises a spool by both parts, so files left under an older prefix or suffix would
// no longer be found after a change here.
const char spoolPrefix[] = "orvik-query-";
const char spoolSuffix[] = ".sqlite";

// Names of the spool files this process holds. The sweep never opens them: closing any
// descriptor of a file drops the POSIX locks that SQLite holds on it in this process.
std::mutex& liveSpoolsLock() {
    static std::mutex lock;
    return lock;
}

QSet<QByteArray>& liveSpools() {
    // Read and changed only with liveSpoolsLock held, as spools and sweeps may run on different
    // threads.
    static QSet<QByteArray> names;
    return names;
}

// The answer stays good after the lock is released: names are fresh UUIDs registered before their
// file is created, so a file already seen in the folder whose name is not listed cannot become
// live in this process later.
bool isLiveSpool(const QByteArray& name) {
    std::lock_guard guard(liveSpoolsLock());
    return liveSpools().contains(name);
}

// MARK: Row text

void appendInteger(std::string& out, std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room and its error code needs no check. to_chars writes no terminator; the length
    // comes from the returned pointer.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr - digits);
}

#ifndef QT_NO_DEBUG
// The row as the general writer writes it, which encodeSpoolRow must match byte for byte.
QByteArray writerRow(const QList<SQLiteValue>& row) {
    CompactJsonWriter writer;
    writer.beginArray();
    for (const SQLiteValue& value : row)
        value.writeJson(writer, SQLiteValue::NonFiniteReals::AsStrings);
    writer.endArray();
    return writer.take();
}
#endif

// Builds a whole JSON document first, which costs more than SpoolRowReader but accepts white space
// and other spellings of the same values. An empty payload is a parse error and throws.
QList<SQLiteValue> decodeRow(const QByteArray& payload) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError)
        throw JsonError(error.errorString());
    if (!document.isArray())
        throw JsonError(QStringLiteral("Expected an array of SQLite values."));
    const QJsonArray array = document.array();
    QList<SQLiteValue> row;
    row.reserve(array.size());
    for (const QJsonValue& value : array)
        row.append(SQLiteValue::fromJson(value, SQLiteValue::NonFiniteReals::AsStrings));
    return row;
}

// A reader of exactly the text encodeSpoolRow writes: no white space, the case keys and "_0" in
// that order, integers as plain literals, strings with the writer's escapes. Anything else, or a
// value the general reader would refuse, answers nullopt and is read by decodeRow instead.
class SpoolRowReader {
    // The bytes a string holds as they are: all but the quote, the backslash and the control
    // characters ("/" stands either way).
    static constexpr JsonStringEscapes plainStringBytes{.solidus = false};

public:
    // Keeps pointers into the text without copying it, so the payload must outlive the reader. The
    // position is not rewound after a failure, so each attempt needs a new reader.
    explicit SpoolRowReader(QByteArrayView text) : p_(text.data()), end_(text.data() + text.size()) {}

    // The expected column count only reserves room; a row with more or fewer values is returned as
    // it stands.
    std::optional<QList<SQLiteValue>> read(qsizetype expectedColumns) {
        QList<SQLiteValue> row;
        row.reserve(expectedColumns);
        if (!take('['))
            return std::nullopt;
        // An empty row is accepted only here. After a comma a value must follow, so a trailing
        // comma before the bracket is refused.
        if (take(']'))
            return p_ == end_ ? std::optional(std::move(row)) : std::nullopt;
        for (;;) {
            std::optional<SQLiteValue> value = readValue();
            if (!value)
                return std::nullopt;
            row.append(std::move(*value));
            if (take(','))
                continue;
            if (take(']') && p_ == end_)
                return row;
            return std::nullopt;
        }
    }

private:
    bool take(char c) {
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }

    // Moves on only when the whole literal matches, which lets readValue try one opening after
    // another from the same place. The length is compared first so that memcmp stays inside the
    // payload.
    bool takeLiteral(std::string_view literal) {
        if (end_ - p_ < static_cast<qsizetype>(literal.size()) || std::memcmp(p_, literal.data(), literal.size()) != 0)
            return false;
        p_ += literal.size();
        return true;
    }

    // An integer literal as the writer prints it: optional minus, no leading zeros, no fraction.
    std::optional<std::int64_t> readInteger() {
        if (p_ == end_)
            return std::nullopt;
        const char* start = p_;
        const char* digits = *start == '-' ? start + 1 : start;
        const char* q = digits;
        while (q < end_ && *q >= '0' && *q <= '9')
            ++q;
        // A lone minus has no digits and "07" has a leading zero, so both are refused; "0" and
        // "-5" pass.
        if (q == digits || (*digits == '0' && q - digits > 1))
            return std::nullopt;
        if (q < end_ && (*q == '.' || *q == 'e' || *q == 'E'))
            return std::nullopt;
        std::int64_t value = 0;
        const auto [stop, error] = std::from_chars(start, q, value);
        // A literal beyond 64 bits, such as 9223372036854775808, reports an error here and is left
        // to the general reader.
        if (error != std::errc() || stop != q)
            return std::nullopt;
        p_ = q;
        return value;
    }

    std::optional<double> readReal() {
        if (p_ == end_)
            return std::nullopt;
        const char* start = p_;
        const char* q = start;
        // Takes in every character a number could hold, in any order. The grammar is settled
        // below: from_chars must use up the whole run, so "1-2" and "1e" fail because it stops
        // early.
        while (q < end_ && ((*q >= '0' && *q <= '9') || *q == '-' || *q == '+' || *q == '.' || *q == 'e' || *q == 'E'))
            ++q;
        // Leading zeros and forms outside the JSON grammar go to the general reader.
        const char* digits = *start == '-' ? start + 1 : start;
        if (q == digits || *digits < '0' || *digits > '9' || (*digits == '0' && digits + 1 < q && digits[1] != '.' &&
                                                               digits[1] != 'e' && digits[1] != 'E'))
            return std::nullopt;
        // from_chars would accept "1." and "1.e5", but JSON wants a digit after the point.
        const char* point = std::find(digits, q, '.');
        if (point != q && (point + 1 == q || point[1] < '0' || point[1] > '9'))
            return std::nullopt;
        double value = 0;
        const auto [stop, error] = std::from_chars(start, q, value);
        // A literal too large for a double, such as 1e999, is refused rather than turned into
        // infinity; infinities are stored as strings.
        if (error != std::errc() || stop != q || !std::isfinite(value))
            return std::nullopt;
        p_ = q;
        return value;
    }

    // Expects a code point up to 0x10FFFF that is no surrogate, which readString has made sure of.
    // For example 0xE9 takes the two-byte form: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
    static void appendUtf8(QByteArray& out, char32_t code) {
        if (code < 0x80) {
            out.append(static_cast<char>(code));
        } else if (code < 0x800) {
            out.append(static_cast<char>(0xC0 | (code >> 6)));
            out.append(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.append(static_cast<char>(0xE0 | (code >> 12)));
            out.append(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.append(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.append(static_cast<char>(0xF0 | (code >> 18)));
            out.append(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.append(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.append(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    // May stop partway through the digits on failure. That does no harm, as a nullopt here
    // abandons the whole row and the general reader starts again from the payload.
    std::optional<char32_t> readHex4() {
        if (end_ - p_ < 4)
            return std::nullopt;
        char32_t code = 0;
        for (int index = 0; index < 4; ++index) {
            const char c = *p_++;
            code <<= 4;
            if (c >= '0' && c <= '9')
                code |= static_cast<char32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                code |= static_cast<char32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                code |= static_cast<char32_t>(c - 'A' + 10);
            else
                return std::nullopt;
        }
        return code;
    }

    // A string's bytes with escapes resolved; nullopt on raw control characters, lone surrogates
    // and invalid UTF-8, which the general reader judges.
    std::optional<QByteArray> readString() {
        if (!take('"'))
            return std::nullopt;
        // Copies the stretch up to the first quote, backslash or control character in one go, so a
        // string without escapes needs a single append-free copy.
        const char* run = jsonPlainRunEnd(p_, end_, plainStringBytes);
        QByteArray out(p_, run - p_);
        p_ = run;
        while (p_ < end_) {
            const char c = *p_;
            if (c == '"') {
                ++p_;
                // Checked once over the finished bytes, since the plain runs are copied without a
                // look at their encoding.
                if (!QByteArrayView(out).isValidUtf8())
                    return std::nullopt;
                return out;
            }
            if (c != '\\')
                return std::nullopt; // a raw control character
            if (++p_ == end_)
                return std::nullopt;
            const char escaped = *p_++;
            switch (escaped) {
            case '"':
            case '\\':
            case '/':
                out.append(escaped);
                break;
            case 'b':
                out.append('\b');
                break;
            case 'f':
                out.append('\f');
                break;
            case 'n':
                out.append('\n');
                break;
            case 'r':
                out.append('\r');
                break;
            case 't':
                out.append('\t');
                break;
            case 'u': {
                std::optional<char32_t> code = readHex4();
                if (!code)
                    return std::nullopt;
                // A low surrogate may only follow a high one, which the next branch reads together
                // with it.
                if (*code >= 0xDC00 && *code <= 0xDFFF)
                    return std::nullopt;
                if (*code >= 0xD800 && *code <= 0xDBFF) {
                    if (!takeLiteral("\\u"))
                        return std::nullopt;
                    const std::optional<char32_t> low = readHex4();
                    if (!low || *low < 0xDC00 || *low > 0xDFFF)
                        return std::nullopt;
                    // Joins the pair into one code point: D83D and DE00 give 0x10000 + (0x3D <<
                    // 10) + 0x200 = 0x1F600.
                    code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
                }
                appendUtf8(out, *code);
                break;
            }
            default:
                return std::nullopt;
            }
            run = jsonPlainRunEnd(p_, end_, plainStringBytes);
            out.append(p_, run - p_);
            p_ = run;
        }
        // The text ended before the closing quote.
        return std::nullopt;
    }

    std::optional<SQLiteValue> readValue() {
        // This literal holds its own closing braces, so it returns at once; the other kinds share
        // the check for them at the end.
        if (takeLiteral("{\"null\":{}}"))
            return SQLiteValue::null();
        std::optional<SQLiteValue> value;
        if (takeLiteral("{\"integer\":{\"_0\":")) {
            if (const auto integer = readInteger())
                value = SQLiteValue::integer(*integer);
        } else if (takeLiteral("{\"real\":{\"_0\":")) {
            // JSON has no number for these values, so a quote here announces one of three names.
            // Any other string leaves the value empty and the row is refused below.
            if (p_ < end_ && *p_ == '"') {
                if (takeLiteral("\"NaN\""))
                    value = SQLiteValue::real(std::numeric_limits<double>::quiet_NaN());
                else if (takeLiteral("\"Infinity\""))
                    value = SQLiteValue::real(std::numeric_limits<double>::infinity());
                else if (takeLiteral("\"-Infinity\""))
                    value = SQLiteValue::real(-std::numeric_limits<double>::infinity());
            } else if (const auto real = readReal()) {
                value = SQLiteValue::real(*real);
            }
        } else if (takeLiteral("{\"text\":{\"_0\":")) {
            if (std::optional<QByteArray> text = readString())
                value = SQLiteValue::text(std::move(*text));
        } else if (takeLiteral("{\"blob\":{\"_0\":")) {
            if (std::optional<QByteArray> encoded = readString()) {
                auto decoded = QByteArray::fromBase64Encoding(*encoded, QByteArray::AbortOnBase64DecodingErrors);
                // encodeSpoolRow pads its Base64, so the length must be a multiple of four: "QQ=="
                // is the byte 0x41, while "QQ" goes to the general reader.
                if (decoded && encoded->size() % 4 == 0)
                    value = SQLiteValue::blob(std::move(*decoded));
            }
        } else if (takeLiteral("{\"largeText\":{\"_0\":")) {
            // For a large text or blob the spool holds only this number, not the content.
            if (const auto count = readInteger())
                value = SQLiteValue::largeText(*count);
        } else if (takeLiteral("{\"largeBlob\":{\"_0\":")) {
            if (const auto count = readInteger())
                value = SQLiteValue::largeBlob(*count);
        }
        // Also catches an unknown kind, for which no branch above has set a value.
        if (!value || !takeLiteral("}}"))
            return std::nullopt;
        return value;
    }

    const char* p_;
    const char* const end_;
};

} // namespace

// MARK: - Spool file

QuerySpoolFile::QuerySpoolFile(const QString& folder)
    : name_(QByteArray(spoolPrefix) + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toLatin1() +
            QByteArray(spoolSuffix)),
      path_(folder + u'/' + QString::fromLatin1(name_)) {
    // Registered before createLocked can make the file, so a sweep in this process cannot meet it
    // unlisted. The path is built from the name, which relies on name_ being declared before
    // path_.
    std::lock_guard guard(liveSpoolsLock());
    liveSpools().insert(name_);
}

QuerySpoolFile::~QuerySpoolFile() {
    // Closes the descriptor, and with it gives up the flock, while the name is still listed.
    // SQLite must be done with the file by now, since a sweep may open it once the name is gone.
    // The file itself stays unless removeQuietly was called.
    descriptor_.reset();
    std::lock_guard guard(liveSpoolsLock());
    liveSpools().remove(name_);
}

bool QuerySpoolFile::createLocked() {
    // Kept in the member because the flock lasts only while this descriptor is open.
    descriptor_ = FileDescriptor(createPrivateFile(path_));
    return lockNewFile(descriptor_.get());
}

void QuerySpoolFile::removeQuietly() const {
    // Takes away the names only: the descriptor, its lock and the entry among the live spools stay
    // until the destructor runs.
    const QByteArray native = QFile::encodeName(path_);
    ::unlink(native.constData());
    ::unlink((native + "-journal").constData());
}

void QuerySpoolFile::sweepStale() {
    try {
        const QString folder = privateTemporaryFolder();
        // Later steps work relative to this descriptor, so they stay in the folder opened here
        // even if its path comes to mean another one. The open fails if the folder itself is a
        // link.
        FileDescriptor directory(
            ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!directory.isValid())
            return;
        std::vector<QByteArray> names = entryNames(directory.get(), spoolPrefix);
        // Journals carry the prefix too, but end in "-journal" and drop out here; each is removed
        // only together with its spool.
        std::erase_if(names, [](const QByteArray& name) { return !name.endsWith(spoolSuffix); });
        // The live check must come first, so that removeIfUnlocked is not called for a file of
        // this process. The journal goes only once its spool is gone, as SQLite may still need the
        // journal of a spool in use.
        for (const QByteArray& name : names) {
            // A live executor holds its spool locked for as long as it uses it.
            if (!isLiveSpool(name) && removeIfUnlocked(directory.get(), name))
                ::unlinkat(directory.get(), (name + "-journal").constData(), 0);
        }
    } catch (...) {
        // Sweeping is housekeeping: nothing to report.
    }
}

// MARK: - Rows

void encodeSpoolRow(QList<SQLiteValue>& row, std::string& out) {
    out.clear(); // keeps the capacity for the next row
    // An integer 5 followed by a null becomes [{"integer":{"_0":5}},{"null":{}}].
    out.push_back('[');
    bool first = true;
    for (SQLiteValue& value : row) {
        if (!first)
            out.push_back(',');
        first = false;
        // Each case but Null leaves its two closing braces to the append after the switch. A new
        // kind needs a case here and a branch in SpoolRowReader::readValue.
        switch (value.kind()) {
        case SQLiteValue::Kind::Null:
            out.append("{\"null\":{}}");
            continue;
        case SQLiteValue::Kind::Integer:
            out.append("{\"integer\":{\"_0\":");
            appendInteger(out, value.integerValue());
            break;
        case SQLiteValue::Kind::LargeText:
            out.append("{\"largeText\":{\"_0\":");
            appendInteger(out, value.integerValue());
            break;
        case SQLiteValue::Kind::LargeBlob:
            out.append("{\"largeBlob\":{\"_0\":");
            appendInteger(out, value.integerValue());
            break;
        case SQLiteValue::Kind::Real: {
            out.append("{\"real\":{\"_0\":");
            const double real = value.realValue();
            if (std::isnan(real)) {
                out.append("\"NaN\"");
            } else if (std::isinf(real)) {
                out.append(real < 0 ? "\"-Infinity\"" : "\"Infinity\"");
            } else {
                appendReal(out, real);
            }
            break;
        }
        case SQLiteValue::Kind::Text:
            out.append("{\"text\":{\"_0\":");
            // Repairs the value in the row itself, so the caller holds what a later read returns:
            // the bytes 61 FF become 61 EF BF BD. Valid text skips the conversion.
            if (!QByteArrayView(value.bytes()).isValidUtf8())
                value = SQLiteValue::text(QString::fromUtf8(value.bytes()));
            appendJsonString(out, QByteArrayView(value.bytes()));
            break;
        case SQLiteValue::Kind::Blob:
            out.append("{\"blob\":{\"_0\":");
            // Base64 can contain a slash; the reader takes it plain or escaped and resolves it
            // before decoding.
            appendJsonString(out, QByteArrayView(value.bytes().toBase64()));
            break;
        }
        out.append("}}");
    }
    out.push_back(']');
#ifndef QT_NO_DEBUG
    // Compares after the loop, when invalid text in the row has already been replaced.
    Q_ASSERT(QByteArray::fromStdString(out) == writerRow(row));
#endif
}

QList<SQLiteValue> readSpoolRow(const QByteArray& payload, qsizetype expectedColumns) {
    if (std::optional<QList<SQLiteValue>> row = SpoolRowReader(payload).read(expectedColumns))
        return std::move(*row);
    // Reached with the untouched payload, however far the strict reader got. A JsonError from here
    // goes on to the caller.
    QList<SQLiteValue> row = decodeRow(payload);
#ifndef QT_NO_DEBUG
    // Only text the spool does not write itself takes the general reader.
    Q_ASSERT(writerRow(row) != payload);
#endif
    return row;
}

} // namespace orvik
