/*
 * Shows the upgrade model as a sheet and turns clicks into model calls. The constructor builds the
 * sections once; after that both model signals lead to `update`, which fills, shows and hides them
 * and fits the sheet's height. App rows and plan are rebuilt only when they differ from what was
 * last shown. A row's buttons start a review, the plan's button raises a question, and the upgrade
 * starts only if that question is accepted while its plan is still the one in the model. Ending
 * the dialog closes the model.
 */
#include "Orvik/Plugins/Apps/AppUpgradeView.h"

#include "Orvik/Kit/Buttons.h"
#include "Orvik/Kit/FileManager.h"
#include "Orvik/Kit/PluginText.h"
#include "Orvik/Kit/SheetText.h"
#include "Orvik/Plugins/Apps/AppUpgradeModel.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace orvik {

namespace {

const QString introText =
    QStringLiteral("Review an owned app for upgrades, or explicitly review adoption of an exactly matching database. "
                   "Enable the app in the command palette first.");
const QString adoptionNote = QStringLiteral(
    "This adds _orvik_app and _orvik_migrations ownership/history tables. Existing tables and rows stay unchanged. "
    "No pending migrations run. Orvik saves a snapshot first; other writers may pause during capture.");
const QString upgradeNote =
    QStringLiteral("Unlock this database before upgrading. Orvik saves a recovery snapshot first. Other writers may "
                   "pause during capture; large databases need time and disk space.");
const QString footerText =
    QStringLiteral("Completed recovery snapshots remain in Snapshots even if the operation fails or is cancelled. "
                   "Cancelling after commit does not undo changes.");
const QString adoptTitle = QStringLiteral("Adopt this database?");
// Fixed text: the app and version it speaks of are named by the plan headline on the sheet.
const QString adoptText =
    QStringLiteral("Orvik will snapshot this database, then add ownership/history metadata for the named app and "
                   "version. User tables and rows are preserved. Unlock first; other writers may pause.");
const QString upgradeTitle = QStringLiteral("Upgrade this app database?");
const QString upgradeText =
    QStringLiteral("Orvik will reserve the database for writing, save a complete snapshot, then apply the listed "
                   "migrations in one transaction. The database must be unlocked for editing.");

// Digits without group separators in any locale: 1234567 stays "1234567".
QString plain(std::int64_t number) {
    return QString::number(number);
}

QVBoxLayout* column(QWidget* widget, int spacing) {
    auto* layout = new QVBoxLayout(widget);
    // No margins of its own, so nested sections line up with the rest of the sheet.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// A row holding `widget` at its start.
QWidget* leading(QWidget* parent, QWidget* widget) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    widget->setParent(row);
    layout->addWidget(widget);
    // The stretch takes the spare width, so the widget is not pulled across the whole row.
    layout->addStretch();
    return row;
}

} // namespace

