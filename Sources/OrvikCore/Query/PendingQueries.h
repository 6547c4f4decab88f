#pragma once

#include "OrvikCore/Foundation/FileSafety.h"

#include <QFuture>
#include <QList>
#include <QObject>

#include <functional>
#include <optional>

namespace orvik {

class QueryExecutor;

// The query executors of this process by the database file their connection holds, so that a
// write to a file from any window or tab first ends every Query-mode statement still reading that
// file: on a rollback-journal file the read lock of a result being paged would keep the program's
// own commit out. Each executor says which file its connection holds (known by its identity, so a
// file opened by two names is one), and the owner of its result says how a pending statement of
// it is ended (`setEnd`): on the owner's thread, where the result is marked as ending early.
// Entries go when their executor closes or goes. Every call is thread-safe.
class PendingQueries {
public:
    PendingQueries() = delete;

    // Ends the executor's pending statement, if any; finished once it no longer holds the file.
    using End = std::function<QFuture<void>()>;

    // How the pending statement of `executor` is ended, called on the thread of `owner`; an end
    // whose owner went is never called.
    static void setEnd(const QueryExecutor* executor, QObject* owner, End end);
    // The file the executor's connection holds, or none once it closed.
    static void setFile(const QueryExecutor* executor, const std::optional<FileIdentity>& file);
    // The executor goes.
    static void remove(const QueryExecutor* executor);

    // Calls the end of every executor but `except` whose connection holds `file`, and returns
    // what each answered. Called on the thread of the owners (the GUI thread); an owner on another
    // thread is passed over.
    static QList<QFuture<void>> endAll(const FileIdentity& file, const QueryExecutor* except = nullptr);
};

} // namespace orvik
