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

constexpr qsizetype maxDependencies = 8;
constexpr qsizetype maxConfigurationRows = 8;
constexpr qsizetype maxTitleBytes = 160;
constexpr qsizetype maxDescriptionBytes = 1024;
constexpr qsizetype maxJsonBytes = 65536;
constexpr qsizetype maxSeeds = 8;
constexpr qsizetype maxSeedRows = 100;
constexpr qsizetype maxSeedColumns = 32;
constexpr double maxExactNumber = 9007199254740991.0;

// The members of a field declaration that travel with a template.
const QStringList& fieldKeys() {
    static const QStringList keys{QStringLiteral("id"),         QStringLiteral("type"),        QStringLiteral("label"),
                                  QStringLiteral("initialValue"), QStringLiteral("options"),   QStringLiteral("minimum"),
                                  QStringLiteral("maximum"),    QStringLiteral("integer"),     QStringLiteral("minimumDate"),
                                  QStringLiteral("maximumDate")};
    return keys;
}

QString fieldID(const QJsonObject& field) { return field.value(u"id").toString(); }

const QJsonObject* fieldNamed(const QList<QJsonObject>& fields, const QString& id) {
    for (const QJsonObject& field : fields)
        if (fieldID(field) == id)
            return &field;
    return nullptr;
}

bool integerField(const QJsonObject& field) { return field.value(u"integer").toBool(false); }

// The column type the values of a field fit; empty for a type that fits none.
QString columnTypeOf(const QJsonObject& field) {
    const QString type = field.value(u"type").toString();
    if (type == u"checkbox" || (type == u"number" && integerField(field)))
        return QStringLiteral("INTEGER");
    if (type == u"number")
        return QStringLiteral("REAL");
    if (type == u"text" || type == u"date" || type == u"select" || type == u"multiSelect")
        return QStringLiteral("TEXT");
    return {};
}

// The declared table of `schema` named `name` (SQL names ignore case), or null.
const PluginAppTable* tableNamed(const QList<PluginAppTable>& schema, const QString& name) {
    const QString key = name.toLower();
    for (const PluginAppTable& table : schema)
        if (table.name.toLower() == key)
            return &table;
    return nullptr;
}

const PluginAppColumn* columnNamed(const PluginAppTable& table, const QString& name) {
    const QString key = name.toLower();
    for (const PluginAppColumn& column : table.columns)
        if (column.name.toLower() == key)
            return &column;
    return nullptr;
}

// One entered value as the typed value its column receives.
PluginSQLValue sqlValueOf(const QJsonValue& value, const QJsonObject& field) {
    const auto typed = [](const char* type, QByteArray text) { return PluginSQLValue{QString::fromLatin1(type), text}; };
    switch (value.type()) {
    case QJsonValue::Bool:
        return typed("integer", value.toBool() ? "1" : "0");
    case QJsonValue::String:
        return typed("text", value.toString().toUtf8());
    case QJsonValue::Double: {
        const double number = value.toDouble();
        if (!std::isfinite(number) || std::abs(number) > maxExactNumber)
            break;
        if (!integerField(field))
            return typed("real", QByteArray::fromStdString(formatReal(number)));
        if (std::trunc(number) != number)
            break;
        return typed("integer", QByteArray::number(static_cast<qlonglong>(number)));
    }
    case QJsonValue::Array: {
        CompactJsonWriter writer;
        writer.beginArray();
        for (const QJsonValue& selection : value.toArray()) {
            if (!selection.isString())
                throw pluginRefusal(pluginSentence::invalidTypedParameter);
            writer.string(QStringView(selection.toString()));
        }
        writer.endArray();
        return typed("text", writer.take());
    }
    default:
        break;
    }
    throw pluginRefusal(pluginSentence::invalidTypedParameter);
}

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

void PluginTemplate::validateConfiguration(const PluginFieldChecks& checks) const {
    const QList<QJsonObject> declared = fields.value_or(QList<QJsonObject>());
    if (checks.definitions)
        checks.definitions(declared);

    const QList<PluginTemplateDependency> dependencies = requiredPlugins.value_or(QList<PluginTemplateDependency>());
    QSet<QString> dependencyIDs;
    for (const PluginTemplateDependency& dependency : dependencies)
        dependencyIDs.insert(dependency.id);
    const QList<PluginTemplateConfigurationRow> rows =
        configurationData.value_or(QList<PluginTemplateConfigurationRow>());
    if (dependencies.size() > maxDependencies || dependencyIDs.size() != dependencies.size() ||
        rows.size() > maxConfigurationRows)
        throw pluginRefusal(u"Template configuration or dependency limit exceeded.");

    for (const PluginTemplateDependency& dependency : dependencies)
        PluginManifest{dependency.id, QStringLiteral("Dependency"), dependency.minimumVersion, 1, QStringLiteral("app"),
                       QStringLiteral("main.js"), {}}
            .validate();

    if (appPlugin && !dependencyIDs.contains(*appPlugin))
        throw pluginRefusal(u"External app owner must be a declared dependency.");

    QSet<QString> declaredIDs;
    for (const QJsonObject& field : declared)
        declaredIDs.insert(fieldID(field));
    QSet<QString> boundIDs;
    for (const PluginTemplateConfigurationRow& row : rows)
        for (const QString& field : row.fields)
            boundIDs.insert(field);
    if (boundIDs != declaredIDs)
        throw pluginRefusal(u"Every configuration field must initialize a declared column.");

    for (const PluginTemplateConfigurationRow& row : rows) {
        bool valid = !row.columns.isEmpty() && row.fields.size() == row.columns.size();
        for (const QString& field : row.fields)
            valid = valid && declaredIDs.contains(field);
        if (!valid)
            throw pluginRefusal(u"Invalid template configuration bindings.");
    }
}

