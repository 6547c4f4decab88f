#include "OrvikCore/Database/SQLText.h"

#include <QString>

#include <algorithm>

namespace orvik {

DatabaseError nulCharacterRefusal() {
    return DatabaseError(QStringLiteral("The SQL text contains a NUL character. Remove it to run the statement."), 1);
}

bool holdsNulCharacter(QStringView text) noexcept { return text.contains(QChar(u'\0')); }

bool holdsNulCharacter(QByteArrayView utf8) noexcept { return utf8.contains('\0'); }

void refuseNulCharacter(QStringView text) {
    if (holdsNulCharacter(text))
        throw nulCharacterRefusal();
}

void refuseNulCharacter(QByteArrayView utf8) {
    if (holdsNulCharacter(utf8))
        throw nulCharacterRefusal();
}

// MARK: Tokens

namespace {

// The rules follow SQLite's tokenizer byte for byte. Every byte from 0x80 on belongs to a name
// there, so a UTF-16 unit from 0x80 on does here: a character outside ASCII is a run of such
// bytes in UTF-8 and a run of such units in UTF-16 alike, and the tokens come out the same. The
// one exception is U+FEFF: where a token starts, SQLite reads its three bytes EF BB BF as white
// space of their own, so its one UTF-16 unit is that here; inside a name or a parameter it
// belongs to the token like any other character.
template <typename Unit>
class Tokenizer {
public:
    Tokenizer(const Unit* text, qsizetype size) : text_(text), size_(size) {}

    std::vector<SQLToken> tokens() {
        std::vector<SQLToken> out;
        qsizetype at = 0;
        while (at < size_) {
            SQLTokenKind kind = SQLTokenKind::symbol;
            const qsizetype length = tokenAt(at, kind);
            out.push_back({kind, at, length});
            at += length;
        }
        return out;
    }

private:
    // The unit at `at`, or 0 past the end, as SQLite sees its terminating NUL.
    unsigned at(qsizetype index) const { return index < size_ ? static_cast<unsigned>(text_[index]) : 0u; }

