#pragma once

#include "OrvikCore/Database/StructureDetails.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "Orvik/Kit/SheetSlot.h"

#include <QStringList>
#include <QWidget>

#include <optional>

class QHBoxLayout;
class QLabel;
class QMenu;
class QTableWidget;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace orvik {

class SQLTextLabel;
class SchemaEditView;
class StructureWorkspace;

// The Structure mode content of a workspace: the selected table's or view's name and flags, a
// grid of its columns, its indexes, foreign keys, triggers and CREATE statement, and beneath
// them the "Modify Schema…" menu whose entries open the schema-change sheet.
class StructureView : public QWidget {
    Q_OBJECT
public:
    explicit StructureView(StructureWorkspace& model, QWidget* parent = nullptr);
    ~StructureView() override;

    const std::optional<StructureDetails>& details() const { return details_; }
    const QString& action() const { return action_; }
    bool showing() const { return showing_; }
    void setShowing(bool value);

    QLabel* nameLabel() const { return name_; }
    QTableWidget* columnTable() const { return columns_; }
    QPushButton* modifyButton() const { return modify_; }
    QMenu* modifyMenu() const { return menu_; }
    // The lines of one section ("Indexes", "Foreign Keys" or "Triggers"), "None" when empty.
    QStringList sectionLines(const QString& title) const;
    // The CREATE statement as shown, its names and literals isolated; empty without a schema.
    QString createStatement() const;
    SQLTextLabel* createStatementLabel() const { return sql_; }
    // The schema-change sheet while it is presented.
    SchemaEditView* sheet() const;
    // Opens the sheet for one of the menu's actions, as choosing it in the menu does.
    void choose(const QString& action);

Q_SIGNALS:
    void detailsChanged();

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The steps that build the view, top to bottom; each keeps the widgets that the display and
    // the tests need.
    QWidget* buildContent();
    QHBoxLayout* buildHeader();
    QTableWidget* buildColumnTable();
    QScrollArea* buildDetails();
    QHBoxLayout* buildModifyBar();
    void connectModel();

    GuiTask load(CancellationToken token);
    void reload();
    // A section's rows; with `endsWithSQL` each row's last part is SQL text and its others names.
    QWidget* section(const QString& title, const QList<QStringList>& rows, bool endsWithSQL = false);
    void updateSchema();
    void updateDetails();
    void updateMenu();

    StructureWorkspace& model_;
    std::optional<StructureDetails> details_;
    QString action_ = QStringLiteral("Create Table");
    bool showing_ = false;
    QWidget* schemaContent_ = nullptr;
    QWidget* emptySpace_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* withoutRowID_ = nullptr;
    QLabel* strict_ = nullptr;
    QTableWidget* columns_ = nullptr;
    QVBoxLayout* sections_ = nullptr;
    QWidget* sectionBox_ = nullptr;
    SQLTextLabel* sql_ = nullptr;
    QPushButton* modify_ = nullptr;
    QMenu* menu_ = nullptr;
    // Each presentation starts from fresh fields.
    SheetSlot sheet_;
    GuiTask loadTask_;
};

} // namespace orvik
