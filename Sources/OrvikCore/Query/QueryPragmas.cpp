#include "OrvikCore/Query/QueryPragmas.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

namespace orvik {

namespace {

using Use = QueryPragmaRule::Use;

// One row for every pragma of SQLite 3.40 (PRAGMA pragma_list), with the reason for its verdict.
// A test compares the rows with the pragma list of the library the program runs on.
constexpr std::array rules{
    QueryPragmaRule{"analysis_limit", Use::set, nullptr, false, "bounds the rows ANALYZE reads on this connection"},
    QueryPragmaRule{"application_id", Use::set, nullptr, true, "a number the file keeps for its application"},
    QueryPragmaRule{"auto_vacuum", Use::set, nullptr, true,
                    "takes effect through VACUUM, which rewrites the file in one transaction"},
    QueryPragmaRule{"automatic_index", Use::set, nullptr, false, "query planning of this connection"},
    QueryPragmaRule{"busy_timeout", Use::never, nullptr, false,
                    "the connection waits for locks as long as the program decides; a longer wait would hold "
                    "Cancel and closing up"},
    QueryPragmaRule{"cache_size", Use::set, nullptr, false, "the page cache of this connection"},
    QueryPragmaRule{"cache_spill", Use::set, nullptr, false, "when this connection writes its cache out"},
    QueryPragmaRule{"case_sensitive_like", Use::never, nullptr, false,
                    "LIKE would no longer match as the partial and expression indexes built with it, so writes "
                    "leave those indexes missing rows"},
    QueryPragmaRule{"cell_size_check", Use::set, nullptr, false, "more checks while reading pages"},
    QueryPragmaRule{"checkpoint_fullfsync", Use::set, nullptr, false, "more syncing at checkpoints"},
    QueryPragmaRule{"collation_list", Use::read, nullptr, false, "reads"},
    QueryPragmaRule{"compile_options", Use::read, nullptr, false, "reads"},
    QueryPragmaRule{"count_changes", Use::never, nullptr, false, "deprecated; makes writes return rows"},
    QueryPragmaRule{"data_store_directory", Use::never, nullptr, false, "a folder of the whole process"},
    QueryPragmaRule{"data_version", Use::read, nullptr, false, "reads"},
    QueryPragmaRule{"database_list", Use::read, nullptr, false, "reads"},
    QueryPragmaRule{"default_cache_size", Use::never, nullptr, false, "deprecated; use cache_size"},
    QueryPragmaRule{"defer_foreign_keys", Use::set, nullptr, false,
                    "foreign keys are still checked, at the commit"},
    QueryPragmaRule{"empty_result_callbacks", Use::never, nullptr, false, "deprecated"},
    QueryPragmaRule{"encoding", Use::never, nullptr, false,
                    "only a file without content takes an encoding; an open database keeps its own"},
    QueryPragmaRule{"foreign_key_check", Use::read, nullptr, false, "reads; the argument names a table"},
    QueryPragmaRule{"foreign_key_list", Use::read, nullptr, false, "reads; the argument names a table"},
    QueryPragmaRule{"foreign_keys", Use::never, nullptr, false, "a protection of every connection"},
    QueryPragmaRule{"freelist_count", Use::read, nullptr, false, "reads"},
    QueryPragmaRule{"full_column_names", Use::never, nullptr, false, "deprecated"},
    QueryPragmaRule{"fullfsync", Use::set, nullptr, false, "more syncing"},
    QueryPragmaRule{"function_list", Use::read, nullptr, false, "reads"},
    QueryPragmaRule{"hard_heap_limit", Use::never, nullptr, false, "a limit of the whole process"},
    QueryPragmaRule{"ignore_check_constraints", Use::never, nullptr, false, "a protection of every connection"},
    QueryPragmaRule{"incremental_vacuum", Use::set, nullptr, false, "frees pages in one transaction"},
    QueryPragmaRule{"index_info", Use::read, nullptr, false, "reads; the argument names an index"},
    QueryPragmaRule{"index_list", Use::read, nullptr, false, "reads; the argument names a table"},
    QueryPragmaRule{"index_xinfo", Use::read, nullptr, false, "reads; the argument names an index"},
    QueryPragmaRule{"integrity_check", Use::read, nullptr, false,
                    "reads; the argument names a table or limits the errors reported"},
    QueryPragmaRule{"journal_mode", Use::setAmong, "delete truncate persist wal", true,
                    "without a journal, or with one only in memory, a crash or a failed rollback leaves the file "
                    "half written"},
    QueryPragmaRule{"journal_size_limit", Use::set, nullptr, false, "how much of a journal stays after a commit"},
    QueryPragmaRule{"legacy_alter_table", Use::never, nullptr, false,
                    "renaming a table would leave its triggers and views naming the old table"},
    QueryPragmaRule{"locking_mode", Use::never, nullptr, false,
                    "an exclusive lock would keep other programs out after the text has ended"},
    QueryPragmaRule{"max_page_count", Use::set, nullptr, false, "writes past it fail and are rolled back"},
    QueryPragmaRule{"mmap_size", Use::never, nullptr, false,
                    "a file mapped into memory kills the process when another program truncates it"},
    QueryPragmaRule{"module_list", Use::read, nullptr, false, "reads"},
    QueryPragmaRule{"optimize", Use::set, nullptr, false, "runs ANALYZE where it helps"},
    QueryPragmaRule{"page_count", Use::read, nullptr, false, "reads"},
    QueryPragmaRule{"page_size", Use::set, nullptr, false,
                    "takes effect through VACUUM, which rewrites the file in one transaction"},
    QueryPragmaRule{"pragma_list", Use::read, nullptr, false, "reads"},
    QueryPragmaRule{"query_only", Use::never, nullptr, false, "a protection of read-only connections"},
    QueryPragmaRule{"quick_check", Use::read, nullptr, false,
                    "reads; the argument names a table or limits the errors reported"},
    QueryPragmaRule{"read_uncommitted", Use::never, nullptr, false,
                    "reads other connections' uncommitted rows of a shared cache, which the program does not use"},
    QueryPragmaRule{"recursive_triggers", Use::set, nullptr, false, "trigger behaviour, bounded by the depth limit"},
    QueryPragmaRule{"reverse_unordered_selects", Use::set, nullptr, false, "query planning of this connection"},
    QueryPragmaRule{"schema_version", Use::never, nullptr, false,
                    "a schema cookie out of step with the schema corrupts the file"},
    QueryPragmaRule{"secure_delete", Use::set, nullptr, false, "overwrites deleted content"},
    QueryPragmaRule{"short_column_names", Use::never, nullptr, false, "deprecated"},
    QueryPragmaRule{"shrink_memory", Use::set, nullptr, false, "frees this connection's cache memory"},
    QueryPragmaRule{"soft_heap_limit", Use::never, nullptr, false, "a limit of the whole process"},
    QueryPragmaRule{"synchronous", Use::setAmong, "full extra 2 3", false,
                    "with less syncing a power loss can leave the file damaged"},
    QueryPragmaRule{"table_info", Use::read, nullptr, false, "reads; the argument names a table"},
    QueryPragmaRule{"table_list", Use::read, nullptr, false, "reads; the argument names a table"},
    QueryPragmaRule{"table_xinfo", Use::read, nullptr, false, "reads; the argument names a table"},
    QueryPragmaRule{"temp_store", Use::set, nullptr, false, "where this connection keeps temporary tables"},
    QueryPragmaRule{"temp_store_directory", Use::never, nullptr, false, "a folder of the whole process"},
    QueryPragmaRule{"threads", Use::never, nullptr, false, "helper threads beyond the program's own"},
    QueryPragmaRule{"trusted_schema", Use::never, nullptr, false,
                    "a protection: which functions the file's views and triggers may call"},
    QueryPragmaRule{"user_version", Use::set, nullptr, true, "a number the file keeps for its user"},
    QueryPragmaRule{"wal_autocheckpoint", Use::set, nullptr, false, "when a WAL file is copied back; nothing is lost"},
    QueryPragmaRule{"wal_checkpoint", Use::set, nullptr, false, "copies a WAL file back into the database"},
    QueryPragmaRule{"writable_schema", Use::never, nullptr, false, "a protection of every connection"},
};

// Whether `value` is one of the space-separated words of `values`, without regard to ASCII case.
bool amongValues(const char* values, const char* value) {
    // The length is taken once, because a word has to match the value in full and not merely begin
    // with it.
    const std::size_t length = std::strlen(value);
    // The walk moves through the list in place, without copying. With "full extra 2 3" and the
    // value "EXTRA" (length 5), "full" is passed over because its length is 4, then "extra"
    // matches with case ignored and the result is true. The value "normal" equals no word and runs
    // to the end, giving false.
    for (const char* word = values; *word;) {
        const char* end = std::strchr(word, ' ');
        // The last word has no space after it, so its length runs to the terminating null instead.
        const std::size_t wordLength = end ? static_cast<std::size_t>(end - word) : std::strlen(word);
        // The lengths must agree before the bytes are compared, because sqlite3_strnicmp looks at
        // no more than `length` characters: without that test "ful" would match "full". The
        // comparison is textual, so "02" does not match "2". The words in the table are separated
        // by single spaces; a doubled space would create a word of length 0, which an empty value
        // would match.
        if (wordLength == length && sqlite3_strnicmp(word, value, static_cast<int>(length)) == 0)
            return true;
        if (!end)
            break;
        // Steps over the one separating space. If a list ended in a space, `word` would now point
        // at the terminating null and the loop condition would end the walk.
        word = end + 1;
    }
    return false;
}

} // namespace

const QueryPragmaRule* queryPragmaRule(const char* name) {
    if (!name)
        return nullptr;
    // A linear search that stops at the first match, so the rows need no sorted order, but a
    // second row for the same name would have no effect.
    const auto found = std::find_if(rules.begin(), rules.end(),
                                    [name](const QueryPragmaRule& rule) { return sqlite3_stricmp(rule.name, name) == 0; });
    return found == rules.end() ? nullptr : &*found;
}

bool queryPragmaPermitted(const char* name, const char* argument) {
    if (!argument)
        return true;
    const QueryPragmaRule* rule = queryPragmaRule(name);
    if (!rule)
        return false;
    switch (rule->use) {
    case Use::read:
    case Use::set:
        return true;
    case Use::setAmong:
        // amongValues reads its list without a null check, so every row with `setAmong` must
        // supply one; rows of the other kinds leave it null.
        return amongValues(rule->values, argument);
    case Use::never:
        return false;
    }
    // Each case above returns, so this is reached only if `use` holds a value outside them. A new
    // kind of use without its own case would therefore be refused.
    return false;
}

} // namespace orvik
