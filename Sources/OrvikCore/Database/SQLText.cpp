#include "OrvikCore/Database/SQLText.h"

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

} // namespace orvik
