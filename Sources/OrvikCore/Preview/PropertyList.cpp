/*
 * Reads property lists in binary and XML form into one Value tree and writes such a tree as XML.
 * For a binary list, BinaryWalk has to open the trailer first; its check or read then follows
 * object references from the top object. XML input goes through a pull parser in XmlPlistReader,
 * and XmlWriter produces the output text. Limits on objects, nesting and size are applied along
 * the way, and a failure anywhere gives up the entire list, so callers get nullopt or false and
 * not a partial result. Dates travel between the parts as seconds from the start of 2001, UTC.
 */
#include "OrvikCore/Preview/PropertyList.h"

#include <QLocale>
#include <QXmlStreamReader>

#include <bit>
#include <cmath>
#include <utility>

namespace orvik::PropertyList {

namespace {

// ---- Binary property lists ------------------------------------------------------------------

bool validWidth(std::uint64_t width) {
    return width == 1 || width == 2 || width == 4 || width == 8;
}

// A big-endian unsigned number read in place: valid only when its width is 1, 2, 4 or 8 bytes,
// it lies wholly inside the data, and (for 8 bytes) its top bit is clear.
std::optional<std::uint64_t> number(QByteArrayView data, std::uint64_t position, std::uint64_t width) {
    const auto size = static_cast<std::uint64_t>(data.size());
    // Compared by subtraction, because position + width could wrap around for a huge position and
    // pass the test.
    if (!validWidth(width) || position > size || width > size - position)
        return std::nullopt;
    std::uint64_t value = 0;
    for (std::uint64_t i = 0; i < width; ++i)
        value = value << 8 | static_cast<std::uint8_t>(data[static_cast<qsizetype>(position + i)]);
    if (width == 8 && (value >> 63) != 0)
        return std::nullopt;
    return value;
}

// The same, for payload bytes that are known to lie inside the data; all 64 bits are kept.
std::uint64_t rawNumber(QByteArrayView data, std::uint64_t position, std::uint64_t width) {
    // The top bit has to survive here, as it is the sign of an eight-byte integer, real or date.
    // Nothing is range-checked, so callers test the span with fits first.
    std::uint64_t value = 0;
    for (std::uint64_t i = 0; i < width; ++i)
        value = value << 8 | static_cast<std::uint8_t>(data[static_cast<qsizetype>(position + i)]);
    return value;
}

// The header of one object as enter decodes it. What length means depends on the kind: an exponent
// of two for the width of integers, reals and dates, bytes for data and ASCII strings, code units
// for UTF-16 strings, items for arrays and sets, pairs for dictionaries.
struct Object {
    std::uint8_t marker = 0;
    std::uint64_t length = 0; // the inline length, or the extended length when one follows
    // Position of the first content byte, past the marker and past an extended length if there is
    // one.
    std::uint64_t payload = 0;
};

// One walk over a binary property list, shared by the check and the reader so both see the same
// offsets and limits.
class BinaryWalk {
public:
    explicit BinaryWalk(QByteArrayView data) : data_(data) {}

    // Reads the 32 bytes at the end of the data: the two widths at bytes 6 and 7, then the object
    // count, the top object's index and the position of the offset table as eight-byte numbers. It
    // has to return true before objects are entered.
    bool openTrailer() {
        // Eight bytes of header and 32 of trailer are the least a list can have.
        if (data_.size() < 40)
            return false;
        const auto trailer = static_cast<std::uint64_t>(data_.size() - 32);
        offsetWidth_ = static_cast<std::uint8_t>(data_[static_cast<qsizetype>(trailer + 6)]);
        referenceWidth_ = static_cast<std::uint8_t>(data_[static_cast<qsizetype>(trailer + 7)]);
        const auto count = number(data_, trailer + 8, 8);
        const auto top = number(data_, trailer + 16, 8);
        const auto table = number(data_, trailer + 24, 8);
        // Bounding the count here also keeps its product with the offset width, further down, from
        // overflowing.
        if (!count || *count < 1 || *count > static_cast<std::uint64_t>(Limits::objects))
            return false;
        if (!top || *top >= *count)
            return false;
        if (!table || *table < 8)
            return false;
        if (!validWidth(offsetWidth_) || !validWidth(referenceWidth_))
            return false;
        // The whole offset table has to end before the trailer. With the trailer at 68 and the
        // table at 60, eight one-byte offsets fit and nine do not.
        if (*table > trailer || *count * offsetWidth_ > trailer - *table)
            return false;
        objectCount_ = *count;
        topObject_ = *top;
        table_ = *table;
        return true;
    }

