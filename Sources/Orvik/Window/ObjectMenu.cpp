/*
 * Builds the context menu for one sidebar object and runs the rename and delete prompts for
 * tables. The menu takes its enabled states from the workspace once, while it is built. Rename and
 * delete are postponed until control is back in the event loop, then check the workspace again and
 * open a modal prompt. The answer goes to the workspace through askSchemaChange as an optional
 * SchemaChange, where an empty one means that the user wants no change.
 */
#include "Orvik/Window/ObjectMenu.h"

#include "OrvikCore/Database/SchemaChange.h"
#include "OrvikCore/Document/LiveDatabaseModel.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Transfer/ExportFormat.h"
#include "Orvik/Kit/Clipboard.h"
#include "Orvik/Kit/WindowModalChildren.h"
#include "Orvik/Transfer/TransferModel.h"
#include "Orvik/Workspace/Workspace.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace orvik {

namespace {

// The conditions under which the sidebar may change the schema at all.
bool maySchemaChange(Workspace& model) {
    return !model.liveDatabase().requiresReopen() && !model.readOnlySnapshot() && model.unlocked() &&
           !model.writing();
}

} // namespace

SidebarObjectMenu::SidebarObjectMenu(Workspace& model, DatabaseObject object, QWidget* parent)
    : QMenu(parent), model_(model), object_(std::move(object)) {
    // Read the member here, because the parameter has been moved from.
    const bool table = object_.kind == u"table";

    addAction(QStringLiteral("Open"), this, [this] {
        model_.select(object_.name);
        model_.setMode(WindowMode::data);
    });
    addAction(QStringLiteral("View Structure"), this, [this] {
        model_.select(object_.name);
        model_.setMode(WindowMode::structure);
    });
    addAction(QStringLiteral("Copy Name"), this, [this] {
        copyPlainText(object_.name);
    });

    export_ = addMenu(QStringLiteral("Export"));
    // The state is fixed for the life of this menu; it does not follow a transfer that starts or
    // ends while the menu is open.
    export_->setEnabled(!model_.transfer().busy());
    for (const ExportFormatRow& row : exportFormats) {
        QAction* item = export_->addAction(row.title.toString() + QStringLiteral("\u2026"), this,
                                           [this, format = row.format] { model_.exportObject(object_, format); });
        // A view has no CREATE TABLE and no rows of its own to insert back.
        if (row.format == ExportFormat::sql)
            item->setEnabled(table);
    }
    // The menu of a view ends here; everything below applies to tables.
    if (!table)
        return;

    addSeparator();
    QMenu* plugins = addMenu(QStringLiteral("Plugin Actions"));
    plugins->addAction(QStringLiteral("Choose Action\u2026"), this, [this] { model_.showTableActions(object_); });
    // This covers two of the four conditions in maySchemaChange. The prompts test all four when
    // they run, so an enabled item can still end without a prompt.
    const bool editable = model_.unlocked() && !model_.writing();
    QAction* rename = addAction(QStringLiteral("Rename\u2026"), this, [this] { prompt(&renameObject); });
    rename->setEnabled(editable);
    QAction* drop = addAction(QStringLiteral("Delete\u2026"), this, [this] { prompt(&dropObject); });
    drop->setEnabled(editable);
}

// The menu may be gone when the timer fires, as Sidebar::showMenu keeps it on the stack. The
// lambda therefore copies the object and takes the menu's parent as owner instead of the menu
// itself.
void SidebarObjectMenu::prompt(void (*ask)(Workspace&, const DatabaseObject&, QWidget*)) {
    // The prompt is modal: it runs after the menu has closed and returned, not inside it.
    QPointer<Workspace> model(&model_);
    QPointer<QWidget> owner(parentWidget());
    // Destroying the context cancels the pending call. Without a parent widget the workspace takes
    // that role, and the prompt opens without an owner.
    QObject* context = owner ? static_cast<QObject*>(owner.data()) : &model_;
    QTimer::singleShot(0, context, [ask, model, owner, object = object_] {
        if (model)
            ask(*model, object, owner);
    });
}

void renameObject(Workspace& model, const DatabaseObject& object, QWidget* parent) {
    // Checked again because the window may have been locked or begun writing since the menu was
    // built.
    if (!maySchemaChange(model))
        return;

    QDialog prompt(parent);
    prompt.setObjectName(QStringLiteral("renamePrompt"));
    prompt.setWindowTitle(QStringLiteral("Orvik"));
    prompt.setModal(true);
    auto* layout = new QVBoxLayout(&prompt);
    layout->setContentsMargins(20, 18, 20, 14);
    layout->setSpacing(12);
    auto* message = new QLabel(QStringLiteral("Rename Table"), &prompt);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    layout->addWidget(message);
    auto* field = new QLineEdit(object.name, &prompt);
    field->setObjectName(QStringLiteral("newName"));
    field->setFixedSize(280, 24);
    field->selectAll();
    layout->addWidget(field);
    auto* buttons = new QDialogButtonBox(&prompt);
    QPushButton* renameButton = buttons->addButton(QStringLiteral("Rename"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    renameButton->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &prompt, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &prompt, &QDialog::reject);
    layout->addWidget(buttons);

    // The callback refers to the dialog and field on this stack frame, so it must not be kept or
    // called after this function returns.
    model.askSchemaChange([&]() -> std::optional<SchemaChange> {
        if (execSheet(prompt) != QDialog::Accepted)
            return std::nullopt;
        // The name is taken as typed: surrounding spaces are part of a valid SQLite name.
        const QString newName = field->text();
        // Accepting "users" unchanged or an empty field requests nothing, while "users " with a
        // trailing space counts as a new name.
        if (newName.isEmpty() || newName == object.name)
            return std::nullopt;
        return SchemaChange::renameTable(object.name, newName);
    });
}

void dropObject(Workspace& model, const DatabaseObject& object, QWidget* parent) {
    if (!maySchemaChange(model))
        return;

    QMessageBox prompt(parent);
    prompt.setObjectName(QStringLiteral("dropPrompt"));
    prompt.setWindowTitle(QStringLiteral("Orvik"));
    prompt.setIcon(QMessageBox::Warning);
    // Plain text keeps a table name that contains markup from being rendered as rich text.
    prompt.setTextFormat(Qt::PlainText);
    prompt.setText(QStringLiteral("Delete table \u201c") + isolatedName(object.name) + QStringLiteral("\u201d?"));
    prompt.setInformativeText(QStringLiteral("This removes the table and its rows. A safety backup will be created first."));
    QPushButton* dropButton = prompt.addButton(QStringLiteral("Delete Table"), QMessageBox::AcceptRole);
    QPushButton* cancelButton = prompt.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Return confirms the deletion, while Escape chooses Cancel.
    prompt.setDefaultButton(dropButton);
    prompt.setEscapeButton(cancelButton);
    model.askSchemaChange([&]() -> std::optional<SchemaChange> {
        execSheet(prompt);
        // The clicked button decides, not the result of execSheet, because the buttons are custom
        // ones. Closing the prompt in another way also requests nothing.
        if (prompt.clickedButton() != dropButton)
            return std::nullopt;
        return SchemaChange::dropTable(object.name);
    });
}

} // namespace orvik
