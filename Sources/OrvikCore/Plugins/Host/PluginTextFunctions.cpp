#include "OrvikCore/Plugins/Host/PluginTextFunctions.h"

#include "OrvikCore/Database/SQLiteConnection.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace orvik {

namespace {

// Units of work between two looks at `stop`: a unit is a pattern step or a byte searched or
// compared, a few nanoseconds each, so a look comes well within a millisecond.
constexpr std::uint64_t lookPeriod = std::uint64_t{1} << 16;

// What the functions of one connection share: the stop test, the work done since the last look
// (counted across calls, so many short calls are looked at too) and the library's build options.
struct Context {
    std::function<bool()> stop;
    std::uint64_t untilLook = lookPeriod;
    bool blobsNeverMatch = false; // LIKE and GLOB of a blob are false
    bool caseSensitiveLike = false;

    // Counts `units` of work; false once `stop` has answered true at a look.
    bool spend(std::uint64_t units) {
        if (units < untilLook) {
            untilLook -= units;
            return true;
        }
        untilLook = lookPeriod;
        try {
            return !stop();
        } catch (...) {
            return false; // nothing may unwind through SQLite's frames
        }
    }
};

using Text = const unsigned char*;

// The lead-byte bits of a multi-byte sequence, as SQLite decodes them: the bits below the first
// zero bit, none for 0xFE and 0xFF.
std::uint32_t leadBits(std::uint32_t lead) {
    if (lead < 0xE0)
        return lead & 0x1F;
    if (lead < 0xF0)
        return lead & 0x0F;
    if (lead < 0xF8)
        return lead & 0x07;
    if (lead < 0xFC)
        return lead & 0x03;
    if (lead < 0xFE)
        return lead & 0x01;
    return 0;
}

// Reads one character the way SQLite's own LIKE does: a byte below 0xC0 is itself, a lead byte
// takes every continuation byte after it, and an overlong form, a surrogate or U+FFFE/U+FFFF reads
// as U+FFFD. The NUL that ends a text reads as 0, and is stepped over like any byte.
std::uint32_t readCharacter(Text& text) {
    std::uint32_t c = *text++;
    if (c >= 0xC0) {
        c = leadBits(c);
        while ((*text & 0xC0) == 0x80)
            c = (c << 6) + (0x3F & *text++);
        if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE)
            c = 0xFFFD;
    }
    return c;
}

// Steps over one character that is not the ending NUL.
void skipCharacter(Text& text) {
    if (*text++ >= 0xC0)
        while ((*text & 0xC0) == 0x80)
            ++text;
}

