#pragma once

#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Database/CSVStream.h"

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace orvik {

class TransferModel;

// The "Import CSV" sheet: the user picks a file, a destination and the CSV dialect while a live
// preview shows how the file reads; Import hands the file to the transfer model and closes the
// sheet, and the import goes on in the background. Made fresh at each opening.
class ImportView : public QDialog {
    Q_OBJECT
public:
    explicit ImportView(TransferModel& model, QWidget* parent = nullptr);
    ~ImportView() override;

    // The chosen CSV file (the open panel's answer); reloads the preview.
    void setSource(const QString& path);
    const std::optional<QString>& source() const { return url_; }
    const CSVOptions& options() const { return options_; }
    const QList<QStringList>& preview() const { return preview_; }
    const std::optional<QString>& error() const { return error_; }

    QPushButton* chooseButton() const { return choose_; }
    QCheckBox* createToggle() const { return create_; }
    QLineEdit* nameField() const { return name_; }
    QLabel* destinationLabel() const { return destination_; }
    QCheckBox* headerToggle() const { return header_; }
    QComboBox* delimiterPicker() const { return delimiter_; }
    QComboBox* encodingPicker() const { return encoding_; }
    QPlainTextEdit* previewText() const { return previewText_; }
    QLabel* errorLabel() const { return errorLabel_; }
    QPushButton* importButton() const { return import_; }

private:
    // The steps that build the sheet, top to bottom; each keeps the widgets that the display and
    // the tests need, and connects them as it makes them.
    QLabel* buildTitle();
    void buildDestination(QVBoxLayout* layout);
    // A labelled picker on a row of its own, its choices still to come.
    QComboBox* buildPicker(QVBoxLayout* layout, const QString& label);
    void buildReadOptions(QVBoxLayout* layout);
    void buildPreview(QVBoxLayout* layout);
    QHBoxLayout* buildButtons();

    void chooseFile();
    void reloadPreview();
    GuiTask previewTask(CancellationToken token, std::uint64_t generation, QString source, CSVOptions options);
    void showPreview();
    void updateState();
    void startImport();

    TransferModel& model_;
    std::optional<QString> url_;
    CSVOptions options_;
    QList<QStringList> preview_;
    std::optional<QString> error_;
    std::uint64_t generation_ = 0;

    QPushButton* choose_ = nullptr;
    QCheckBox* create_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLabel* destination_ = nullptr;
    QCheckBox* header_ = nullptr;
    QComboBox* delimiter_ = nullptr;
    QComboBox* encoding_ = nullptr;
    QPlainTextEdit* previewText_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QPushButton* import_ = nullptr;
};

} // namespace orvik
