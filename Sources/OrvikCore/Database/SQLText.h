#pragma once

#include "OrvikCore/Database/DatabaseError.h"

#include <QByteArrayView>
#include <QStringView>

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

} // namespace orvik