std::uint32_t asciiLower(std::uint32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
std::uint32_t asciiUpper(std::uint32_t c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

struct PatternRules {
    std::uint32_t any = 0;  // '%' or '*'; 0 once the escape character took it
    std::uint32_t one = 0;  // '_' or '?'; 0 once the escape character took it
    bool sets = false;      // "[...]" (GLOB), opened by `special`
    bool noCase = false;    // ASCII letters match either case
    std::uint32_t special = 0; // LIKE's escape character (0 without ESCAPE), or GLOB's '['
};

enum class Outcome { match, noMatch, stopped };

// The last wildcard met: the rest of the pattern after the character it looks for, and where the
// text is searched on when that rest does not match.
struct Wildcard {
    enum class Kind { none, ascii, wide, set } kind = Kind::none;
    Text rest = nullptr;
    Text next = nullptr;
    std::uint32_t wanted = 0;
    unsigned char bytes[2] = {0, 0}; // ascii: the character in either case
};

// Moves `text` to the next place the rest of the pattern is tried from. False when there is none
// left (or `stop` answered), which ends the whole match: no later wildcard is left to widen.
bool nextCandidate(Wildcard& wildcard, Text& text, Context& context, bool& stopped) {
    switch (wildcard.kind) {
    case Wildcard::Kind::ascii: {
        Text at = wildcard.next;
        while (*at && *at != wildcard.bytes[0] && *at != wildcard.bytes[1])
            ++at;
        if (!context.spend(static_cast<std::uint64_t>(at - wildcard.next) + 1)) {
            stopped = true;
            return false;
        }
        if (!*at)
            return false;
        text = wildcard.next = at + 1;
        return true;
    }
    case Wildcard::Kind::wide: {
        Text at = wildcard.next;
        for (;;) {
            if (!context.spend(1)) {
                stopped = true;
                return false;
            }
            const std::uint32_t c = readCharacter(at);
            if (c == 0)
                return false;
            if (c == wildcard.wanted) {
                text = wildcard.next = at;
                return true;
            }
        }
    }
    case Wildcard::Kind::set:
        if (!context.spend(1)) {
            stopped = true;
            return false;
        }
        if (!*wildcard.next)
            return false;
        text = wildcard.next;
        skipCharacter(wildcard.next);
        return true;
    case Wildcard::Kind::none:
        break;
    }
    return false;
}

// Whether `c` is in the set that `pattern` opens after its '['; moves `pattern` past the set.
// False also for a set that never closes.
bool inSet(Text& pattern, std::uint32_t c) {
    std::uint32_t prior = 0;
    bool seen = false;
    bool invert = false;
    std::uint32_t member = readCharacter(pattern);
    if (member == '^') {
        invert = true;
        member = readCharacter(pattern);
    }
    if (member == ']') {
        seen = c == ']';
        member = readCharacter(pattern);
    }
    while (member != 0 && member != ']') {
        if (member == '-' && *pattern != ']' && *pattern != 0 && prior > 0) {
            member = readCharacter(pattern);
            seen = seen || (c >= prior && c <= member);
            prior = 0;
        } else {
            seen = seen || c == member;
            prior = member;
        }
        member = readCharacter(pattern);
    }
    return member != 0 && seen != invert;
}

// Matches `text` against `pattern`. A wildcard tries the rest of the pattern at each later place
// in the text where the character after it occurs; only the last wildcard met is ever widened, as
// every earlier one would only lead to the same tries again, so the work is at most the product
// of the two lengths.
Outcome comparePattern(Text pattern, Text text, const PatternRules& rules, Context& context) {
    Wildcard wildcard;
    Text escaped = nullptr; // just after the last escaped character
    bool stopped = false;
    const auto widen = [&] {
        if (!nextCandidate(wildcard, text, context, stopped))
            return false;
        pattern = wildcard.rest;
        escaped = nullptr;
        return true;
    };
    for (;;) {
        if (!context.spend(1))
            return Outcome::stopped;
        std::uint32_t c = readCharacter(pattern);
        bool differs = false;
        if (c == 0) {
            if (!*text)
                return Outcome::match;
            differs = true;
        } else if (c == rules.any) {
            // A run of wildcards: each single-character one takes a character of the text.
            while ((c = readCharacter(pattern)) == rules.any || (c == rules.one && rules.one != 0)) {
                if (c == rules.one && readCharacter(text) == 0)
                    return Outcome::noMatch;
            }
            if (c == 0)
                return Outcome::match;
            wildcard = Wildcard{};
            if (c == rules.special && rules.sets) {
                wildcard.kind = Wildcard::Kind::set;
                wildcard.rest = pattern - 1; // the '[' itself
            } else {
                if (c == rules.special) {
                    c = readCharacter(pattern);
                    if (c == 0)
                        return Outcome::noMatch;
                }
                wildcard.rest = pattern;
                wildcard.wanted = c;
                if (c < 0x80) {
                    wildcard.kind = Wildcard::Kind::ascii;
                    wildcard.bytes[0] = static_cast<unsigned char>(rules.noCase ? asciiUpper(c) : c);
                    wildcard.bytes[1] = static_cast<unsigned char>(rules.noCase ? asciiLower(c) : c);
                } else {
                    wildcard.kind = Wildcard::Kind::wide;
                }
            }
            wildcard.next = text;
            if (!widen())
                return stopped ? Outcome::stopped : Outcome::noMatch;
            continue;
        } else {
            if (c == rules.special) {
                if (rules.sets) {
                    const std::uint32_t t = readCharacter(text);
                    if (t != 0 && inSet(pattern, t))
                        continue;
                    differs = true;
                } else {
                    c = readCharacter(pattern);
                    if (c == 0)
                        differs = true;
                    else
                        escaped = pattern;
                }
            }
            if (!differs) {
                const std::uint32_t t = readCharacter(text);
                if (c == t)
                    continue;
                if (rules.noCase && c < 0x80 && t < 0x80 && asciiLower(c) == asciiLower(t))
                    continue;
                if (c == rules.one && pattern != escaped && t != 0)
                    continue;
                differs = true;
            }
        }
        // The text differs from the pattern here: the last wildcard tries its next place.
        if (wildcard.kind == Wildcard::Kind::none)
            return Outcome::noMatch;
        if (!widen())
            return stopped ? Outcome::stopped : Outcome::noMatch;
    }
}

// The number of characters in a NUL-terminated text, counted as SQLite counts an ESCAPE text.
int characterCount(Text text) {
    int count = 0;
    while (*text) {
        skipCharacter(text);
        ++count;
    }
    return count;
}

Context& contextOf(sqlite3_context* call) {
    return **static_cast<std::shared_ptr<Context>*>(sqlite3_user_data(call));
}

void matchPattern(sqlite3_context* call, int argc, sqlite3_value** argv, bool glob) {
    Context& context = contextOf(call);
    if (context.blobsNeverMatch
        && (sqlite3_value_type(argv[0]) == SQLITE_BLOB || sqlite3_value_type(argv[1]) == SQLITE_BLOB)) {
        sqlite3_result_int(call, 0);
        return;
    }
    const Text pattern = sqlite3_value_text(argv[0]);
    const Text text = sqlite3_value_text(argv[1]);
    // The library's limit on the pattern keeps its answers for long patterns: an error.
    sqlite3* const db = sqlite3_context_db_handle(call);
    if (sqlite3_value_bytes(argv[0]) > sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
        sqlite3_result_error(call, "LIKE or GLOB pattern too complex", -1);
        return;
    }
    PatternRules rules;
    if (glob) {
        rules = PatternRules{'*', '?', true, false, '['};
    } else {
        rules = PatternRules{'%', '_', false, !context.caseSensitiveLike, 0};
        if (argc == 3) {
            Text escape = sqlite3_value_text(argv[2]);
            if (!escape)
                return; // NULL
            if (characterCount(escape) != 1) {
                sqlite3_result_error(call, "ESCAPE expression must be a single character", -1);
                return;
            }
            rules.special = readCharacter(escape);
            if (rules.special == rules.any)
                rules.any = 0;
            if (rules.special == rules.one)
                rules.one = 0;
        }
    }
    if (!pattern || !text)
        return; // NULL
    const Outcome outcome = comparePattern(pattern, text, rules, context);
    if (outcome == Outcome::stopped)
        sqlite3_result_error_code(call, SQLITE_INTERRUPT);
    else
        sqlite3_result_int(call, outcome == Outcome::match ? 1 : 0);
}

void likeFunction(sqlite3_context* call, int argc, sqlite3_value** argv) { matchPattern(call, argc, argv, false); }
void globFunction(sqlite3_context* call, int argc, sqlite3_value** argv) { matchPattern(call, argc, argv, true); }

struct ValueCopy {
    sqlite3_value* value = nullptr;
    ~ValueCopy() { sqlite3_value_free(value); }
};

// instr(haystack, needle): the 1-based position of the needle's first occurrence, in characters
// (in bytes when both are blobs), 0 when it does not occur, 1 for an empty needle; NULL when
// either is NULL. A blob beside a text is read as text.
void instrFunction(sqlite3_context* call, int, sqlite3_value** argv) {
    Context& context = contextOf(call);
    const int haystackType = sqlite3_value_type(argv[0]);
    const int needleType = sqlite3_value_type(argv[1]);
    if (haystackType == SQLITE_NULL || needleType == SQLITE_NULL)
        return;
    int haystackBytes = sqlite3_value_bytes(argv[0]);
    int needleBytes = sqlite3_value_bytes(argv[1]);
    int position = 1;
    if (needleBytes > 0) {
        Text haystack = nullptr;
        Text needle = nullptr;
        bool characters = true;
        ValueCopy haystackCopy;
        ValueCopy needleCopy;
        if (haystackType == SQLITE_BLOB && needleType == SQLITE_BLOB) {
            haystack = static_cast<Text>(sqlite3_value_blob(argv[0]));
            needle = static_cast<Text>(sqlite3_value_blob(argv[1]));
            characters = false;
        } else if (haystackType != SQLITE_BLOB && needleType != SQLITE_BLOB) {
            haystack = sqlite3_value_text(argv[0]);
            needle = sqlite3_value_text(argv[1]);
        } else {
            haystackCopy.value = sqlite3_value_dup(argv[0]);
            haystack = sqlite3_value_text(haystackCopy.value);
            if (!haystack) {
                sqlite3_result_error_nomem(call);
                return;
            }
            haystackBytes = sqlite3_value_bytes(haystackCopy.value);
            needleCopy.value = sqlite3_value_dup(argv[1]);
            needle = sqlite3_value_text(needleCopy.value);
            if (!needle) {
                sqlite3_result_error_nomem(call);
                return;
            }
            needleBytes = sqlite3_value_bytes(needleCopy.value);
        }
        if (!needle || (haystackBytes && !haystack)) {
            sqlite3_result_error_nomem(call);
            return;
        }
        const unsigned char first = needle[0];
        for (;;) {
            if (needleBytes > haystackBytes) {
                position = 0;
                break;
            }
            const bool candidate = haystack[0] == first;
            if (!context.spend(candidate ? 1 + static_cast<std::uint64_t>(needleBytes) : 1)) {
                sqlite3_result_error_code(call, SQLITE_INTERRUPT);
                return;
            }
            if (candidate && std::memcmp(haystack, needle, static_cast<std::size_t>(needleBytes)) == 0)
                break;
            ++position;
            do {
                --haystackBytes;
                ++haystack;
            } while (characters && (haystack[0] & 0xC0) == 0x80);
        }
    }
    sqlite3_result_int(call, position);
}

void releaseContext(void* shared) { delete static_cast<std::shared_ptr<Context>*>(shared); }

} // namespace

void installStoppableTextFunctions(SQLiteConnection& connection, std::function<bool()> stop) {
    auto context = std::make_shared<Context>();
    context->stop = std::move(stop);
    context->blobsNeverMatch = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
    context->caseSensitiveLike = sqlite3_compileoption_used("CASE_SENSITIVE_LIKE") != 0;
    struct Function {
        const char* name;
        int arguments;
        void (*body)(sqlite3_context*, int, sqlite3_value**);
    };
    const Function functions[] = {
        {"like", 2, likeFunction}, {"like", 3, likeFunction}, {"glob", 2, globFunction}, {"instr", 2, instrFunction}};
    for (const Function& function : functions) {
        // Each registration holds the context; SQLite lets go of it when the connection closes
        // (or the registration fails).
        const int registered = sqlite3_create_function_v2(
            connection.db(), function.name, function.arguments, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
            new std::shared_ptr<Context>(context), function.body, nullptr, nullptr, releaseContext);
        if (registered != SQLITE_OK)
            throw connection.error(registered);
    }
}

} // namespace orvik
