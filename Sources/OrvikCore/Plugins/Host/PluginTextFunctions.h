#pragma once

#include <functional>

namespace orvik {

class SQLiteConnection;

// like() (with and without ESCAPE, so also the LIKE operator), glob() (the GLOB operator) and
// instr() as a plugin's read runs them. SQLite stops a statement only between the steps of its
// program (its interrupt flag, its progress handler), and one LIKE of a long pattern over a long
// text is a single step that can take many seconds. These give SQLite's own answers, errors and
// limits (the library's LIKE pattern length, its build's handling of blobs and letter case), but
// ask `stop` after every stretch of work and end the statement with SQLite's interrupt code (9) as
// soon as it answers true.
//
// Install them right after the open, before anything is prepared; the connection keeps `stop` and
// calls it only on the thread that runs its statement. Fails with the connection's error when
// SQLite refuses a registration.
void installStoppableTextFunctions(SQLiteConnection& connection, std::function<bool()> stop);

} // namespace orvik
