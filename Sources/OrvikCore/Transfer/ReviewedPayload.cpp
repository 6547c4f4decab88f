/*
 * Turns staged row changes into bytes and back. PayloadWriter appends to one reused buffer, and
 * its callers must write the parts in order: begin, the value lists, then the columns. In the
 * other direction, readPayload walks the bytes with a PayloadReader, refuses malformed ones and
 * returns a StagedView that points into them, so the bytes must outlive the view.
 * StagedChange::toPayload and fromPayload wrap both directions for callers that need values owning
 * their data.
 */
#include "OrvikCore/Transfer/ReviewedChanges.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Transfer/ReviewedPlan.h"

#include <QtEndian>

#include <sqlite3.h>

#include <bit>
#include <cstring>
#include <limits>

namespace orvik {

// A payload: one byte for the layout and whether `before` is present, then `before` (an update's),
// `after` and the column names. A list of values is its count, then per value one byte for its
// storage class and its payload: nothing for NULL, eight bytes for an integer, a real (its bits)
// or a deferred value's byte count, and a length and the bytes for a text or a blob. A column name
// is a length and its UTF-8. Counts and lengths are four bytes; every number is little-endian.

namespace {

constexpr char layoutInsertion = 0x10;
constexpr char layoutUpdate = 0x11;

// The storage class of a value.
namespace tag {
// The writer stores these numbers and the reader switches on them, so a change here makes payloads
// already staged unreadable.
constexpr char null = 0, integer = 1, real = 2, text = 3, blob = 4, largeText = 5, largeBlob = 6;
}

[[noreturn]] void invalidChange() {
    throw DatabaseError(QStringLiteral("Invalid staged change."), 1);
}

// A cursor over borrowed bytes: reads take from the front of `rest_` and throw when too little is
// left, so none goes past the end.
class PayloadReader {
public:
    explicit PayloadReader(QByteArrayView bytes) : rest_(bytes) {}

    bool atEnd() const { return rest_.isEmpty(); }
    const char* position() const { return rest_.data(); }

    char byte() {
        if (rest_.isEmpty())
            invalidChange();
        const char value = rest_.front();
        rest_ = rest_.sliced(1);
        return value;
    }
    std::uint64_t eight() { return qFromLittleEndian<std::uint64_t>(take(8).data()); }
    std::uint32_t four() { return qFromLittleEndian<std::uint32_t>(take(4).data()); }
    // The size often comes from the payload itself, so it is checked before slicing: a length of
    // 10 with 6 bytes left is refused.
    QByteArrayView take(qsizetype size) {
        if (size < 0 || size > rest_.size())
            invalidChange();
        const QByteArrayView taken = rest_.first(size);
        rest_ = rest_.sliced(size);
        return taken;
    }

    // Reads one list. A list holding just the integer 5 takes 13 bytes: four for the count 1, one
    // for the tag, eight for the number.
    void values(QVarLengthArray<reviewed::StagedValue, 16>& into) {
        const std::uint32_t count = four();
        // Every value takes at least its tag byte.
        if (count > std::uint64_t(rest_.size()))
            invalidChange();
        // Reached after the count has been held against the bytes left, so a wrong count of a
        // billion in a short payload cannot ask for that much memory.
        into.reserve(count);
        for (std::uint32_t index = 0; index < count; ++index) {
            reviewed::StagedValue value;
            const char kind = byte();
            switch (kind) {
            case tag::null:
                value.kind = SQLiteValue::Kind::Null;
                break;
            case tag::integer:
                value.kind = SQLiteValue::Kind::Integer;
                value.number = std::int64_t(eight());
                break;
            case tag::real:
                value.kind = SQLiteValue::Kind::Real;
                // Copies the bits rather than converting the number, so -0.0 and every fraction
                // come back exactly.
                value.real = std::bit_cast<double>(eight());
                break;
            case tag::text:
                value.kind = SQLiteValue::Kind::Text;
                value.bytes = take(four());
                break;
            case tag::blob:
                value.kind = SQLiteValue::Kind::Blob;
                value.bytes = take(four());
                break;
            case tag::largeText:
            case tag::largeBlob:
                value.kind = kind == tag::largeText ? SQLiteValue::Kind::LargeText : SQLiteValue::Kind::LargeBlob;
                value.number = std::int64_t(eight());
                // A count with its top bit set turns negative in the signed type, and no value has
                // such a size.
                if (value.number < 0)
                    invalidChange();
                break;
            default:
                invalidChange();
            }
            into.append(value);
        }
    }