// Builds every section up front, including those that have nothing to show yet, and leaves
// visibility to `update`. The sheet refers to the model without owning it, so the model has to
// outlive it.
PluginAppUpgradeView::PluginAppUpgradeView(PluginAppUpgradeModel& model, QWidget* parent)
    : QDialog(parent), model_(model) {
    setObjectName(QStringLiteral("pluginAppUpgradeSheet"));
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("App Database"));
    // The width never follows the content; `update` relies on that when it works out the height
    // the wrapped texts need.
    setFixedWidth(620);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    auto* title = new QLabel(QStringLiteral("Orvik App Database"), this);
    title->setFont(titleFont(title->font()));
    layout->addWidget(title);
    layout->addWidget(plainLabel(this, font(), introText));

    appList_ = new QListWidget(this);
    appList_->setObjectName(QStringLiteral("appUpgradeApps"));
    appList_->setSelectionMode(QAbstractItemView::NoSelection);
    appList_->setFocusPolicy(Qt::NoFocus);
    appList_->setFixedHeight(120);
    layout->addWidget(appList_);

    planSection_ = new QWidget(this);
    QVBoxLayout* plan = column(planSection_, 12);
    planHeadline_ = plainLabel(planSection_, headlineFont(font()));
    planHeadline_->setObjectName(QStringLiteral("appUpgradePlan"));
    plan->addWidget(planHeadline_);
    owner_ = captionLabel(planSection_, false);
    plan->addWidget(owner_);
    matchedTables_ = plainLabel(planSection_, calloutFont(font()));
    limitLines(matchedTables_, 4);
    plan->addWidget(matchedTables_);
    pendingArea_ = new QScrollArea(planSection_);
    pendingArea_->setObjectName(QStringLiteral("appUpgradePending"));
    pendingArea_->setWidgetResizable(true);
    pendingArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    pendingArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Created without a parent because `setWidget` below hands it to the scroll area, which then
    // owns it.
    auto* pending = new QWidget;
    pendingLayout_ = column(pending, 4);
    pendingLayout_->setContentsMargins(6, 6, 6, 6);
    // This stretch stays as the last item for good: `rebuildPlan` inserts labels in front of it
    // and clears down to it.
    pendingLayout_->addStretch();
    pendingArea_->setWidget(pending);
    plan->addWidget(pendingArea_);
    planNote_ = plainLabel(planSection_, calloutFont(font()));
    plan->addWidget(planNote_);
    // The caption stays empty here, as it depends on whether the plan is an adoption or an
    // upgrade.
    create_ = pushButton(QString(), planSection_);
    connect(create_, &QPushButton::clicked, this, &PluginAppUpgradeView::confirm);
    plan->addWidget(leading(planSection_, create_));
    upToDate_ = plainLabel(planSection_, font(), QStringLiteral("This database is up to date."));
    plan->addWidget(upToDate_);
    layout->addWidget(planSection_);

    busy_ = new QWidget(this);
    QVBoxLayout* busy = column(busy_, 4);
    spinner_ = busyIndicator(busy_);
    busy->addWidget(spinner_);
    progressBar_ = new QProgressBar(busy_);
    progressBar_->setTextVisible(false);
    busy->addWidget(progressBar_);
    progressLabel_ = captionLabel(busy_, false);
    progressLabel_->setObjectName(QStringLiteral("appUpgradeProgress"));
    busy->addWidget(progressLabel_);
    layout->addWidget(busy_);

    resultSection_ = new QWidget(this);
    QVBoxLayout* result = column(resultSection_, 8);
    resultHeadline_ = plainLabel(resultSection_, headlineFont(font()));
    resultHeadline_->setObjectName(QStringLiteral("appUpgradeResult"));
    result->addWidget(resultHeadline_);
    snapshotLine_ = plainLabel(resultSection_, font());
    result->addWidget(snapshotLine_);
    reveal_ = pushButton(QStringLiteral("Show Recovery Snapshot in File Manager"), resultSection_);
    connect(reveal_, &QPushButton::clicked, this, &PluginAppUpgradeView::revealSnapshot);
    result->addWidget(leading(resultSection_, reveal_));
    layout->addWidget(resultSection_);

    error_ = sheetErrorLine(this);
    error_->setObjectName(QStringLiteral("appUpgradeError"));
    layout->addWidget(error_);
    layout->addWidget(captionLabel(this, true, footerText));

    auto* bottom = new QHBoxLayout();
    bottom->addStretch();
    bottom_ = pushButton(QStringLiteral("Done"), this);
    // Escape rejects the dialog, as this button does.
    connect(bottom_, &QPushButton::clicked, this, &QDialog::reject);
    bottom->addWidget(bottom_);
    layout->addLayout(bottom);

    // Starting or ending a step emits both signals, so `update` runs twice for it and has to be
    // repeatable without side effects.
    connect(&model_, &PluginAppUpgradeModel::changed, this, &PluginAppUpgradeView::update);
    connect(&model_, &PluginAppUpgradeModel::busyChanged, this, &PluginAppUpgradeView::update);
    // The model may already hold apps or be busy, and no signal would announce that again.
    update();
}

PluginAppUpgradeView::~PluginAppUpgradeView() = default;

// The bottom button and Escape arrive here through `reject`. The model is closed first, which
// cancels a running step and empties the sheet before the dialog reports its end.
void PluginAppUpgradeView::done(int result) {
    model_.close();
    QDialog::done(result);
}

// MARK: Texts

