/*
 * Checks a plugin's template for a new App database, turns entered configuration values into seed
 * rows, and reads and writes the template as JSON. validateConfiguration covers what can be judged
 * from the template alone; validate runs it first, then compares the template with the Apps and
 * workspaces passed in. Both seed sources, the fixed sample data and the rows built by
 * configuredSeeds, end in the same validateSeeds. Reading JSON checks only its shape, so a freshly
 * read template still has to go through validate before its bindings can be relied on.
 */
#include "OrvikCore/Plugins/Package/PluginTemplate.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Foundation/Numbers.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"
#include "OrvikCore/Plugins/Package/PluginManifest.h"
#include "OrvikCore/Plugins/Package/PluginRegistrations.h"

#include <QSet>

#include <cmath>

namespace orvik {

namespace {

// Compared with the list's own length, so duplicates count towards it as well as being refused.
constexpr qsizetype maxDependencies = 8;
// Each configuration row becomes one seed, so a template within this limit also stays within
// maxSeeds when its configured rows are checked.
constexpr qsizetype maxConfigurationRows = 8;
constexpr qsizetype maxTitleBytes = 160;
// Measured on the UTF-8 form, so a character such as é uses two of these bytes.
constexpr qsizetype maxDescriptionBytes = 1024;
// Applied separately to the compact JSON of the whole template and to that of each seed list given
// to validateSeeds.
constexpr qsizetype maxJsonBytes = 65536;
constexpr qsizetype maxSeeds = 8;
// The sum over all seeds of one list, not a limit per seed; maxSeedColumns below is per seed.
constexpr qsizetype maxSeedRows = 100;
constexpr qsizetype maxSeedColumns = 32;

// Matches identifiers exactly, unlike the table and column lookups below, which ignore case. The
// result points into the given list, so callers keep that list alive and unchanged while they use
// it.
const PluginInspectorField* fieldNamed(const QList<PluginInspectorField>& fields, const QString& id) {
    for (const PluginInspectorField& field : fields)
        if (field.id == id)
            return &field;
    return nullptr;
}

// An absent flag counts as false, so a number field is REAL unless it says otherwise.
bool integerField(const PluginInspectorField& field) { return field.integer.value_or(false); }

// The column type the values of a field fit; empty for a type that fits none.
QString columnTypeOf(const PluginInspectorField& field) {
    const QString& type = field.type;
    // Has to agree with sqlValueOf: a checkbox gives 1 or 0 and an integer number gives a whole
    // number, so both need an INTEGER column.
    if (type == u"checkbox" || (type == u"number" && integerField(field)))
        return QStringLiteral("INTEGER");
    if (type == u"number")
        return QStringLiteral("REAL");
    // A multiSelect value is stored as the text of a JSON array, hence TEXT for it too.
    if (type == u"text" || type == u"date" || type == u"select" || type == u"multiSelect")
        return QStringLiteral("TEXT");
    return {};
}

// The declared table of `schema` named `name` (SQL names ignore case), or null.
const PluginAppTable* tableNamed(const QList<PluginAppTable>& schema, const QString& name) {
    // Lowering both sides makes "Notes" and "notes" the same table. The first match wins, and the
    // pointer lives as long as the schema list.
    const QString key = name.toLower();
    for (const PluginAppTable& table : schema)
        if (table.name.toLower() == key)
            return &table;
    return nullptr;
}

// Follows the case rule of tableNamed; the result points into the table's own column list.
const PluginAppColumn* columnNamed(const PluginAppTable& table, const QString& name) {
    const QString key = name.toLower();
    for (const PluginAppColumn& column : table.columns)
        if (column.name.toLower() == key)
            return &column;
    return nullptr;
}

// One entered value as the typed value its column receives.
PluginSQLValue sqlValueOf(const PluginInspectorValue& value, const PluginInspectorField& field) {
    // Typed values carry their payload as text, whatever the type, so numbers and booleans are
    // spelled out here.
    const auto typed = [](const char* type, QByteArray text) { return PluginSQLValue{QString::fromLatin1(type), text}; };
    if (const bool* boolean = value.booleanValue())
        return typed("integer", *boolean ? "1" : "0");
    if (const QString* text = value.textValue())
        return typed("text", text->toUtf8());
    // Choices "a" and "b" become the single text value ["a","b"].
    if (const QStringList* selections = value.selectionsValue()) {
        CompactJsonWriter writer;
        writer.value(*selections);
        return typed("text", writer.take());
    }
    // A number is what remains once the three other kinds are ruled out, so a new kind of
    // inspector value needs its own branch above this line.
    const double number = *value.numberValue();
    // The finite test is needed beside the limit, because NaN compares false with everything and
    // would pass the second test. Both come before the cast to an integer further down, which is
    // undefined for values out of range.
    if (!std::isfinite(number) || std::abs(number) > exactNumberLimit)
        throw pluginRefusal(pluginSentence::invalidTypedParameter);
    if (!integerField(field))
        return typed("real", QByteArray::fromStdString(formatReal(number)));
    // A fraction in an integer field is refused and not rounded: 3.0 becomes "3", while 3.5
    // throws.
    if (std::trunc(number) != number)
        throw pluginRefusal(pluginSentence::invalidTypedParameter);
    return typed("integer", QByteArray::number(static_cast<qlonglong>(number)));
}

// Builds the full array, brackets and commas included, so that validateSeeds can measure it.
// Throws JsonError when a value's payload is not UTF-8.
QByteArray seedsJson(const QList<PluginTemplateSeed>& seeds) {
    CompactJsonWriter writer;
    writer.beginArray();
    for (const PluginTemplateSeed& seed : seeds)
        seed.writeJson(writer);
    writer.endArray();
    return writer.take();
}

} // namespace

// MARK: - Checks

void PluginTemplate::validateConfiguration() const {
    // An absent list is treated as an empty one here and in the steps below, so a template without
    // any configuration passes.
    const QList<PluginInspectorField> declared = fields.value_or(QList<PluginInspectorField>());
    validateFieldDefinitions(declared);

    const QList<PluginTemplateDependency> dependencies = requiredPlugins.value_or(QList<PluginTemplateDependency>());
    QSet<QString> dependencyIDs;
    for (const PluginTemplateDependency& dependency : dependencies)
        dependencyIDs.insert(dependency.id);
    const QList<PluginTemplateConfigurationRow> rows =
        configurationData.value_or(QList<PluginTemplateConfigurationRow>());
    // The set drops repeated identifiers, so two dependencies on the same plugin give one entry
    // against a list of two and are refused, even if their versions differ.
    if (dependencies.size() > maxDependencies || dependencyIDs.size() != dependencies.size() ||
        rows.size() > maxConfigurationRows)
        throw pluginRefusal(u"Template configuration or dependency limit exceeded.");

    // Borrows the manifest's own rules for identifier and version: only those two parts come from
    // the dependency, and the rest are fixed fillers. A change to the manifest rules must keep
    // these fillers acceptable, or each dependency would be refused.
    for (const PluginTemplateDependency& dependency : dependencies)
        PluginManifest{dependency.id, QStringLiteral("Dependency"), dependency.minimumVersion, 1, QStringLiteral("app"),
                       QStringLiteral("main.js"), {}}
            .validate();

    if (appPlugin && !dependencyIDs.contains(*appPlugin))
        throw pluginRefusal(u"External app owner must be a declared dependency.");

    QSet<QString> declaredIDs;
    for (const PluginInspectorField& field : declared)
        declaredIDs.insert(field.id);
    QSet<QString> boundIDs;
    for (const PluginTemplateConfigurationRow& row : rows)
        for (const QString& field : row.fields)
            boundIDs.insert(field);
    // Comparing the sets tests both directions. With fields a and b declared, binding only a fails
    // because b would be collected and lost, and binding a, b and c fails because c has no
    // definition. One field may feed several columns.
    if (boundIDs != declaredIDs)
        throw pluginRefusal(u"Every configuration field must initialize a declared column.");

    for (const PluginTemplateConfigurationRow& row : rows) {
        // Columns and fields are paired by index, and validate later walks both lists using the
        // column count alone. Equal lengths are what keep that indexing within bounds.
        bool valid = !row.columns.isEmpty() && row.fields.size() == row.columns.size();
        for (const QString& field : row.fields)
            valid = valid && declaredIDs.contains(field);
        if (!valid)
            throw pluginRefusal(u"Invalid template configuration bindings.");
    }
}

void PluginTemplate::validate(const QList<PluginApp>& apps, const QList<PluginWorkspace>& workspaces) const {
    // Must come first, since the pairing of columns and fields used further down is established
    // here.
    validateConfiguration();

    bool valid = pluginItemRules::isItemIdentifier(id) && pluginItemRules::isTitle(title, maxTitleBytes) &&
                 description.toUtf8().size() <= maxDescriptionBytes;
    try {
        // The size is taken only when the cheaper checks have passed. A sample value whose payload
        // is not UTF-8 makes the writer throw, which is turned into the ordinary refusal so that
        // callers need to handle one kind of error.
        valid = valid && toJson().size() <= maxJsonBytes;
    } catch (const JsonError&) {
        valid = false; // what cannot be written cannot be measured
    }
    if (!valid)
        throw pluginRefusal(u"Invalid template or missing app dependency.");

    // Points into the caller's list; if two Apps shared an identifier, the last one would be used.
    const PluginApp* owned = nullptr;
    for (const PluginApp& candidate : apps)
        if (candidate.id == app)
            owned = &candidate;
    if (!owned) {
        // Leaves before the workspace, binding and seed checks, as they all need the App's schema.
        // When the App is found in the given list, they run even if appPlugin is set.
        if (appPlugin)
            return; // checked against the owning plugin's Apps when it is resolved
        throw pluginRefusal(u"Missing template app dependency.");
    }
    const QList<PluginAppTable> schema = owned->schema();

    if (workspace) {
        const PluginWorkspace* fitting = nullptr;
        for (const PluginWorkspace& candidate : workspaces)
            if (candidate.id == *workspace)
                fitting = &candidate;
        // A workspace that names no tables fits as soon as it is found, because the loop below
        // then has nothing to reject. The conditional in the loop avoids reading a workspace that
        // was not found.
        bool fits = fitting != nullptr;
        for (const QString& table : fitting ? fitting->match.tables : QStringList()) {
            bool declared = false;
            for (const PluginAppTable& schemaTable : schema)
                declared = declared || schemaTable.name == table; // workspaces match names exactly
            fits = fits && declared;
        }
        if (!fits)
            throw pluginRefusal(u"Missing or incompatible template workspace.");
    }

    const QList<PluginInspectorField> declared = fields.value_or(QList<PluginInspectorField>());
    for (const PluginTemplateConfigurationRow& row : configurationData.value_or(QList<PluginTemplateConfigurationRow>())) {
        // Looks the table up without regard to case, unlike the workspace check above.
        const PluginAppTable* table = tableNamed(schema, row.table);
        if (!table)
            throw pluginRefusal(u"Configuration table is not owned by the app.");
        for (qsizetype i = 0; i < row.columns.size(); ++i) {
            const PluginAppColumn* column = columnNamed(*table, row.columns.at(i));
            const PluginInspectorField* field = fieldNamed(declared, row.fields.at(i));
            if (!column || !field)
                throw pluginRefusal(u"Configuration column or field is missing.");
            // The types must be equal, with no widening: an integer number field is refused for a
            // REAL column, and a plain number field for an INTEGER one.
            if (column->type != columnTypeOf(*field))
                throw pluginRefusal(u"Configuration type does not match the declared column.");
        }
    }

    // Sample data is checked before the configured rows, and each list has its own allowance of
    // seeds, rows and JSON bytes.
    validateSeeds(sampleData, *owned);
    // Runs the initial values through the same path as entered ones, so a template whose defaults
    // break a field rule or cannot be stored is refused here and not at first use.
    PluginInspectorValues defaults;
    for (const PluginInspectorField& field : declared)
        defaults.insert(field.id, field.initialValue);
    validateSeeds(configuredSeeds(defaults), *owned);
}

QList<PluginTemplateSeed> PluginTemplate::configuredSeeds(const PluginInspectorValues& values) const {
    const QList<PluginInspectorField> declared = fields.value_or(QList<PluginInspectorField>());
    // Checks the values, not the bindings. Those are expected to have passed validateConfiguration
    // already.
    validateFieldValues(declared, values);
    QList<PluginTemplateSeed> seeds;
    for (const PluginTemplateConfigurationRow& row : configurationData.value_or(QList<PluginTemplateConfigurationRow>())) {
        QList<PluginSQLValue> rowValues;
        // Keeps the order of row.fields, which is what lines the values up with row.columns. With
        // columns name and size, fields f1 and f2 and values "Home" and integer 5, the row is text
        // "Home", then integer "5".
        for (const QString& fieldKey : row.fields) {
            const PluginInspectorField* field = fieldNamed(declared, fieldKey);
            const auto value = values.constFind(fieldKey);
            // Covers both a binding to an undeclared field and a field with no value; the iterator
            // must not be read in the second case.
            if (!field || value == values.constEnd())
                throw pluginRefusal(u"Missing template configuration field.");
            rowValues.append(sqlValueOf(*value, *field));
        }
        seeds.append({row.table, row.columns, {rowValues}});
    }
    return seeds;
}

void PluginTemplate::validateSeeds(const QList<PluginTemplateSeed>& seeds, const PluginApp& app) {
    const QList<PluginAppTable> schema = app.schema();

    // Rows are added up across the list: seeds of 60 and 41 rows make 101 and are refused, though
    // each would pass alone.
    qsizetype rows = 0;
    for (const PluginTemplateSeed& seed : seeds)
        rows += seed.rows.size();
    bool withinLimits = seeds.size() <= maxSeeds && rows <= maxSeedRows;
    try {
        withinLimits = withinLimits && seedsJson(seeds).size() <= maxJsonBytes;
    } catch (const JsonError&) {
        // Data that cannot be written as JSON has no size to compare, so it is reported as over
        // the limit.
        withinLimits = false;
    }
    if (!withinLimits)
        throw pluginRefusal(u"Template sample data exceeds its limits.");

    for (const PluginTemplateSeed& seed : seeds) {
        const PluginAppTable* table = tableNamed(schema, seed.table);
        // The table test stands first because the column loop dereferences the pointer; once valid
        // is false, its && skips that lookup.
        bool valid = table && !seed.rows.isEmpty() && !seed.columns.isEmpty() && seed.columns.size() <= maxSeedColumns;
        QSet<QString> columns;
        for (const QString& column : seed.columns) {
            valid = valid && columnNamed(*table, column) != nullptr;
            // Stored in lower case, so "Name" and "name" collapse into one entry and the size
            // comparison below refuses the pair.
            columns.insert(column.toLower());
        }
        if (!valid || columns.size() != seed.columns.size())
            throw pluginRefusal(u"Sample data must target declared app columns.");
        for (const QList<PluginSQLValue>& row : seed.rows)
            if (row.size() != seed.columns.size())
                throw pluginRefusal(u"Sample row width does not match its columns.");
        for (const QList<PluginSQLValue>& row : seed.rows)
            for (const PluginSQLValue& value : row) {
                // Needs its own test, because converting a "null" value ignores any payload and
                // would let it through.
                if (value.type == u"null" && value.value)
                    throw pluginRefusal(u"NULL sample values must omit their payload.");
                // Called only for its exception; the converted value is dropped.
                value.sqlite();
            }
    }
}

// MARK: - JSON

void PluginTemplateDependency::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("id", id);
    writer.member("minimumVersion", minimumVersion);
    writer.endObject();
}

