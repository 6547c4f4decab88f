#pragma once

#include "OrvikCore/Plugins/Host/PluginExportFile.h"
#include "Orvik/Plugins/Transfer/PluginTransferView.h"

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
// and hands on which file the user confirmed replacing: the file at the chosen path, when it was
// there, unchanged, both before the question was asked and after it was answered. The publisher
// replaces that file only; one that appears or is swapped in once the panel has closed is not.
class PluginExportSavePanel : public QFileDialog {
    Q_OBJECT
public:
    explicit PluginExportSavePanel(QWidget* parent, const QString& proposedName);

    void accept() override;

Q_SIGNALS:
    // The chosen path, and the file there whose replacement was confirmed, if any.
    void destinationChosen(const QString& path, const orvik::PluginExportReplace& replace);
};

// The plugin export sheet: the preview of one exporter over one table, and saving it to a file.
class PluginExportView : public PluginTransferView {
    Q_OBJECT
public:
    explicit PluginExportView(PluginExportModel& model, QWidget* parent = nullptr);

    // The open save panel, if any (for tests).
    PluginExportSavePanel* savePanel() const { return savePanel_.data(); }

private:
    void refresh() override;
    void chooseDestination();

    PluginExportModel& model_;
    QLabel* description_;
    QLabel* limits_;
    QPushButton* generate_;
    QWidget* previewBox_;
    QStackedWidget* rowsOrEmpty_;
    PluginInspectorTable* table_;
    QToolButton* fileToggle_;
    QPlainTextEdit* fileText_;
    QPushButton* save_;
    QPointer<PluginExportSavePanel> savePanel_;
};

} // namespace orvik