    std::uint64_t topObject() const { return topObject_; }

    // Counts a visit of object `index` at `level` and finds its marker, length and payload.
    std::optional<Object> enter(std::uint64_t index, int level) {
        // Visits are counted, not distinct objects: one object referenced from ten places costs
        // ten. This bounds the work when shared containers multiply, and a reference cycle ends at
        // this limit or at the nesting limit.
        ++visits_;
        if (visits_ > Limits::objects || level > Limits::nesting || index >= objectCount_)
            return std::nullopt;
        // With the table at 60 and two-byte offsets, the entry of object 3 is read from bytes 66
        // and 67.
        const auto offset = number(data_, table_ + index * offsetWidth_, offsetWidth_);
        // An object has to start after the header and before the offset table.
        if (!offset || *offset < 8 || *offset >= table_)
            return std::nullopt;
        Object object;
        object.marker = static_cast<std::uint8_t>(data_[static_cast<qsizetype>(*offset)]);
        object.length = object.marker & 0x0F;
        object.payload = *offset + 1;
        const int kind = object.marker >> 4;
        // In these kinds a low nibble of 15 announces an extended length. In the others the nibble
        // selects a simple value or a width, so 15 has no such meaning there.
        const bool sized = kind == 4 || kind == 5 || kind == 6 || kind == 0xA || kind == 0xC || kind == 0xD;
        if (sized && object.length == 15) {
            if (object.payload >= table_)
                return std::nullopt;
            const auto lengthMarker = static_cast<std::uint8_t>(data_[static_cast<qsizetype>(object.payload)]);
            if (lengthMarker < 0x10 || lengthMarker > 0x13)
                return std::nullopt;
            // The length is itself stored like an integer object. After marker 0x5F, the bytes
            // 0x10 0x14 give width 1 and length 20, and the payload starts three bytes after the
            // object's offset.
            const std::uint64_t width = std::uint64_t{1} << (lengthMarker & 0x0F);
            const auto length = number(data_, object.payload + 1, width);
            if (!length || *length > static_cast<std::uint64_t>(Limits::extendedLength))
                return std::nullopt;
            object.length = *length;
            object.payload += 1 + width;
        }
        return object;
    }

    // Whether `bytes` bytes from `position` end no later than the offset table starts.
    bool fits(std::uint64_t position, std::uint64_t bytes) const {
        return position <= table_ && bytes <= table_ - position;
    }

    // Whether `count` references from `position` fit; at most 2,048 per container.
    bool referencesFit(std::uint64_t position, std::uint64_t count) const {
        // The count is tested before it is multiplied. A dictionary passes its keys and values
        // together, so one entry uses up two of the allowed elements.
        return count <= static_cast<std::uint64_t>(Limits::elements) && fits(position, count * referenceWidth_);
    }

    std::optional<std::uint64_t> reference(std::uint64_t position, std::uint64_t k) const {
        // The index found is not compared with the object count here; enter does that when the
        // reference is followed.
        return number(data_, position + k * referenceWidth_, referenceWidth_);
    }

    QByteArrayView data() const { return data_; }

    // The structural check of one object and everything it refers to.
    bool check(std::uint64_t index, int level) {
        // Looks at structure alone. The characters of a string and the type of a dictionary key
        // are not examined, so a list that passes can still be refused by read.
        const auto object = enter(index, level);
        if (!object)
            return false;
        const std::uint8_t marker = object->marker;
        const std::uint64_t length = object->length;
        const std::uint64_t payload = object->payload;
        // The low nibble stands for the simple value itself: 0 is null, 8 false and 9 true.
        if (marker <= 0x0F)
            return length == 0 || length == 8 || length == 9;
        // Integers and reals of 1, 2, 4 or 8 bytes. This is wider than read, which takes reals of
        // four and eight bytes only.
        if (marker <= 0x2F)
            return length <= 3 && fits(payload, std::uint64_t{1} << length);
        if (marker <= 0x3F)
            return length == 3 && fits(payload, 8);
        if (marker <= 0x5F)
            return fits(payload, length);
        if (marker <= 0x6F)
            return fits(payload, 2 * length);
        std::uint64_t references = 0;
        // A dictionary stores its key references and then its value references as one run, so both
        // halves are walked alike.
        if ((marker >= 0xA0 && marker <= 0xAF) || (marker >= 0xC0 && marker <= 0xCF))
            references = length;
        else if (marker >= 0xD0 && marker <= 0xDF)
            references = 2 * length;
        else
            return false;
        if (!referencesFit(payload, references))
            return false;
        for (std::uint64_t k = 0; k < references; ++k) {
            const auto child = reference(payload, k);
            if (!child || !check(*child, level + 1))
                return false;
        }
        return true;
    }