PluginTemplateDependency PluginTemplateDependency::fromJson(const JsonReader& reader) {
    // Filled by position in the struct's member order. Both members are strings, so swapping them
    // would still compile.
    return {reader.string(u"id"), reader.string(u"minimumVersion")};
}

void PluginTemplateConfigurationRow::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("table", table);
    writer.member("columns", columns);
    writer.member("fields", fields);
    writer.endObject();
}

PluginTemplateConfigurationRow PluginTemplateConfigurationRow::fromJson(const JsonReader& reader) {
    // Columns and fields have the same type, so their order here must follow the struct's
    // declaration.
    return {reader.string(u"table"), reader.strings(u"columns"), reader.strings(u"fields")};
}

void PluginTemplate::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    // The key differs from the member's name, since requires is a C++ keyword from C++20 on.
    // fromJson has to use the same spelling.
    writer.optionalMember("requires", requiredPlugins);
    writer.optionalMember("appPlugin", appPlugin);
    writer.optionalMember("fields", fields);
    writer.optionalMember("configurationData", configurationData);
    writer.member("id", id);
    writer.member("title", title);
    writer.member("description", description);
    writer.member("app", app);
    writer.optionalMember("workspace", workspace);
    writer.member("sampleData", sampleData);
    writer.endObject();
}

// This is the text validate measures, so a new or longer key uses up part of a template's size
// allowance.
QByteArray PluginTemplate::toJson() const { return pluginItemRules::compactJson(*this); }

PluginTemplate PluginTemplate::fromJson(const JsonReader& reader) {
    PluginTemplate result;
    result.requiredPlugins = optionalRecordListMember<PluginTemplateDependency>(reader, u"requires");
    result.appPlugin = reader.optionalString(u"appPlugin");
    result.fields = optionalRecordListMember<PluginInspectorField>(reader, u"fields");
    result.configurationData = optionalRecordListMember<PluginTemplateConfigurationRow>(reader, u"configurationData");
    result.id = reader.string(u"id");
    result.title = reader.string(u"title");
    result.description = reader.string(u"description");
    result.app = reader.string(u"app");
    result.workspace = reader.optionalString(u"workspace");
    result.sampleData = recordListMember<PluginTemplateSeed>(reader, u"sampleData");
    return result;
}

PluginTemplate PluginTemplate::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

} // namespace orvik
