/*
 * Builds a form for one schema change, checks that the needed fields are filled and passes the
 * resulting change to the workspace. The action title chosen at construction decides which rows
 * exist, so a field that does not belong to the action stays null and the reading code has to
 * allow for that. Edits and workspace notifications meet in updateButtons(), the one place that
 * decides whether Apply is enabled. The column name in column_ is shared: the picker or the
 * first-column field writes it, and change() reads it. Apply sends the change and closes the sheet
 * from the workspace's callback.
 */
#include "Orvik/Structure/SchemaEditView.h"

#include "OrvikCore/Database/SchemaChange.h"
#include "Orvik/Kit/SheetText.h"
#include "Orvik/Structure/StructureWorkspace.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace orvik {

namespace {

// These titles are shown to the user and are also the keys that the code compares to pick rows,
// checks and the final change. Code that opens the sheet has to pass one of them exactly.
const QString createTable = QStringLiteral("Create Table");
const QString renameTable = QStringLiteral("Rename Table");
const QString addColumn = QStringLiteral("Add Column");
const QString renameColumn = QStringLiteral("Rename Column");
const QString createIndex = QStringLiteral("Create Index");
const QString dropIndex = QStringLiteral("Drop Index");
const QString dropTable = QStringLiteral("Drop Table");

// A field that the current action did not build is null and reads as empty, which lets
// updateButtons() and change() ask for any field without testing the action first.
QString textOf(const QLineEdit* field) { return field ? field->text() : QString(); }

} // namespace

const QStringList& SchemaEditView::actions() {
    static const QStringList list{createTable, renameTable, addColumn, renameColumn, createIndex, dropIndex, dropTable};
    return list;
}

// INTEGER and TEXT have to stay in this list, because buildColumnRows() preselects them by name
// and a picker that is not editable ignores a name it does not hold.
const QStringList& SchemaEditView::typeChoices() {
    static const QStringList list{QStringLiteral("INTEGER"), QStringLiteral("REAL"), QStringLiteral("TEXT"),
                                  QStringLiteral("BLOB"), QStringLiteral("NUMERIC")};
    return list;
}

// The starting column is settled before the form is built, because the name rows copy it into the
// first-column field or look it up in the picker. The workspace is connected after all widgets
// exist, since its callbacks write to the buttons and the error line.
SchemaEditView::SchemaEditView(StructureWorkspace& model, QString action, std::function<void(bool)> setPresented,
                               QWidget* parent)
    : QDialog(parent), model_(model), action_(std::move(action)), setPresented_(std::move(setPresented)) {
    setObjectName(QStringLiteral("schemaEditView"));
    setWindowTitle(action_);
    setWindowModality(Qt::WindowModal);
    setFixedWidth(470);

    // Defaults of each presentation: a new table starts as one INTEGER primary-key column "id";
    // every other action starts at the selected object's first column.
    if (action_ == createTable) {
        column_ = QStringLiteral("id");
    } else {
        const std::optional<TableSchema>& schema = model_.schema();
        column_ = schema && !schema->columns.isEmpty() ? schema->columns.first().name : QStringLiteral("id");
    }

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(20, 20, 20, 20);
    root->setSpacing(12);
    root->addWidget(buildTitle());
    buildForm(root);
    buildNotes(root);
    root->addLayout(buildButtons());
    root->addWidget(buildErrorLine());
    connectWorkspace();

    if (name_)
        name_->setFocus();
    // These calls set the first real state. Updates triggered during building stopped early
    // because Apply did not exist yet, and the referenced-column row is still showing until
    // updateRows() hides it.
    updateRows();
    updateButtons();
    updateError();
}

// MARK: Layout

QWidget* SchemaEditView::buildTitle() {
    auto* title = new QLabel(action_, this);
    title->setObjectName(QStringLiteral("schemaEditTitle"));
    title->setTextFormat(Qt::PlainText);
    QFont headline = title->font();
    headline.setPointSizeF(headline.pointSizeF() + 1);
    headline.setBold(true);
    title->setFont(headline);
    return title;
}

