/*
 * Shows a record form as a sheet that mirrors its model. User actions call the model, whose
 * `changed` signal runs `update`, and `update` writes the state back into the widgets. The field
 * editors are built anew when the id of the loaded read changes and are otherwise just refreshed.
 * Two flags break the loop: `syncing_` marks widget changes made by this class, `editing_` marks a
 * model change that came from an editor. The review sheet follows the model's `reviewShown`.
 */
#include "Orvik/Plugins/Jobs/PluginRecordFormView.h"

#include "Orvik/Kit/PluginText.h"
#include "Orvik/Kit/SheetText.h"
#include "Orvik/Plugins/Common/PluginFieldsView.h"
#include "Orvik/Plugins/Jobs/JobView.h"
#include "Orvik/Plugins/Jobs/PluginRecordFormModel.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <utility>

namespace orvik {

namespace {

const QString noteText = QStringLiteral("Changes are reviewed before saving. Your raw database remains available.");

// The value of a stored cell as the picker names it.
QString cellText(const PluginSQLValue& cell) { return QString::fromUtf8(cell.value.value_or(QByteArray())); }

} // namespace

// Names a row by its first two cells, the first taken as the key: 7 and "Alice" give "#7 · Alice",
// an empty row "#? · NULL".
QString PluginRecordFormView::rowLabel(const QList<PluginSQLValue>& row) {
    // The emptiness test has to come first, since `front` needs a cell.
    const bool keyNull = row.isEmpty() || row.front().type == u"null" || !row.front().value;
    QString label = u'#' + (keyNull ? QStringLiteral("?") : cellText(row.front())) + QStringLiteral(" · ");
    if (row.size() < 2 || row.at(1).type == u"null" || !row.at(1).value)
        return label + QStringLiteral("NULL");
    // Cut by graphemes rather than code units, so that an accented letter or emoji is not split at
    // the end.
    return label + firstGraphemes(cellText(row.at(1)), 60);
}

// `reviewSheet_` receives two callbacks, one that builds the sheet and one that reports its
// closing to the model, which may then reload.
PluginRecordFormView::PluginRecordFormView(PluginRecordFormModel& model, QWidget* parent)
    : QDialog(parent), model_(model),
      reviewSheet_(this, [this] { return makeReviewSheet(); }, [this] { model_.reviewClosed(); }) {
    setObjectName(QStringLiteral("pluginRecordFormSheet"));
    setWindowTitle(QStringLiteral("Records"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(640, 540);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("recordFormTitle"));
    title_->setFont(titleFont(title_->font()));
    layout->addWidget(title_);
    layout->addWidget(captionLabel(this, true, noteText));

    // Everything that needs loaded rows sits in this one widget, so `update` can hide it as a
    // whole.
    loaded_ = new QWidget(this);
    auto* loaded = new QVBoxLayout(loaded_);
    loaded->setContentsMargins(0, 0, 0, 0);
    loaded->setSpacing(12);
    auto* pickerRow = new QHBoxLayout();
    auto* pickerLabel = new QLabel(QStringLiteral("Record"), loaded_);
    pickerRow->addWidget(pickerLabel);
    picker_ = new QComboBox(loaded_);
    picker_->setObjectName(QStringLiteral("recordPicker"));
    // The width comes from the minimum length of 30 characters, not from the longest label, which
    // could outgrow the fixed width of the dialog.
    picker_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    picker_->setMinimumContentsLength(30);
    pickerLabel->setBuddy(picker_);
    pickerRow->addWidget(picker_, 1);
    loaded->addLayout(pickerRow);
    count_ = captionLabel(loaded_, true);
    count_->setObjectName(QStringLiteral("recordCount"));
    loaded->addWidget(count_);
    area_ = new QScrollArea(loaded_);
    area_->setObjectName(QStringLiteral("recordFields"));
    area_->setWidgetResizable(true);
    // A permanent scroll bar keeps the width left for the fields the same however many there are.
    area_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    loaded->addWidget(area_, 1);
    auto* buttons = new QHBoxLayout();
    review_ = new QPushButton(loaded_);
    review_->setObjectName(QStringLiteral("reviewRecord"));
    // Buttons in a dialog are auto-default unless told otherwise, and Enter in a field would then
    // press one.
    review_->setAutoDefault(false);
    buttons->addWidget(review_);
    delete_ = new QPushButton(QStringLiteral("Review Delete…"), loaded_);
    delete_->setObjectName(QStringLiteral("reviewDelete"));
    delete_->setAutoDefault(false);
    buttons->addWidget(delete_);
    buttons->addStretch();
    loaded->addLayout(buttons);
    layout->addWidget(loaded_, 1);

    auto* loading = new QWidget(this);
    auto* loadingLayout = new QHBoxLayout(loading);
    loadingLayout->setContentsMargins(0, 0, 0, 0);
    loadingLayout->addWidget(busyIndicator(loading));
    loadingLayout->addWidget(captionLabel(loading, true, QStringLiteral("Loading…")));
    loadingLayout->addStretch();
    loading_ = loading;
    layout->addWidget(loading_);

    error_ = sheetErrorLine(this);
    error_->setObjectName(QStringLiteral("recordFormError"));
    layout->addWidget(error_);

    // Keeps the bottom row at the lower edge while `loaded_` is hidden.
    layout->addStretch();
    auto* bottom = new QHBoxLayout();
    reload_ = new QPushButton(QStringLiteral("Reload"), this);
    reload_->setAutoDefault(false);
    bottom->addWidget(reload_);
    bottom->addStretch();
    done_ = new QPushButton(QStringLiteral("Done"), this);
    done_->setAutoDefault(false);
    bottom->addWidget(done_);
    layout->addLayout(bottom);

    // `activated` reports a choice by the user, not a `setCurrentIndex` from code. The item's data
    // holds the row: item 0 carries -1, item 1 carries row 0.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        if (!syncing_)
            model_.select(picker_->itemData(index).value<qsizetype>());
    });
    connect(review_, &QPushButton::clicked, this, [this] {
        model_.prepare(model_.selected() < 0 ? QStringLiteral("insert") : QStringLiteral("update"));
    });
    connect(delete_, &QPushButton::clicked, this, [this] { model_.prepare(QStringLiteral("delete")); });
    connect(reload_, &QPushButton::clicked, &model_, &PluginRecordFormModel::reload);
    // Goes through `reject`, as Escape does, so both ways out close the model.
    connect(done_, &QPushButton::clicked, this, &PluginRecordFormView::reject);
    connect(&model_, &PluginRecordFormModel::changed, this, &PluginRecordFormView::update);
    // The model may already hold records or an error, for which no further signal would come.
    update();
}

