#pragma once

#include "Orvik/Plugins/Jobs/JobModel.h"

#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Plugins/Package/PluginInspectorField.h"
#include "OrvikCore/Plugins/Package/PluginRecordForm.h"

#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

class PluginDatabase;
class PluginManager;
class SnapshotService;

// The model of one plugin record form: it loads the form's first rows through the plugin
// manager, lets the user choose a stored record or a new one, keeps the entered values, the
// texts of the number fields and the fields marked NULL, and turns an insertion, update or
// deletion of the chosen record into a one-statement plan that its own job model (`review`)
// shows for review and commits. It writes nothing itself.
//
// Lives on the GUI thread. Only `close` moves the generation on; a load or preparation that
// finishes after it publishes nothing and hands what it got back to the manager.
class PluginRecordFormModel : public QObject {
    Q_OBJECT
public:
    // What to load: a form of one of a plugin's workspaces, over the plugin's view of the file.
    struct Request {
        QString plugin;
        QString workspace;
        QString form;
        std::shared_ptr<PluginDatabase> database;
    };

    PluginRecordFormModel(std::shared_ptr<PluginManager> manager, std::shared_ptr<SnapshotService> snapshots,
                          QObject* parent = nullptr);
    ~PluginRecordFormModel() override;

    const std::shared_ptr<PluginManager>& manager() const { return manager_; }
    // Reviews and commits the prepared changes.
    PluginJobModel& review() { return review_; }
    const PluginJobModel& review() const { return review_; }

    // Published state; every change is announced by `changed`.
    const std::optional<PluginRecordSet>& records() const { return records_; }
    // The chosen row of `records`, or -1 for a new record.
    qsizetype selected() const { return selected_; }
    const PluginInspectorValues& values() const { return values_; }
    const QMap<QString, QString>& numberDrafts() const { return numberDrafts_; }
    const QSet<QString>& nulls() const { return nulls_; }
    // A load or a preparation runs.
    bool busy() const { return busy_; }
    const std::optional<QString>& error() const { return error_; }
    // The review sheet is shown.
    bool reviewShown() const { return reviewShown_; }

    // What `reload` loads; set by the owner.
    const std::optional<Request>& request() const { return request_; }
    void setRequest(std::optional<Request> value) { request_ = std::move(value); }
    std::int64_t generation() const { return generation_; }

    // Loads the requested form's rows again and chooses a new record. Ignored while busy or
    // without a request.
    void reload();
    // Fills the fields from row `index`, or from the form's initial values for -1.
    void select(qsizetype index);
    // Prepares "insert", "update" or "delete" of the chosen record and opens the plan for review.
    // Ignored while busy, with nothing loaded or with no values.
    void prepare(const QString& operation);
    // Stops everything and empties the model.
    void close();
    // The review sheet went away: closes the review, and reloads when a save was attempted.
    void reviewClosed();

    // The user's edits. Each is ignored while busy; otherwise it first closes the review, so a
    // plan under review never outlives an edit. A field marked NULL keeps its value, which comes
    // back when the mark goes.
    void editValues(const PluginInspectorValues& values);
    void editNumberDrafts(const QMap<QString, QString>& drafts);
    void setNull(const QString& field, bool null);

Q_SIGNALS:
    // Any published property changed.
    void changed();
    void busyChanged();
    void reviewShownChanged();

private:
    void discard();
    void setBusy(bool value);
    void setReviewShown(bool value);
    void setError(std::optional<QString> value);

    GuiTask loadTask(CancellationToken token, std::int64_t generation, Request request);
    GuiTask prepareTask(CancellationToken token, std::int64_t generation, QUuid read, std::optional<qsizetype> row,
                        QString operation, PluginInspectorValues values, QSet<QString> nulls);

    const std::shared_ptr<PluginManager> manager_;
    PluginJobModel review_;
    std::optional<PluginRecordSet> records_;
    qsizetype selected_ = -1;
    PluginInspectorValues values_;
    QMap<QString, QString> numberDrafts_;
    QSet<QString> nulls_;
    bool busy_ = false;
    std::optional<QString> error_;
    bool reviewShown_ = false;
    std::optional<Request> request_;
    GuiTask task_;
    std::int64_t generation_ = 0;
};

} // namespace orvik