void PluginTemplate::validate(const QList<PluginApp>& apps, const QList<PluginWorkspace>& workspaces,
                              const PluginFieldChecks& checks) const {
    validateConfiguration(checks);

    bool valid = pluginItemRules::isItemIdentifier(id) && pluginItemRules::isTitle(title, maxTitleBytes) &&
                 description.toUtf8().size() <= maxDescriptionBytes;
    try {
        valid = valid && toJson().size() <= maxJsonBytes;
    } catch (const JsonError&) {
        valid = false; // what cannot be written cannot be measured
    }
    if (!valid)
        throw pluginRefusal(u"Invalid template or missing app dependency.");

    const PluginApp* owned = nullptr;
    for (const PluginApp& candidate : apps)
        if (candidate.id == app)
            owned = &candidate;
    if (!owned) {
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

    const QList<QJsonObject> declared = fields.value_or(QList<QJsonObject>());
    for (const PluginTemplateConfigurationRow& row : configurationData.value_or(QList<PluginTemplateConfigurationRow>())) {
        const PluginAppTable* table = tableNamed(schema, row.table);
        if (!table)
            throw pluginRefusal(u"Configuration table is not owned by the app.");
        for (qsizetype i = 0; i < row.columns.size(); ++i) {
            const PluginAppColumn* column = columnNamed(*table, row.columns.at(i));
            const QJsonObject* field = fieldNamed(declared, row.fields.at(i));
            if (!column || !field)
                throw pluginRefusal(u"Configuration column or field is missing.");
            if (column->type != columnTypeOf(*field))
                throw pluginRefusal(u"Configuration type does not match the declared column.");
        }
    }

    validateSeeds(sampleData, *owned);
    QJsonObject defaults;
    for (const QJsonObject& field : declared)
        defaults.insert(fieldID(field), field.value(u"initialValue"));
    validateSeeds(configuredSeeds(defaults, checks), *owned);
}

QList<PluginTemplateSeed> PluginTemplate::configuredSeeds(const QJsonObject& values, const PluginFieldChecks& checks) const {
    const QList<QJsonObject> declared = fields.value_or(QList<QJsonObject>());
    if (checks.values)
        checks.values(declared, values);
    QList<PluginTemplateSeed> seeds;
    for (const PluginTemplateConfigurationRow& row : configurationData.value_or(QList<PluginTemplateConfigurationRow>())) {
        QList<PluginSQLValue> rowValues;
        for (const QString& fieldKey : row.fields) {
            const QJsonObject* field = fieldNamed(declared, fieldKey);
            const QJsonValue value = values.value(fieldKey);
            if (!field || value.isUndefined() || value.isNull())
                throw pluginRefusal(u"Missing template configuration field.");
            rowValues.append(sqlValueOf(value, *field));
        }
        seeds.append({row.table, row.columns, {rowValues}});
    }
    return seeds;
}

void PluginTemplate::validateSeeds(const QList<PluginTemplateSeed>& seeds, const PluginApp& app) {
    const QList<PluginAppTable> schema = app.schema();

    qsizetype rows = 0;
    for (const PluginTemplateSeed& seed : seeds)
        rows += seed.rows.size();
    bool withinLimits = seeds.size() <= maxSeeds && rows <= maxSeedRows;
    try {
        withinLimits = withinLimits && seedsJson(seeds).size() <= maxJsonBytes;
    } catch (const JsonError&) {
        withinLimits = false;
    }
    if (!withinLimits)
        throw pluginRefusal(u"Template sample data exceeds its limits.");

    for (const PluginTemplateSeed& seed : seeds) {
        const PluginAppTable* table = tableNamed(schema, seed.table);
        bool valid = table && !seed.rows.isEmpty() && !seed.columns.isEmpty() && seed.columns.size() <= maxSeedColumns;
        QSet<QString> columns;
        for (const QString& column : seed.columns) {
            valid = valid && columnNamed(*table, column) != nullptr;
            columns.insert(column.toLower());
        }
        if (!valid || columns.size() != seed.columns.size())
            throw pluginRefusal(u"Sample data must target declared app columns.");
        for (const QList<PluginSQLValue>& row : seed.rows)
            if (row.size() != seed.columns.size())
                throw pluginRefusal(u"Sample row width does not match its columns.");
        for (const QList<PluginSQLValue>& row : seed.rows)
            for (const PluginSQLValue& value : row) {
                if (value.type == u"null" && value.value)
                    throw pluginRefusal(u"NULL sample values must omit their payload.");
                value.sqlite();
            }
    }
}

// MARK: - JSON

void PluginTemplateSeed::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.key("table");
    writer.string(QStringView(table));
    writer.key("columns");
    pluginItemRules::writeStrings(writer, columns);
    writer.key("rows");
    writer.beginArray();
    for (const QList<PluginSQLValue>& row : rows)
        writePluginValues(writer, row);
    writer.endArray();
    writer.endObject();
}