    // Reads one object; refuses what the check refuses and the kinds that have no XML form.
    std::optional<Value> read(std::uint64_t index, int level) {
        // Entering through the same method as check applies the same visit, nesting and offset
        // limits, so read does not depend on an earlier check.
        const auto object = enter(index, level);
        if (!object)
            return std::nullopt;
        switch (object->marker >> 4) {
        case 0x0:
            return readSimple(object->marker);
        case 0x1:
            return readInteger(*object);
        case 0x2:
            return readReal(*object);
        case 0x3:
            return readDate(*object);
        case 0x4:
            return readData(*object);
        case 0x5:
            return readAsciiString(*object);
        case 0x6:
            return readUtf16String(*object);
        case 0xA:
        case 0xC:
            return readArray(*object, level);
        case 0xD:
            return readDictionary(*object, level);
        default:
            return std::nullopt;
        }
    }

private:
    // Null, false and true.
    static std::optional<Value> readSimple(std::uint8_t marker) {
        Value value;
        // A null is a Value left at its defaults. It can be read, but the XML writer refuses it.
        if (marker == 0x00)
            return value;
        if (marker == 0x08 || marker == 0x09) {
            value.kind = Value::Kind::Boolean;
            value.boolean = marker == 0x09;
            return value;
        }
        return std::nullopt;
    }

    std::optional<Value> readInteger(const Object& object) const {
        if (object.length > 3 || !fits(object.payload, std::uint64_t{1} << object.length))
            return std::nullopt;
        // Four 0xFF bytes give 4294967295, while eight give -1.
        const std::uint64_t width = std::uint64_t{1} << object.length;
        Value value;
        value.kind = Value::Kind::Integer;
        // One to four bytes are unsigned; eight bytes are a signed (two's complement) number.
        value.integer = std::bit_cast<std::int64_t>(rawNumber(data_, object.payload, width));
        return value;
    }

    std::optional<Value> readReal(const Object& object) const {
        Value value;
        // A four-byte real is widened to double, which keeps its value exactly.
        if (object.length == 2 && fits(object.payload, 4))
            value.real = std::bit_cast<float>(static_cast<std::uint32_t>(rawNumber(data_, object.payload, 4)));
        else if (object.length == 3 && fits(object.payload, 8))
            value.real = std::bit_cast<double>(rawNumber(data_, object.payload, 8));
        else
            return std::nullopt;
        value.kind = Value::Kind::Real;
        return value;
    }

    std::optional<Value> readDate(const Object& object) const {
        // The seconds are stored as they are, even when not finite or far out of range; formatDate
        // refuses those when the value is written.
        if (object.length != 3 || !fits(object.payload, 8))
            return std::nullopt;
        Value value;
        value.kind = Value::Kind::Date;
        value.real = std::bit_cast<double>(rawNumber(data_, object.payload, 8));
        return value;
    }

    std::optional<Value> readData(const Object& object) {
        // The span is tested first, since sliced requires a range inside the data, and the budget
        // is charged before the bytes are copied.
        if (!fits(object.payload, object.length) || !spend(object.length))
            return std::nullopt;
        Value value;
        value.kind = Value::Kind::Data;
        value.data =
            data_.sliced(static_cast<qsizetype>(object.payload), static_cast<qsizetype>(object.length)).toByteArray();
        return value;
    }

    // A string of ASCII bytes; a byte above 0x7F refuses it.
    std::optional<Value> readAsciiString(const Object& object) {
        if (!fits(object.payload, object.length) || !spend(object.length))
            return std::nullopt;
        const QByteArrayView bytes =
            data_.sliced(static_cast<qsizetype>(object.payload), static_cast<qsizetype>(object.length));
        for (const char byte : bytes)
            if (static_cast<std::uint8_t>(byte) > 0x7F)
                return std::nullopt;
        Value value;
        value.kind = Value::Kind::String;
        value.string = QString::fromLatin1(bytes);
        return value;
    }

