#pragma once

#include "Orvik/Plugins/Transfer/PluginTransferView.h"

#include <QDialog>
#include <QFileDialog>
#include <QPointer>

class QComboBox;
class QFormLayout;
class QLabel;
class QMessageBox;
class QPushButton;
class QScrollArea;

namespace orvik {

class PluginImportModel;
class PluginInspectorTable;

// The plugin import sheet: choose a file, review the rows the importer made of it, send each
// source column to a destination column, confirm and import.
class PluginImportView : public PluginTransferView {
    Q_OBJECT
public:
    explicit PluginImportView(PluginImportModel& model, QWidget* parent = nullptr);

    // The open panel and the confirmation, while shown (for tests).
    QFileDialog* openPanel() const { return openPanel_.data(); }
    QMessageBox* confirmation() const { return confirmation_.data(); }
    // The picker of the source column `source`, while a preview is shown.
    QComboBox* picker(const QString& source) const;

private:
    void refresh() override;
    void rebuildMapping();
    void followMapping();
    void chooseFile();
    void confirm();
    // The confirmation offers to import only while the window is unlocked.
    void followAccess();

    PluginImportModel& model_;
    QLabel* description_;
    QPushButton* choose_;
    QWidget* previewBox_;
    QScrollArea* mappingScroll_;
    QList<QPair<QString, QComboBox*>> pickers_;
    PluginInspectorTable* table_;
    QLabel* note_;
    QPushButton* import_;
    QPointer<QFileDialog> openPanel_;
    QPointer<QMessageBox> confirmation_;
    QPointer<QPushButton> confirmImport_;
};

} // namespace orvik