// Done in the body, while the members and child widgets that the sheet's callbacks use still
// exist.
PluginRecordFormView::~PluginRecordFormView() { reviewSheet_.follow(false); }

// The cast holds because `makeReviewSheet`, which builds the sheet, returns a `PluginJobView`.
PluginJobView* PluginRecordFormView::reviewSheet() const { return static_cast<PluginJobView*>(reviewSheet_.sheet()); }

// `editors_` and `toggles_` run in parallel, one entry per field. Null is returned both for an
// unknown field and for one that cannot be NULL.
QCheckBox* PluginRecordFormView::nullToggle(const QString& field) const {
    for (qsizetype index = 0; index < editors_.size(); ++index) {
        const QList<PluginInspectorField>& fields = editors_.at(index)->fields();
        if (!fields.isEmpty() && fields.front().id == field)
            return toggles_.at(index);
    }
    return nullptr;
}

void PluginRecordFormView::reject() {
    // The sheet is let go before the model closes the review it displays.
    reviewSheet_.follow(false);
    model_.close();
    QDialog::reject();
}

// MARK: Following the model

void PluginRecordFormView::update() {
    const std::optional<PluginRecordSet>& records = model_.records();
    const bool busy = model_.busy();
    setPlainLabel(title_, records ? isolatedPluginText(records->form.title) : QStringLiteral("Records"));

    const std::optional<QUuid> built = records ? std::optional<QUuid>(records->id) : std::nullopt;
    // No id stands for nothing loaded, so dropping the read also empties the picker and the
    // fields.
    if (built != builtFor_) {
        builtFor_ = built;
        rebuildFields();
    } else if (!editing_) {
        // Skipped while an editor is reporting an edit, so that it is not refreshed from inside
        // its own callback.
        refreshFields();
    }

    loaded_->setVisible(records.has_value());
    if (records) {
        syncing_ = true;
        // A selection without an item gives -1, which leaves the picker blank; this happens when
        // the chosen record is no longer available.
        const int current = picker_->findData(QVariant::fromValue(model_.selected()));
        picker_->setCurrentIndex(current);
        syncing_ = false;
        picker_->setEnabled(!busy);
        const qsizetype rows = records->data.rows.size();
        count_->setText(records->data.truncated
                            ? QStringLiteral("First %1 records shown. Use Raw Database for other rows.").arg(rows)
                            : QStringLiteral("%1 records loaded").arg(rows));
        area_->setEnabled(!busy);
        const bool chosen = model_.selected() >= 0;
        review_->setText(chosen ? QStringLiteral("Review Changes…") : QStringLiteral("Review New Record…"));
        // The same conditions under which `prepare` would do nothing; the values are empty after a
        // record could not be read.
        const bool reviewable = !busy && !model_.values().isEmpty();
        review_->setEnabled(reviewable);
        delete_->setVisible(chosen);
        delete_->setEnabled(reviewable);
    }
    loading_->setVisible(busy);
    reload_->setEnabled(!busy);

    const std::optional<QString>& error = model_.error();
    error_->setVisible(error.has_value());
    error_->setText(error.value_or(QString()));

    // Comes last, so the sheet opens or closes over a dialog that is already up to date.
    reviewSheet_.follow(model_.reviewShown());
}

