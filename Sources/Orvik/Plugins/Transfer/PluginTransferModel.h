#pragma once

#include "OrvikCore/Document/WindowFeature.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Foundation/SerialExecutor.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

class PluginDatabase;
class PluginManager;

// What the models of the plugin import and export sheets share: the state they publish beside
// their preview (busy, status line, error, table, native format), what the palette handed over
// (the plugin and the database), the one task that runs and the generation that guards it. What
// showed the old file goes with it: a closed or replaced file closes the model and hides the sheet
// (the manager revokes its pending import or export anyway).
class PluginTransferModel : public WindowFeature {
    Q_OBJECT
public:
    const std::shared_ptr<PluginManager>& manager() const { return manager_; }

    // Published state
    bool busy() const { return busy_; }
    const QString& status() const { return status_; }
    const std::optional<QString>& error() const { return error_; }
    const QString& table() const { return table_; }
    const std::optional<QString>& nativeFormat() const { return nativeFormat_; }

    // What the palette handed over.
    const QString& plugin() const { return plugin_; }
    const std::shared_ptr<PluginDatabase>& database() const { return database_; }
    std::uint64_t generation() const { return generation_.current(); }

    // Stops the running task and drops the preview (here and in the manager).
    virtual void cancel() = 0;

    void fileClosed() override { closeAndHide(); }
    void fileReplaced() override { closeAndHide(); }
    bool blocksUpdate() const override { return busy_; }
    QFuture<void> pendingWork() const override { return task_.finished(); }

Q_SIGNALS:
    void busyChanged();
    void statusChanged();
    void errorChanged();
    void tableChanged();
    void nativeFormatChanged();

protected:
    explicit PluginTransferModel(std::shared_ptr<PluginManager> manager, QObject* parent = nullptr);

    void setBusy(bool value);
    void setStatus(const QString& value);
    void setError(std::optional<QString> value);
    void setTable(const QString& value);
    void setNativeFormat(std::optional<QString> value);

    const std::shared_ptr<PluginManager> manager_;
    bool busy_ = false;
    QString status_;
    std::optional<QString> error_;
    QString table_;
    std::optional<QString> nativeFormat_;
    QString plugin_;
    std::shared_ptr<PluginDatabase> database_;
    GuiTask task_;
    GenerationGuard generation_;
};

} // namespace orvik
