/*
 * Shows a list of plugin fields as a form and passes edits to an owner that holds the values.
 * setFields() makes one editor per field, and refresh() fills them through the read callbacks. An
 * edit goes the other way: the editor's signal reaches writeValue() or writeDraft(), which read
 * the owner's whole map, change one entry, write the map back and refresh. So the owner's maps are
 * the only store, and editors_ must stay parallel to fields_, index by index, for refresh() to
 * match them.
 */
#include "Orvik/Plugins/Common/PluginFieldsView.h"

#include "Orvik/Kit/PluginText.h"
#include "Orvik/Kit/SheetText.h"
#include "Orvik/Plugins/Common/PluginInspectorDateField.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSet>
#include <QVBoxLayout>

#include <utility>

namespace orvik {

namespace {

// A form label of plugin text.
QLabel* fieldLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setWordWrap(true);
    setPlainLabel(label, isolatedPluginLines(text));
    return label;
}

// Sets `edit` to `text` only when it differs, so the cursor of someone typing stays where it is.
void showText(QLineEdit* edit, const QString& text) {
    if (edit->text() != text)
        edit->setText(text);
}

} // namespace

PluginFieldsView::PluginFieldsView(Values values, Drafts numberDrafts, QWidget* parent)
    : QWidget(parent), values_(std::move(values)), drafts_(std::move(numberDrafts)), form_(new QFormLayout(this)) {
    setObjectName(QStringLiteral("pluginFields"));
    form_->setContentsMargins(0, 0, 0, 0);
    form_->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form_->setRowWrapPolicy(QFormLayout::DontWrapRows);
}

// A stored text wins, then the field's initial text, then an empty string. A stored value of
// another kind counts as no text and falls through to the initial one.
QString PluginFieldsView::textOf(const PluginInspectorValues& values, const PluginInspectorField& field) {
    const auto found = values.constFind(field.id);
    if (found != values.constEnd() && found->textValue())
        return *found->textValue();
    if (const QString* initial = field.initialValue.textValue())
        return *initial;
    return {};
}

// The result follows the order of the options, not of the clicks, and drops stored values that no
// option lists as well as repeated options. With options a, b, c and stored c, x, checking a gives
// a, c.
QStringList PluginFieldsView::toggledSelections(const PluginInspectorValues& values, const PluginInspectorField& field,
                                                const QString& value, bool checked) {
    QSet<QString> chosen;
    const auto found = values.constFind(field.id);
    if (found != values.constEnd())
        if (const QStringList* stored = found->selectionsValue())
            chosen = QSet<QString>(stored->begin(), stored->end());
    if (checked)
        chosen.insert(value);
    else
        chosen.remove(value);
    QStringList kept;
    for (const PluginInspectorField::Option& option : field.options.value_or(QList<PluginInspectorField::Option>{}))
        if (chosen.contains(option.value) && !kept.contains(option.value))
            kept.append(option.value);
    return kept;
}

QString PluginFieldsView::numberHelp(const PluginInspectorField& field) {
    return field.integer.value_or(false) ? QStringLiteral("Enter a whole number.")
                                         : QStringLiteral("Enter a number using a decimal point.");
}

void PluginFieldsView::setFields(const QList<PluginInspectorField>& fields) {
    // The same fields keep their editors, so focus and half-typed text survive the owner's
    // republishing them.
    if (fields == fields_ && editors_.size() == fields_.size()) {
        refresh();
        return;
    }
    // removeRow() deletes the row's widgets, so the pointers in editors_ are dead from here and
    // must be cleared before refresh() runs.
    while (form_->rowCount() > 0)
        form_->removeRow(0);
    editors_.clear();
    fields_ = fields;
    for (const PluginInspectorField& field : fields_)
        addEditor(field);
    refresh();
}

void PluginFieldsView::writeValue(const QString& id, const PluginInspectorValue& value) {
    // filling_ is true while refresh() sets the editors, so a signal caused by that doesn't come
    // back as an edit. Without both callbacks the form ignores edits.
    if (filling_ || !values_.read || !values_.write)
        return;
    PluginInspectorValues values = values_.read();
    values.insert(id, value);
    values_.write(values);
    // Shows what the owner kept: an edit it refused goes back to the stored value.
    refresh();
}

void PluginFieldsView::writeDraft(const QString& id, const QString& draft) {
    if (filling_ || !drafts_.read || !drafts_.write)
        return;
    // A number is kept as the text typed, so unfinished input such as "-" or "1." can be held as
    // it is; turning it into a number isn't done here.
    QMap<QString, QString> drafts = drafts_.read();
    drafts.insert(id, draft);
    drafts_.write(drafts);
    refresh();
}

