#pragma once

#include "OrvikCore/Document/WindowFeature.h"
#include "OrvikCore/Document/DatabaseSession.h"
#include "OrvikCore/Foundation/GuiTask.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

// The model of the database information sheet: runs one inspection of a session at a time and
// keeps its outcome. Shows at most one of `busy`, `error` and `info`, in that order. An
// inspection that was cancelled or replaced publishes nothing.
class DatabaseInfoModel : public WindowFeature {
    Q_OBJECT
public:
    explicit DatabaseInfoModel(QObject* parent = nullptr);
    ~DatabaseInfoModel() override;

    // MARK: Published state
    const std::optional<DatabaseInfo>& info() const { return info_; }
    void setInfo(std::optional<DatabaseInfo> value);
    const std::optional<QString>& error() const { return error_; }
    void setError(std::optional<QString> value);
    bool busy() const { return busy_; }
    void setBusy(bool value);

    // Raised by every `cancel()`; an inspection publishes only while it holds the current value.
    std::int64_t generation() const { return generation_; }

    // Starts a fresh inspection of `session`, replacing any running one.
    void load(std::shared_ptr<DatabaseSession> session);
    // Stops the running inspection (interrupting its statement) and clears the model.
    void cancel();
    void close() override { cancel(); }
    // What showed the old file goes with it.
    void fileClosed() override { closeAndHide(); }

Q_SIGNALS:
    void infoChanged();
    void errorChanged();
    void busyChanged();

private:
    GuiTask inspectTask(CancellationToken token, std::int64_t noted, std::shared_ptr<DatabaseSession> session);

    std::optional<DatabaseInfo> info_;
    std::optional<QString> error_;
    bool busy_ = false;
    GuiTask task_;
    std::shared_ptr<DatabaseSession> session_;
    std::int64_t generation_ = 0;
};

} // namespace orvik
