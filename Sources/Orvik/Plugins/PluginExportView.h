#pragma once

#include <QDialog>
#include <QFileDialog>
#include <QPointer>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace orvik {

class PluginExportModel;
class PluginInspectorTable;

// The save panel of the export sheet. It keeps Qt's question before an existing file is replaced
// and tells whether the user confirmed replacing the very file that is at the chosen path now: the
// file must have been there, unchanged, both before the question was asked and after it was
// answered. A file that appears once the panel has closed is never taken as confirmed.
class PluginExportSavePanel : public QFileDialog {
    Q_OBJECT
public:
    explicit PluginExportSavePanel(QWidget* parent, const QString& proposedName);

    void accept() override;

Q_SIGNALS:
    // The chosen path, and whether replacing the file there was confirmed.
    void destinationChosen(const QString& path, bool replaceApproved);
};

// The plugin export sheet: the preview of one exporter over one table, and saving it to a file.
class PluginExportView : public QDialog {
    Q_OBJECT
public:
    explicit PluginExportView(PluginExportModel& model, QWidget* parent = nullptr);

    // The open save panel, if any (for tests).
    PluginExportSavePanel* savePanel() const { return savePanel_.data(); }

private:
    void update();
    void chooseDestination();

    PluginExportModel& model_;
    QLabel* title_;
    QLabel* description_;
    QLabel* limits_;
    QPushButton* generate_;
    QWidget* previewBox_;
    QStackedWidget* rowsOrEmpty_;
    PluginInspectorTable* table_;
    QToolButton* fileToggle_;
    QPlainTextEdit* fileText_;
    QWidget* busyRow_;
    QLabel* status_;
    QLabel* error_;
    QPushButton* save_;
    QPointer<PluginExportSavePanel> savePanel_;
};

} // namespace orvik