void PluginFieldsView::addEditor(const PluginInspectorField& field) {
    // Each branch appends exactly one widget to editors_, even for multiSelect, where one group
    // holds a check box per option. The handlers copy what they need, so they don't depend on the
    // field passed in. Types not named here get a plain text line.
    const QString& id = field.id;
    if (field.type == u"select") {
        auto* box = new QComboBox(this);
        box->setObjectName(id);
        for (const PluginInspectorField::Option& option : field.options.value_or(QList<PluginInspectorField::Option>{}))
            box->addItem(isolatedPluginText(option.label), option.value);
        box->setAccessibleName(field.label);
        // activated comes only from the user's choice, not from setCurrentIndex() in refresh().
        connect(box, &QComboBox::activated, this, [this, box, id](int index) {
            writeValue(id, PluginInspectorValue::text(box->itemData(index).toString()));
        });
        form_->addRow(fieldLabel(field.label, this), box);
        editors_.append(box);
    } else if (field.type == u"multiSelect") {
        auto* group = new QWidget(this);
        group->setObjectName(id);
        auto* layout = new QVBoxLayout(group);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(4);
        layout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        QLabel* title = fieldLabel(field.label, group);
        title->setFont(captionFont(title->font()));
        layout->addWidget(title);
        for (const PluginInspectorField::Option& option : field.options.value_or(QList<PluginInspectorField::Option>{})) {
            auto* toggle = new QCheckBox(group);
            setPlainButtonText(toggle, isolatedPluginText(option.label));
            toggle->setAccessibleName(field.label + QStringLiteral(": ") + option.label);
            // refresh() reads this property to know which option a box stands for, since the label
            // is for display only.
            toggle->setProperty("optionValue", option.value);
            // The new selection is worked out from the owner's current values, not from the state
            // of the other boxes.
            connect(toggle, &QCheckBox::clicked, this, [this, field, value = option.value](bool checked) {
                if (filling_ || !values_.read)
                    return;
                writeValue(field.id, PluginInspectorValue::selections(
                                         toggledSelections(values_.read(), field, value, checked)));
            });
            layout->addWidget(toggle);
        }
        form_->addRow(group);
        editors_.append(group);
    } else if (field.type == u"checkbox") {
        auto* toggle = new QCheckBox(this);
        toggle->setObjectName(id);
        setPlainButtonText(toggle, isolatedPluginText(field.label));
        connect(toggle, &QCheckBox::clicked, this,
                [this, id](bool checked) { writeValue(id, PluginInspectorValue::boolean(checked)); });
        form_->addRow(toggle);
        editors_.append(toggle);
    } else if (field.type == u"date") {
        auto* date = new PluginInspectorDateField(field, this);
        date->setObjectName(id);
        connect(date, &PluginInspectorDateField::valueEdited, this,
                [this, id](const QString& text) { writeValue(id, PluginInspectorValue::text(text)); });
        form_->addRow(fieldLabel(field.label, this), date);
        editors_.append(date);
    } else {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(id);
        edit->setAccessibleName(field.label);
        if (field.type == u"number") {
            edit->setToolTip(numberHelp(field));
            connect(edit, &QLineEdit::textEdited, this, [this, id](const QString& text) { writeDraft(id, text); });
        } else {
            connect(edit, &QLineEdit::textEdited, this,
                    [this, id](const QString& text) { writeValue(id, PluginInspectorValue::text(text)); });
        }
        form_->addRow(fieldLabel(field.label, this), edit);
        editors_.append(edit);
    }
}

void PluginFieldsView::refresh() {
    const PluginInspectorValues values = values_.read ? values_.read() : PluginInspectorValues{};
    const QMap<QString, QString> drafts = drafts_.read ? drafts_.read() : QMap<QString, QString>{};
    filling_ = true;
    for (qsizetype index = 0; index < fields_.size() && index < editors_.size(); ++index) {
        const PluginInspectorField& field = fields_[index];
        QWidget* editor = editors_[index];
        const auto found = values.constFind(field.id);
        const PluginInspectorValue* value = found != values.constEnd() ? &*found : nullptr;
        if (auto* date = qobject_cast<PluginInspectorDateField*>(editor)) {
            date->setValue(textOf(values, field));
        } else if (auto* box = qobject_cast<QComboBox*>(editor)) {
            // findData() gives -1 for a text that no option carries, and the box then shows no
            // choice.
            box->setCurrentIndex(box->findData(textOf(values, field)));
        } else if (auto* edit = qobject_cast<QLineEdit*>(editor)) {
            // A number shows its draft alone: with no draft the line is empty, whatever the values
            // hold for the field.
            showText(edit, field.type == u"number" ? drafts.value(field.id) : textOf(values, field));
        } else if (auto* toggle = qobject_cast<QCheckBox*>(editor)) {
            // A missing value, or one that isn't boolean, shows as unchecked.
            toggle->setChecked(value && value->booleanValue() && *value->booleanValue());
        } else {
            // The multiSelect group gets here, as a plain QWidget that none of the casts match.
            // Without stored selections its boxes are all unchecked.
            const QStringList* chosen = value ? value->selectionsValue() : nullptr;
            for (QCheckBox* option : editor->findChildren<QCheckBox*>())
                option->setChecked(chosen && chosen->contains(option->property("optionValue").toString()));
        }
    }
    filling_ = false;
}

} // namespace orvik
