/*
 * Shows one job model as a panel, either a window-modal sheet or a widget embedded in an owner's
 * layout. The constructor builds every widget once. After that, data flows one way: the model
 * signals a change, update reads the whole model again, and outputLines turns logs, commit, plan
 * and result into a flat list that rebuildOutput turns into widgets. Button clicks and field edits
 * go back as calls on the model, so the view keeps no job state beyond what it last drew and the
 * id of the plan being confirmed. Saving takes one extra step, a question box whose acceptance
 * commits exactly the plan that was on show when it opened.
 */
#include "Orvik/Plugins/Jobs/JobView.h"

#include "Orvik/Kit/Buttons.h"
#include "Orvik/Kit/FileManager.h"
#include "Orvik/Kit/PluginText.h"
#include "Orvik/Kit/SQLTextLabel.h"
#include "Orvik/Kit/SheetText.h"
#include "Orvik/Plugins/Common/PluginFieldsView.h"
#include "Orvik/Plugins/Jobs/JobModel.h"
#include "OrvikCore/Database/SQLText.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace orvik {

namespace {

const QString readOnlyNote = QStringLiteral("Read-only • Runs only when requested • Stops when this panel closes");
const QString writeJobNote = QStringLiteral("Preview changes first. Saving requires an unlocked database.");
const QString writeNoteText =
    QStringLiteral("Saving pauses other writers while Orvik creates a full recovery snapshot. Changes commit together "
                   "and are not added to cell Undo. Completed snapshots remain in Snapshots even if the job fails.");
const QString confirmTitle = QStringLiteral("Save reviewed changes?");
const QString confirmText =
    QStringLiteral("Orvik will reserve the database for writing, save a recovery snapshot and apply exactly the "
                   "reviewed statements or complete staged table replacement in one transaction. A changed database "
                   "requires a fresh review. Cancelling after commit cannot undo the changes.");

// Formats with the default locale's digit grouping, so 1234567 reads 1,234,567 under an English
// locale. It is used for row counts, which can grow large.
QString grouped(std::int64_t number) {
    return QLocale().toString(static_cast<qlonglong>(number));
}

// Formats bare digits whatever the locale, so 1234567 stays 1234567.
QString plain(std::int64_t number) {
    return QString::number(number);
}

// Hands the same label back so that the call can wrap a label's construction in one expression.
QLabel* selectable(QLabel* label) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

// The model is held by reference and must outlive the view. The build calls run in top-to-bottom
// order because each one adds to the end of the layout. Connecting and the first update come last,
// since update touches the widgets made by all the builders.
PluginJobView::PluginJobView(PluginJobModel& model, bool embedded, QWidget* parent)
    : QDialog(parent), model_(model), embedded_(embedded) {
    setObjectName(QStringLiteral("pluginJobSheet"));
    // QDialog makes itself a window even with a parent; plain widget flags undo that, so the panel
    // can sit inside the owner's layout.
    if (embedded_)
        setWindowFlags(Qt::Widget);
    else
        setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Job"));
    // The width is fixed so that only the height varies; update works out the height that the
    // wrapped labels need at this width.
    setFixedWidth(600);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);
    buildHeading(layout);
    layout->addWidget(buildFields());
    buildStatus(layout);
    layout->addWidget(buildSaving());
    layout->addWidget(buildProgress());
    error_ = sheetErrorLine(this);
    error_->setObjectName(QStringLiteral("jobError"));
    layout->addWidget(error_);
    layout->addWidget(buildOutput());
    writeNote_ = captionLabel(this, true, writeNoteText);
    layout->addWidget(writeNote_);
    layout->addLayout(buildButtons());
    connectModel();
    update();
}

// MARK: Layout

void PluginJobView::buildHeading(QVBoxLayout* layout) {
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("jobTitle"));
    title_->setFont(titleFont(title_->font()));
    title_->setWordWrap(true);
    layout->addWidget(title_);
    note_ = captionLabel(this, true);
    layout->addWidget(note_);
}

