#pragma once

#include "Orvik/Kit/WindowServices.h"
#include "OrvikCore/Plugins/Package/PluginAutomation.h"

#include <QString>
#include <QStringList>

#include <memory>

class QWidget;

namespace orvik {
class DatabaseFrame;
class PluginManager;
} // namespace orvik

// What the tests that show a whole window share: the services a test window is made over, the
// frame that shows it, and what needs the shell (its appearance).
namespace orvik::test {

// The process's plugin manager, which the application hands to each of its windows.
std::shared_ptr<PluginManager> processPlugins();
// What a test window is made over: `plugins` (the process's plugin manager when none is given),
// and the scratch snapshot store and automation rules of this test process, one of each, kept in
// a temporary folder of their own.
WindowServices windowServices(std::shared_ptr<PluginManager> plugins = {});

// Saves `rules` as the rules of the database at `path` in the automation store of the test
// windows (`windowServices()`), over whatever it held.
void storeAutomationRules(const QString& path, const QList<PluginAutomationRule>& rules);
// One enabled rule of one step (a job of "com.example.jobs" that need not exist).
PluginAutomationRule automationRule(PluginAutomationTrigger trigger, const QString& matching = {},
                                    const QString& title = QStringLiteral("Rule"));

// Saves two pictures of `widget` in the folder that ORVIK_SCREENSHOT_DIR names (nothing when it is
// unset), in the light and in the dark appearance: `name` with "-light" and "-dark" before its
// ".png". The appearance chosen before is restored.
void saveScreenshots(QWidget* widget, const QString& name);

// A database window at its first size, shown, whose one tab holds `content`.
std::unique_ptr<DatabaseFrame> showInFrame(QWidget* content);

// Why `frame` does not show whole what stands over it, one line per fault (none when it does): the
// frame reaching above or below its screen's available area, a window over it (a sheet, a sheet of a
// sheet, a menu) or a visible button of one outside the frame's geometry, and a block of pure black
// in a picture of the frame with those windows at their places on a black ground, which is saved as
// `name` in the folder that ORVIK_SCREENSHOT_DIR names. Layouts waiting to run run first.
QStringList windowsOverFaults(QWidget* frame, const QString& name);

} // namespace orvik::test
