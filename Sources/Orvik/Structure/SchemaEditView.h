#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace orvik {

class SchemaChange;
class StructureWorkspace;

// The sheet that collects the parameters of one schema change (its `action` title picks the
// form), builds the change and hands it to the workspace, which backs the file up first. The
// sheet stays open while the change runs and closes through `setPresented(false)` once it has
// succeeded; a failure leaves it open with the fields as typed and the error under the buttons.
class SchemaEditView : public QDialog {
    Q_OBJECT
public:
    // The seven actions, in menu order.
    static const QStringList& actions();
    // The choices of the type picker.
    static const QStringList& typeChoices();

    // `setPresented` is the binding to the flag that presents the sheet; the sheet clears it to
    // close. The sheet never closes itself while the workspace is writing.
    SchemaEditView(StructureWorkspace& model, QString action, std::function<void(bool)> setPresented,
                   QWidget* parent = nullptr);

    const QString& action() const { return action_; }
    QLineEdit* nameField() const { return name_; }
    QComboBox* columnPicker() const { return columnPicker_; }
    QLineEdit* firstColumnField() const { return firstColumn_; }
    QComboBox* typePicker() const { return type_; }
    QCheckBox* requiredToggle() const { return required_; }
    QLineEdit* defaultField() const { return default_; }
    QCheckBox* primaryKeyToggle() const { return primaryKey_; }
    QLineEdit* referenceTableField() const { return referenceTable_; }
    QLineEdit* referenceColumnField() const { return referenceColumn_; }
    QCheckBox* uniqueToggle() const { return unique_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* applyButton() const { return apply_; }
    QLabel* errorLabel() const { return error_; }
    // The column the change is about: the picked column, or the first column of a new table.
    const QString& column() const { return column_; }

    // The change that the fields describe now.
    SchemaChange change() const;

public Q_SLOTS:
    // Escape and closing the window: refused while the change runs.
    void reject() override;

private:
    // The steps that build the sheet, top to bottom; the form's rows depend on the action.
    QWidget* buildTitle();
    void buildForm(QVBoxLayout* root);
    // A text field of the form; each edit updates the buttons.
    QLineEdit* buildField(const char* objectName);
    void buildNameRows(QFormLayout* form);
    void buildColumnRows(QFormLayout* form);
    void buildNotes(QVBoxLayout* root);
    QHBoxLayout* buildButtons();
    QWidget* buildErrorLine();
    void connectWorkspace();

    void apply();
    void updateColumns();
    void updateRows();
    void updateButtons();
    void updateError();

    StructureWorkspace& model_;
    QString action_;
    std::function<void(bool)> setPresented_;
    QString column_;
    QLineEdit* name_ = nullptr;
    QComboBox* columnPicker_ = nullptr;
    QLineEdit* firstColumn_ = nullptr;
    QComboBox* type_ = nullptr;
    QCheckBox* required_ = nullptr;
    QLineEdit* default_ = nullptr;
    QCheckBox* primaryKey_ = nullptr;
    QLineEdit* referenceTable_ = nullptr;
    QLabel* referenceColumnLabel_ = nullptr;
    QLineEdit* referenceColumn_ = nullptr;
    QCheckBox* unique_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* apply_ = nullptr;
    QLabel* error_ = nullptr;
};

} // namespace orvik
