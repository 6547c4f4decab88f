#pragma once

#include "OrvikCore/Snapshots/DatabaseDiffService.h"
#include "OrvikCore/Snapshots/PatchSQL.h"
#include "OrvikCore/Snapshots/PreparedSnapshotComparison.h"
#include "OrvikCore/Snapshots/Snapshot.h"

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace orvik {

class ComparisonModel;
class SnapshotService;
class SQLPatchView;

// The sheet in which two snapshots of one database are compared: the per-table results, the
// change rows of the selected table page by page, the values of the selected row, and the rows
// ticked for a guarded SQL patch. Without a prepared pair the user picks Before and After and
// presses Compare; with one ("What Changed?") the comparison starts as soon as the sheet opens.
// The sheet owns its model; Done and any other way of closing it close the model.
class ComparisonView : public QDialog {
    Q_OBJECT
public:
    // `snapshots` fills both pickers in the order given: the first is preselected as After, the
    // second as Before.
    ComparisonView(QList<Snapshot> snapshots, std::shared_ptr<SnapshotService> service,
                   std::optional<PreparedSnapshotComparison> prepared, QWidget* parent = nullptr);
    ~ComparisonView() override;

    ComparisonModel& model() const { return *model_; }

    // The picker text of a snapshot: its title, its date, and the first 4 characters of its id.
    static QString title(const Snapshot& snapshot);
    // The second line of a table entry: its change counts, "No row changes", or its kind and status.
    static QString summary(const TableDifference& table);

    // Parts, for tests and accessibility.
    QLabel* titleLabel() const { return title_; }
    QLabel* sinceLabel() const { return since_; }
    QLabel* capturedLabel() const { return captured_; }
    QWidget* pickerRow() const { return pickerRow_; }
    QComboBox* beforePicker() const { return beforePicker_; }
    QComboBox* afterPicker() const { return afterPicker_; }
    QPushButton* compareButton() const { return compare_; }
    QLabel* totalsLabel() const { return totals_; }
    QLabel* coverageLabel() const { return coverage_; }
    QLabel* noteLabel() const { return note_; }
    QListWidget* tableList() const { return tableList_; }
    QLabel* placeholderLabel() const { return placeholder_; }
    // The detail area's current pane: the placeholder, the rows and values, or the other pane.
    QWidget* detailPane() const;
    QWidget* comparedPane() const { return comparedPane_; }
    QWidget* otherPane() const;
    QListWidget* rowList() const { return rowList_; }
    // The "Include in patch" box of the listed row at `index`.
    QCheckBox* rowCheckBox(int index) const;
    QPushButton* previousButton() const { return previous_; }
    QLabel* pageLabel() const { return page_; }
    QPushButton* nextButton() const { return next_; }
    QWidget* valuesPane() const { return values_; }
    // Every text the values pane shows, top to bottom.
    QStringList valueTexts() const;
    // Every text the pane of a table without row comparison shows, top to bottom.
    QStringList otherTexts() const;
    QLabel* errorLabel() const { return error_; }
    QComboBox* directionPicker() const { return direction_; }
    QLabel* selectedCountLabel() const { return selectedCount_; }
    QPushButton* previewButton() const { return preview_; }
    QProgressBar* busyIndicator() const { return spinner_; }
    QLabel* statusLabel() const { return status_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* doneButton() const { return done_; }
    // The patch sheet while it is shown.
    SQLPatchView* patchView() const;

    // Closes the model, then the sheet.
    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The steps that build the sheet, top to bottom; each keeps the widgets that later steps, the
    // display and the tests need.
    void buildHeader(QVBoxLayout* layout);
    QWidget* buildPickerRow();
    void connectPickers();
    void buildSummary(QVBoxLayout* layout);
    QWidget* buildWorkArea();
    QWidget* buildTableList(QWidget* parent);
    QWidget* buildDetail(QWidget* parent);
    QWidget* buildComparedPane();
    QWidget* buildRowsColumn();
    QHBoxLayout* buildPageRow(QWidget* parent);
    QWidget* buildValuesPane();
    QWidget* buildOtherPane();
    QWidget* buildErrorLine();
    QHBoxLayout* buildPatchRow();
    QHBoxLayout* buildButtonRow();
    void connectModel();

    void refresh();
    void rebuildTables();
    void rebuildRows();
    void rebuildValues();
    void rebuildOther();
    void syncPickers();
    void patchChanged();
    PatchDirection direction() const;

    QList<Snapshot> snapshots_;
    std::optional<PreparedSnapshotComparison> prepared_;
    std::unique_ptr<ComparisonModel> model_;
    bool shownOnce_ = false;
    bool syncing_ = false;
    QList<TableDifference> shownTables_;
    QList<DifferenceRow> shownRows_;
    std::optional<TableDifference> shownOther_;
    QStringList shownValues_;

    QLabel* title_ = nullptr;
    QLabel* since_ = nullptr;
    QLabel* captured_ = nullptr;
    QWidget* pickerRow_ = nullptr;
    QComboBox* beforePicker_ = nullptr;
    QComboBox* afterPicker_ = nullptr;
    QPushButton* compare_ = nullptr;
    QLabel* totals_ = nullptr;
    QLabel* coverage_ = nullptr;
    QLabel* note_ = nullptr;
    QListWidget* tableList_ = nullptr;
    QStackedWidget* detail_ = nullptr;
    QLabel* placeholder_ = nullptr;
    QWidget* comparedPane_ = nullptr;
    QListWidget* rowList_ = nullptr;
    QPushButton* previous_ = nullptr;
    QLabel* page_ = nullptr;
    QPushButton* next_ = nullptr;
    QScrollArea* valuesScroll_ = nullptr;
    QWidget* values_ = nullptr;
    QVBoxLayout* valuesLayout_ = nullptr;
    QScrollArea* otherPane_ = nullptr;
    QWidget* other_ = nullptr;
    QVBoxLayout* otherLayout_ = nullptr;
    QLabel* error_ = nullptr;
    QComboBox* direction_ = nullptr;
    QLabel* selectedCount_ = nullptr;
    QPushButton* preview_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* done_ = nullptr;
    QPointer<SQLPatchView> patchView_;
};

} // namespace orvik
