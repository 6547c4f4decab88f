#pragma once

#include "OrvikCore/Plugins/Package/PluginApp.h"

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>

class QLabel;
class QListWidget;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace orvik {

class PluginAppUpgradeModel;

// The App database sheet of the command palette: the Apps of the enabled plugins, each with
// "Review Upgrade" and a "Review Adoption" menu of its schema versions; the reviewed plan with its
// owner and what it will do; after the question, the progress of the recovery snapshot and the
// outcome. It holds no upgrade logic: every control is one call of the model. However the sheet
// goes away, the model is closed.
class PluginAppUpgradeView : public QDialog {
    Q_OBJECT
public:
    // Opens a folder in the desktop's file manager; true when it could be handed over.
    using OpenURL = std::function<bool(const QUrl&)>;

    explicit PluginAppUpgradeView(PluginAppUpgradeModel& model, QWidget* parent = nullptr);
    ~PluginAppUpgradeView() override;

    // Replaces the opener of "Show Recovery Snapshot in File Manager" (QDesktopServices::openUrl
    // when none is set). When nothing opens the folder, a message says so with its path.
    void setOpenURL(OpenURL open) { openURL_ = std::move(open); }

    // Closes the model, then the sheet.
    void done(int result) override;

    // The headline of a plan: "Notes: v1 → v3", or "Adopt as Notes, schema v2".
    static QString headline(const PluginAppUpgradePlan& plan);
    // The lines under one pending migration: "Create table " and each new table's name, then the
    // summary of each schema operation, in declaration order.
    static QStringList changeLines(const PluginAppMigration& migration);

    // What tests drive and read.
    QListWidget* appList() const { return appList_; }
    // The review controls of the App in row `row` of the list.
    QPushButton* reviewButton(int row) const;
    QToolButton* adoptionButton(int row) const;
    QWidget* planSection() const { return planSection_; }
    QLabel* planHeadline() const { return planHeadline_; }
    QLabel* ownerLabel() const { return owner_; }
    QLabel* matchedTablesLabel() const { return matchedTables_; }
    QScrollArea* pendingArea() const { return pendingArea_; }
    // The texts of the pending list, top to bottom: each "Version n" and the lines below it.
    QStringList pendingTexts() const;
    QLabel* planNote() const { return planNote_; }
    QLabel* upToDateLabel() const { return upToDate_; }
    QPushButton* createButton() const { return create_; }
    QProgressBar* progressBar() const { return progressBar_; }
    QLabel* progressLabel() const { return progressLabel_; }
    QLabel* resultHeadline() const { return resultHeadline_; }
    QLabel* snapshotLabel() const { return snapshotLine_; }
    QPushButton* revealButton() const { return reveal_; }
    QLabel* errorLabel() const { return error_; }
    QPushButton* bottomButton() const { return bottom_; }
    // The open question before an upgrade or adoption, if any.
    QMessageBox* confirmation() const { return confirmation_.data(); }
    // Asks the question for the plan under review.
    void confirm();

private:
    void update();
    void rebuildApps();
    void rebuildPlan();
    void revealSnapshot();

    PluginAppUpgradeModel& model_;
    OpenURL openURL_;

    QListWidget* appList_;
    QList<InstalledApp> shownApps_;
    QList<QPushButton*> reviewButtons_;
    QList<QToolButton*> adoptionButtons_;

    QWidget* planSection_;
    QLabel* planHeadline_;
    QLabel* owner_;
    QLabel* matchedTables_;
    QScrollArea* pendingArea_;
    QVBoxLayout* pendingLayout_;
    QStringList pendingTexts_;
    QLabel* planNote_;
    QLabel* upToDate_;
    QPushButton* create_;
    // A plan as the sheet shows it: its App, version and kind.
    using PlanKey = std::tuple<InstalledApp, std::int64_t, bool>;
    static std::optional<PlanKey> keyOf(const std::optional<PluginAppUpgradePlan>& plan);
    std::optional<PlanKey> shownPlan_;
    // The plan the open question asks about.
    std::optional<PlanKey> asked_;

    QWidget* busy_;
    QProgressBar* spinner_;
    QProgressBar* progressBar_;
    QLabel* progressLabel_;

    QWidget* resultSection_;
    QLabel* resultHeadline_;
    QLabel* snapshotLine_;
    QPushButton* reveal_;

    QLabel* error_;
    QPushButton* bottom_;
    QPointer<QMessageBox> confirmation_;
};

} // namespace orvik
