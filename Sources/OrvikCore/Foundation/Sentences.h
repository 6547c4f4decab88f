#pragma once

#include <QString>

namespace orvik {

// The program's own `sentence` (without its full stop) followed by ": ", `message` (text another
// library wrote: SQLite, Qt, simdjson, the system) unchanged and one full stop; the message's own
// full stop ends the whole when it has one, so none is doubled. With an empty message the sentence
// ends at its own full stop.
QString sentenceWithMessage(const QString& sentence, const QString& message);

} // namespace orvik
