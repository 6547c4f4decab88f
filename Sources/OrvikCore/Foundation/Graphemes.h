#pragma once

#include <QString>
#include <QStringView>

namespace orvik {

// The first `count` user-perceived characters (extended grapheme clusters) of `text`, all of it
// when it holds fewer; never cuts inside a character, however long one is. The work grows with
// the part of the text those characters take, never beyond the text itself.
QString firstGraphemes(QStringView text, qsizetype count);

// `text` as a sentence quotes something a plugin or a file wrote: in double quotes, at most
// 64 user-perceived characters in at most 1,088 UTF-16 units (the characters that fit whole; a
// first character longer than that alone is cut between code points) followed by "…" when
// longer, and with quotes, backslashes, control
// and format characters (line breaks, direction overrides), separators and lone surrogates escaped
// as in JSON, and then isolated inside the quotes as isolatedPluginText isolates, so the quoted text
// can neither run long nor rearrange the sentence around it.
QString quotedForSentence(QStringView text);

// `text`, written by a plugin, ready to stand beside the host's own text in one line (a menu item,
// a row, a title, a tool tip, a sentence): without its embedding, override and isolate controls
// (U+202A to U+202E, U+2066 to U+2069), and wrapped in one first-strong isolate (U+2068 ... U+2069),
// so its direction can neither run on into the host's text after it nor take the host's text in.
// The marks are invisible; an empty text stays empty.
QString isolatedPluginText(QStringView text);

// A plugin's text of many lines (an output shown in a text area), each line isolated as
// isolatedPluginText isolates one, so a name the plugin echoes with a direction override cannot
// turn the rest of its line around. Line feeds, and a carriage return before one, are kept.
QString isolatedPluginLines(QStringView text);

// A name from a database or a file (a table's, a column's, an index's, a file's, a key of a stored
// value) where it stands beside the program's own text: isolated by the same rule as plugin text,
// so a direction override in the name cannot turn the text after it around.
inline QString isolatedName(QStringView name) { return isolatedPluginText(name); }

// `text` without the controls that set the direction of the text around them: the marks (U+200E,
// U+200F, U+061C) and the embeddings, overrides and isolates with their ends (U+202A to U+202E,
// U+2066 to U+2069). A file name the program suggests from a name is made of it, since a save
// panel's field would show the name turned around and the file would keep the controls.
QString withoutDirectionControls(QStringView text);

} // namespace orvik
