#pragma once

#include "OrvikCore/Document/WindowFeature.h"
#include "OrvikCore/Foundation/SerialExecutor.h"
#include "OrvikCore/Plugins/Package/PluginAutomationTrigger.h"
#include "Orvik/Plugins/PluginJobModel.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

class PluginAutomationStore;
class PluginDatabase;
class PluginManager;
class SnapshotService;

// Stand-in: holds only what the window needs until plugin automation is built.
// The automation model of one window: fed by the window's events while its file is open. Events
// are only recorded for now.
class PluginAutomationModel : public WindowFeature {
    Q_OBJECT
public:
    struct Event {
        PluginAutomationTrigger trigger;
        QString matching;
        std::optional<QUuid> origin;

        friend bool operator==(const Event&, const Event&) = default;
    };

    PluginAutomationModel(std::shared_ptr<PluginManager> manager, std::shared_ptr<SnapshotService> snapshots,
                          PluginAutomationStore& store, QObject* parent = nullptr);
    ~PluginAutomationModel() override;

    const std::shared_ptr<PluginManager>& manager() const { return manager_; }
    PluginAutomationStore& store() const { return store_; }
    PluginJobModel& jobModel() { return jobModel_; }
    const PluginJobModel& jobModel() const { return jobModel_; }

    // Closes what was open, then follows the automation of `sourcePath` through its plugin
    // database. Never fails by itself.
    void open(const std::shared_ptr<PluginDatabase>& database, const QString& sourcePath);
    // Stops automation and forgets the database. Never fails.
    void close() override;
    // What showed the old file goes with it.
    void fileClosed() override { closeAndHide(); }
    // An outside change is a trigger; a replaced file ends automation on it.
    void fileChanged() override;
    void fileReplaced() override { closeAndHide(); }
    bool blocksUpdate() const override { return jobModel_.busy(); }
    // One event of the window (a row insert, a change of the file, ...).
    void receive(PluginAutomationTrigger trigger, const QString& matching, const std::optional<QUuid>& origin);

    const std::shared_ptr<PluginDatabase>& database() const { return database_; }
    const std::optional<QString>& source() const { return source_; }
    std::uint64_t generation() const { return generation_.current(); }
    // Every event received, oldest first.
    const QList<Event>& received() const { return received_; }

private:
    const std::shared_ptr<PluginManager> manager_;
    PluginAutomationStore& store_;
    PluginJobModel jobModel_;
    std::shared_ptr<PluginDatabase> database_;
    std::optional<QString> source_;
    GenerationGuard generation_;
    QList<Event> received_;
};

} // namespace orvik