// The fields view gets getter and setter pairs instead of copies, so it reads the model's current
// values and drafts whenever it asks. An edit goes to the model first, and what is drawn
// afterwards comes from the model again.
QScrollArea* PluginJobView::buildFields() {
    fieldsView_ = new PluginFieldsView(
        {[this] { return model_.fields(); }, [this](const PluginInspectorValues& values) { model_.updateFields(values); }},
        {[this] { return model_.numberDrafts(); },
         [this](const QMap<QString, QString>& drafts) { model_.updateNumberDrafts(drafts); }});
    fieldsView_->layout()->setContentsMargins(0, 0, 8, 0);
    fieldsArea_ = new QScrollArea(this);
    fieldsArea_->setObjectName(QStringLiteral("jobFields"));
    fieldsArea_->setWidgetResizable(true);
    fieldsArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    fieldsArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    fieldsArea_->setFixedHeight(150);
    // The scroll area takes ownership of the fields view here, which is why that view was created
    // without a parent.
    fieldsArea_->setWidget(fieldsView_);
    return fieldsArea_;
}

void PluginJobView::buildStatus(QVBoxLayout* layout) {
    staged_ = captionLabel(this, false);
    staged_->setObjectName(QStringLiteral("jobStaged"));
    layout->addWidget(staged_);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("jobStatus"));
    status_->setFont(headlineFont(status_->font()));
    layout->addWidget(status_);
}

// Groups the bar, its label and the cancellation line under one widget, so that update can show or
// hide the whole saving section with a single call.
QWidget* PluginJobView::buildSaving() {
    saving_ = new QWidget(this);
    auto* saving = new QVBoxLayout(saving_);
    saving->setContentsMargins(0, 0, 0, 0);
    saving->setSpacing(4);
    savingBar_ = new QProgressBar(saving_);
    savingBar_->setTextVisible(false);
    saving->addWidget(savingBar_);
    savingLabel_ = captionLabel(saving_, false);
    savingLabel_->setObjectName(QStringLiteral("jobSaving"));
    saving->addWidget(savingLabel_);
    cancelling_ = captionLabel(saving_, true,
                               QStringLiteral("Cancellation requested. An accepted commit cannot be undone."));
    saving->addWidget(cancelling_);
    return saving_;
}

// Holds both forms of progress, a bar with a count and a spinner; update shows at most one of them
// at a time.
QWidget* PluginJobView::buildProgress() {
    progress_ = new QWidget(this);
    auto* progress = new QVBoxLayout(progress_);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(4);
    progressBar_ = new QProgressBar(progress_);
    progressBar_->setTextVisible(false);
    progress->addWidget(progressBar_);
    progressLabel_ = captionLabel(progress_, false);
    progressLabel_->setObjectName(QStringLiteral("jobProgress"));
    progress->addWidget(progressLabel_);
    spinner_ = busyIndicator(progress_);
    progress->addWidget(spinner_);
    return progress_;
}

QScrollArea* PluginJobView::buildOutput() {
    outputArea_ = new QScrollArea(this);
    outputArea_->setObjectName(QStringLiteral("jobOutput"));
    outputArea_->setWidgetResizable(true);
    outputArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    outputArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outputArea_->setFixedHeight(260);
    output_ = new QWidget;
    outputLayout_ = new QVBoxLayout(output_);
    outputLayout_->setSpacing(8);
    // This stretch must stay the last item of the layout. It pushes short output to the top, and
    // rebuildOutput counts on it by removing items until one is left and inserting the new ones
    // before it.
    outputLayout_->addStretch();
    outputArea_->setWidget(output_);
    return outputArea_;
}

QHBoxLayout* PluginJobView::buildButtons() {
    auto* buttons = new QHBoxLayout();
    cancel_ = pushButton(QStringLiteral("Cancel"), this);
    buttons->addWidget(cancel_);
    run_ = pushButton(QStringLiteral("Run"), this);
    // Only a sheet claims the Enter key for Run. Embedded, the button is hidden by update and must
    // not act as a default inside the owner's window.
    run_->setDefault(!embedded_);
    buttons->addWidget(run_);
    continue_ = pushButton(QStringLiteral("Continue — No Changes"), this);
    buttons->addWidget(continue_);
    save_ = pushButton(QStringLiteral("Snapshot and Save…"), this);
    buttons->addWidget(save_);
    buttons->addStretch();
    done_ = pushButton(QStringLiteral("Done"), this);
    buttons->addWidget(done_);
    return buttons;
}

