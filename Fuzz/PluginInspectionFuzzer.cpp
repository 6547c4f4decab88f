// Feeds arbitrary bytes as a plugin's inspector declarations ({"inspectors": [...]}) or as an
// inspection result (any other object) through reading and validation. Every refusal must be a
// JSON error or a refusal with code 1; an accepted document must read back equal from its compact
// form, give that form again and pass validation again.

#include "FuzzSupport.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginInspection.h"
#include "OrvikCore/Plugins/Package/PluginInspector.h"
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
    if (reader->object().contains(u"inspectors"))
        inspectors(*reader);
    else
        inspection(*reader);
    return 0;
}