void PluginRecordFormView::rebuildFields() {
    syncing_ = true;
    picker_->clear();
    syncing_ = false;
    // These lists hold plain pointers into the widget deleted below, so they are emptied first.
    editors_.clear();
    toggles_.clear();
    // `takeWidget` hands ownership to the caller; on the first build it returns null, which
    // `delete` accepts.
    delete area_->takeWidget();
    const std::optional<PluginRecordSet>& records = model_.records();
    if (!records)
        return;

    syncing_ = true;
    picker_->addItem(QStringLiteral("New Record"), QVariant::fromValue(qsizetype(-1)));
    for (qsizetype row = 0; row < records->data.rows.size(); ++row)
        picker_->addItem(rowLabel(records->data.rows.at(row)), QVariant::fromValue(row));
    syncing_ = false;

    // Has no parent until `setWidget` below gives it to the scroll area.
    auto* form = new QWidget();
    auto* groups = new QVBoxLayout(form);
    groups->setContentsMargins(8, 8, 8, 8);
    groups->setSpacing(12);
    // Every field gets an editor of its own, so that one marked NULL can be disabled without the
    // others.
    for (const PluginInspectorField& field : records->form.fields) {
        auto* group = new QWidget(form);
        auto* column = new QVBoxLayout(group);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        // Although it shows one field, the editor reads and returns the whole map, because
        // `editValues` replaces all values at once.
        PluginFieldsView::Values values{[this] { return model_.values(); },
                                        [this](const PluginInspectorValues& edited) {
                                            // The model emits `changed` before `editValues`
                                            // returns, so `update` runs with the flag still set.
                                            editing_ = true;
                                            model_.editValues(edited);
                                            editing_ = false;
                                        }};
        PluginFieldsView::Drafts drafts{[this] { return model_.numberDrafts(); },
                                        [this](const QMap<QString, QString>& edited) {
                                            editing_ = true;
                                            model_.editNumberDrafts(edited);
                                            editing_ = false;
                                        }};
        auto* editor = new PluginFieldsView(std::move(values), std::move(drafts), group);
        editor->setFields({field});
        column->addWidget(editor);
        editors_.append(editor);
        QCheckBox* toggle = nullptr;
        if (records->nullable.contains(field.id)) {
            toggle = new QCheckBox(group);
            toggle->setObjectName(QStringLiteral("null:") + field.id);
            setPlainButtonText(toggle, isolatedPluginText(field.label) + QStringLiteral(": NULL"));
            // Copied for the lambda, which outlives the loop and may outlive the read that owns
            // the field.
            const QString id = field.id;
            connect(toggle, &QCheckBox::toggled, this, [this, id](bool on) {
                // `setChecked` in `refreshFields` also fires this signal. Passing it on would call
                // `setNull`, which closes the review even when the mark stays the same.
                if (syncing_)
                    return;
                model_.setNull(id, on);
                // A toggle the model ignored (while busy) shows the model's mark again.
                refreshFields();
            });
            column->addWidget(toggle);
        }
        // A field without a toggle adds a null pointer, keeping the indexes in step with
        // `editors_`.
        toggles_.append(toggle);
        groups->addWidget(group);
    }
    groups->addStretch();
    area_->setWidget(form);
    refreshFields();
}

void PluginRecordFormView::refreshFields() {
    syncing_ = true;
    for (qsizetype index = 0; index < editors_.size(); ++index) {
        PluginFieldsView* editor = editors_.at(index);
        editor->refresh();
        const bool null = !editor->fields().isEmpty() && model_.nulls().contains(editor->fields().front().id);
        // The editor is only disabled and its value stays in the model; the toggle lies outside it
        // and remains usable to lift the mark.
        editor->setEnabled(!null);
        if (QCheckBox* toggle = toggles_.at(index))
            toggle->setChecked(null);
    }
    syncing_ = false;
}

// MARK: The review sheet

PluginJobView* PluginRecordFormView::makeReviewSheet() {
    // Not embedded, so the panel closes the review model itself on "Done" or Escape. Being
    // window-modal, it also blocks the fields behind it while a plan is shown.
    auto* sheet = new PluginJobView(model_.review(), false, this);
    sheet->setObjectName(QStringLiteral("recordReviewSheet"));
    sheet->setWindowModality(Qt::WindowModal);
    return sheet;
}

} // namespace orvik
