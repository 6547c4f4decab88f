#pragma once

#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Plugins/Package/PluginCapabilities.h"
#include "OrvikCore/Plugins/Package/PluginExporter.h"
#include "OrvikCore/Plugins/Package/PluginImporter.h"
#include "OrvikCore/Plugins/Package/PluginInspector.h"
#include "OrvikCore/Plugins/Package/PluginJob.h"
#include "OrvikCore/Plugins/Package/PluginRegistrations.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvik {

class PluginManager;
class PluginPaletteTask;

// The plugins of a command palette: the installed ones, what the enabled ones offer for the
// palette's mode (jobs, inspectors, table and database actions, importers, exporters) and the
// permission revision they were listed under; and the two things that change them, installing a
// reviewed local package (disabled) and enabling or disabling a plugin. Its work runs as the
// palette's one task, so its failures are the palette's error line.
class PluginCatalogModel : public QObject {
    Q_OBJECT
public:
    // What a listing reads besides the plugins, by the palette's mode.
    enum class Listing : std::uint8_t { command, tableActions, databaseActions };

    PluginCatalogModel(std::shared_ptr<PluginManager> manager, PluginPaletteTask& task, QObject* parent = nullptr);
    ~PluginCatalogModel() override;

    const QList<InstalledPlugin>& plugins() const { return lists_.plugins; }
    const QList<InstalledJob>& jobs() const { return lists_.jobs; }
    const QList<InstalledInspector>& inspectors() const { return lists_.inspectors; }
    const QMap<QString, QList<PluginCommand>>& tableActions() const { return lists_.tableActions; }
    const QMap<QString, QList<PluginCommand>>& databaseActions() const { return lists_.databaseActions; }
    const QMap<QString, QList<PluginImporter>>& importers() const { return lists_.importers; }
    const QMap<QString, QList<PluginExporter>>& exporters() const { return lists_.exporters; }
    // The revision the lists were made under: none until a listing, installing or enabling gives
    // one, and after `close`. A one-shot grant is made under it.
    const std::optional<std::int64_t>& permissionRevision() const { return permissionRevision_; }
    const std::optional<PluginInstallReview>& installReview() const { return installReview_; }

    // Lists the plugins and what they offer for `listing`, as the palette's task.
    void list(Listing listing);
    // Forgets what was listed and its revision; the plugin list stays.
    void close();

    // Has the manager review the package in `folder` for installation.
    void reviewInstall(const QString& folder);
    // Installs the reviewed package; nothing without a review.
    void install();
    // Drops the review, and the manager the package it keeps for it.
    void dismissInstall();
    // `enabled` true only once the user consented to the plugin's permissions. Every list is
    // listed again afterwards, whatever the mode, also when the change fails.
    void enable(const InstalledPlugin& plugin, bool enabled);

Q_SIGNALS:
    void listsChanged();
    void installReviewChanged();

private:
    struct Lists {
        QList<InstalledPlugin> plugins;
        QList<InstalledJob> jobs;
        QList<InstalledInspector> inspectors;
        QMap<QString, QList<PluginCommand>> tableActions;
        QMap<QString, QList<PluginCommand>> databaseActions;
        QMap<QString, QList<PluginImporter>> importers;
        QMap<QString, QList<PluginExporter>> exporters;
    };

    GuiTask listTask(CancellationToken token, std::uint64_t ticket, Listing listing);
    GuiTask reviewTask(CancellationToken token, std::uint64_t ticket, QString folder);
    GuiTask installTask(CancellationToken token, std::uint64_t ticket, QUuid review);
    GuiTask enableTask(CancellationToken token, std::uint64_t ticket, QString plugin, bool enabled);
    // Lists what the enabled plugins offer that `listing` shows (all but the plugin list).
    FutureTask<Lists> offerings(CancellationToken token, Listing listing = Listing::command);
    // Lists the plugins and what they offer that `listing` shows.
    FutureTask<Lists> listed(CancellationToken token, Listing listing);
    void publish(Lists lists, Listing listing);

    const std::shared_ptr<PluginManager> manager_;
    PluginPaletteTask& task_;
    Lists lists_;
    std::optional<std::int64_t> permissionRevision_;
    std::optional<PluginInstallReview> installReview_;
};

} // namespace orvik
