#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <vector>

// Bounded reading and writing of property lists for the cell preview. Binary property lists
// ("bplist00") are checked structurally first (`safeBinaryPlist`); the binary reader then walks
// exactly what the check accepted. XML property lists are read without any DTD. Every value is
// written back in one canonical XML form (`writeXml`).
namespace orvik::PropertyList {

// The document type line of a standard XML property list. The writer emits it; readers of
// cell text remove it before anything else looks at the XML.
inline constexpr char standardDoctype[] =
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";

struct Limits {
    static constexpr std::int64_t objects = 2048;        // objects visited, repeats and keys included
    static constexpr int nesting = 32;                   // deepest level; the top object is level 0
    static constexpr std::int64_t elements = 2048;       // references of one container (keys plus values)
    static constexpr std::int64_t extendedLength = 65536;
    static constexpr qsizetype output = 262144;          // bytes of canonical XML
};

struct Entry;

struct Value {
    enum class Kind { Null, Boolean, Integer, Real, Date, Data, String, Array, Dictionary };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    double real = 0; // also a date: seconds since 2001-01-01 00:00:00 UTC
    QByteArray data;
    QString string;
    std::vector<Value> array;                           // arrays and sets
    std::vector<Entry> dictionary;                      // in stored order, repeated keys kept
};

struct Entry {
    QString key;
    Value value;
};

// The structural check of a binary property list; see the reader for what it guarantees.
bool safeBinaryPlist(QByteArrayView bytes);

// Reads a binary property list that `safeBinaryPlist` accepted (anything else is still read
// safely and usually refused). Refuses unique identifiers, non-string dictionary keys, ASCII
// strings with bytes above 0x7F, one- and two-byte reals, and lists whose strings and data
// together exceed the output limit (their XML form could not fit).
std::optional<Value> readBinary(QByteArrayView bytes);

// Reads an XML property list. Every occurrence of `standardDoctype` is removed first; any other
// document type declaration, an entity reference, or a structure beyond the binary limits (32
// levels, 2,048 keys and values) is refused. Accepts what `writeXml` writes.
std::optional<Value> readXml(QStringView text);

// The canonical XML form: the XML header and `standardDoctype` on their own lines,
// `<plist version="1.0">`, the value at no indentation and each level one tab deeper, keys in
// stored order, `<true/>`/`<false/>`, decimal `<integer>`, `<real>` in the shortest form that
// reads back exactly ("nan", "+infinity", "-infinity" when not finite), `<date>` as
// YYYY-MM-DDTHH:MM:SSZ (fractions of a second dropped, years 1 to 9999 only), `<data>` as Base64
// in lines of 68 characters at the element's indentation, `<string>` and `<key>` with &, < and >
// escaped and a carriage return written as "&#13;" (so it survives XML line-end normalization).
// Refuses a null, characters XML cannot carry (other control characters, lone surrogates,
// U+FFFE, U+FFFF), and output over `Limits::output` bytes.
std::optional<QByteArray> writeXml(const Value& value);

} // namespace orvik::PropertyList
