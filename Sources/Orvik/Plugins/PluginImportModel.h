#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace orvik {

class PluginDatabase;
class PluginManager;
class SnapshotService;

// Stand-in: holds only what the window needs until plugin imports are built.
// The model of the palette's file imports. Opening only records what it was handed.
class PluginImportModel : public QObject {
    Q_OBJECT
public:
    PluginImportModel(std::shared_ptr<PluginManager>, std::shared_ptr<SnapshotService>, QObject* parent = nullptr)
        : QObject(parent) {}

    // Published state
    bool busy() const { return busy_; }
    void setBusy(bool value) {
        if (busy_ == value)
            return;
        busy_ = value;
        Q_EMIT busyChanged();
    }

    // Set when this flow attempted a database write; cleared when the palette opens and when an
    // importer is opened.
    bool attemptedWrite() const { return attemptedWrite_; }
    void setAttemptedWrite(bool value) { attemptedWrite_ = value; }

    // Closes, then binds the importer `importer` of `plugin` to `table` of `database`; clears the
    // write flag.
    void open(const QString& plugin, const QString& importer, const QString& table,
              const std::shared_ptr<PluginDatabase>& database, const std::optional<QString>& nativeFormat) {
        close();
        plugin_ = plugin;
        importer_ = importer;
        table_ = table;
        database_ = database;
        nativeFormat_ = nativeFormat;
        attemptedWrite_ = false;
    }
    // Stops the running work and forgets the importer; `attemptedWrite` stays. Never fails.
    void close() {
        setBusy(false);
        plugin_.clear();
        importer_.clear();
        table_.clear();
        database_.reset();
        nativeFormat_.reset();
    }

    const QString& plugin() const { return plugin_; }
    const QString& importer() const { return importer_; }
    const QString& table() const { return table_; }
    const std::shared_ptr<PluginDatabase>& database() const { return database_; }
    const std::optional<QString>& nativeFormat() const { return nativeFormat_; }

Q_SIGNALS:
    void busyChanged();

private:
    bool busy_ = false;
    bool attemptedWrite_ = false;
    QString plugin_;
    QString importer_;
    QString table_;
    std::shared_ptr<PluginDatabase> database_;
    std::optional<QString> nativeFormat_;
};

} // namespace orvik
