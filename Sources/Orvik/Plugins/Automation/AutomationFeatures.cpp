/*
 * Creates a window's automation model and registers its sheet with two callbacks, one building the
 * view and one winding up the chain and its job.
 */
#include "Orvik/Plugins/Automation/AutomationFeatures.h"

#include "Orvik/Plugins/Automation/AutomationModel.h"
#include "Orvik/Plugins/Automation/AutomationView.h"
#include "Orvik/Plugins/Jobs/JobModel.h"

#include <utility>

namespace orvik {

PluginAutomationModel& addAutomation(WindowFeatureList& features, const WindowServices& services,
                                     std::function<void()> afterWrite) {
    // The model keeps a reference to the rule store, so `automationRules` must be set and outlive
    // it.
    auto& model = features.make<PluginAutomationModel>(services.plugins, services.snapshots, *services.automationRules);
    features.addFeatureSheet(
        model,
        [&model](QWidget* parent) -> QDialog* {
            return new PluginAutomationView(model, [&model] { model.setShown(false); }, parent);
        },
        [&model, afterWrite = std::move(afterWrite)] {
            // A chain ends with its sheet; a step's review goes with it.
            model.stop();
            PluginJobModel& job = model.jobModel();
            // Read before the reset below, which would lose the answer.
            const bool wrote = job.attemptedWrite();
            job.close();
            // Otherwise a later closing without a write would run `afterWrite` again.
            job.setAttemptedWrite(false);
            if (wrote)
                afterWrite();
        });
    return model;
}

} // namespace orvik