QString PluginAppUpgradeView::headline(const PluginAppUpgradePlan& plan) {
    // For an adoption `currentVersion` is the version to declare, as in "Adopt as Notes, schema
    // v2"; for an upgrade it is the starting point, as in "Notes: v1 → v3", where 3 is the latest
    // version the app defines.
    const PluginApp& app = plan.app.app;
    if (plan.adopting)
        return QStringLiteral("Adopt as ") + isolatedPluginText(app.title) + QStringLiteral(", schema v") +
               plain(plan.currentVersion);
    return isolatedPluginText(app.title) + QStringLiteral(": v") + plain(plan.currentVersion) +
           QStringLiteral(" → v") + plain(app.latestVersion());
}

QStringList PluginAppUpgradeView::changeLines(const PluginAppMigration& migration) {
    QStringList lines;
    for (const PluginAppTable& table : migration.tables)
        lines.append(QStringLiteral("Create table ") + table.name);
    // Operations are optional, and a migration without them contributes only its table lines.
    // Tables come first, then operations, each group in the order of the definition.
    for (const PluginMigrationOperation& operation : migration.operations.value_or(QList<PluginMigrationOperation>()))
        lines.append(operation.summary());
    return lines;
}

QStringList PluginAppUpgradeView::pendingTexts() const { return pendingTexts_; }

std::optional<PluginAppUpgradeView::PlanKey>
PluginAppUpgradeView::keyOf(const std::optional<PluginAppUpgradePlan>& plan) {
    if (!plan)
        return std::nullopt;
    // App, version and direction stand for the whole plan, both to skip needless rebuilding and to
    // recognise the plan a question was about. A missing plan has no key, which differs from every
    // real key.
    return PlanKey{plan->app, plan->currentVersion, plan->adopting};
}

// A row outside the list gives a null pointer, not a failure.
QPushButton* PluginAppUpgradeView::reviewButton(int row) const { return reviewButtons_.value(row); }

QToolButton* PluginAppUpgradeView::adoptionButton(int row) const { return adoptionButtons_.value(row); }

// MARK: Showing the model

void PluginAppUpgradeView::rebuildApps() {
    // Besides saving work on every progress report, this protects the sender: a click on a review
    // button leads back here through `changed`, and rebuilding would remove that button in the
    // middle of its own click.
    if (model_.apps() == shownApps_)
        return;
    shownApps_ = model_.apps();
    appList_->clear();
    // These lists hold plain pointers to buttons inside the rows just cleared, so they must be
    // emptied together with them.
    reviewButtons_.clear();
    adoptionButtons_.clear();
    for (const InstalledApp& app : shownApps_) {
        auto* row = new QWidget();
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(8, 4, 8, 4);
        auto* title = new QLabel(row);
        title->setWordWrap(true);
        setPlainLabel(title, isolatedPluginLines(app.app.title));
        layout->addWidget(title, 1);
        QPushButton* review = pushButton(QStringLiteral("Review Upgrade"), row);
        // The handler keeps its own copy of the app, so it depends neither on a row number nor on
        // the list still being the same.
        connect(review, &QPushButton::clicked, this, [this, app] { model_.review(app); });
        layout->addWidget(review);
        QToolButton* adoption = menuButton(QStringLiteral("Review Adoption"), row);
        QMenu* menu = adoption->menu();
        // One entry for each migration: an app with migrations 1, 2 and 3 offers "As schema v1" to
        // "As schema v3".
        for (const PluginAppMigration& migration : app.app.migrations) {
            QAction* action = menu->addAction(QStringLiteral("As schema v") + plain(migration.version));
            connect(action, &QAction::triggered, this,
                    [this, app, version = migration.version] { model_.review(app, version); });
        }
        layout->addWidget(adoption);
        reviewButtons_.append(review);
        adoptionButtons_.append(adoption);

        auto* item = new QListWidgetItem(appList_);
        item->setFlags(Qt::ItemIsEnabled);
        // A list item does not take its size from the widget set on it; without this hint the row
        // would be cut to the height of an empty item.
        item->setSizeHint(row->sizeHint());
        appList_->setItemWidget(item, row);
    }
}