    // A string of big-endian UTF-16 code units.
    std::optional<Value> readUtf16String(const Object& object) {
        // Each unit takes two bytes but is charged once. Unpaired surrogates are kept as they are,
        // and the XML writer refuses them later.
        if (!fits(object.payload, 2 * object.length) || !spend(object.length))
            return std::nullopt;
        Value value;
        value.kind = Value::Kind::String;
        value.string.resize(static_cast<qsizetype>(object.length));
        for (std::uint64_t k = 0; k < object.length; ++k)
            value.string[static_cast<qsizetype>(k)] =
                QChar(static_cast<char16_t>(rawNumber(data_, object.payload + 2 * k, 2)));
        return value;
    }

    // An array or a set, read as an array.
    std::optional<Value> readArray(const Object& object, int level) {
        // Tested before the reserve below, so a false length cannot cause a large allocation.
        if (!referencesFit(object.payload, object.length))
            return std::nullopt;
        Value value;
        value.kind = Value::Kind::Array;
        value.array.reserve(static_cast<std::size_t>(object.length));
        for (std::uint64_t k = 0; k < object.length; ++k) {
            const auto child = reference(object.payload, k);
            if (!child)
                return std::nullopt;
            auto item = read(*child, level + 1);
            if (!item)
                return std::nullopt;
            value.array.push_back(std::move(*item));
        }
        return value;
    }

    std::optional<Value> readDictionary(const Object& object, int level) {
        const std::uint64_t length = object.length;
        if (!referencesFit(object.payload, 2 * length))
            return std::nullopt;
        Value value;
        value.kind = Value::Kind::Dictionary;
        value.dictionary.resize(static_cast<std::size_t>(length));
        // Keys first, then values, in the order the check visits them.
        for (std::uint64_t k = 0; k < 2 * length; ++k) {
            const auto child = reference(object.payload, k);
            if (!child)
                return std::nullopt;
            auto item = read(*child, level + 1);
            if (!item)
                return std::nullopt;
            auto& entry = value.dictionary[static_cast<std::size_t>(k % length)];
            if (k < length) {
                if (item->kind != Value::Kind::String)
                    return std::nullopt;
                entry.key = std::move(item->string);
            } else {
                entry.value = std::move(*item);
            }
        }
        return value;
    }

    // Every byte or character of a string or data becomes at least one byte of XML, so a list
    // holding more than the output limit can be refused before it is copied.
    bool spend(std::uint64_t units) {
        payloadUnits_ += units;
        // The total covers the whole walk, so many small strings are refused just as one large one
        // is.
        return payloadUnits_ <= static_cast<std::uint64_t>(Limits::output);
    }