PluginTemplateSeed PluginTemplateSeed::fromJson(const JsonReader& reader) {
    PluginTemplateSeed seed;
    seed.table = reader.string(u"table");
    seed.columns = stringListMember(reader, u"columns");
    const QJsonArray rows = reader.array(u"rows");
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const QString path = reader.pathOf(u"rows") + QStringLiteral("[%1]").arg(i);
        if (!rows.at(i).isArray())
            throw JsonError(QStringLiteral("Expected an array at %1.").arg(quotedForSentence(path)));
        QList<PluginSQLValue> row;
        const QJsonArray values = rows.at(i).toArray();
        for (qsizetype j = 0; j < values.size(); ++j)
            row.append(PluginSQLValue::fromJson(values.at(j), path + QStringLiteral("[%1]").arg(j)));
        seed.rows.append(row);
    }
    return seed;
}

void PluginTemplateDependency::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.key("id");
    writer.string(QStringView(id));
    writer.key("minimumVersion");
    writer.string(QStringView(minimumVersion));
    writer.endObject();
}

PluginTemplateDependency PluginTemplateDependency::fromJson(const JsonReader& reader) {
    return {reader.string(u"id"), reader.string(u"minimumVersion")};
}

void PluginTemplateConfigurationRow::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.key("table");
    writer.string(QStringView(table));
    writer.key("columns");
    pluginItemRules::writeStrings(writer, columns);
    writer.key("fields");
    pluginItemRules::writeStrings(writer, fields);
    writer.endObject();
}

PluginTemplateConfigurationRow PluginTemplateConfigurationRow::fromJson(const JsonReader& reader) {
    return {reader.string(u"table"), stringListMember(reader, u"columns"), stringListMember(reader, u"fields")};
}

void PluginTemplate::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    if (requiredPlugins) {
        writer.key("requires");
        writer.beginArray();
        for (const PluginTemplateDependency& dependency : *requiredPlugins)
            dependency.writeJson(writer);
        writer.endArray();
    }
    if (appPlugin) {
        writer.key("appPlugin");
        writer.string(QStringView(*appPlugin));
    }
    if (fields) {
        writer.key("fields");
        writer.beginArray();
        for (const QJsonObject& field : *fields)
            writeJsonValue(writer, field);
        writer.endArray();
    }
    if (configurationData) {
        writer.key("configurationData");
        writer.beginArray();
        for (const PluginTemplateConfigurationRow& row : *configurationData)
            row.writeJson(writer);
        writer.endArray();
    }
    writer.key("id");
    writer.string(QStringView(id));
    writer.key("title");
    writer.string(QStringView(title));
    writer.key("description");
    writer.string(QStringView(description));
    writer.key("app");
    writer.string(QStringView(app));
    if (workspace) {
        writer.key("workspace");
        writer.string(QStringView(*workspace));
    }
    writer.key("sampleData");
    writer.beginArray();
    for (const PluginTemplateSeed& seed : sampleData)
        seed.writeJson(writer);
    writer.endArray();
    writer.endObject();
}

QByteArray PluginTemplate::toJson() const {
    CompactJsonWriter writer;
    writeJson(writer);
    return writer.take();
}

PluginTemplate PluginTemplate::fromJson(const JsonReader& reader) {
    PluginTemplate result;
    result.requiredPlugins = optionalRecordListMember<PluginTemplateDependency>(reader, u"requires");
    result.appPlugin = reader.optionalString(u"appPlugin");
    if (const std::optional<std::vector<JsonReader>> fields = reader.optionalObjects(u"fields")) {
        result.fields.emplace();
        for (const JsonReader& field : *fields) {
            field.string(u"id");
            field.string(u"type");
            field.string(u"label");
            field.optionalBoolean(u"integer");
            if (!field.contains(u"initialValue"))
                throw JsonError(QStringLiteral("Missing value at %1.").arg(quotedForSentence(field.pathOf(u"initialValue"))));
            QJsonObject kept;
            for (const QString& key : fieldKeys())
                if (field.object().contains(key))
                    kept.insert(key, field.object().value(key));
            result.fields->append(kept);
        }
    }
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
