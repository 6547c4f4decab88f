#pragma once

#include "OrvikCore/Database/DatabaseError.h"

#include <QByteArrayView>
#include <QStringView>

#include <cstdint>
#include <vector>

namespace orvik {

// SQLite reads SQL text only up to its first U+0000 and drops the rest without a word: a
// statement would run cut short and the statements after it not at all. SQL text, and every
// name or typed text spliced into SQL, is therefore refused when it holds one, before anything
// runs. Values bound to parameters keep the character as data.

// Code 1: "The SQL text contains a NUL character. Remove it to run the statement."
DatabaseError nulCharacterRefusal();

bool holdsNulCharacter(QStringView text) noexcept;
bool holdsNulCharacter(QByteArrayView utf8) noexcept;

// Throws `nulCharacterRefusal()` when `text` holds U+0000.
void refuseNulCharacter(QStringView text);
void refuseNulCharacter(QByteArrayView utf8);

// MARK: Tokens

// The kinds of SQLite's tokens, as far as anyone reading SQL text needs them.
enum class SQLTokenKind : std::uint8_t {
    space,      // white space (a U+FEFF where a token starts is one of its own, as SQLite reads it)
    comment,    // "--" to the line feed, or "/*" to "*/" (an open one runs to the end)
    word,       // a keyword or a bare name
    quotedName, // "…", `…` or […]
    string,     // '…'
    blob,       // x'…'
    number,
    parameter,  // ?NNN, or a :, @, $ or # name with its :: parts and its (…) suffix
    symbol,     // an operator, punctuation (";" among them) or any other single character
};

// One token: `size` units of the text from `begin` on (bytes of UTF-8 text, UTF-16 units of a
// QStringView).
struct SQLToken {
    SQLTokenKind kind;
    qsizetype begin;
    qsizetype size;

    friend bool operator==(const SQLToken&, const SQLToken&) = default;
};

// The text's tokens in order, found as SQLite's own tokenizer finds them, so a comment marker
// inside a literal, a quoted name or a parameter starts no comment, and a marker SQLite reads as
// a comment is one here. Every unit of the text lies in exactly one token, each at least one
// unit long. A literal, quoted name or comment left open runs to the end of the text; a
// parameter's suffix ends at its ")" or, where SQLite finds the token illegal, at white space.
// Text beyond a U+0000 is tokenized too, although SQLite would never read it.
std::vector<SQLToken> sqlTokens(QByteArrayView utf8);
std::vector<SQLToken> sqlTokens(QStringView text);

// The text with each comment replaced by one space; everything else, literals, quoted names
// and parameters among it, is kept as it stands.
QString withoutSQLComments(QStringView text);

// MARK: Shown SQL

// SQL text ready to stand among the program's own text (a CREATE statement on a sheet, a query in
// a menu), with every character kept: each comment, quoted name, string and blob literal, and each
// other token that holds a character beyond ASCII, stands in a first-strong isolate of its own
// (U+2068 ... U+2069), one per line of it, so a direction override inside a name ends with the name
// and the words after it keep their order. A token whose own isolate controls are unbalanced gets
// as many more marks as balance them.
struct IsolatedSQL {
    QString text;                 // what is shown
    std::vector<qsizetype> marks; // the positions in `text` of the marks added, ascending

    // The SQL text behind `size` units of `text` from `begin`: the same characters without the
    // marks added, as a copy of part of the shown text should give it.
    QString original(qsizetype begin, qsizetype size) const;

    // Pieces shown after the text on the same lines, copied as what stands behind them: text
    // shown as it is, SQL as isolatedSQL shows it, and a name as isolatedName shows it, whose
    // first and last characters are the marks added.
    void append(QStringView plain) { text += plain; }
    void append(const IsolatedSQL& sql);
    void appendIsolatedName(QStringView isolated);
};

IsolatedSQL isolatedSQL(QStringView sql);

} // namespace orvik
