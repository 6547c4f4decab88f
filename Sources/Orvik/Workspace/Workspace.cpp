#include "Orvik/Workspace/Workspace.h"

#include "Orvik/Info/DatabaseInfoFeatures.h"
#include "Orvik/Plugins/Automation/AutomationFeatures.h"
#include "Orvik/Plugins/Automation/AutomationModel.h"
#include "Orvik/Plugins/History/HistoryFeatures.h"
#include "Orvik/Plugins/Palette/PaletteFeatures.h"
#include "Orvik/Preview/CellPreviewFeatures.h"
#include "Orvik/Query/QueryModel.h"
#include "Orvik/Snapshots/SnapshotFeatures.h"
#include "Orvik/Structure/StructureFeatures.h"
#include "Orvik/Transfer/TransferFeatures.h"
#include "Orvik/Transfer/TransferModel.h"
#include "Orvik/Workspace/WorkspaceAccess.h"
#include "OrvikCore/Foundation/Published.h"

#include <utility>

namespace orvik {

namespace {

// The sheet flags the window keeps itself.
SheetFlag cleanupFlag(Workspace& window) {
    return SheetFlag::of(window, &Workspace::cleanupShown, &Workspace::setCleanupShown,
                         &Workspace::cleanupShownChanged);
}

SheetFlag reconcileFlag(Workspace& window) {
    return SheetFlag::of(window, &Workspace::reconcileShown, &Workspace::setReconcileShown,
                         &Workspace::reconcileShownChanged);
}

SheetFlag paletteFlag(Workspace& window) {
    return SheetFlag::of(window, &Workspace::pluginPaletteShown, &Workspace::setPluginPaletteShown,
                         &Workspace::pluginPaletteShownChanged);
}

SheetFlag createTableFlag(Workspace& window) {
    return SheetFlag::of(window, &Workspace::createTableShown, &Workspace::setCreateTableShown,
                         &Workspace::createTableShownChanged);
}

} // namespace

// MARK: - Construction

Workspace::Workspace(WindowServices services, std::shared_ptr<SnapshotLease> snapshotLease, QObject* parent)
    : QObject(parent), services_(std::move(services)),
      database_(std::make_unique<OpenDatabase>(snapshotLease != nullptr)),
      transferAccess_(std::make_unique<WorkspaceTransferAccess>(*this)),
      guidedChangeAccess_(std::make_unique<WorkspaceGuidedChangeAccess>(*this)),
      snapshotAccess_(std::make_unique<WorkspaceSnapshotAccess>(*this)),
      // Every feature of the window, in the order it hears of the file, each made by its folder's
      // registration with its sheet; the sheets the command palette opens over itself follow it.
      guidedChanges_(
          addGuidedChanges(features_, services_, *guidedChangeAccess_, cleanupFlag(*this), reconcileFlag(*this))),
      snapshots_(addSnapshots(features_, services_, *snapshotAccess_)),
      pluginHistory_(addPluginHistory(features_, services_, [this](std::shared_ptr<SnapshotLease> lease) {
          openSnapshot(std::move(lease));
      })),
      whatChanged_(addWhatChanged(features_, services_, *snapshotAccess_)),
      cellPreview_(addCellPreview(features_, services_)),
      automation_(addAutomation(features_, services_, [this] {
          // Undo steps were recorded against rows an automation may have changed.
          undo().clear();
          reload();
      })),
      palette_(addPalette(features_, services_, paletteFlag(*this), [this] { finishPluginCommands(); })),
      databaseInfo_(addDatabaseInfo(features_, *database_)),
      query_(features_.make<QueryModel>(*database_, services_.plugins)),
      transfer_(addTransfer(features_, services_, *transferAccess_)),
      // The parts, from the bottom up.
      browsing_(database_->reader(), database_->countReader()),
      editing_(*database_, query_, confirmDelete, browsing_),
      lifecycle_({.database = *database_,
                  .features = features_,
                  .query = query_,
                  .automation = automation_,
                  .palette = paletteFlag(*this),
                  .cleanup = cleanupFlag(*this),
                  .reconcile = reconcileFlag(*this)},
                 browsing_, editing_, std::move(snapshotLease)),
      refresh_(*database_, query_, transfer_, browsing_, editing_, lifecycle_) {
    addCreateTableSheet(features_, *this, createTableFlag(*this));
    // The SQL of a failing query is the user's own: its sentence keeps it.
    query_.onFailure = [this](const std::exception_ptr& failure) { show(failure, StatementText::shown); };
    query_.onWrote = [this] { refresh(); };
    // A plugin's write, like the window's own, first ends the window's own query result still
    // being read, whose read lock would keep the commit out.
    database_->setBeforePluginWrite([query = QPointer<QueryModel>(&query_)] {
        return query ? query->endPendingStatement() : QtFuture::makeReadyFuture();
    });

    // A reload lets go of the rows the features and the command palette may point at.
    connect(&browsing_, &WorkspaceBrowsing::reloading, this, [this] {
        for (WindowFeature* feature : features_.features())
            feature->rowsReloaded();
        setPluginPaletteShown(false);
    });
    // A table the window creates shows its structure.
    connect(&editing_, &WorkspaceEditing::tableCreated, this, [this] { setMode(WindowMode::structure); });
    // The window's own inserts reach its automation rules, as its imports do.
    connect(&editing_, &WorkspaceEditing::rowInserted, this, [this](const QString& table) {
        automation_.receive(PluginAutomationTrigger::inserted, table, std::nullopt);
    });

    WriteGate& writeGate = database_->gate();
    connect(&writeGate, &WriteGate::unlockedChanged, this, &Workspace::unlockedChanged);
    connect(&writeGate, &WriteGate::writingChanged, this, &Workspace::writingChanged);
    connect(&writeGate, &WriteGate::accessChanged, &lifecycle_, &WorkspaceLifecycle::accessChanged);
    connect(database_.get(), &OpenDatabase::sessionChanged, this, &Workspace::sessionChanged);
    connect(database_.get(), &OpenDatabase::fileChanged, &lifecycle_, &WorkspaceLifecycle::fileChanged);
    connect(database_.get(), &OpenDatabase::fileReplaced, &lifecycle_, &WorkspaceLifecycle::fileReplaced);
    connect(database_.get(), &OpenDatabase::pluginWriteCommitted, &lifecycle_, &WorkspaceLifecycle::pluginWrote);

    // The window publishes what its parts hold; the grid hears of each change of the rows after
    // the window has published it.
    connect(&browsing_, &WorkspaceBrowsing::urlChanged, this, &Workspace::urlChanged);
    connect(&browsing_, &WorkspaceBrowsing::objectsChanged, this, &Workspace::objectsChanged);
    connect(&browsing_, &WorkspaceBrowsing::selectedChanged, this, &Workspace::selectedChanged);
    connect(&browsing_, &WorkspaceBrowsing::requestChanged, this, &Workspace::requestChanged);
    connect(&browsing_, &WorkspaceBrowsing::searchTextChanged, this, &Workspace::searchTextChanged);
    connect(&browsing_, &WorkspaceBrowsing::searchFocusRequestChanged, this, &Workspace::searchFocusRequestChanged);
    connect(&browsing_, &WorkspaceBrowsing::schemaChanged, this, &Workspace::schemaChanged);
    connect(&browsing_, &WorkspaceBrowsing::busyChanged, this, &Workspace::busyChanged);
    connect(&browsing_, &WorkspaceBrowsing::revisionChanged, this, [this] {
        Q_EMIT revisionChanged();
        if (onChange)
            onChange();
    });
    connect(&browsing_, &WorkspaceBrowsing::countStatusChanged, this, &Workspace::countStatusChanged);
    connect(&editing_, &WorkspaceEditing::draftChanged, this, &Workspace::draftChanged);
    connect(&editing_, &WorkspaceEditing::selectionBusyChanged, this, &Workspace::selectionBusyChanged);
    connect(&editing_, &WorkspaceEditing::readOnlyHintChanged, this, &Workspace::readOnlyHintChanged);
    connect(&editing_, &WorkspaceEditing::errorChanged, this, &Workspace::errorChanged);
}

Workspace::~Workspace() = default;

QObject* Workspace::guidedChangeWindow() const { return guidedChangeAccess_.get(); }

SnapshotWorkspace& Workspace::snapshotWindow() const { return *snapshotAccess_; }

QFuture<void> Workspace::endOwnQuery() { return query_.endPendingStatement(); }

void Workspace::registerFeatureForTesting(WindowFeature& feature) { features_.add(feature); }

// MARK: - The flags the window keeps

void Workspace::setCleanupShown(bool value) { publish(*this, cleanupShown_, value, &Workspace::cleanupShownChanged); }

// The palette's sheet flag is the window's own, cleared once every feature has heard what happens
// to the file: the palette's going makes the window read the file again (`finishPluginCommands`).
void Workspace::setPluginPaletteShown(bool value) {
    publish(*this, pluginPaletteShown_, value, &Workspace::pluginPaletteShownChanged);
}

void Workspace::setReconcileShown(bool value) {
    publish(*this, reconcileShown_, value, &Workspace::reconcileShownChanged);
}

void Workspace::setCreateTableShown(bool value) {
    publish(*this, createTableShown_, value, &Workspace::createTableShownChanged);
}

void Workspace::setMode(WindowMode value) { publish(*this, mode_, value, &Workspace::modeChanged); }

} // namespace orvik