// Cancel, Run and Continue go straight to the model, while Save passes through the question box
// and Done through reject. Both model signals lead to the same full update, so a change announced
// by both is drawn twice; the second pass finds equal output lines and leaves those widgets alone.
void PluginJobView::connectModel() {
    connect(cancel_, &QPushButton::clicked, &model_, &PluginJobModel::cancel);
    connect(run_, &QPushButton::clicked, &model_, &PluginJobModel::run);
    connect(continue_, &QPushButton::clicked, &model_, &PluginJobModel::acceptNoChanges);
    connect(save_, &QPushButton::clicked, this, &PluginJobView::confirmSave);
    connect(done_, &QPushButton::clicked, this, &PluginJobView::reject);
    connect(&model_, &PluginJobModel::changed, this, &PluginJobView::update);
    connect(&model_, &PluginJobModel::stateChanged, this, &PluginJobView::update);
}

PluginJobView::~PluginJobView() = default;

// Done, Escape and the window's close button all end up here, the last two through QDialog. The
// model is closed before the dialog, so dismissing the sheet also stops a job that is still
// running.
void PluginJobView::reject() {
    // An embedded panel leaves the model to its owner, and Escape does not take it away.
    if (embedded_)
        return;
    model_.close();
    QDialog::reject();
}

// Builds "Level: message". A missing level reads as Info and a missing message counts as empty
// text. The level gets a capital at the start of each word, so "WARNING" becomes "Warning" and
// "very LOW" becomes "Very Low".
QString PluginJobView::logLine(const std::optional<QString>& level, const std::optional<QString>& message) {
    QString levelText;
    if (!level) {
        levelText = QStringLiteral("Info");
    } else {
        // Lowering everything first is what lets the loop only raise letters; without it "WARNING"
        // would keep its capitals.
        levelText = level->toLower();
        bool wordStart = true;
        for (QChar& character : levelText) {
            if (character.isSpace()) {
                wordStart = true;
            } else if (wordStart) {
                character = character.toUpper();
                wordStart = false;
            }
        }
    }
    return levelText + QStringLiteral(": ") + isolatedPluginText(message.value_or(QString()));
}

// Gives "type: value", for example "integer: 42". An absent value is written as a bare NULL
// without isolation, while a present value is decoded as UTF-8, where invalid bytes turn into
// replacement characters.
QString PluginJobView::valueText(const PluginSQLValue& value) {
    return value.type + QStringLiteral(": ") +
           (value.value ? isolatedPluginText(QString::fromUtf8(*value.value)) : QStringLiteral("NULL"));
}

// Joins in list order, so two values read "integer: 42 | text: abc". An empty list gives an empty
// string, leaving nothing after a "Bound values: " prefix.
QString PluginJobView::valuesText(const QList<PluginSQLValue>& values) {
    QStringList texts;
    texts.reserve(values.size());
    for (const PluginSQLValue& value : values)
        texts.append(valueText(value));
    return texts.join(QStringLiteral(" | "));
}

// False when the model holds no job, in which case update falls back to the read-only note and the
// plain Run wording.
bool PluginJobView::writeJob() const {
    return model_.item() && model_.item()->job.mode == u"write";
}

