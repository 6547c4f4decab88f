#pragma once

#include "OrvikCore/Plugins/Package/PluginInspectorField.h"

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <optional>
#include <vector>

class QHBoxLayout;
class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace orvik {

class PluginFieldsView;
class PluginJobModel;
struct PluginSQLValue;

// The panel of one plugin job: its title and what it may do, its input fields, the run state,
// progress and log, the result, the review of a prepared plan and, after the question "Save
// reviewed changes?", the summary of what was saved. It holds no job logic: every button calls
// one operation of the model.
//
// As a sheet, "Done" or Escape closes the model and the sheet. Embedded in another view, the panel
// neither runs nor closes the model (its owner drives it), keeps its fields read-only, and offers
// to continue past a plan that changes nothing.
class PluginJobView : public QDialog {
    Q_OBJECT
public:
    // Opens a folder in the desktop's file manager; true when it could be handed over.
    using OpenURL = std::function<bool(const QUrl&)>;

    PluginJobView(PluginJobModel& model, bool embedded, QWidget* parent = nullptr);
    ~PluginJobView() override;

    // Replaces the opener of "Show Recovery Snapshot in File Manager" (QDesktopServices::openUrl
    // when none is set). When nothing opens the folder, a message says so with its path.
    void setOpenURL(OpenURL open) { openURL_ = std::move(open); }

    void reject() override;

    // "Info: message": the level with each word capitalised, "Info" when absent.
    static QString logLine(const std::optional<QString>& level, const std::optional<QString>& message);
    // "type: value", the value "NULL" when absent.
    static QString valueText(const PluginSQLValue& value);
    // The values written as above, joined with " | ".
    static QString valuesText(const QList<PluginSQLValue>& values);

    // What tests drive and read.
    QLabel* titleLabel() const { return title_; }
    QLabel* noteLabel() const { return note_; }
    QLabel* statusLabel() const { return status_; }
    QLabel* stagedLabel() const { return staged_; }
    QLabel* savingLabel() const { return savingLabel_; }
    QProgressBar* savingBar() const { return savingBar_; }
    QLabel* cancellingLabel() const { return cancelling_; }
    QLabel* progressLabel() const { return progressLabel_; }
    QProgressBar* progressBar() const { return progressBar_; }
    QLabel* errorLabel() const { return error_; }
    QLabel* writeNoteLabel() const { return writeNote_; }
    QScrollArea* fieldsArea() const { return fieldsArea_; }
    PluginFieldsView* fieldsView() const { return fieldsView_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* runButton() const { return run_; }
    QPushButton* continueButton() const { return continue_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* doneButton() const { return done_; }
    QPushButton* revealButton() const { return reveal_; }
    // The texts of the output area, top to bottom (the review's SQL area counts as one).
    QStringList outputTexts() const;
    // The open "Save reviewed changes?" question, if any.
    QMessageBox* confirmation() const { return confirmation_.data(); }

private:
    // One entry of the output area.
    struct Line {
        enum Kind { caption, headline, monospaced, previewRow, sqlArea, reveal } kind;
        QString text;
        std::vector<qsizetype> marks = {}; // the positions of the marks an SQL area's text adds
        friend bool operator==(const Line&, const Line&) = default;
    };

    // The steps that build the panel, top to bottom; each keeps the widgets that the display and
    // the tests need.
    void buildHeading(QVBoxLayout* layout);
    QScrollArea* buildFields();
    void buildStatus(QVBoxLayout* layout);
    QWidget* buildSaving();
    QWidget* buildProgress();
    QScrollArea* buildOutput();
    QHBoxLayout* buildButtons();
    void connectModel();

    void update();
    QList<Line> outputLines() const;
    void rebuildOutput(const QList<Line>& lines);
    void confirmSave();
    void revealSnapshot();
    bool writeJob() const;

    PluginJobModel& model_;
    const bool embedded_;
    OpenURL openURL_;
    QLabel* title_;
    QLabel* note_;
    QScrollArea* fieldsArea_;
    PluginFieldsView* fieldsView_;
    QList<PluginInspectorField> shownFields_;
    QLabel* staged_;
    QLabel* status_;
    QWidget* saving_;
    QLabel* savingLabel_;
    QProgressBar* savingBar_;
    QLabel* cancelling_;
    QWidget* progress_;
    QLabel* progressLabel_;
    QProgressBar* progressBar_;
    QProgressBar* spinner_;
    QLabel* error_;
    QScrollArea* outputArea_;
    QWidget* output_;
    QVBoxLayout* outputLayout_;
    QList<Line> shownLines_;
    QLabel* writeNote_;
    QPushButton* cancel_;
    QPushButton* run_;
    QPushButton* continue_;
    QPushButton* save_;
    QPushButton* done_;
    QPushButton* reveal_ = nullptr;
    QPointer<QMessageBox> confirmation_;
    // Its "Create Snapshot and Save".
    QPointer<QPushButton> confirmSave_;
    // The plan on screen when the user asked to save.
    std::optional<QUuid> reviewedID_;
};

} // namespace orvik
