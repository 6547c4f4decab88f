#pragma once

// The plugin of JobModelPlugins with a rule store over a temporary root and a window's automation
// model over both, for the automation model's and sheet's tests.

#include "Orvik/Plugins/Automation/AutomationModel.h"
#include "Orvik/Plugins/Jobs/JobModelPlugins.h"
#include "Orvik/Support/AppTestWaits.h"
#include "OrvikCore/Plugins/Runtime/PluginAutomationStore.h"

#include <QTest>

#include <memory>

namespace orvik::test {

struct AutomationPlugins : JobPlugins {
    QTemporaryDir storeRoot;
    PluginAutomationStore store{storeRoot.filePath(QStringLiteral("Automation"))};
    std::unique_ptr<PluginAutomationModel> automation =
        std::make_unique<PluginAutomationModel>(shared(), snapshots, store);

    QString identity() const { return PluginAutomationStore::identityOf(path); }
    QString digest() {
        return onManager([&] { return core().entries.at(plugin).package.digest; });
    }
    // A step of the job `job` with the values limit = `limit`, name = "all".
    PluginAutomationStep step(const QString& job, double limit = 3) {
        return PluginAutomationStep{plugin, job, digest(),
                                    {{QStringLiteral("limit"), PluginInspectorValue::number(limit)},
                                     {QStringLiteral("name"), PluginInspectorValue::text(QStringLiteral("all"))}}};
    }
    PluginAutomationRule rule(const QString& title, PluginAutomationTrigger trigger, const QString& matching,
                              QList<PluginAutomationStep> steps) {
        return PluginAutomationRule{QUuid::createUuid(), title, true, trigger, matching, std::move(steps)};
    }
    PluginAutomationRule reportRule(const QString& title = QStringLiteral("Report"),
                                    PluginAutomationTrigger trigger = PluginAutomationTrigger::manual,
                                    const QString& matching = {}) {
        return rule(title, trigger, matching, {step(report)});
    }
    // Stores `rules` as the database's rule list, over what the file held.
    void storeRules(const QList<PluginAutomationRule>& rules) {
        store.write(rules, identity(), store.read(identity()));
    }
    QList<PluginAutomationRule> storedRules() const { return store.read(identity()); }
    // Opens the model on the database and waits for its rules.
    PluginAutomationModel& open() {
        automation->open(database, path);
        [&] { QTRY_VERIFY(!automation->loading()); }();
        return *automation;
    }
};

} // namespace orvik::test