// Reads the model and changes nothing, so it can run on every update. Each part depends only on
// whether its data is present, not on the job's state: logs come first, then the commit, the plan
// and the result, and several may appear together.
QList<PluginJobView::Line> PluginJobView::outputLines() const {
    QList<Line> lines;
    for (const PluginJobEvent& event : model_.logs())
        lines.append({Line::caption, logLine(event.level, event.message)});
    if (const std::optional<PluginJobCommit>& committed = model_.committed()) {
        lines.append({Line::headline, QStringLiteral("Saved %1 row changes.").arg(plain(committed->changedRows))});
        // The reveal line exists only for a commit that carries a snapshot, the same condition
        // that revealSnapshot checks again on a click.
        if (committed->snapshot)
            lines.append({Line::reveal, QStringLiteral("Show Recovery Snapshot in File Manager")});
    }
    if (const std::optional<PluginJobPlan>& plan = model_.plan()) {
        // A bulk review describes a whole-table replacement and gets its own summary; other plans
        // get statement and change counts. The pointer comes from the plan, so it is used only
        // while that plan is at hand.
        if (const PluginBulkReview* bulk = plan->bulkReview()) {
            lines.append({Line::headline, QStringLiteral("Replace all rows in %1").arg(quotedForSentence(bulk->table))});
            lines.append({Line::caption, QStringLiteral("Delete %1 existing rows and insert %2 staged rows in one "
                                                        "transaction.")
                                             .arg(grouped(bulk->removedRows), grouped(bulk->insertedRows))});
            // The plugin's SQL with its names and literals isolated, so none can turn the rest around.
            IsolatedSQL area = isolatedSQL(bulk->sql);
            area.append(QStringLiteral("\nBound values: ") + valuesText(bulk->parameters));
            lines.append({Line::sqlArea, area.text, std::move(area.marks)});
            QStringList columns;
            for (const QString& column : bulk->columns)
                columns.append(isolatedPluginText(column));
            lines.append({Line::caption, QStringLiteral("Columns: ") + columns.join(QStringLiteral(" | "))});
            for (const QList<PluginSQLValue>& row : bulk->preview.rows)
                lines.append({Line::previewRow, valuesText(row)});
            // The count is the number of preview rows listed above, not the number of staged rows,
            // which the caption near the top gives as the insert count.
            lines.append({Line::caption, QStringLiteral("Showing %1 preview rows. The complete staged result will be "
                                                        "saved; the query will not run again.")
                                             .arg(plain(bulk->preview.rows.size()))});
        } else {
            lines.append({Line::headline, QStringLiteral("%1 statements · %2 expected row changes")
                                              .arg(plain(plan->statements.size()), plain(plan->expectedChanges()))});
        }
        // This stands outside the choice above, so a bulk plan that also has statements shows two
        // SQL areas.
        if (!plan->statements.isEmpty()) {
            IsolatedSQL area;
            // Numbers start at 1 and a blank line separates statements: two of them read "1. …",
            // their bound values, an empty line, then "2. …" with its own values.
            for (qsizetype index = 0; index < plan->statements.size(); ++index) {
                const PluginMutation& statement = plan->statements[index];
                area.append((index > 0 ? QStringLiteral("\n\n") : QString()) + plain(index + 1) + QStringLiteral(". "));
                area.append(isolatedSQL(statement.sql));
                area.append(QStringLiteral("\nBound values: ") + valuesText(statement.parameters));
            }
            lines.append({Line::sqlArea, area.text, std::move(area.marks)});
        }
        // The same test decides in update between Continue and the save button, so this caption
        // never stands beside an offer to save.
        if (!plan->hasChanges())
            lines.append({Line::caption, QStringLiteral("No changes to save.")});
    }
    if (const std::optional<PluginJobResult>& result = model_.result()) {
        lines.append({Line::headline, isolatedPluginLines(result->title)});
        lines.append({Line::monospaced, isolatedPluginLines(result->text)});
        // A map keeps its keys in ascending order.
        for (auto pair = result->metadata.constBegin(); pair != result->metadata.constEnd(); ++pair)
            lines.append({Line::caption,
                          isolatedPluginText(pair.key()) + QStringLiteral(": ") + isolatedPluginText(pair.value())});
    }
    return lines;
}

// Does nothing when the lines equal those on show. Update runs for every model change, including
// progress and snapshot counts, and rebuilding each time would throw away the user's text
// selection in the output.
void PluginJobView::rebuildOutput(const QList<Line>& lines) {
    if (lines == shownLines_)
        return;
    shownLines_ = lines;
    // The old button dies with its row in the loop below, so the pointer is cleared first and is
    // set again only if the new lines include a reveal line.
    reveal_ = nullptr;
    // Stops at one item to keep the trailing stretch. A layout item taken out belongs to the
    // caller and does not own its widget, so both are deleted.
    while (outputLayout_->count() > 1) {
        QLayoutItem* item = outputLayout_->takeAt(0);
        if (QWidget* widget = item->widget())
            delete widget;
        delete item;
    }
    int position = 0;
    for (const Line& line : lines) {
        QWidget* widget = nullptr;
        switch (line.kind) {
        case Line::caption:
        case Line::monospaced:
        case Line::previewRow: {
            QLabel* label = selectable(captionLabel(output_, false, line.text));
            if (line.kind != Line::caption)
                label->setFont(monospacedCaptionFont());
            // Preview rows can hold long values, so each is held to four lines.
            if (line.kind == Line::previewRow)
                limitLines(label, 4);
            widget = label;
            break;
        }
        case Line::headline: {
            auto* label = new QLabel(output_);
            label->setFont(headlineFont(label->font()));
            label->setWordWrap(true);
            setPlainLabel(label, line.text);
            widget = label;
            break;
        }
        case Line::sqlArea: {
            auto* area = new SQLTextArea(output_);
            area->setObjectName(QStringLiteral("jobStatements"));
            area->setFont(monospacedCaptionFont());
            area->setShown({line.text, line.marks});
            area->setLineWrapMode(QPlainTextEdit::WidgetWidth);
            const int lineHeight = area->fontMetrics().lineSpacing();
            // Sizes the area by its newlines plus two spare lines, kept between 3 and 10. One
            // newline gives 3 lines, four give 6, and twenty give 10. Lines that wrap are not
            // counted, so longer text scrolls inside the area.
            const int shown = std::clamp<int>(static_cast<int>(line.text.count(u'\n')) + 2, 3, 10);
            area->setFixedHeight(lineHeight * shown + 2 * area->frameWidth() + 8);
            widget = area;
            break;
        }
        case Line::reveal: {
            // The button sits in a row of its own with a stretch after it, so it keeps its natural
            // width instead of filling the column.
            auto* row = new QWidget(output_);
            auto* layout = new QHBoxLayout(row);
            layout->setContentsMargins(0, 0, 0, 0);
            reveal_ = pushButton(line.text, row);
            connect(reveal_, &QPushButton::clicked, this, &PluginJobView::revealSnapshot);
            layout->addWidget(reveal_);
            layout->addStretch();
            widget = row;
            break;
        }
        }
        outputLayout_->insertWidget(position++, widget);
    }
}