void PluginAppUpgradeView::rebuildPlan() {
    const std::optional<PluginAppUpgradePlan>& plan = model_.plan();
    // Done ahead of the early return, so the section is hidden even when there is no plan and the
    // keys already agree.
    planSection_->setVisible(plan.has_value());
    if (keyOf(plan) == shownPlan_)
        return;
    shownPlan_ = keyOf(plan);
    // Stops at one item, the closing stretch. `takeAt` passes ownership to the caller, and
    // deleting a layout item leaves its widget alive, so both are deleted.
    while (pendingLayout_->count() > 1) {
        QLayoutItem* item = pendingLayout_->takeAt(0);
        delete item->widget();
        delete item;
    }
    pendingTexts_.clear();
    if (!plan)
        return;

    const InstalledApp& app = plan->app;
    setPlainLabel(planHeadline_, headline(*plan));
    setPlainLabel(owner_, QStringLiteral("Owner: ") + isolatedPluginText(app.pluginName) + QStringLiteral(" (") +
                              isolatedPluginText(app.pluginID) + QStringLiteral(")"));
    const QList<PluginAppMigration> pending = plan->pending();
    const bool adopting = plan->adopting;
    // Three cases follow: an adoption, an upgrade with pending migrations, and neither. A plan
    // already at the latest version with nothing pending falls into the last and shows only the
    // up-to-date line below the heading and owner.
    const bool upgrading = !adopting && !pending.isEmpty();

    matchedTables_->setVisible(adopting);
    if (adopting) {
        // A definition that does not replay names no table; the host judges the adoption itself.
        QStringList names;
        try {
            // The names come from the app's definition at the version to adopt; the database is
            // not read here.
            for (const PluginAppTable& table : app.app.schema(plan->currentVersion))
                names.append(table.name);
        } catch (...) {
            names.clear();
        }
        setPlainLabel(matchedTables_, QStringLiteral("Matched tables: ") + names.join(QStringLiteral(", ")));
    }

    // Counts labels across all versions to keep them in order before the stretch: a version with
    // two changes takes positions 0 to 2, and the next heading goes to 3.
    int position = 0;
    QWidget* content = pendingArea_->widget();
    for (const PluginAppMigration& migration : pending) {
        const QString version = QStringLiteral("Version ") + plain(migration.version);
        QList<QLabel*> labels{plainLabel(content, headlineFont(font()), version)};
        pendingTexts_.append(version);
        for (const QString& line : changeLines(migration)) {
            QLabel* label = captionLabel(content, false, line);
            label->setTextInteractionFlags(Qt::TextSelectableByMouse);
            labels.append(label);
            pendingTexts_.append(line);
        }
        for (QLabel* label : labels) {
            pendingLayout_->insertWidget(position++, label);
            // Shown now, not when the layout gets to it, so the list's height below counts it.
            label->show();
        }
    }
    pendingArea_->setVisible(upgrading);
    if (upgrading) {
        // As tall as the list, up to 110 points; longer lists scroll.
        const int frame = 2 * pendingArea_->frameWidth();
        const QMargins margins = layout()->contentsMargins();
        // The width the labels wrap in. With a frame width of 1, 620 - 20 - 20 - 2 leaves 578; a
        // list 60 high then gets 62, while one of 300 stops at 110.
        const int available = width() - margins.left() - margins.right() - frame;
        pendingArea_->setFixedHeight(std::min(pendingLayout_->totalHeightForWidth(available) + frame, 110));
    }

    planNote_->setVisible(adopting || upgrading);
    planNote_->setText(adopting ? adoptionNote : upgradeNote);
    create_->setVisible(adopting || upgrading);
    create_->setText(adopting ? QStringLiteral("Create Snapshot and Adopt…")
                              : QStringLiteral("Create Snapshot and Upgrade…"));
    upToDate_->setVisible(!adopting && !upgrading);
}

