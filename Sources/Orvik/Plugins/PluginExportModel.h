#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace orvik {

class PluginDatabase;
class PluginManager;

// Stand-in: holds only what the window needs until plugin exports are built.
// The model of the palette's file exports. Opening only records what it was handed.
class PluginExportModel : public QObject {
    Q_OBJECT
public:
    explicit PluginExportModel(std::shared_ptr<PluginManager>, QObject* parent = nullptr) : QObject(parent) {}

    // Published state
    bool busy() const { return busy_; }
    void setBusy(bool value) {
        if (busy_ == value)
            return;
        busy_ = value;
        Q_EMIT busyChanged();
    }

    // Closes, then binds the exporter `exporter` of `plugin` to `table` of `database`.
    void open(const QString& plugin, const QString& exporter, const QString& table,
              const std::shared_ptr<PluginDatabase>& database, const std::optional<QString>& nativeFormat) {
        close();
        plugin_ = plugin;
        exporter_ = exporter;
        table_ = table;
        database_ = database;
        nativeFormat_ = nativeFormat;
    }
    // Stops the running work and forgets the exporter. Never fails.
    void close() {
        setBusy(false);
        plugin_.clear();
        exporter_.clear();
        table_.clear();
        database_.reset();
        nativeFormat_.reset();
    }

    const QString& plugin() const { return plugin_; }
    const QString& exporter() const { return exporter_; }
    const QString& table() const { return table_; }
    const std::shared_ptr<PluginDatabase>& database() const { return database_; }
    const std::optional<QString>& nativeFormat() const { return nativeFormat_; }

Q_SIGNALS:
    void busyChanged();

private:
    bool busy_ = false;
    QString plugin_;
    QString exporter_;
    QString table_;
    std::shared_ptr<PluginDatabase> database_;
    std::optional<QString> nativeFormat_;
};

} // namespace orvik
