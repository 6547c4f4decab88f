#pragma once

namespace orvik {

// What SQL typed in Query mode may do with a pragma. Every pragma may be read. Given an argument,
// a pragma runs only when the argument names what it reads (a table, an index, a check's limit)
// or sets a value this table allows: nothing that can corrupt an index or a file after a crash,
// crash the process, or leave locks or memory maps behind once the text has ended.
struct QueryPragmaRule {
    enum class Use {
        read,     // reads; an argument only says what (or how much) to read
        set,      // any value may be set
        setAmong, // only the values in `values` may be set
        never,    // may be read, never set
    };

    const char* name;
    Use use;
    // For `setAmong`: the values allowed, separated by spaces, matched without regard to case.
    const char* values;
    // The value is kept in the database file, so setting it is a change of the file.
    bool keptInFile;
    const char* reason;
};

// The rule for a pragma, by name without regard to ASCII case; nullptr for a name SQLite does not
// know (which may then be read, and never set).
const QueryPragmaRule* queryPragmaRule(const char* name);

// Whether "PRAGMA name" may run with `argument` (nullptr: no argument).
bool queryPragmaPermitted(const char* name, const char* argument);

} // namespace orvik