void SchemaEditView::buildForm(QVBoxLayout* root) {
    // The form joins the sheet's layout before its rows are added, so the labels it makes for
    // them join the sheet row by row.
    auto* form = new QFormLayout();
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form->setHorizontalSpacing(10);
    form->setVerticalSpacing(8);
    root->addLayout(form);

    buildNameRows(form);
    buildColumnRows(form);
    if (action_ == createIndex) {
        unique_ = new QCheckBox(QStringLiteral("Unique"), this);
        unique_->setObjectName(QStringLiteral("uniqueToggle"));
        form->addRow(QString(), unique_);
    }
}

// The connection to updateButtons() is made here, before a caller can add its own, so on each edit
// the buttons are updated first and the caller's handler runs second.
QLineEdit* SchemaEditView::buildField(const char* objectName) {
    auto* field = new QLineEdit(this);
    field->setObjectName(QLatin1String(objectName));
    connect(field, &QLineEdit::textChanged, this, &SchemaEditView::updateButtons);
    return field;
}

// The name the change gives or takes, and the column it is about.
void SchemaEditView::buildNameRows(QFormLayout* form) {
    // Dropping a table is the one action without a name field, as it works on the selected table.
    // Dropping an index does ask for a name, which is the index to remove.
    if (action_ != dropTable) {
        name_ = buildField("nameField");
        form->addRow(action_ == dropIndex ? QStringLiteral("Index name") : QStringLiteral("Name"), name_);
    }
    if (action_ == renameColumn || action_ == createIndex) {
        columnPicker_ = new QComboBox(this);
        columnPicker_->setObjectName(QStringLiteral("columnPicker"));
        connect(columnPicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
            // An index of -1 means that no entry is selected; column_ then keeps its last name
            // instead of becoming empty.
            if (index >= 0)
                column_ = columnPicker_->itemText(index);
            updateButtons();
        });
        form->addRow(QStringLiteral("Column"), columnPicker_);
        updateColumns();
        model_.onSchemaChanged(this, [this] { updateColumns(); });
    }
    if (action_ == createTable) {
        firstColumn_ = buildField("firstColumnField");
        firstColumn_->setText(column_);
        // The buttons are updated again because the connection from buildField() ran before
        // column_ was stored. When "id" is erased, that first update still sees "id" and leaves
        // Apply enabled; the second sees the empty name and disables it.
        connect(firstColumn_, &QLineEdit::textChanged, this, [this](const QString& text) {
            column_ = text;
            updateButtons();
        });
        form->addRow(QStringLiteral("First column name"), firstColumn_);
    }
}

// The definition of the column a new table starts with or a table gains.
void SchemaEditView::buildColumnRows(QFormLayout* form) {
    const bool creating = action_ == createTable;
    // Only a new table and a new column need a definition. For the other actions these fields stay
    // null, which updateRows() and change() test for.
    if (!creating && action_ != addColumn)
        return;
    type_ = new QComboBox(this);
    type_->setObjectName(QStringLiteral("typePicker"));
    type_->addItems(typeChoices());
    type_->setCurrentText(creating ? QStringLiteral("INTEGER") : QStringLiteral("TEXT"));
    form->addRow(QStringLiteral("Type"), type_);
    required_ = new QCheckBox(QStringLiteral("Required"), this);
    required_->setObjectName(QStringLiteral("requiredToggle"));
    form->addRow(QString(), required_);
    default_ = buildField("defaultField");
    form->addRow(QStringLiteral("Default SQL expression (optional)"), default_);
    if (creating) {
        primaryKey_ = new QCheckBox(QStringLiteral("Primary Key"), this);
        primaryKey_->setObjectName(QStringLiteral("primaryKeyToggle"));
        primaryKey_->setChecked(true);
        form->addRow(QString(), primaryKey_);
    }
    referenceTable_ = buildField("referenceTableField");
    connect(referenceTable_, &QLineEdit::textChanged, this, &SchemaEditView::updateRows);
    form->addRow(QStringLiteral("References table (optional)"), referenceTable_);
    referenceColumn_ = buildField("referenceColumnField");
    // The label is created by hand and kept, so that updateRows() can hide it together with its
    // field.
    referenceColumnLabel_ = new QLabel(QStringLiteral("Referenced column"), this);
    form->addRow(referenceColumnLabel_, referenceColumn_);
}

