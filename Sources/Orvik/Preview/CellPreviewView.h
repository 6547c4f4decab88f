#pragma once

#include "OrvikCore/Foundation/GuiTask.h"
#include "OrvikCore/Plugins/Package/PluginPreview.h"
#include "OrvikCore/Preview/CellPreview.h"

#include <QDialog>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <optional>

class QAbstractButton;
class QButtonGroup;
class QFileDialog;
class QHBoxLayout;
class QLabel;
class QMenu;
class QMessageBox;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace orvik {

class CellPreviewModel;
class PreviewImageView;
class PreviewTreeView;

// The sheet in which the user inspects one cell value: the representations the model's preview
// carries, a plugin previewer's output, copying what is displayed and saving the captured bytes
// to a new file. It never changes the database. Done and Escape close the model, then the sheet.
class CellPreviewView : public QDialog {
    Q_OBJECT
public:
    // The most user-perceived characters the value area shows.
    static constexpr qsizetype displayLimit = 65536;

    explicit CellPreviewView(CellPreviewModel& model, QWidget* parent = nullptr);
    ~CellPreviewView() override;

    // The selected representation ("Raw" at first).
    const QString& format() const { return format_; }
    void setFormat(const QString& format);
    // The representations the picker offers, in order.
    const QStringList& representations() const { return offered_; }
    // The text the selected representation shows, after the display cap; what copying copies.
    QString displayText() const;
    // `text` cut to its first 65,536 user-perceived characters, with a notice when it was longer.
    static QString capped(const QString& text);

    // Parts, for tests and accessibility.
    QLabel* titleLabel() const { return title_; }
    QWidget* busyRow() const { return busyRow_; }
    QLabel* errorLabel() const { return error_; }
    QWidget* previewBlock() const { return block_; }
    QLabel* storageLabel() const { return storage_; }
    QLabel* partialLabel() const { return partial_; }
    QWidget* picker() const { return picker_; }
    QAbstractButton* representationButton(const QString& name) const;
    QToolButton* pluginMenuButton() const { return pluginMenuButton_; }
    QWidget* pluginBusyRow() const { return pluginBusyRow_; }
    QLabel* pluginErrorLabel() const { return pluginError_; }
    QLabel* pluginTitleLabel() const { return pluginTitle_; }
    QLabel* pdfSummaryLabel() const { return pdfSummary_; }
    QPlainTextEdit* textView() const { return text_; }
    PreviewTreeView* treeView() const { return tree_; }
    PreviewImageView* imageView() const { return image_; }
    // The widget the value area shows at the moment.
    QWidget* valueWidget() const;
    QPushButton* copyButton() const { return copy_; }
    QPushButton* saveButton() const { return save_; }
    QLabel* noteLabel() const { return note_; }
    QPushButton* doneButton() const { return done_; }
    // The open save panel, or the alert of the last failed save, while shown.
    QFileDialog* savePanel() const;
    QMessageBox* saveAlert() const;
    // True from an accepted save panel until the save has ended (and its alert, if any, shows).
    bool saving() const { return saveTask_.isRunning(); }

    // Closes the model (its running load is interrupted), then the sheet.
    void done(int result) override;

private:
    // The steps that build the sheet, top to bottom; each keeps the widgets that the display and
    // the tests need.
    void buildHeading(QVBoxLayout* layout);
    void buildBlock(QVBoxLayout* layout);
    QWidget* buildPicker();
    void buildPluginRows(QVBoxLayout* blockLayout);
    QStackedWidget* buildValueStack();
    QHBoxLayout* buildActions();
    QHBoxLayout* buildDoneRow();
    void connectModel(CellPreviewModel& model);

    void loadFinished();
    void pluginOutputChanged();
    void refresh();
    void rebuildPicker();
    void rebuildPluginMenu();
    void updateValueArea();
    void copyDisplayed();
    void showSavePanel();
    GuiTask saveTask(CancellationToken token, CellPreview preview, QString destination);
    const QImage& decoded(const QByteArray& png);

    QPointer<CellPreviewModel> model_;
    QString format_ = QStringLiteral("Raw");
    QStringList offered_;
    std::optional<QString> pluginText_;
    QList<InstalledPreviewer> menuPreviewers_;
    QByteArray decodedPNG_;
    QImage decodedImage_;
    bool decodedOnce_ = false;
    QString shownText_;
    GuiTask saveTask_;

    QLabel* title_ = nullptr;
    QWidget* busyRow_ = nullptr;
    QLabel* error_ = nullptr;
    QWidget* block_ = nullptr;
    QLabel* storage_ = nullptr;
    QLabel* partial_ = nullptr;
    QWidget* picker_ = nullptr;
    QHBoxLayout* pickerLayout_ = nullptr;
    QButtonGroup* pickerGroup_ = nullptr;
    QList<QToolButton*> pickerButtons_;
    QToolButton* pluginMenuButton_ = nullptr;
    QMenu* pluginMenu_ = nullptr;
    QWidget* pluginBusyRow_ = nullptr;
    QLabel* pluginError_ = nullptr;
    QLabel* pluginTitle_ = nullptr;
    QLabel* pdfSummary_ = nullptr;
    QStackedWidget* value_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
    PreviewTreeView* tree_ = nullptr;
    PreviewImageView* image_ = nullptr;
    QPushButton* copy_ = nullptr;
    QPushButton* save_ = nullptr;
    QLabel* note_ = nullptr;
    QPushButton* done_ = nullptr;
    QPointer<QFileDialog> savePanel_;
    QPointer<QMessageBox> saveAlert_;
};

// An image scaled to fit its area, keeping its aspect ratio, centred.
class PreviewImageView : public QWidget {
    Q_OBJECT
public:
    explicit PreviewImageView(QWidget* parent = nullptr);

    void setImage(const QImage& image);
    const QImage& image() const { return image_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
};

} // namespace orvik