    // Steps over the column names, checking their form.
    void columns() {
        // The count needs no check of its own: nothing is reserved for it, and one too large runs
        // out of bytes in take. A count of zero passes here, though the replay refuses it.
        const std::uint32_t count = four();
        for (std::uint32_t index = 0; index < count; ++index)
            if (!take(four()).isValidUtf8())
                invalidChange();
    }

private:
    QByteArrayView rest_;
};

} // namespace

SQLiteValue reviewed::StagedValue::value() const {
    switch (kind) {
    case SQLiteValue::Kind::Null:
        return SQLiteValue::null();
    case SQLiteValue::Kind::Integer:
        return SQLiteValue::integer(number);
    case SQLiteValue::Kind::Real:
        return SQLiteValue::real(real);
    case SQLiteValue::Kind::Text:
        // Copies the bytes, so the result stays valid after the payload is gone.
        return SQLiteValue::text(bytes.toByteArray());
    case SQLiteValue::Kind::Blob:
        return SQLiteValue::blob(bytes.toByteArray());
    case SQLiteValue::Kind::LargeText:
        return SQLiteValue::largeText(number);
    case SQLiteValue::Kind::LargeBlob:
        return SQLiteValue::largeBlob(number);
    }
    return SQLiteValue::null();
}

// Decodes the names anew on each call, from bytes readPayload has already checked. A view that was
// not filled by readPayload has no bytes here, and the read of the count throws.
QStringList reviewed::StagedView::columnNames() const {
    PayloadReader reader(columns);
    QStringList names;
    const std::uint32_t count = reader.four();
    for (std::uint32_t index = 0; index < count; ++index)
        names.append(QString::fromUtf8(reader.take(reader.four())));
    return names;
}

reviewed::StagedView reviewed::readPayload(QByteArrayView payload) {
    PayloadReader reader(payload);
    StagedView view;
    const char layout = reader.byte();
    // The whole byte is compared, so an unknown layout is refused instead of being taken for an
    // insertion.
    if (layout != layoutInsertion && layout != layoutUpdate)
        invalidChange();
    view.update = layout == layoutUpdate;
    if (view.update)
        reader.values(view.before);
    reader.values(view.after);
    // Marks where the column section starts, before the reader steps over it.
    const char* columns = reader.position();
    reader.columns();
    // Bytes left after the last name mean that this is not exactly one payload.
    if (!reader.atEnd())
        invalidChange();
    // Covers the count, the lengths and the names: 10 bytes for the single name "id". Replay uses
    // these bytes as the key of its prepared statements.
    view.columns = QByteArrayView(columns, payload.data() + payload.size() - columns);
    return view;
}

void reviewed::PayloadWriter::begin(bool update) {
    // Empties the buffer but keeps its memory for the next payload. A view taken from payload()
    // before this no longer holds.
    buffer_.resize(0);
    buffer_.append(update ? layoutUpdate : layoutInsertion);
}

void reviewed::PayloadWriter::bytes(const void* data, qsizetype size) {
    buffer_.append(static_cast<const char*>(data), size);
}

// Writes the four-byte number used for value counts, name counts and byte lengths alike.
void reviewed::PayloadWriter::beginValues(qsizetype count) {
    const auto value = qToLittleEndian(std::uint32_t(count));
    bytes(&value, 4);
}

// A negative integer travels as its two's complement bits: -1 becomes eight 0xFF bytes, and the
// reader's cast to a signed type gives -1 back.
void reviewed::PayloadWriter::number(char tag, std::uint64_t payload) {
    buffer_.append(tag);
    payload = qToLittleEndian(payload);
    bytes(&payload, 8);
}

void reviewed::PayloadWriter::sized(char tag, const void* payload, qsizetype size) {
    buffer_.append(tag);
    beginValues(size);
    // An empty value may come with a null pointer; its zero length is already written.
    if (size > 0)
        bytes(payload, size);
}

// Uses the same tags and forms as cell, so a value gives the same bytes whether it comes from a
// SQLiteValue or straight from a row.
void reviewed::PayloadWriter::value(const SQLiteValue& value) {
    switch (value.kind()) {
    case SQLiteValue::Kind::Null:
        buffer_.append(tag::null);
        break;
    case SQLiteValue::Kind::Integer:
        number(tag::integer, std::uint64_t(value.integerValue()));
        break;
    case SQLiteValue::Kind::Real:
        number(tag::real, std::bit_cast<std::uint64_t>(value.realValue()));
        break;
    case SQLiteValue::Kind::Text:
        sized(tag::text, value.bytes().constData(), value.bytes().size());
        break;
    case SQLiteValue::Kind::Blob:
        sized(tag::blob, value.bytes().constData(), value.bytes().size());
        break;
    case SQLiteValue::Kind::LargeText:
        number(tag::largeText, std::uint64_t(value.byteCount()));
        break;
    case SQLiteValue::Kind::LargeBlob:
        number(tag::largeBlob, std::uint64_t(value.byteCount()));
        break;
    }
}

void reviewed::PayloadWriter::cell(const SQLiteStatement& statement, int column) {
    sqlite3_value* value = sqlite3_column_value(statement.handle(), column);
    switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
        number(tag::integer, std::uint64_t(sqlite3_value_int64(value)));
        break;
    case SQLITE_FLOAT:
        number(tag::real, std::bit_cast<std::uint64_t>(sqlite3_value_double(value)));
        break;
    case SQLITE_TEXT: {
        // The text is fetched before its length, because the call may convert it to UTF-8 and the
        // length must be that of the converted bytes.
        const unsigned char* text = sqlite3_value_text(value);
        sized(tag::text, text, sqlite3_value_bytes(value));
        break;
    }
    case SQLITE_BLOB: {
        const void* data = sqlite3_value_blob(value);
        sized(tag::blob, data, sqlite3_value_bytes(value));
        break;
    }
    default:
        buffer_.append(tag::null);
        break;
    }
}

