#pragma once

#include "Orvik/Kit/SheetSlot.h"

#include <QDialog>
#include <QList>
#include <QUuid>

#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;

namespace orvik {

class PluginFieldsView;
class PluginJobView;
class PluginRecordFormModel;
struct PluginSQLValue;

// The sheet of one plugin record form: choose a stored record or a new one, edit its fields, mark
// fields NULL, and ask for a reviewed insertion, update or deletion. The review appears in a sheet
// of its own over this one, holding the job panel of the model's review. Every edit and button
// goes to the model; the sheet keeps nothing of its own.
class PluginRecordFormView : public QDialog {
    Q_OBJECT
public:
    explicit PluginRecordFormView(PluginRecordFormModel& model, QWidget* parent = nullptr);
    ~PluginRecordFormView() override;

    // Parts, for tests. The picker's entries carry their row index (Qt::UserRole).
    QLabel* titleLabel() const { return title_; }
    QComboBox* picker() const { return picker_; }
    QLabel* countLabel() const { return count_; }
    QScrollArea* fieldsArea() const { return area_; }
    // The editor and, for a nullable field, the NULL toggle of each field, in field order.
    const QList<PluginFieldsView*>& fieldEditors() const { return editors_; }
    QCheckBox* nullToggle(const QString& field) const;
    QPushButton* reviewButton() const { return review_; }
    QPushButton* deleteButton() const { return delete_; }
    QWidget* loadingRow() const { return loading_; }
    QLabel* errorLabel() const { return error_; }
    QPushButton* reloadButton() const { return reload_; }
    QPushButton* doneButton() const { return done_; }
    // The review sheet, the job panel of the model's review, while it is shown.
    PluginJobView* reviewSheet() const;

    // Escape and "Done": the model closes with the sheet.
    void reject() override;

    // How the picker lists a loaded row: "#" and its key ("?" for NULL), " · ", and the first 60
    // characters of its first field ("NULL" when there is none).
    static QString rowLabel(const QList<PluginSQLValue>& row);

private:
    void update();
    void rebuildFields();
    void refreshFields();
    PluginJobView* makeReviewSheet();

    PluginRecordFormModel& model_;
    // The record set the picker and the field groups were built for.
    std::optional<QUuid> builtFor_;
    // Set while an editor writes into the model, so the editors are not filled again under it.
    bool editing_ = false;
    bool syncing_ = false;

    QLabel* title_ = nullptr;
    QWidget* loaded_ = nullptr;
    QComboBox* picker_ = nullptr;
    QLabel* count_ = nullptr;
    QScrollArea* area_ = nullptr;
    QList<PluginFieldsView*> editors_;
    QList<QCheckBox*> toggles_; // one per field; none for a field that is not nullable
    QPushButton* review_ = nullptr;
    QPushButton* delete_ = nullptr;
    QWidget* loading_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* reload_ = nullptr;
    QPushButton* done_ = nullptr;
    // However the sheet goes (the panel's "Done", Escape), the model hears of it once; when the
    // model let the review go itself, the sheet leaves without telling it again.
    SheetSlot reviewSheet_;
};

} // namespace orvik
