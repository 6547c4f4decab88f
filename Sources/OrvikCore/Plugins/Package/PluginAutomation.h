#pragma once

#include "OrvikCore/Plugins/Package/PluginAutomationTrigger.h"
#include "OrvikCore/Plugins/Package/PluginInspectorField.h"
#include "OrvikCore/Plugins/Package/PluginJob.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

namespace orvik {

class CompactJsonWriter;
class JsonReader;
class PluginDatabase;

// The sentences of automation rules and their store.
namespace automationSentence {
inline constexpr char invalidRule[] = "A rule needs a title and one to eight jobs (32 KiB maximum).";
inline constexpr char invalidStep[] = "Invalid automation step.";
inline constexpr char tooManyRules[] = "Use at most 16 distinct rules per database.";
inline constexpr char unsafeLocation[] = "Unsafe automation storage location.";
inline constexpr char unsafeFile[] = "Unsafe or oversized automation preferences.";
inline constexpr char tooLarge[] = "Automation preferences exceed 512 KiB.";
inline constexpr char changedElsewhere[] = "Rules changed in another window. Review them again.";
inline constexpr char notPrivate[] = "Automation preferences cannot be kept private on this disk.";
inline constexpr char folderNotFlushed[] =
    "The rules were saved, but their folder could not be flushed; a power loss now could lose the change.";
} // namespace automationSentence

// Limits of one rule and of a database's rule list.
namespace automationLimits {
inline constexpr qsizetype titleBytes = 160;
inline constexpr qsizetype matchingBytes = 512;
inline constexpr qsizetype steps = 8;
inline constexpr qsizetype ruleJsonBytes = 32768;
inline constexpr qsizetype pluginBytes = 256;
inline constexpr qsizetype jobBytes = 80;
inline constexpr qsizetype digestLength = 64;
inline constexpr qsizetype fieldValues = 16;
inline constexpr qsizetype rules = 16;
inline constexpr qsizetype pending = 16;
} // namespace automationLimits

// One stored step of an automation rule: the job of a plugin, approved at the package digest
// `digest`, with its field values. JSON: "plugin", "job", "digest" and "fields" (an object of bare
// field values), all required.
struct PluginAutomationStep {
    QString plugin;
    QString job;
    QString digest;
    PluginInspectorValues fields;

    // The plugin id 1 to 256 UTF-8 bytes, the job id 1 to 80, the digest 64 hexadecimal digits of
    // either case, at most 16 field values; else "Invalid automation step.". The values themselves
    // are checked against the job's fields when the step runs.
    void validate() const;

    void writeJson(CompactJsonWriter& writer) const;
    static PluginAutomationStep fromJson(const JsonReader& reader);

    friend bool operator==(const PluginAutomationStep&, const PluginAutomationStep&) = default;
};

// One opt-in rule of a database: when an event of `trigger` whose matching text equals `matching`
// (any, when empty) reaches a window, the rule is queued there; its steps run only when the user
// starts the chain. JSON: "id" (upper-case UUID text), "title", "enabled", "trigger" (its raw
// value), "matching" and "steps", all required.
struct PluginAutomationRule {
    QUuid id;
    QString title;
    bool enabled = true;
    PluginAutomationTrigger trigger = PluginAutomationTrigger::manual;
    QString matching;
    QList<PluginAutomationStep> steps;

    // In this order: the title not blank and at most 160 UTF-8 bytes as written; the matching text
    // at most 512 bytes without NUL; one to eight steps; a matching text only for a trigger that
    // takes one; the rule's compact JSON at most 32 KiB ("A rule needs a title and one to eight
    // jobs (32 KiB maximum)."); then each step's own check. Throws DatabaseError (code 1).
    void validate() const;
    // Whether an event of `eventTrigger` with the matching text `eventMatching` fits the rule
    // (enabled or not): same trigger, and no matching text or one canonically equal to the event's.
    bool fits(PluginAutomationTrigger eventTrigger, const QString& eventMatching) const;

    void writeJson(CompactJsonWriter& writer) const;
    // A trigger outside the known raw values fails like every other decoding failure (JsonError).
    static PluginAutomationRule fromJson(const JsonReader& reader);

    friend bool operator==(const PluginAutomationRule&, const PluginAutomationRule&) = default;
};

// The check of a database's rule list: at most 16 rules with distinct ids ("Use at most 16
// distinct rules per database."), then each rule's check in list order.
void validateAutomationRules(const QList<PluginAutomationRule>& rules);

// A rule list as the rule file holds it: one compact JSON array of the rules in list order.
QByteArray automationRulesJson(const QList<PluginAutomationRule>& rules);
// The rules of a rule file's bytes, decoded only; a decoding failure (an empty file among them)
// throws JsonError.
QList<PluginAutomationRule> automationRulesFromJson(QByteArrayView json);

// A job that automation rules may run, with the package digest of its plugin.
struct PluginAutomationChoice {
    InstalledJob item;
    QString digest;

    // "<plugin>/<job>".
    QString id() const { return item.id(); }
    // A new step of this job, pinned to the digest, with every declared field at its initial value.
    PluginAutomationStep step() const;

    friend bool operator==(const PluginAutomationChoice&, const PluginAutomationChoice&) = default;
};

// What happened to an open database, as the plugin manager announces it or a window delivers it:
// the session it happened on (compared by identity), the kind, the text a rule matches (a table,
// or plugin id "/" job id; cut to 512 characters by the manager) and the automation run that
// caused it, if one did.
struct PluginAutomationEvent {
    std::shared_ptr<PluginDatabase> database;
    PluginAutomationTrigger trigger = PluginAutomationTrigger::manual;
    QString matching;
    std::optional<QUuid> origin;
};

// The pending rules of one window, in the order they were queued: no id twice, at most 16.
struct PluginAutomationInbox {
    QList<QUuid> pending;

    // Queues every rule, in list order, that is enabled, fits the event, is not `active` and not
    // pending yet, while fewer than 16 are pending. An event with an origin (work an automation
    // chain caused) queues nothing.
    void receive(PluginAutomationTrigger trigger, const QString& matching, const QList<PluginAutomationRule>& rules,
                 const std::optional<QUuid>& active, const std::optional<QUuid>& origin);
    // Queues `id` unless it is `active`, already pending or 16 are pending.
    void enqueue(const QUuid& id, const std::optional<QUuid>& active);
    void remove(const QUuid& id);
    void clear() { pending.clear(); }

    friend bool operator==(const PluginAutomationInbox&, const PluginAutomationInbox&) = default;
};

} // namespace orvik