// Returns the lines last drawn, not a fresh reading of the model.
QStringList PluginJobView::outputTexts() const {
    QStringList texts;
    for (const Line& line : shownLines_)
        texts.append(line.text);
    return texts;
}

// Redraws everything from the model and can be called at any time after construction. The name
// hides QWidget::update, so a plain call on this class refreshes the contents and does not just
// schedule a repaint.
void PluginJobView::update() {
    const PluginJobState state = model_.state();
    const bool busy = model_.busy();
    const bool write = writeJob();
    const std::optional<InstalledJob>& item = model_.item();

    setPlainLabel(title_, item ? isolatedPluginText(item->job.title) : QStringLiteral("Job"));
    note_->setText(write ? writeJobNote : readOnlyNote);

    const QList<PluginInspectorField> fields = item ? item->job.fields.value_or(QList<PluginInspectorField>{})
                                                    : QList<PluginInspectorField>{};
    // The field list is handed over only when it differs from the one on show; a change in values
    // alone takes the refresh path, so typing does not replace the list under the user.
    if (fields != shownFields_) {
        shownFields_ = fields;
        fieldsView_->setFields(fields);
    } else {
        fieldsView_->refresh();
    }
    fieldsArea_->setVisible(!fields.isEmpty());
    fieldsArea_->setEnabled(!busy && !embedded_);

    const std::optional<std::int64_t> staged = model_.stagedRows();
    staged_->setVisible(staged.has_value());
    if (staged)
        staged_->setText(QStringLiteral("%1 result rows staged on disk").arg(grouped(*staged)));

    status_->setText(stateText(state));
    status_->setAccessibleName(QStringLiteral("Job status: ") + stateText(state));

    saving_->setVisible(state == PluginJobState::saving);
    if (state == PluginJobState::saving) {
        const PluginBulkReview* bulk = model_.plan() ? model_.plan()->bulkReview() : nullptr;
        const std::optional<SnapshotProgress>& snapshot = model_.snapshotProgress();
        // Row progress wins over snapshot progress, since the snapshot count may still be set once
        // rows are being written. With 500 of 2000 rows saved, an English locale shows "500 /
        // 2,000 rows". A plan without a bulk review has no row total, so it stays on the branches
        // below.
        if (model_.savedRows() && bulk) {
            setBarProgress(savingBar_, *model_.savedRows(), bulk->insertedRows);
            savingLabel_->setText(QStringLiteral("Saving staged result: %1 / %2 rows")
                                      .arg(grouped(*model_.savedRows()), grouped(bulk->insertedRows)));
        } else if (!snapshot) {
            // An empty range makes the bar show activity without a percentage, as no page count
            // has arrived yet.
            savingBar_->setRange(0, 0);
            savingLabel_->setText(QStringLiteral("Preparing recovery snapshot…"));
        } else {
            setBarProgress(savingBar_, snapshot->copiedPages, snapshot->totalPages);
            savingLabel_->setText(QStringLiteral("Snapshot: %1 / %2 pages")
                                      .arg(plain(snapshot->copiedPages), plain(snapshot->totalPages)));
        }
        cancelling_->setVisible(model_.cancelling());
    }

    const std::optional<PluginJobEvent>& event = model_.progress();
    // A bar needs both numbers. An event with a completed count but no total leaves the spinner
    // turning while the job runs.
    const bool determinate = event && event->completed && event->total;
    // A determinate event keeps the section visible even after the run has ended, for as long as
    // the model holds that event; the spinner goes as soon as the job stops running.
    progress_->setVisible(determinate || state == PluginJobState::running);
    progressBar_->setVisible(determinate);
    progressLabel_->setVisible(determinate);
    spinner_->setVisible(!determinate && state == PluginJobState::running);
    if (determinate) {
        setBarProgress(progressBar_, *event->completed, *event->total);
        progressLabel_->setText(QStringLiteral("%1 of %2").arg(plain(*event->completed), plain(*event->total)));
    }

    error_->setVisible(model_.error().has_value());
    error_->setText(model_.error().value_or(QString()));

    rebuildOutput(outputLines());
    writeNote_->setVisible(write);

    const std::optional<PluginJobPlan>& plan = model_.plan();
    // While busy, the action buttons give way to Cancel. Otherwise a plan with changes offers
    // saving, and one without changes offers Continue only when embedded. Run is missing for
    // prepared plans and for embedded panels, whose owner starts the job.
    cancel_->setVisible(busy);
    run_->setVisible(!busy && !model_.preparedOnly() && !embedded_);
    run_->setText(write ? QStringLiteral("Preview Changes")
                        : (state == PluginJobState::idle ? QStringLiteral("Run") : QStringLiteral("Run Again")));
    continue_->setVisible(embedded_ && plan && !busy && !plan->hasChanges());
    save_->setVisible(plan && !busy && plan->hasChanges());
    // Saving needs an unlocked window, as the note says: the panel offers it only then, and
    // follows the lock while the review, or its question, is open.
    save_->setEnabled(model_.writable());
    if (confirmSave_)
        confirmSave_->setEnabled(model_.writable());
    done_->setVisible(!embedded_);
    // A sheet takes the height of what it shows; an embedded panel is laid out by its owner.
    if (!embedded_) {
        // Visibility changes made above are still pending in the layout; activating it first makes
        // the height below reflect the widgets now on show.
        QLayout* content = layout();
        content->activate();
        // Wrapping labels hint at a narrower width than the sheet's, so ask for its own.
        resize(width(), content->hasHeightForWidth() ? content->totalHeightForWidth(width()) : sizeHint().height());
    }
}

