#pragma once

#include "OrvikCore/Database/SQLiteValue.h"

#include <QString>
#include <QStringList>

#include <optional>

class QColor;
class QObject;
class QWidget;

namespace orvik::test {

// A test's reads and writes of a database file, which the window, its open database or a plugin
// host may be holding: each on a connection of its own that waits for the program's lock as
// another program would, for up to a minute (Support/PatientDatabase.h). When SQLite refuses, the
// running test fails with a message naming the SQL and the file.

// Runs a script on its own writable connection, creating the file; false when SQLite refuses it.
bool runScript(const QString& path, const char* script);
// The first column of the first row `sql` gives on a read-only connection, as SQLite's text of it
// (NULL as "NULL"), or "(no row)"; "(failed)" when SQLite refuses.
QString firstValue(const QString& path, const char* sql);
// The same value as the program reads it; NULL without a row, or when SQLite refuses.
SQLiteValue readValue(const QString& path, const QByteArray& sql);

// For checks that something did NOT happen on this thread: returns once every event posted to it
// before the call has been handled, `rounds` times over (an answer's handling may post its next
// step). An answer that had arrived before the call has been seen by then; false after a minute.
bool handlePostedEvents(int rounds = 3);

// Saves a picture of `widget` as `name` in the folder that ORVIK_SCREENSHOT_DIR names (nothing
// when it is unset), after letting it paint; `fitFirst` sizes it to its content before.
void saveScreenshot(QWidget* widget, const QString& name, bool fitFirst = false);

// How a line of faults names `object`: its class, and after '#' its object name when it has one.
QString nameOf(const QObject* object);

// The contrast ratio of two colours as the web accessibility guidelines define it (1 to 21).
double contrast(const QColor& a, const QColor& b);

// Where `root` or a widget below it would not show one of `texts` (pieces of markup standing for a
// name or message from a file) as the characters they are: a label (a message box's among them),
// a widget's tool tip or a tool tip of an item view's cells or headers that holds the text, raw or
// escaped, and would show it as markup or as escape codes. One line per fault, naming the widget.
QStringList markupFaults(QWidget* root, const QStringList& texts);

// Where `root` or a widget below it shows one of `names` (names from a file holding direction
// overrides) beside other text without isolating it: a label, a button or its menu's items, a
// group's title, a window's title as the desktop shows it (the program's name after it), a tab, a
// line of an item view's cell, header or tool tip, or a widget's tool tip that holds a name, with
// or without its direction controls, and is not a name alone, unless every occurrence of each name and every embedding or override stands inside a
// U+2068 ... U+2069 isolate and ICU's bidirectional algorithm lays the text outside the isolates
// out left to right in the order written. One line per fault, naming the widget.
QStringList directionFaults(QWidget* root, const QStringList& names);
// The same fault in one text, line by line: why it is one, or nothing when `text` is shown safely.
std::optional<QString> directionFault(const QString& text, const QStringList& names);
// Whether `text` holds a direction control: a mark (U+200E, U+200F, U+061C), an embedding, override
// or isolate or the end of one (U+202A to U+202E, U+2066 to U+2069).
bool holdsDirectionControl(const QString& text);

} // namespace orvik::test