void reviewed::PayloadWriter::columns(const QStringList& names) {
    beginValues(names.size());
    for (const QString& name : names) {
        const QByteArray utf8 = name.toUtf8();
        beginValues(utf8.size());
        bytes(utf8.constData(), utf8.size());
    }
}

void reviewed::PayloadWriter::change(const StagedChange& change) {
    // The layout byte and the list written below depend on the same test; if they disagreed, the
    // reader would take `after` for `before`.
    begin(change.before.has_value());
    const auto list = [this](const QList<SQLiteValue>& values) {
        beginValues(values.size());
        for (const SQLiteValue& each : values)
            value(each);
    };
    if (change.before)
        list(*change.before);
    list(change.after);
    columns(change.columns);
}

QByteArray StagedChange::toPayload() const {
    reviewed::PayloadWriter writer;
    writer.change(*this);
    // Copied out, because the writer and its buffer end with this call.
    return writer.payload().toByteArray();
}

StagedChange StagedChange::fromPayload(QByteArrayView payload) {
    const reviewed::StagedView view = reviewed::readPayload(payload);
    StagedChange change;
    const auto values = [](const QVarLengthArray<reviewed::StagedValue, 16>& from) {
        QList<SQLiteValue> list;
        list.reserve(from.size());
        for (const reviewed::StagedValue& value : from)
            list.append(value.value());
        return list;
    };
    // `before` stays unset for an insertion, not an empty list, since change() tells the two kinds
    // apart by its presence.
    if (view.update)
        change.before = values(view.before);
    change.after = values(view.after);
    change.columns = view.columnNames();
    return change;
}

} // namespace orvik
