#pragma once

#include "OrvikCore/Plugins/Package/PluginPage.h"

#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;

namespace orvik {

class PluginInspectorModel;

// One component of a plugin page and, through views of its own kind, all of its children. Every
// view of one tree shares one inspector model: field components edit its criteria, buttons run or
// reset it, progress components follow its run and result slots show its latest output.
//
// The widgets are made once per component; a publication of the model only updates the leaves
// bound to it (enabled states, field editors, progress), so focus, scroll positions and text being
// typed survive a run. Only `setNode` with a different component makes them again. A component of
// an unknown kind, or one without its payload, shows nothing and takes no space. Every text of the
// page is shown as plain text. The view is named by the component's id (objectName).
class PluginPageView : public QWidget {
    Q_OBJECT
public:
    PluginPageView(const PluginPage& node, PluginInspectorModel* model, QWidget* parent = nullptr);

    const PluginPage& node() const { return node_; }
    // Shows `node`; the widgets are made again only when it differs from the component shown.
    void setNode(const PluginPage& node);

    // Whether `node` shows anything: false for an unknown kind or a missing payload.
    static bool renders(const PluginPage& node);
    // The line a progress component shows when no count is known and nothing runs: "Completed"
    // when the model holds an answer, "Stopped" when it holds an error, else "Not started".
    static QString progressStatus(const PluginInspectorModel& model);

private:
    void build();
    QWidget* makeContent();
    QWidget* makeContainer(QWidget* parent);
    QWidget* makeTabs(QWidget* parent);
    QWidget* makeField(QWidget* parent);
    QWidget* makeButton(QWidget* parent);
    QWidget* makeProgress(QWidget* parent);
    // Adds the views of the children that show anything.
    QList<QWidget*> childViews(QWidget* parent) const;

    PluginPage node_;
    QPointer<PluginInspectorModel> model_;
    QWidget* content_ = nullptr;
    bool hiddenByNode_ = false;
};

} // namespace orvik
