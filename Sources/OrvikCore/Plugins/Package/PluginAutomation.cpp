/*
 * Checks, stores and queues automation rules. Stored bytes become rules through
 * automationRulesFromJson, which settles only shape and types; validateAutomationRules then
 * applies the limits, going from the list to each rule and from there to its steps. Neither the
 * readers nor the writers call it, so a caller must. When an event arrives, the inbox collects the
 * ids of the enabled rules that fit it; it holds ids rather than rules and runs nothing itself.
 */
#include "OrvikCore/Plugins/Package/PluginAutomation.h"

#include "OrvikCore/Foundation/CanonicalEquivalence.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"
#include "OrvikCore/Snapshots/Snapshot.h"

#include <QSet>

#include <algorithm>

namespace orvik {

using pluginItemRules::utf8Size;

namespace {

// Letter case is accepted but not normalized, so two steps whose digests differ only in case do
// not compare equal.
bool isHexDigest(const QString& text) {
    return text.size() == automationLimits::digestLength && std::all_of(text.begin(), text.end(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
           });
}

// Both bounds are inclusive and count UTF-8 bytes, so a least of 1 is what refuses an empty text.
bool withinBytes(const QString& text, qsizetype least, qsizetype most) {
    const qsizetype size = utf8Size(text);
    return size >= least && size <= most;
}

} // namespace

// MARK: - Steps

void PluginAutomationStep::validate() const {
    if (!withinBytes(plugin, 1, automationLimits::pluginBytes) || !withinBytes(job, 1, automationLimits::jobBytes) ||
        !isHexDigest(digest) || fields.size() > automationLimits::fieldValues)
        throw pluginRefusal(automationSentence::invalidStep);
}

void PluginAutomationStep::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("plugin", plugin);
    writer.member("job", job);
    writer.member("digest", digest);
    // The key goes out on its own because a helper writes the object that must follow directly as
    // its value.
    writer.key("fields");
    writeInspectorValues(writer, fields);
    writer.endObject();
}

PluginAutomationStep PluginAutomationStep::fromJson(const JsonReader& reader) {
    // The braces fill the members in declaration order; as the first three are all QString,
    // swapping two of them would still compile.
    return PluginAutomationStep{reader.string(u"plugin"), reader.string(u"job"), reader.string(u"digest"),
                                inspectorValuesFromJson(reader.objectMember(u"fields"))};
}

// MARK: - Rules

void PluginAutomationRule::validate() const {
    // The JSON size comes last, so the whole rule is measured only after the cheaper limits hold.
    // It is also what bounds the length of field values here, since the step check merely counts
    // them.
    const bool valid = !pluginItemRules::isBlank(title) && utf8Size(title) <= automationLimits::titleBytes &&
                       utf8Size(matching) <= automationLimits::matchingBytes && !matching.contains(QChar(u'\0')) &&
                       !steps.isEmpty() && steps.size() <= automationLimits::steps &&
                       (matching.isEmpty() || takesMatching(trigger)) &&
                       pluginItemRules::compactJsonSize(*this) <= automationLimits::ruleJsonBytes;
    if (!valid)
        throw pluginRefusal(automationSentence::invalidRule);
    for (const PluginAutomationStep& step : steps)
        step.validate();
}

bool PluginAutomationRule::fits(PluginAutomationTrigger eventTrigger, const QString& eventMatching) const {
    // An empty matching text acts as a wildcard. Canonical equality lets a composed "é" match an
    // "e" followed by a combining accent, which a plain QString comparison would tell apart.
    return trigger == eventTrigger && (matching.isEmpty() || canonicallyEqual(matching, eventMatching));
}

void PluginAutomationRule::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    // Must stay the counterpart of uuidFromCanonicalText in fromJson, or saved rules could no
    // longer be read back.
    writer.member("id", canonicalUuid(id));
    writer.member("title", title);
    writer.member("enabled", enabled);
    writer.member("trigger", rawValue(trigger));
    writer.member("matching", matching);
    writer.member("steps", steps);
    writer.endObject();
}

PluginAutomationRule PluginAutomationRule::fromJson(const JsonReader& reader) {
    PluginAutomationRule rule;
    rule.id = uuidFromCanonicalText(reader.string(u"id"), "id");
    rule.title = reader.string(u"title");
    rule.enabled = reader.boolean(u"enabled");
    const QString trigger = reader.string(u"trigger");
    const std::optional<PluginAutomationTrigger> known = pluginAutomationTrigger(trigger);
    // Falling back to the default, manual, would silently change when the rule fires, so unknown
    // text is an error that names its place in the JSON.
    if (!known)
        throw JsonError(QStringLiteral("%1 is not a known trigger.").arg(reader.pathOf(u"trigger")));
    rule.trigger = *known;
    rule.matching = reader.string(u"matching");
    rule.steps = recordListMember<PluginAutomationStep>(reader, u"steps");
    return rule;
}

void validateAutomationRules(const QList<PluginAutomationRule>& rules) {
    QSet<QUuid> ids;
    // The set drops repeated ids: rules with ids A, B, A leave two ids for three rules, and the
    // list is refused before any single rule is checked.
    for (const PluginAutomationRule& rule : rules)
        ids.insert(rule.id);
    if (rules.size() > automationLimits::rules || ids.size() != rules.size())
        throw pluginRefusal(automationSentence::tooManyRules);
    for (const PluginAutomationRule& rule : rules)
        rule.validate();
}

QByteArray automationRulesJson(const QList<PluginAutomationRule>& rules) {
    CompactJsonWriter writer;
    writer.beginArray();
    for (const PluginAutomationRule& rule : rules)
        rule.writeJson(writer);
    writer.endArray();
    return writer.take();
}

QList<PluginAutomationRule> automationRulesFromJson(QByteArrayView json) {
    QList<PluginAutomationRule> rules;
    // An element that fails to decode throws out of the loop, so the caller gets no partial list.
    for (const JsonReader& element : JsonReader::parseObjects(json))
        rules.append(PluginAutomationRule::fromJson(element));
    return rules;
}

// MARK: - Choices

PluginAutomationStep PluginAutomationChoice::step() const {
    PluginAutomationStep made{item.pluginID, item.job.id, digest, {}};
    // value_or returns a list by value, which the loop keeps alive until it ends. A job without
    // declared fields gives a step with no field values.
    for (const PluginInspectorField& field : item.job.fields.value_or(QList<PluginInspectorField>()))
        made.fields.insert(field.id, field.initialValue);
    return made;
}

// MARK: - Inbox

void PluginAutomationInbox::receive(PluginAutomationTrigger trigger, const QString& matching,
                                    const QList<PluginAutomationRule>& rules, const std::optional<QUuid>& active,
                                    const std::optional<QUuid>& origin) {
    // Work an automation chain caused never queues more work.
    if (origin)
        return;
    // Capacity is tested anew for each rule: with 15 pending and three new fitting rules, the
    // first in list order is queued and the other two are dropped, not kept for later.
    for (const PluginAutomationRule& rule : rules)
        if (rule.enabled && rule.fits(trigger, matching))
            enqueue(rule.id, active);
}

void PluginAutomationInbox::enqueue(const QUuid& id, const std::optional<QUuid>& active) {
    // An empty `active` compares unequal to every id, so nothing is held back when no rule is
    // active.
    if (id == active || pending.contains(id) || pending.size() >= automationLimits::pending)
        return;
    pending.append(id);
}

void PluginAutomationInbox::remove(const QUuid& id) { pending.removeAll(id); }

} // namespace orvik
