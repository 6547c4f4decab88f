#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace orvik {

class PluginTransferModel;

// What the plugin import and export sheets share: a window-modal sheet with its title at the top
// and, at its foot, the busy row with its Cancel, the status and error lines, and Done beside the
// sheet's own button. Cancel stops the model's task; Done closes the model and rejects the sheet,
// as Escape does (the window's dismissal closes the model then). `kind` ("Export", "Import") is
// the sheet's window title and names its widgets: "pluginExportSheet", "exportTitle",
// "cancelExport", "exportStatus", "exportError", "doneExport". A change of the model's shared
// state calls `refresh`.
class PluginTransferView : public QDialog {
    Q_OBJECT
protected:
    PluginTransferView(PluginTransferModel& model, const QString& kind, QWidget* parent);

    // The sheet's column, the title in it.
    QVBoxLayout* column() const { return column_; }
    QLabel* title() const { return title_; }
    // Adds the foot below what the sheet put in its column; gives the sheet's own button, the
    // default one, labelled `text` and named `name`.
    QPushButton* addFoot(const QString& text, const QString& name);
    // Shows the model's busy state, status and error in the foot.
    void showState();
    // Shows the model's state; the sheet's own changes call it too.
    virtual void refresh() = 0;

private:
    PluginTransferModel& transfer_;
    QString kind_;
    QVBoxLayout* column_;
    QLabel* title_;
    QWidget* busyRow_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* error_ = nullptr;
};

} // namespace orvik