void SchemaEditView::buildNotes(QVBoxLayout* root) {
    auto* note = new QLabel(QStringLiteral("A consistent backup is created before this change."), this);
    note->setObjectName(QStringLiteral("backupNote"));
    note->setForegroundRole(QPalette::PlaceholderText);
    note->setWordWrap(true);
    root->addWidget(note);
    // Matches both drop actions by the start of their titles, so rewording those titles would also
    // decide whether this warning appears.
    if (action_.startsWith(QStringLiteral("Drop"))) {
        auto* warning = new QLabel(QStringLiteral("This permanently removes the selected database object."), this);
        warning->setObjectName(QStringLiteral("dropWarning"));
        warning->setWordWrap(true);
        root->addWidget(warning);
    }
}

// Cancel is created before Apply because updateButtons() tests only for Apply and then uses both.
QHBoxLayout* SchemaEditView::buildButtons() {
    auto* buttons = new QHBoxLayout();
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setObjectName(QStringLiteral("cancelButton"));
    cancel_->setAutoDefault(false);
    apply_ = new QPushButton(action_ == createTable ? createTable : QStringLiteral("Apply"), this);
    apply_->setObjectName(QStringLiteral("applyButton"));
    apply_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addStretch();
    buttons->addWidget(apply_);
    connect(cancel_, &QPushButton::clicked, this, &SchemaEditView::reject);
    connect(apply_, &QPushButton::clicked, this, &SchemaEditView::apply);
    return buttons;
}

QWidget* SchemaEditView::buildErrorLine() {
    error_ = new QLabel(this);
    error_->setObjectName(QStringLiteral("schemaError"));
    // SQLite's messages quote the names of the file.
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    markAsError(error_);
    return error_;
}

// MARK: Following the workspace

void SchemaEditView::connectWorkspace() {
    model_.onWritingChanged(this, [this] { updateButtons(); });
    model_.onUnlockedChanged(this, [this] { updateButtons(); });
    model_.onErrorChanged(this, [this] { updateError(); });
}

// Refills the picker from the current schema while keeping the chosen column by name, not by
// position. If "name" was chosen and the columns are now id, name and age, index 1 is selected
// again. Without a schema the list is empty and nothing is selected.
void SchemaEditView::updateColumns() {
    if (!columnPicker_)
        return;
    QStringList names;
    if (const std::optional<TableSchema>& schema = model_.schema())
        for (const DatabaseColumn& column : schema->columns)
            names.append(column.name);
    // Signals are blocked because filling an empty picker selects its first entry, and the handler
    // would then overwrite column_ with that name before it is looked up below.
    const QSignalBlocker blocker(columnPicker_);
    columnPicker_->clear();
    columnPicker_->addItems(names);
    // A chosen column that the schema no longer lists stays chosen but shows no entry.
    columnPicker_->setCurrentIndex(static_cast<int>(names.indexOf(column_)));
}

// Shows the referenced-column row only while a table name is typed. Typing "u" reveals the row;
// going on to "us" changes nothing and returns early, which spares the sheet a resize on each key.
void SchemaEditView::updateRows() {
    if (!referenceColumn_)
        return;
    const bool shown = !referenceTable_->text().isEmpty();
    // Visibility is asked relative to the sheet because the constructor calls this before the
    // sheet is shown, when isVisible() is false for every child.
    if (referenceColumn_->isVisibleTo(this) == shown && referenceColumnLabel_->isVisibleTo(this) == shown)
        return;
    referenceColumnLabel_->setVisible(shown);
    referenceColumn_->setVisible(shown);
    updateButtons();
    adjustSize();
}