// Does nothing without a plan, during a run or save, or while a question is already open, so a
// second click cannot stack another box.
void PluginJobView::confirmSave() {
    const std::optional<PluginJobPlan>& plan = model_.plan();
    if (!plan || model_.busy() || confirmation_)
        return;
    // The question does not block, so the plan can change while it is open. Remembering the id now
    // ties the answer to the plan the user saw, and the model compares it on commit.
    reviewedID_ = plan->id;
    QMessageBox* box = plainMessageBox(this, QMessageBox::Warning, confirmTitle, confirmText, QMessageBox::NoButton);
    box->setObjectName(QStringLiteral("jobConfirmation"));
    QPushButton* save = box->addButton(QStringLiteral("Create Snapshot and Save"), QMessageBox::AcceptRole);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Enter accepts and Escape cancels; with custom buttons, both roles are set explicitly.
    box->setDefaultButton(save);
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    save->setEnabled(model_.writable());
    confirmSave_ = save;
    // Runs however the box closes. The id is taken and cleared in one step, so a cancelled
    // question leaves nothing behind, and only a click on the save button leads to a commit.
    connect(box, &QMessageBox::finished, this, [this, box, save] {
        const std::optional<QUuid> reviewed = std::exchange(reviewedID_, std::nullopt);
        if (box->clickedButton() == save && reviewed)
            model_.commit(reviewed);
    });
    confirmation_ = box;
    box->open();
}

// Checks again because the commit may be gone from the model by the time of the click. It opens
// the folder that holds the snapshot's database: for "/a/b/c.db" that is "/a/b".
void PluginJobView::revealSnapshot() {
    const std::optional<PluginJobCommit>& committed = model_.committed();
    if (!committed || !committed->snapshot)
        return;
    showFolderInFileManager(this, QFileInfo(committed->snapshot->databasePath()).absolutePath(), openURL_);
}

} // namespace orvik