    QByteArrayView data_;
    std::uint64_t offsetWidth_ = 0;
    std::uint64_t referenceWidth_ = 0;
    // Zero until openTrailer succeeds, which makes enter refuse whatever index it is given before
    // that.
    std::uint64_t objectCount_ = 0;
    std::uint64_t topObject_ = 0;
    std::uint64_t table_ = 0;
    // This counter and the one below are not reset, so a walk serves a single check or a single
    // read.
    std::int64_t visits_ = 0;
    std::uint64_t payloadUnits_ = 0;
};

// ---- Dates ------------------------------------------------------------------------------------

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, which puts the leap day at the end of the year. January and
    // February therefore belong to the year before.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first to round down: year -1
    // falls in era -1, not 0.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // The term (153 * m + 2) / 5 gives the days before month m counted from March: 0, 31, 61 and
    // so on.
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 years have 146,097 days, and 719,468 days lie between 1 March of year 0 and 1970-01-01.
    // For 2001-01-01 the era is 5 and the day of the era 306, which gives 730485 + 306 - 719468 =
    // 11323.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

constexpr Civil civilFromDays(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days passed so far, so that dividing by 365 gives the year. The last term
    // keeps the final day of an era, 146096, in year 399 instead of 400.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shifted = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    // Month 0 of the shifted year is March, so 10 and 11 are January and February, and the
    // calendar year is then one higher.
    const unsigned month = shifted < 10 ? shifted + 3 : shifted - 9;
    return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

constexpr std::int64_t referenceDay = daysFromCivil(2001, 1, 1);
constexpr std::int64_t secondsPerDay = 86400;
// The range is years 1 to 9999, which keeps the year at four digits and matches what parseDate
// accepts.
constexpr std::int64_t earliestSecond = (daysFromCivil(1, 1, 1) - referenceDay) * secondsPerDay;
constexpr std::int64_t latestSecond = (daysFromCivil(10000, 1, 1) - referenceDay) * secondsPerDay - 1;

std::optional<QByteArray> formatDate(double seconds) {
    if (!std::isfinite(seconds))
        return std::nullopt;
    // Fractions are dropped toward the past, also before 2001. The range test comes before the
    // cast, because converting a double that does not fit an integer is undefined.
    const double whole = std::floor(seconds);
    if (whole < static_cast<double>(earliestSecond) || whole > static_cast<double>(latestSecond))
        return std::nullopt;
    const auto total = static_cast<std::int64_t>(whole);
    // Rounds down for negative totals. An input of -0.5 has a total of -1, giving day -1 and
    // second 86399 of that day: 2000-12-31T23:59:59Z.
    const std::int64_t dayIndex = (total >= 0 ? total : total - (secondsPerDay - 1)) / secondsPerDay;
    const std::int64_t ofDay = total - dayIndex * secondsPerDay;
    const Civil civil = civilFromDays(dayIndex + referenceDay);
    return QStringLiteral("%1-%2-%3T%4:%5:%6Z")
        .arg(civil.year, 4, 10, QLatin1Char('0'))
        .arg(civil.month, 2, 10, QLatin1Char('0'))
        .arg(civil.day, 2, 10, QLatin1Char('0'))
        .arg(ofDay / 3600, 2, 10, QLatin1Char('0'))
        .arg(ofDay / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(ofDay % 60, 2, 10, QLatin1Char('0'))
        .toLatin1();
}

std::optional<double> parseDate(QStringView text) {
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20)
        return std::nullopt;
    static constexpr char pattern[] = "dddd-dd-ddTdd:dd:ddZ";
    // After this loop the digits are known to be ASCII and in place, so field can convert them
    // without tests of its own.
    for (qsizetype i = 0; i < 20; ++i) {
        const char16_t unit = text[i].unicode();
        if (pattern[i] == 'd' ? (unit < u'0' || unit > u'9') : unit != static_cast<char16_t>(pattern[i]))
            return std::nullopt;
    }
    const auto field = [&](qsizetype from, qsizetype count) {
        unsigned result = 0;
        for (qsizetype i = from; i < from + count; ++i)
            result = result * 10 + (text[i].unicode() - u'0');
        return result;
    };
    const unsigned year = field(0, 4);
    const unsigned month = field(5, 2);
    const unsigned day = field(8, 2);
    const unsigned hour = field(11, 2);
    const unsigned minute = field(14, 2);
    const unsigned second = field(17, 2);
    // The upper limit of the day is left to the round trip below. A leap second, written as 60, is
    // refused.
    if (year < 1 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const std::int64_t days = daysFromCivil(year, month, day);
    // An excess day rolls over into a later month and comes back smaller: 30 February 2023 becomes
    // 2 March, and 2 is not 30.
    if (civilFromDays(days).day != day) // 30 February and the like
        return std::nullopt;
    // 2001-01-02T00:00:01Z gives one day and one second, 86401.
    return static_cast<double>((days - referenceDay) * secondsPerDay + hour * 3600 + minute * 60 + second);
}

// The text of a real element: a decimal number, "nan" or an infinity, in any case.
std::optional<double> parseReal(QStringView trimmed) {
    // The special values are matched by name first, which covers the spellings the writer uses.
    if (trimmed.compare(u"nan", Qt::CaseInsensitive) == 0)
        return std::nan("");
    if (trimmed.compare(u"+infinity", Qt::CaseInsensitive) == 0 || trimmed.compare(u"infinity", Qt::CaseInsensitive) == 0)
        return HUGE_VAL;
    if (trimmed.compare(u"-infinity", Qt::CaseInsensitive) == 0)
        return -HUGE_VAL;
    bool ok = false;
    const double real = trimmed.toDouble(&ok);
    // The finite test refuses other spellings of infinity that the conversion itself takes, such
    // as "inf".
    if (!ok || !std::isfinite(real))
        return std::nullopt;
    return real;
}

// The bytes of a data element's base64 text; white space is skipped, anything outside ASCII
// refuses it.
std::optional<QByteArray> decodeData(const QString& content) {
    QByteArray base64;
    base64.reserve(content.size());
    for (const QChar c : content) {
        // The strict decoder below would refuse white space, and the writer's own output has line
        // breaks and tabs inside the data.
        if (c == u' ' || c == u'\t' || c == u'\n' || c == u'\r')
            continue;
        // Without this test the cast to char would drop the high byte and turn U+0141 into a valid
        // "A".
        if (c.unicode() > 0x7F)
            return std::nullopt;
        base64 += static_cast<char>(c.unicode());
    }
    // By default Qt skips characters that are not base64; this option makes them an error.
    auto decoded = QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return std::move(*decoded);
}

// ---- XML property lists -------------------------------------------------------------------------

class XmlPlistReader {
public:
    // Without namespace processing, element names are compared exactly as they are written.
    explicit XmlPlistReader(const QString& text) : xml_(text) { xml_.setNamespaceProcessing(false); }

    // Accepts a plist element around exactly one value and nothing after it. An empty plist fails,
    // because its end tag comes where a start tag is required.
    std::optional<Value> document() {
        if (next() != QXmlStreamReader::StartElement || xml_.qualifiedName() != u"plist")
            return std::nullopt;
        if (next() != QXmlStreamReader::StartElement)
            return std::nullopt;
        auto value = read(0);
        if (!value || next() != QXmlStreamReader::EndElement || next() != QXmlStreamReader::EndDocument
            || xml_.hasError())
            return std::nullopt;
        return value;
    }

private:
    // The next token that matters between elements; anything that cannot appear in a property
    // list (a document type, an entity reference, text other than white space) reads as Invalid.
    QXmlStreamReader::TokenType next() {
        for (;;) {
            switch (xml_.readNext()) {
            case QXmlStreamReader::StartDocument:
            case QXmlStreamReader::Comment:
            case QXmlStreamReader::ProcessingInstruction:
                continue;
            case QXmlStreamReader::Characters:
                // Indentation between elements arrives as character tokens and is passed over;
                // other text there makes the list invalid.
                if (xml_.isWhitespace())
                    continue;
                return QXmlStreamReader::Invalid;
            case QXmlStreamReader::StartElement:
            case QXmlStreamReader::EndElement:
            case QXmlStreamReader::EndDocument:
                return xml_.tokenType();
            default:
                return QXmlStreamReader::Invalid;
            }
        }
    }

    // The text of the current element up to its end tag; no element may start inside.
    std::optional<QString> text() {
        // The text can arrive in several pieces, for instance around a comment, so they are
        // joined. As start tags are refused, the first end tag is the element's own, and the
        // reader is left standing on it.
        QString result;
        for (;;) {
            switch (xml_.readNext()) {
            case QXmlStreamReader::Characters:
                result += xml_.text();
                continue;
            case QXmlStreamReader::Comment:
            case QXmlStreamReader::ProcessingInstruction:
                continue;
            case QXmlStreamReader::EndElement:
                return result;
            default:
                return std::nullopt;
            }
        }
    }

    // Dictionary keys are counted too, in line with the binary form, where a key is an object of
    // its own.
    bool count() { return ++objects_ <= Limits::objects; }

    // Reads the value whose start tag is the current token.
    std::optional<Value> read(int level) {
        if (level > Limits::nesting || !count())
            return std::nullopt;
        const QString name = xml_.qualifiedName().toString();
        if (name == u"dict")
            return readDictionary(level);
        if (name == u"array")
            return readArray(level);
        if (name == u"true" || name == u"false") {
            // The reader still has to move to the end tag, which also comes for a self-closing
            // element. Text or a child element inside refuses the value.
            if (next() != QXmlStreamReader::EndElement)
                return std::nullopt;
            Value value;
            value.kind = Value::Kind::Boolean;
            value.boolean = name == u"true";
            return value;
        }
        // Unknown element names also come this way and are refused at the end of readText.
        auto content = text();
        if (!content)
            return std::nullopt;
        return readText(name, std::move(*content));
    }

    // The entries of a dictionary up to its end tag, each a key element and the value after it.
    std::optional<Value> readDictionary(int level) {
        Value value;
        value.kind = Value::Kind::Dictionary;
        for (;;) {
            // A key has to be followed by a value; an end tag straight after it refuses the
            // dictionary. Repeated keys are kept as separate entries in document order.
            const auto token = next();
            if (token == QXmlStreamReader::EndElement)
                return value;
            if (token != QXmlStreamReader::StartElement || xml_.qualifiedName() != u"key" || !count())
                return std::nullopt;
            auto key = text();
            if (!key || next() != QXmlStreamReader::StartElement)
                return std::nullopt;
            auto item = read(level + 1);
            if (!item)
                return std::nullopt;
            value.dictionary.push_back(Entry{std::move(*key), std::move(*item)});
        }
    }

    std::optional<Value> readArray(int level) {
        Value value;
        value.kind = Value::Kind::Array;
        for (;;) {
            const auto token = next();
            if (token == QXmlStreamReader::EndElement)
                return value;
            if (token != QXmlStreamReader::StartElement)
                return std::nullopt;
            auto item = read(level + 1);
            if (!item)
                return std::nullopt;
            value.array.push_back(std::move(*item));
        }
    }

    // A value written as the text of its element `name`: a string, an integer, a real, a date or
    // base64 data.
    static std::optional<Value> readText(const QString& name, QString content) {
        Value value;
        // A string keeps its white space exactly, whereas the numbers and dates below are trimmed.
        if (name == u"string") {
            value.kind = Value::Kind::String;
            value.string = std::move(content);
            return value;
        }
        if (name == u"integer") {
            bool ok = false;
            value.kind = Value::Kind::Integer;
            // Base 10 refuses a form such as 0x1F. Empty text and numbers outside the signed
            // 64-bit range fail too.
            value.integer = QStringView(content).trimmed().toLongLong(&ok, 10);
            return ok ? std::optional<Value>(std::move(value)) : std::nullopt;
        }
        if (name == u"real") {
            const auto real = parseReal(QStringView(content).trimmed());
            if (!real)
                return std::nullopt;
            value.kind = Value::Kind::Real;
            value.real = *real;
            return value;
        }
        if (name == u"date") {
            const auto seconds = parseDate(QStringView(content).trimmed());
            if (!seconds)
                return std::nullopt;
            value.kind = Value::Kind::Date;
            value.real = *seconds;
            return value;
        }
        if (name == u"data") {
            auto decoded = decodeData(content);
            if (!decoded)
                return std::nullopt;
            value.kind = Value::Kind::Data;
            value.data = std::move(*decoded);
            return value;
        }
        return std::nullopt;
    }

    QXmlStreamReader xml_;
    std::int64_t objects_ = 0;
};

// ---- The canonical writer -------------------------------------------------------------------------

bool isXmlCharacter(char32_t c) {
    // Leaves out the surrogates, U+FFFE, U+FFFF and the control characters XML 1.0 cannot hold
    // even as references.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD)
        || (c >= 0x10000 && c <= 0x10FFFF);
}

// Appends to one buffer while walking the value. After a failure the buffer holds an unfinished
// document, which write discards by returning nullopt.
class XmlWriter {
public:
    std::optional<QByteArray> write(const Value& value) {
        out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        out_ += standardDoctype;
        out_ += "\n<plist version=\"1.0\">\n";
        if (!value_(value, 0))
            return std::nullopt;
        out_ += "</plist>\n";
        // Some branches, such as strings and booleans, append without a size test of their own, so
        // the finished text is measured once more.
        if (out_.size() > Limits::output)
            return std::nullopt;
        return out_;
    }

private:
    void indent(int level) { out_.append(level, '\t'); }

    bool escaped(const QString& text) {
        // Collected apart from the output, so a text with a forbidden character adds nothing to
        // it.
        QString result;
        result.reserve(text.size());
        for (qsizetype i = 0; i < text.size(); ++i) {
            char32_t c = text[i].unicode();
            // A valid pair is judged as one character: 0xD83D 0xDE00 is U+1F600. A lone surrogate
            // keeps its own value and fails the test below.
            if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate())
                c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            if (!isXmlCharacter(c))
                return false;
            switch (c) {
            case U'&':
                result += u"&amp;";
                break;
            case U'<':
                result += u"&lt;";
                break;
            case U'>':
                result += u"&gt;";
                break;
            // An XML parser turns a raw carriage return into a line feed, so it has to be a
            // reference to survive reading.
            case U'\r':
                result += u"&#13;";
                break;
            default:
                result += text[i];
                // Copies the second half of the pair and steps past it, so the loop does not meet
                // it as a lone surrogate.
                if (c > 0xFFFF)
                    result += text[++i];
            }
        }
        out_ += result.toUtf8();
        return true;
    }

    // The content goes in unescaped, so it has to be free of markup characters, as the numbers and
    // dates passed here are.
    bool element(int level, const char* name, const QByteArray& content) {
        indent(level);
        out_ += '<';
        out_ += name;
        out_ += '>';
        out_ += content;
        out_ += "</";
        out_ += name;
        out_ += ">\n";
        return out_.size() <= Limits::output;
    }

    bool value_(const Value& value, int level) {
        // Stops a large array or dictionary soon after the output has passed its limit, instead of
        // at its end.
        if (out_.size() > Limits::output)
            return false;
        switch (value.kind) {
        // XML property lists have no null, so a single one anywhere refuses the whole value.
        case Value::Kind::Null:
            return false;
        case Value::Kind::Boolean:
            indent(level);
            out_ += value.boolean ? "<true/>\n" : "<false/>\n";
            return true;
        case Value::Kind::Integer:
            return element(level, "integer", QByteArray::number(static_cast<qlonglong>(value.integer)));
        case Value::Kind::Real: {
            // The names are ones parseReal understands. Finite numbers use the shortest text that
            // reads back as the same double.
            QByteArray text;
            if (std::isnan(value.real))
                text = "nan";
            else if (std::isinf(value.real))
                text = value.real > 0 ? "+infinity" : "-infinity";
            else
                text = QString::number(value.real, 'g', QLocale::FloatingPointShortest).toLatin1();
            return element(level, "real", text);
        }
        case Value::Kind::Date: {
            // A date outside the years 1 to 9999 has no text, and that refuses the whole value.
            const auto text = formatDate(value.real);
            return text && element(level, "date", *text);
        }
        case Value::Kind::Data: {
            indent(level);
            out_ += "<data>\n";
            const QByteArray base64 = value.data.toBase64();
            // Lines hold 68 characters, or 51 bytes, and are indented like the tag. 100 bytes
            // encode to 136 characters and fill two lines. The size is tested per line, since one
            // value can be large.
            for (qsizetype i = 0; i < base64.size(); i += 68) {
                indent(level);
                out_ += base64.mid(i, 68);
                out_ += '\n';
                if (out_.size() > Limits::output)
                    return false;
            }
            indent(level);
            out_ += "</data>\n";
            return true;
        }
        case Value::Kind::String:
            indent(level);
            out_ += "<string>";
            if (!escaped(value.string))
                return false;
            out_ += "</string>\n";
            return true;
        case Value::Kind::Array:
            indent(level);
            if (value.array.empty()) {
                out_ += "<array/>\n";
                return true;
            }
            out_ += "<array>\n";
            for (const Value& item : value.array)
                if (!value_(item, level + 1))
                    return false;
            indent(level);
            out_ += "</array>\n";
            return true;
        case Value::Kind::Dictionary:
            indent(level);
            if (value.dictionary.empty()) {
                out_ += "<dict/>\n";
                return true;
            }
            out_ += "<dict>\n";
            // Entries are written in their stored order, without sorting or merging.
            for (const auto& [key, item] : value.dictionary) {
                indent(level + 1);
                out_ += "<key>";
                if (!escaped(key))
                    return false;
                out_ += "</key>\n";
                if (!value_(item, level + 1))
                    return false;
            }
            indent(level);
            out_ += "</dict>\n";
            return true;
        }
        // Reached only by a kind that has no case above, since each case returns.
        return false;
    }

    QByteArray out_;
};

} // namespace

// Checks without building values, so strings and data are not copied. The top object is at level
// 0.
bool safeBinaryPlist(QByteArrayView bytes) {
    BinaryWalk walk(bytes);
    return walk.openTrailer() && walk.check(walk.topObject(), 0);
}

std::optional<Value> readBinary(QByteArrayView bytes) {
    BinaryWalk walk(bytes);
    if (!walk.openTrailer())
        return std::nullopt;
    return walk.read(walk.topObject(), 0);
}

std::optional<Value> readXml(QStringView text) {
    QString document = text.toString();
    // The parser wrapper refuses a document type token, so the standard one, which the writer also
    // emits, is cut out first. A list with a different one is refused.
    document.remove(QLatin1String(standardDoctype));
    return XmlPlistReader(document).document();
}

std::optional<QByteArray> writeXml(const Value& value) {
    return XmlWriter().write(value);
}

} // namespace orvik::PropertyList