// Starts from whether the workspace is unlocked and idle, then lets each missing input turn Apply
// off. Cancel depends on writing alone, in agreement with reject(), which refuses to close during
// a write.
void SchemaEditView::updateButtons() {
    // Fields announce their first texts while the form is still being built.
    if (!apply_)
        return;
    const bool writing = model_.writing();
    cancel_->setEnabled(!writing);
    bool enabled = !writing && model_.unlocked();
    // Trimming serves this test only: a name of nothing but spaces is refused, while change()
    // passes an accepted name on exactly as typed.
    if (action_ != dropTable && textOf(name_).trimmed().isEmpty())
        enabled = false;
    if (action_ == createTable && column_.trimmed().isEmpty())
        enabled = false;
    // Both tested as typed: a reference needs its column.
    if (!textOf(referenceTable_).isEmpty() && textOf(referenceColumn_).isEmpty())
        enabled = false;
    apply_->setEnabled(enabled);
}

// The label is hidden when there is no error so that it takes no space, and the sheet is resized
// to fit either case.
void SchemaEditView::updateError() {
    const std::optional<QString>& error = model_.error();
    error_->setText(error.value_or(QString()));
    error_->setVisible(error.has_value());
    adjustSize();
}

// Reads the fields afresh on each call and changes nothing. The column definition is filled in for
// every action, though only creating a table and adding a column pass it on.
SchemaChange SchemaEditView::change() const {
    const QString table = model_.selected().value_or(QString());
    const QString name = textOf(name_);
    NewColumn column;
    // The name field means different things here: for a new table it is the table's name and the
    // column's comes from column_, while for an added column it is the column's own name.
    column.name = action_ == createTable ? column_ : name;
    column.type = type_ ? type_->currentText() : QString();
    column.required = required_ && required_->isChecked();
    // An empty field leaves the default unset. The text is an SQL expression, so a default of
    // empty text has to be typed as two single quotes.
    if (const QString value = textOf(default_); !value.isEmpty())
        column.defaultSQL = value;
    column.primaryKey = action_ == createTable && primaryKey_ && primaryKey_->isChecked();
    if (const QString value = textOf(referenceTable_); !value.isEmpty())
        column.referenceTable = value;
    // Text left in the column field after the table was cleared still goes with the change.
    if (const QString value = textOf(referenceColumn_); !value.isEmpty())
        column.referenceColumn = value;

    if (action_ == createTable)
        return SchemaChange::createTable(name, {column});
    if (action_ == renameTable)
        return SchemaChange::renameTable(table, name);
    if (action_ == addColumn)
        return SchemaChange::addColumn(table, column);
    // The column in column_ is the existing one, and the name field holds its new name.
    if (action_ == renameColumn)
        return SchemaChange::renameColumn(table, column_, name);
    if (action_ == createIndex)
        return SchemaChange::createIndex(name, table, column_, unique_ && unique_->isChecked());
    if (action_ == dropIndex)
        return SchemaChange::dropIndex(name);
    // Reached when no test above matched, so a new action needs its own branch before this line.
    return SchemaChange::dropTable(table);
}

// The change is read from the fields before anything else happens, and the old error is cleared so
// that it does not stay on screen during the new attempt. The callback holds the sheet weakly
// because the sheet may be destroyed before the workspace calls back.
void SchemaEditView::apply() {
    if (!apply_->isEnabled())
        return;
    const SchemaChange schemaChange = change();
    model_.setError(std::nullopt);
    QPointer<SchemaEditView> self(this);
    model_.modifySchema(schemaChange, [self] {
        if (!self)
            return;
        // Closed directly: the workspace is still writing, which the dismiss guard refuses.
        self->QDialog::done(QDialog::Accepted);
        // Tested a second time because done() emits signals, and a slot connected to them may have
        // deleted the sheet.
        if (self && self->setPresented_)
            self->setPresented_(false);
    });
}

// The presenting flag is cleared before the dialog closes, and neither happens during a write, so
// the flag and the sheet stay in agreement.
void SchemaEditView::reject() {
    if (model_.writing())
        return;
    if (setPresented_)
        setPresented_(false);
    QDialog::reject();
}

} // namespace orvik
