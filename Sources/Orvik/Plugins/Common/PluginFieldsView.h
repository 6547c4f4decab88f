#pragma once

#include "OrvikCore/Plugins/Package/PluginInspectorField.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QWidget>

#include <functional>

class QFormLayout;

namespace orvik {

// A two-way binding to a map its owner keeps: `read` gives the current map, `write` stores an
// edited one (the owner decides whether to take it).
template <typename Map>
struct PluginFieldBinding {
    std::function<Map()> read;
    std::function<void(const Map&)> write;
};

// The one editor of a list of plugin field declarations. It shows one editor per field, in the
// order given, each named by its field id (objectName), and keeps no values of its own: it reads
// the field values and the number drafts through its two bindings and writes every edit back
// through them. Number fields edit only the drafts; the owning model converts them. Call `refresh`
// when the owner's maps changed so the editors show them.
//
// Editors by type: "select" a combo box of the option labels; "multiSelect" the label and one
// check box per option; "checkbox" a check box; "number" a line edit of the draft; "date" the
// calendar date field over the text; anything else a line edit of the text.
//
// To bind it to a model, pass closures over the model's getters and setters and call `refresh`
// from the model's change signal; the view knows nothing of the model.
class PluginFieldsView : public QWidget {
    Q_OBJECT
public:
    using Values = PluginFieldBinding<PluginInspectorValues>;
    using Drafts = PluginFieldBinding<QMap<QString, QString>>;

    PluginFieldsView(Values values, Drafts numberDrafts, QWidget* parent = nullptr);

    const QList<PluginInspectorField>& fields() const { return fields_; }
    // Replaces the editors with those of `fields`, showing the bound values. The same list again
    // keeps the editors and only refreshes them.
    void setFields(const QList<PluginInspectorField>& fields);
    // Shows the bound maps again without writing anything.
    void refresh();

    // The text a text, select or date editor shows for `field`: its text value, else its text
    // initial value, else nothing.
    static QString textOf(const PluginInspectorValues& values, const PluginInspectorField& field);
    // The selections of `field` after its option `value` was checked or unchecked: in declared
    // option order, without duplicates or values that are no option.
    static QStringList toggledSelections(const PluginInspectorValues& values, const PluginInspectorField& field,
                                         const QString& value, bool checked);
    // The help tip of a number field.
    static QString numberHelp(const PluginInspectorField& field);

private:
    void writeValue(const QString& id, const PluginInspectorValue& value);
    void writeDraft(const QString& id, const QString& draft);
    void addEditor(const PluginInspectorField& field);

    Values values_;
    Drafts drafts_;
    QList<PluginInspectorField> fields_;
    // The editor of each field, in the order of `fields_`.
    QList<QWidget*> editors_;
    QFormLayout* form_;
    // Set while `refresh` fills the editors, so their change signals write nothing.
    bool filling_ = false;
};

} // namespace orvik
