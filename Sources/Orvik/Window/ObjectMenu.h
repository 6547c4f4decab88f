#pragma once

#include "OrvikCore/Database/BrowseModel.h"

#include <QList>
#include <QMenu>
#include <QString>

namespace orvik {

class Workspace;

// The context menu of one table or view of the sidebar: open it in Data or Structure mode, copy
// its name, export it, and for tables the plugin table actions, rename and delete. Its enabled
// states are those of the workspace when the menu is built.
class SidebarObjectMenu : public QMenu {
    Q_OBJECT
public:
    SidebarObjectMenu(Workspace& model, DatabaseObject object, QWidget* parent = nullptr);

    QMenu* exportMenu() const { return export_; }

private:
    void prompt(void (*ask)(Workspace&, const DatabaseObject&, QWidget*));

    Workspace& model_;
    DatabaseObject object_;
    QMenu* export_ = nullptr;
};

// Asks for a new name of the table and, when the user confirms a different non-empty name,
// requests the rename from the workspace. Refuses silently when the window cannot write.
void renameObject(Workspace& model, const DatabaseObject& object, QWidget* parent);
// Asks whether to delete the table and, when confirmed, requests the drop from the workspace.
// Refuses silently when the window cannot write.
void dropObject(Workspace& model, const DatabaseObject& object, QWidget* parent);

} // namespace orvik
