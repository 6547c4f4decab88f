#pragma once

#include "OrvikCore/Database/BrowseModel.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Database/CSVStream.h"
#include "OrvikCore/Transfer/ReviewedChanges.h"

#include "Orvik/Transfer/GuidedChangeSheet.h"

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <optional>

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QWidget;

namespace orvik {

class ChangeReviewView;
class GuidedChangeModel;

// The "Reconcile CSV" sheet: the user picks a CSV file and its dialect, maps each CSV column to a
// column of the table with a conversion, chooses which rows may be inserted or updated and an
// optional NULL token, confirms matching by the declared primary key, previews the complete
// reviewed change and saves it behind a recovery snapshot. Mappings can be kept per table
// definition and header list ("CSVMapping." plus the SHA-256 of the CREATE statement). Every
// change of the inputs drops the review. Made fresh at each opening; it cannot be dismissed while
// the model works.
class CSVReconcileView : public GuidedChangeSheet {
    Q_OBJECT
public:
    CSVReconcileView(GuidedChangeModel& model, TableSchema schema, QWidget* parent = nullptr);

    // The settings key of `schema`'s mapping profile.
    static QString profileKey(const TableSchema& schema);
    QString profileKey() const { return profileKey(schema_); }
    // The dialect the header line and the preview read with.
    CSVOptions options() const;

    // The chosen CSV file (the open panel's answer); reads its header line again.
    void setFile(const std::optional<QString>& path);
    const std::optional<QString>& file() const { return file_; }
    const QStringList& headers() const { return headers_; }
    const QList<CSVColumnMapping>& mapping() const { return mapping_; }
    CSVReconcileMode mode() const;
    // The NULL token passed on: none while the toggle is off.
    std::optional<QString> nullToken() const;
    bool loading() const { return loading_; }
    const QString& profileMessage() const { return profileMessage_; }

    void saveProfile();
    void loadProfile();

    QPushButton* chooseButton() const { return choose_; }
    QComboBox* encodingPicker() const { return encoding_; }
    QComboBox* delimiterPicker() const { return delimiter_; }
    QComboBox* modePicker() const { return mode_; }
    QCheckBox* keyToggle() const { return acceptedKey_; }
    QCheckBox* nullToggle() const { return nullEnabled_; }
    QLineEdit* nullField() const { return nullField_; }
    // The destination and conversion pickers of the header at `position`.
    QComboBox* destinationPicker(int position) const;
    QComboBox* conversionPicker(int position) const;
    QPushButton* saveProfileButton() const { return saveProfile_; }
    QPushButton* loadProfileButton() const { return loadProfile_; }
    QLabel* profileLabel() const { return profileLabel_; }

private:
    // The steps that build the sheet, top to bottom, above the review and buttons the guided change
    // sheet adds; each keeps the widgets that the display and the tests need.
    QWidget* buildSourceRow();
    QHBoxLayout* buildModeRow();
    QCheckBox* buildKeyCheck();
    QWidget* buildNullRow();
    QScrollArea* buildMappingArea();
    QHBoxLayout* buildProfileRow();
    void connectInputs();

    void choose();
    void reload();
    GuiTask headersTask(CancellationToken token, QString csv, CSVOptions options);
    void rebuildMapping();
    void inputChanged();
    void updateState();
    void confirmSave();
    void setProfileMessage(const QString& text);

    TableSchema schema_;
    std::optional<QString> file_;
    QStringList headers_;
    QList<CSVColumnMapping> mapping_;
    bool loading_ = false;
    QString profileMessage_;

    QPushButton* choose_ = nullptr;
    QComboBox* encoding_ = nullptr;
    QComboBox* delimiter_ = nullptr;
    QWidget* source_ = nullptr;
    QComboBox* mode_ = nullptr;
    QCheckBox* acceptedKey_ = nullptr;
    QWidget* nullRow_ = nullptr;
    QCheckBox* nullEnabled_ = nullptr;
    QLineEdit* nullField_ = nullptr;
    QScrollArea* mappingArea_ = nullptr;
    QWidget* mappingRows_ = nullptr;
    QList<QComboBox*> destinations_;
    QList<QComboBox*> conversions_;
    QPushButton* saveProfile_ = nullptr;
    QPushButton* loadProfile_ = nullptr;
    QLabel* profileLabel_ = nullptr;
};

} // namespace orvik