    static bool isDigit(unsigned c) { return c >= '0' && c <= '9'; }
    static bool isHexDigit(unsigned c) {
        return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    static bool isLetter(unsigned c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    // SQLite's white space: what starts a space token (tab, line feed, form feed, carriage return,
    // space)...
    static bool startsSpace(unsigned c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
    // ...and what continues one or ends a parameter's suffix (also the vertical tab).
    static bool isSpace(unsigned c) { return startsSpace(c) || c == '\v'; }
    static bool isNameUnit(unsigned c) { return c >= 0x80 || isLetter(c) || isDigit(c) || c == '_' || c == '$'; }

    // The units of a U+FEFF at `start`, or 0.
    qsizetype byteOrderMarkAt(qsizetype start) const {
        if constexpr (sizeof(Unit) == 1)
            return at(start) == 0xEF && at(start + 1) == 0xBB && at(start + 2) == 0xBF ? 3 : 0;
        else
            return at(start) == 0xFEFF ? 1 : 0;
    }

    qsizetype tokenAt(qsizetype start, SQLTokenKind& kind) const {
        const unsigned c = at(start);
        const unsigned next = at(start + 1);
        qsizetype i = start + 1;
        if (startsSpace(c)) {
            while (isSpace(at(i)))
                ++i;
            kind = SQLTokenKind::space;
        } else if (const qsizetype mark = byteOrderMarkAt(start)) {
            // Exactly the mark: white space after it is a token of its own.
            i = start + mark;
            kind = SQLTokenKind::space;
        } else if (c == '-' && next == '-') {
            i = start + 2;
            while (i < size_ && at(i) != '\n')
                ++i;
            kind = SQLTokenKind::comment;
        } else if (c == '-' && next == '>') {
            i = start + (at(start + 2) == '>' ? 3 : 2);
        } else if (c == '/' && next == '*' && start + 2 < size_) {
            // The closing "*/" starts at the third unit at the earliest, so "/*/" stays open.
            i = start + 3;
            while (i < size_ && !(at(i - 1) == '*' && at(i) == '/'))
                ++i;
            i = i < size_ ? i + 1 : size_;
            kind = SQLTokenKind::comment;
        } else if ((c == '=' && next == '=') || (c == '<' && (next == '=' || next == '>' || next == '<'))
                   || (c == '>' && (next == '=' || next == '>')) || (c == '!' && next == '=')
                   || (c == '|' && next == '|')) {
            i = start + 2;
        } else if (c == '\'' || c == '"' || c == '`') {
            // A doubled delimiter stands for itself.
            for (; i < size_; ++i) {
                if (at(i) == c) {
                    if (at(i + 1) != c)
                        break;
                    ++i;
                }
            }
            i = i < size_ ? i + 1 : size_;
            kind = c == '\'' ? SQLTokenKind::string : SQLTokenKind::quotedName;
        } else if (c == '[') {
            while (i < size_ && at(i) != ']')
                ++i;
            i = i < size_ ? i + 1 : size_;
            kind = SQLTokenKind::quotedName;
        } else if (isDigit(c) || (c == '.' && isDigit(next))) {
            i = numberEnd(start);
            kind = SQLTokenKind::number;
        } else if (c == '?') {
            while (isDigit(at(i)))
                ++i;
            kind = SQLTokenKind::parameter;
        } else if (c == '$' || c == '@' || c == ':' || c == '#') {
            i = parameterEnd(start);
            kind = SQLTokenKind::parameter;
        } else if ((c == 'x' || c == 'X') && next == '\'') {
            // A blob literal runs to the next quote, whatever stands before it.
            i = start + 2;
            while (i < size_ && at(i) != '\'')
                ++i;
            i = i < size_ ? i + 1 : size_;
            kind = SQLTokenKind::blob;
        } else if (isNameUnit(c)) {
            while (isNameUnit(at(i)))
                ++i;
            kind = SQLTokenKind::word;
        }
        return i - start;
    }

    qsizetype numberEnd(qsizetype start) const {
        qsizetype i = start;
        if (at(i) == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X') && isHexDigit(at(i + 2))) {
            // A hexadecimal number ends at its last hex digit: what follows starts a token of its
            // own, "0x1fz" being 0x1f and the name z, "0x1f$a(--)" 0x1f and a parameter.
            i += 3;
            while (isHexDigit(at(i)))
                ++i;
            return i;
        }
        while (isDigit(at(i)))
            ++i;
        if (at(i) == '.') {
            ++i;
            while (isDigit(at(i)))
                ++i;
        }
        if ((at(i) == 'e' || at(i) == 'E')
            && (isDigit(at(i + 1)) || ((at(i + 1) == '+' || at(i + 1) == '-') && isDigit(at(i + 2))))) {
            i += 2;
            while (isDigit(at(i)))
                ++i;
        }
        // Name characters straight after a decimal number belong to it (SQLite refuses the token).
        while (isNameUnit(at(i)))
            ++i;
        return i;
    }

    // ":name", "@name", "$name" or "#name": name characters and "::" parts, and a "(…)" suffix
    // once the name has a character, read up to its ")". White space inside the suffix ends the
    // token there (SQLite refuses it); so does the end of the text.
    qsizetype parameterEnd(qsizetype start) const {
        qsizetype i = start + 1;
        qsizetype nameUnits = 0;
        for (; i < size_; ++i) {
            const unsigned c = at(i);
            if (isNameUnit(c)) {
                ++nameUnits;
            } else if (c == '(' && nameUnits > 0) {
                do
                    ++i;
                while (i < size_ && !isSpace(at(i)) && at(i) != ')');
                if (at(i) == ')' && i < size_)
                    ++i;
                break;
            } else if (c == ':' && at(i + 1) == ':') {
                ++i;
            } else {
                break;
            }
        }
        return i;
    }

    const Unit* text_;
    qsizetype size_;
};

} // namespace

std::vector<SQLToken> sqlTokens(QByteArrayView utf8) {
    return Tokenizer<unsigned char>(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size()).tokens();
}

std::vector<SQLToken> sqlTokens(QStringView text) {
    return Tokenizer<char16_t>(text.utf16(), text.size()).tokens();
}

QString withoutSQLComments(QStringView text) {
    QString out;
    out.reserve(text.size());
    for (const SQLToken& token : sqlTokens(text)) {
        if (token.kind == SQLTokenKind::comment)
            out += u' ';
        else
            out += text.sliced(token.begin, token.size);
    }
    return out;
}

// MARK: Shown SQL

namespace {

constexpr char16_t firstStrongIsolate = 0x2068;
constexpr char16_t popDirectionalIsolate = 0x2069;

// The characters that end a paragraph for the bidirectional algorithm, and every isolate with it.
bool endsParagraph(char16_t unit) {
    return unit == u'\n' || unit == u'\r' || unit == 0x2029 || unit == 0x0085 || (unit >= 0x1C && unit <= 0x1E);
}

bool standsIsolated(const SQLToken& token, QStringView text) {
    switch (token.kind) {
    case SQLTokenKind::space: // ASCII white space or a U+FEFF: no direction to spill
        return false;
    case SQLTokenKind::comment:
    case SQLTokenKind::quotedName:
    case SQLTokenKind::string:
    case SQLTokenKind::blob:
        return true;
    default:
        break;
    }
    const QStringView units = text.sliced(token.begin, token.size);
    return std::any_of(units.begin(), units.end(), [](QChar unit) { return unit.unicode() >= 0x80; });
}

void appendMark(IsolatedSQL& shown, char16_t mark) {
    shown.marks.push_back(shown.text.size());
    shown.text += QChar(mark);
}

// One line's piece of a token, in its isolate.
void appendIsolated(IsolatedSQL& shown, QStringView piece) {
    if (piece.isEmpty())
        return;
    // Pops that find no opener of the piece would close the isolate early; openers left open would
    // take its closing mark.
    int open = 0;
    int unopened = 0;
    for (const QChar unit : piece) {
        if (unit.unicode() >= 0x2066 && unit.unicode() <= 0x2068)
            ++open;
        else if (unit.unicode() == popDirectionalIsolate && open > 0)
            --open;
        else if (unit.unicode() == popDirectionalIsolate)
            ++unopened;
    }
    for (int mark = 0; mark <= unopened; ++mark)
        appendMark(shown, firstStrongIsolate);
    shown.text += piece;
    for (int mark = 0; mark <= open; ++mark)
        appendMark(shown, popDirectionalIsolate);
}

} // namespace

IsolatedSQL isolatedSQL(QStringView sql) {
    IsolatedSQL shown;
    shown.text.reserve(sql.size() + 16);
    for (const SQLToken& token : sqlTokens(sql)) {
        const QStringView units = sql.sliced(token.begin, token.size);
        if (!standsIsolated(token, sql)) {
            shown.text += units;
            continue;
        }
        qsizetype start = 0;
        for (qsizetype at = 0; at < units.size(); ++at) {
            if (!endsParagraph(units[at].unicode()))
                continue;
            appendIsolated(shown, units.sliced(start, at - start));
            shown.text += units[at];
            start = at + 1;
        }
        appendIsolated(shown, units.sliced(start));
    }
    return shown;
}

QString IsolatedSQL::original(qsizetype begin, qsizetype size) const {
    begin = std::clamp<qsizetype>(begin, 0, text.size());
    const qsizetype end = std::clamp<qsizetype>(begin + size, begin, text.size());
    QString out;
    out.reserve(end - begin);
    auto mark = std::lower_bound(marks.begin(), marks.end(), begin);
    for (qsizetype at = begin; at < end; ++at) {
        if (mark != marks.end() && *mark == at) {
            ++mark;
            continue;
        }
        out += text[at];
    }
    return out;
}

void IsolatedSQL::append(const IsolatedSQL& sql) {
    const qsizetype offset = text.size();
    text += sql.text;
    for (const qsizetype mark : sql.marks)
        marks.push_back(offset + mark);
}

void IsolatedSQL::appendIsolatedName(QStringView isolated) {
    if (isolated.isEmpty())
        return;
    marks.push_back(text.size());
    text += isolated;
    marks.push_back(text.size() - 1);
}

} // namespace orvik
