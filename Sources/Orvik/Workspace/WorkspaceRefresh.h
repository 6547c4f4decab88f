#pragma once

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Foundation/GuiTask.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <exception>
#include <optional>

namespace orvik {

class Workspace;

// Brings a window back in line with its file after something changed it: a refresh reads the
// objects and the browsed object's columns again, keeps the filters and sort that still fit and
// reloads, then takes the live monitor's change as seen; a reopen (what a refresh becomes once the
// file must be reopened) closes every connection, locks the window, forgets what it showed and
// opens the path again. One runs at a time, each guarded by the refresh generation. Reaches the
// file, the browsing state and the query through its window, which owns it; a failure lands in
// the window's error line.
class WorkspaceRefresh : public QObject, public FailureSink {
    Q_OBJECT
public:
    explicit WorkspaceRefresh(Workspace& window);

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

    Workspace& window_;
    GuiTask task_;
    std::uint64_t generation_ = 0;
};

} // namespace orvik
