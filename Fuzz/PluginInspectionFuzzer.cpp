// Feeds arbitrary bytes through the reading and validation of the records plugin views are built
// from. The object's members choose the record:
//   {"inspectors": [...]}                   a plugin's inspector declarations
//   {"layout": {...}, "fields": [...]}      a page checked as a registered layout of those fields
//   {"fields": [...], "values": {...}}      a field list, and values checked against it if given
//   {"calendar": {...}}                     a calendar
//   {"composedChart": {...}}                a chart of a page
//   anything else                           an inspection result
// Every refusal must be a JSON error or a refusal with code 1; an accepted record must read back
// equal from its compact form, give that form again and pass validation again.

#include "FuzzSupport.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginCalendar.h"
#include "OrvikCore/Plugins/Package/PluginChart.h"
#include "OrvikCore/Plugins/Package/PluginInspection.h"
#include "OrvikCore/Plugins/Package/PluginInspector.h"
#include "OrvikCore/Plugins/Package/PluginInspectorField.h"
#include "OrvikCore/Plugins/Package/PluginPage.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include <cstddef>
#include <cstdint>

using namespace orvik;
using orvik::fuzz::require;

namespace {

// The one refusal the property allows: a code-1 sentence of the checks.
template <typename Body>
bool accepted(Body&& body) {
    try {
        body();
        return true;
    } catch (const JsonError&) {
        return false;
    } catch (const DatabaseError& error) {
        require(error.code() == 1, "a refusal with another code");
        require(!error.detail().isEmpty(), "a refusal without a sentence");
        return false;
    }
}

template <typename Record>
void requireStable(const Record& record) {
    const QByteArray compact = record.toJson();
    try {
        const Record again = Record::fromJson(compact);
        require(again == record, "the compact form reads back otherwise");
        require(again.toJson() == compact, "the compact form is not stable");
        again.validate();
    } catch (const std::exception&) {
        require(false, "the compact form of an accepted record is refused");
    }
}

void inspectors(const JsonReader& reader) {
    QList<PluginInspector> declared;
    if (!accepted([&] { declared = recordListMember<PluginInspector>(reader, u"inspectors"); }))
        return;
    for (const PluginInspector& inspector : declared)
        if (accepted([&] { inspector.validate(); }))
            requireStable(inspector);
}

// A field list with an optional values object: the definitions must hold before values are
// checked, and accepted fields and values must read back equal from what they wrote.
void fieldList(const JsonReader& reader) {
    QList<PluginInspectorField> fields;
    if (!accepted([&] { fields = recordListMember<PluginInspectorField>(reader, u"fields"); })
        || !accepted([&] { validateFieldDefinitions(fields); }))
        return;
    try {
        CompactJsonWriter writer;
        writeInspectorFields(writer, fields);
        const QByteArray compact = writer.take();
        const QByteArray wrapped = "{\"fields\":" + compact + "}";
        const QList<PluginInspectorField> again = recordListMember<PluginInspectorField>(JsonReader::parse(wrapped), u"fields");
        require(again == fields, "the compact form of a field list reads back otherwise");
        validateFieldDefinitions(again);
    } catch (const std::exception&) {
        require(false, "the compact form of accepted fields is refused");
    }

    std::optional<JsonReader> object;
    if (!accepted([&] { object = reader.optionalObject(u"values"); }) || !object)
        return;
    PluginInspectorValues values;
    if (!accepted([&] { values = inspectorValuesFromJson(*object); })
        || !accepted([&] { validateFieldValues(fields, values); }))
        return;
    try {
        CompactJsonWriter writer;
        writeInspectorValues(writer, values);
        const PluginInspectorValues again = inspectorValuesFromJson(JsonReader::parse(writer.bytes()));
        require(again == values, "the compact form of values reads back otherwise");
        validateFieldValues(fields, again);
    } catch (const std::exception&) {
        require(false, "the compact form of accepted values is refused");
    }
}

// A page checked as the registered layout of the fields beside it (none: a result page).
void page(const JsonReader& reader) {
    PluginPage layout;
    std::optional<QList<PluginInspectorField>> fields;
    if (!accepted([&] {
            layout = PluginPage::fromJson(reader.objectMember(u"layout"));
            fields = optionalRecordListMember<PluginInspectorField>(reader, u"fields");
        })
        || !accepted([&] { layout.validate(fields); }))
        return;
    const QByteArray compact = layout.toJson();
    try {
        const PluginPage again = PluginPage::fromJson(compact);
        require(again == layout, "the compact form of a page reads back otherwise");
        require(again.toJson() == compact, "the compact form of a page is not stable");
        again.validate(fields);
    } catch (const std::exception&) {
        require(false, "the compact form of an accepted page is refused");
    }
}

// What the views derive from an accepted record.
void derive(const PluginCalendar& calendar) {
    for (const PluginCalendar::Event& event : calendar.events) {
        const std::optional<std::chrono::sys_seconds> start = PluginCalendar::date(event.start);
        require(start.has_value(), "an accepted event's start does not read");
        const QList<PluginCalendar::Event> day = calendar.eventsOn(*start);
        require(day.contains(event), "an event is missing from the day it starts on");
        for (const PluginCalendar::Event& shown : day)
            require(calendar.events.contains(shown), "a day holds an event the calendar does not");
    }
}

void derive(const PluginChart& chart) {
    const PluginQueryResult table = chart.values();
    require(table.rows.size() == chart.points.size(), "the exact values leave out a point");
    for (const QList<PluginSQLValue>& row : table.rows)
        require(row.size() == table.columns.size(), "an exact-value row is not as wide as its columns");
}

template <typename Record>
void member(const JsonReader& reader, QStringView key) {
    Record record;
    if (accepted([&] { record = Record::fromJson(reader.objectMember(key)); }) && accepted([&] { record.validate(); })) {
        requireStable(record);
        derive(record);
    }
}

void inspection(const JsonReader& reader) {
    PluginInspection result;
    if (!accepted([&] { result = PluginInspection::fromJson(reader); }) || !accepted([&] { result.validate(); }))
        return;
    requireStable(result);
    for (const PluginInspectorTab& tab : result.resultTabs())
        require(!tab.table.columns.isEmpty(), "a shown tab without columns");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::maxInputBytes)
        return 0;
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    std::optional<JsonReader> reader;
    try {
        reader = JsonReader::parse(bytes);
    } catch (const JsonError&) {
        return 0;
    }
    const JsonReader& object = *reader; // a key counts even when null
    if (object.has(u"inspectors"))
        inspectors(*reader);
    else if (object.has(u"layout"))
        page(*reader);
    else if (object.has(u"fields"))
        fieldList(*reader);
    else if (object.has(u"calendar"))
        member<PluginCalendar>(*reader, u"calendar");
    else if (object.has(u"composedChart"))
        member<PluginChart>(*reader, u"composedChart");
    else
        inspection(*reader);
    return 0;
}
