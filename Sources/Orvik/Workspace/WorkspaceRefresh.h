#pragma once

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Foundation/GuiTask.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <exception>
#include <optional>

namespace orvik {

class OpenDatabase;
class QueryModel;
class TransferModel;
class WorkspaceBrowsing;
class WorkspaceEditing;
class WorkspaceLifecycle;

// Brings a window back in line with its file after something changed it: a refresh reads the
// objects and the browsed object's columns again, keeps the filters and sort that still fit and
// reloads, then takes the live monitor's change as seen; a reopen (what a refresh becomes once the
// file must be reopened) closes every connection, locks the window, forgets what it showed and
// opens the path again through the life of the file. One runs at a time, each guarded by the
// refresh generation. Works on the open file, the window's query (stopped and closed by a
// reopen) and import (a reopen waits while it runs) and the browsing, editing and life-of-the-file
// states it is given, whose signals it follows: a refresh ends when the file's work stops, and
// runs when a plugin's write is to be shown or the window changed the file's schema. A failure
// lands in the editing state's error line.
class WorkspaceRefresh : public QObject, public FailureSink {
    Q_OBJECT
public:
    WorkspaceRefresh(OpenDatabase& database, QueryModel& query, const TransferModel& transfer,
                     WorkspaceBrowsing& browsing, WorkspaceEditing& editing, WorkspaceLifecycle& lifecycle);

    void refresh();
    void reopenChangedDatabase();
    // Ends the running refresh or reopen: it publishes nothing more.
    void stop();
    // Raised by every refresh, reopen and `stop()`.
    std::uint64_t generation() const { return generation_; }

    void reportFailure(const std::exception_ptr& failure) override;

private:
    GuiTask refreshTask(CancellationToken token, std::uint64_t refreshToken, std::uint64_t browseGeneration,
                        std::optional<QString> noted, std::uint64_t acknowledge);
    GuiTask reopenTask(CancellationToken token, std::uint64_t refreshToken, QString path);

    OpenDatabase& database_;
    QueryModel& query_;
    const TransferModel& transfer_;
    WorkspaceBrowsing& browsing_;
    WorkspaceEditing& editing_;
    WorkspaceLifecycle& lifecycle_;
    GuiTask task_;
    std::uint64_t generation_ = 0;
};

} // namespace orvik
