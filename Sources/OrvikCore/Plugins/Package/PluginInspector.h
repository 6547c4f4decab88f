#pragma once

#include "OrvikCore/Plugins/Package/PluginInspectorField.h"
#include "OrvikCore/Plugins/Package/PluginPage.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace orvik {

class CompactJsonWriter;
class JsonReader;

// A titled group of an inspector's fields in its form. JSON keys "id", "title", "description"
// (optional), "fields" (the ids of the fields it shows, in order).
struct PluginInspectorSection {
    QString id;
    QString title;
    std::optional<QString> description;
    QStringList fields;

    void writeJson(CompactJsonWriter& writer) const;
    static PluginInspectorSection fromJson(const JsonReader& reader);

    friend bool operator==(const PluginInspectorSection&, const PluginInspectorSection&) = default;
};

// A read-only tool a plugin declares: criteria fields shown either as a form (optionally in
// sections) with a run action, or as a composed page `layout`. JSON keys are the member names in
// this order; "sections" and "layout" are optional and written only when present.
struct PluginInspector {
    QString id;
    QString title;
    QString description;
    QString actionTitle;
    QList<PluginInspectorField> fields;
    std::optional<QList<PluginInspectorSection>> sections;
    std::optional<PluginPage> layout;

    // Throws DatabaseError (code 1) at the first rule broken; the errors of the field and page
    // checks pass through.
    void validate() const;

    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    static PluginInspector fromJson(const JsonReader& reader);
    static PluginInspector fromJson(QByteArrayView text);

    friend bool operator==(const PluginInspector&, const PluginInspector&) = default;
};

// An inspector of an installed plugin.
struct InstalledInspector {
    QString pluginID;
    QString pluginName;
    PluginInspector page;

    QString id() const { return pluginID + u'/' + page.id; }
    friend bool operator==(const InstalledInspector&, const InstalledInspector&) = default;
};

} // namespace orvik