// Hides `QWidget::update`: on this class the name means a full refresh from the model, not a
// request to repaint.
void PluginAppUpgradeView::update() {
    const bool busy = model_.busy();
    rebuildApps();
    // Set on every pass and not in `rebuildApps`, because busy changes while the rows stay the
    // same.
    for (QPushButton* review : reviewButtons_)
        review->setEnabled(!busy);
    for (QToolButton* adoption : adoptionButtons_)
        adoption->setEnabled(!busy);
    rebuildPlan();
    create_->setEnabled(!busy);

    const std::optional<SnapshotProgress>& progress = model_.progress();
    busy_->setVisible(busy);
    // Spinner and bar exclude each other: a step shows the spinner until page counts exist, then
    // the bar with a line such as "Snapshot: 120 / 480 pages".
    spinner_->setVisible(busy && !progress);
    progressBar_->setVisible(busy && progress);
    if (busy && progress) {
        setBarProgress(progressBar_, progress->copiedPages, progress->totalPages);
        progressLabel_->setText(QStringLiteral("Snapshot: %1 / %2 pages")
                                    .arg(plain(progress->copiedPages), plain(progress->totalPages)));
    } else {
        progressLabel_->setText(QStringLiteral("Working…"));
    }

    const std::optional<PluginAppUpgradeResult>& result = model_.result();
    resultSection_->setVisible(result.has_value());
    if (result) {
        // Version 3 reads "Adopted as schema version 3." or "Upgraded to version 3.", depending on
        // the result and not on a plan, which the model has dropped by then.
        resultHeadline_->setText((result->adopted ? QStringLiteral("Adopted as schema version ")
                                                  : QStringLiteral("Upgraded to version ")) +
                                 plain(result->version) + u'.');
        // A result can come without a snapshot; the line and the button that would refer to it
        // then disappear.
        snapshotLine_->setVisible(result->snapshot != nullptr);
        reveal_->setVisible(result->snapshot != nullptr);
        if (result->snapshot)
            setPlainLabel(snapshotLine_, QStringLiteral("Recovery snapshot: ") +
                                             isolatedPluginText(result->snapshot->snapshot().title()));
    }

    error_->setVisible(model_.error().has_value());
    error_->setText(model_.error().value_or(QString()));
    // Only the caption changes. Under either name the button rejects the dialog, and `done` then
    // closes the model, which cancels a running step.
    bottom_->setText(busy ? QStringLiteral("Cancel") : QStringLiteral("Done"));

    // The sheet takes the height of what it shows; wrapping labels hint at a narrower width than
    // the sheet's, so ask for its own.
    QLayout* content = layout();
    // Showing and hiding above only marks the layout as outdated; it has to be redone now, or the
    // height below would be taken from the earlier content.
    content->activate();
    resize(width(), content->hasHeightForWidth() ? content->totalHeightForWidth(width()) : sizeHint().height());
}

// MARK: The question and the snapshot

void PluginAppUpgradeView::confirm() {
    // A second click must not put another question on top of an open one, and nothing can be
    // confirmed while a step runs.
    if (confirmation_ || model_.busy())
        return;
    const std::optional<PluginAppUpgradePlan>& plan = model_.plan();
    const bool adopting = plan && plan->adopting;
    // Remembered now because the answer comes later, when the model may hold a different plan or
    // none.
    asked_ = keyOf(plan);
    QMessageBox* box = plainMessageBox(this, QMessageBox::Warning, adopting ? adoptTitle : upgradeTitle,
                                       adopting ? adoptText : upgradeText, QMessageBox::NoButton);
    box->setObjectName(QStringLiteral("appUpgradeConfirmation"));
    QPushButton* accept = box->addButton(
        adopting ? QStringLiteral("Create Snapshot and Adopt") : QStringLiteral("Create Snapshot and Upgrade"),
        QMessageBox::AcceptRole);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Return accepts and Escape cancels; the handler below compares the clicked button with
    // `accept`, so every other way out leaves the database alone.
    box->setDefaultButton(accept);
    box->setEscapeButton(cancel);
    connect(box, &QMessageBox::finished, this, [this, box, accept] {
        // Taken and cleared in one move, so no answer leaves a plan behind for the next question.
        // It is also tested for presence below, since two missing plans would compare equal.
        const std::optional<PlanKey> asked = std::exchange(asked_, std::nullopt);
        // Only the plan the question was about: a sheet reopened meanwhile shows another.
        if (box->clickedButton() == accept && asked && asked == keyOf(model_.plan()))
            model_.upgrade();
    });
    confirmation_ = box;
    // `open` returns at once instead of waiting for the answer, which is why everything that
    // depends on it sits in the `finished` handler.
    box->open();
}

void PluginAppUpgradeView::revealSnapshot() {
    const std::optional<PluginAppUpgradeResult>& result = model_.result();
    // The button is hidden without a snapshot, but closing the model empties the result, so both
    // are checked again before use.
    if (!result || !result->snapshot)
        return;
    // Opens the folder that holds the snapshot, not the database file: "/a/b/copy.sqlite" leads to
    // "/a/b".
    showFolderInFileManager(this, QFileInfo(result->snapshot->databasePath()).absolutePath(), openURL_);
}

} // namespace orvik
