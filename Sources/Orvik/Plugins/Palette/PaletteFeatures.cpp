/*
 * Builds a window's command palette together with the six sheets that stand over it, and ties them
 * to each other by signals. addPalette makes the palette model, registers its sheet, adds the six
 * sheet features and hands all the references to connectSheets. From then on the palette emits a
 * request, and the handler here opens the matching model on the palette's current database and
 * shows it. The palette's opened and closing signals do the rest: one clears attempted writes
 * across the window, the other closes the six sheets.
 */
#include "Orvik/Plugins/Palette/PaletteFeatures.h"

#include "Orvik/Plugins/Apps/AppFeatures.h"
#include "Orvik/Plugins/Apps/AppUpgradeModel.h"
#include "Orvik/Plugins/Inspectors/InspectorFeatures.h"
#include "Orvik/Plugins/Inspectors/InspectorModel.h"
#include "Orvik/Plugins/Jobs/JobFeatures.h"
#include "Orvik/Plugins/Jobs/JobModel.h"
#include "Orvik/Plugins/Palette/PaletteModel.h"
#include "Orvik/Plugins/Palette/PaletteView.h"
#include "Orvik/Plugins/Transfer/PluginExportModel.h"
#include "Orvik/Plugins/Transfer/PluginImportModel.h"
#include "Orvik/Plugins/Transfer/PluginTransferFeatures.h"
#include "Orvik/Plugins/Workspaces/PluginWorkspaceFeatures.h"
#include "Orvik/Plugins/Workspaces/PluginWorkspaceModel.h"

#include <array>
#include <utility>

namespace orvik {

namespace {

// Opens the sheets the palette asks for over its database, and closes them with it.
void connectSheets(WindowFeatureList& features, const PaletteFeatures& made) {
    // The handlers below capture the models themselves, not `made`, which is a local of addPalette
    // and gone by the time a signal fires. The palette is both sender and context object, so the
    // connections end with it.
    PluginPaletteModel& palette = made.palette;
    QObject::connect(&palette, &PluginPaletteModel::jobRequested, &palette,
                     [&palette, &job = made.job](const InstalledJob& installed,
                                                 const std::optional<PluginJobActionContext>& action) {
                         // The job is opened first, then given its action context, and shown last,
                         // so the sheet appears with both in place. A job from the Jobs menu
                         // arrives with no action, and the context is set to nullopt then too.
                         job.open(installed, palette.database(), std::nullopt);
                         job.setActionContext(action);
                         job.setShown(true);
                     });
    QObject::connect(&palette, &PluginPaletteModel::inspectorRequested, &palette,
                     [&palette, &inspector = made.inspector](const InstalledInspector& installed) {
                         // The database is read when the request arrives, not when the handler is
                         // connected, because each opening of the palette may bring another one.
                         inspector.open(installed, palette.database(), std::nullopt);
                         inspector.setShown(true);
                     });
    QObject::connect(&palette, &PluginPaletteModel::workspacesRequested, &palette,
                     [&palette, &workspaces = made.workspaces] {
                         workspaces.open(palette.database());
                         workspaces.setShown(true);
                     });
    QObject::connect(&palette, &PluginPaletteModel::appUpgradeRequested, &palette,
                     [&palette, &appUpgrade = made.appUpgrade] {
                         appUpgrade.open(palette.database());
                         appUpgrade.setShown(true);
                     });
    QObject::connect(&palette, &PluginPaletteModel::importerRequested, &palette,
                     [&palette, &pluginImport = made.pluginImport](const QString& plugin, const QString& importer,
                                                                   const QString& table,
                                                                   const std::optional<QString>& nativeFormat) {
                         pluginImport.open(plugin, importer, table, palette.database(), nativeFormat);
                         pluginImport.setShown(true);
                     });
    QObject::connect(&palette, &PluginPaletteModel::exporterRequested, &palette,
                     [&palette, &pluginExport = made.pluginExport](const QString& plugin, const QString& exporter,
                                                                   const QString& table,
                                                                   const std::optional<QString>& nativeFormat) {
                         pluginExport.open(plugin, exporter, table, palette.database(), nativeFormat);
                         pluginExport.setShown(true);
                     });
    // finishOpening emits this after close(), so the sheets have been told to close before the
    // flags are cleared. The loop covers the window's whole feature list, not just the palette's
    // sheets. The list is captured by reference and must outlive the palette's use of it.
    QObject::connect(&palette, &PluginPaletteModel::opened, &palette, [&features] {
        for (WindowFeature* feature : features.features())
            feature->clearAttemptedWrite();
    });
    // The handler below keeps its own copy, as this array ends with the function. A sheet added to
    // PaletteFeatures must be listed here as well, or it stays open when the palette closes.
    const std::array<WindowFeature*, 6> sheets = {&made.job,       &made.appUpgrade,   &made.workspaces,
                                                  &made.inspector, &made.pluginExport, &made.pluginImport};
    QObject::connect(&palette, &PluginPaletteModel::closing, &palette, [sheets] {
        for (WindowFeature* sheet : sheets)
            sheet->closeAndHide();
    });
}

} // namespace

PaletteFeatures addPalette(WindowFeatureList& features, const WindowServices& services, SheetFlag shown,
                           std::function<void()> finished) {
    auto& model = features.make<PluginPaletteModel>(services.plugins);
    // Copied before `shown` is moved into the sheet's entry, because the workspaces' callback
    // further down still needs it.
    std::function<void(bool)> setShown = shown.setShown;
    features.addSheet({std::move(shown),
                       [&model](QWidget* parent) -> QDialog* { return new PluginPaletteView(model, parent); },
                       std::move(finished), SheetPlace::palette});
    // The sheets are added in the member order of PaletteFeatures, which is the order in which
    // they hear of the file.
    PluginJobModel& job = addPluginJob(features, services);
    PluginAppUpgradeModel& appUpgrade = addAppUpgrade(features, services);
    // The callback lowers the palette's own flag, so the workspaces can take down the palette
    // beneath them.
    PluginWorkspaceModel& workspaces =
        addPluginWorkspaces(features, services, [setShown = std::move(setShown)] { setShown(false); });
    PluginInspectorModel& inspector = addPluginInspector(features, services);
    PluginExportModel& pluginExport = addPluginExport(features, services);
    PluginImportModel& pluginImport = addPluginImport(features, services);
    const PaletteFeatures made{model, job, appUpgrade, workspaces, inspector, pluginExport, pluginImport};
    connectSheets(features, made);
    return made;
}

} // namespace orvik
