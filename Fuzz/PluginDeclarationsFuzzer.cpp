// Feeds arbitrary bytes as a template or a workspace declaration (an object with "sampleData" is
// a template, any other a workspace) through decoding and validation. A template input may carry
// "apps" and "workspaces" members, which are read as the owner plugin's declarations it is checked
// against; a workspace is checked against its own pages' inspectors and its own jobs. Every
// refusal must be a JSON decoding error or a refusal of code 1; an accepted declaration must read
// back from its compact form unchanged and pass again. Each input is at most a few kilobytes and
// every check is bounded by the declarations' own limits.

#include "FuzzSupport.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"
#include "OrvikCore/Plugins/Package/PluginTemplate.h"
#include "OrvikCore/Plugins/Package/PluginWorkspace.h"

#include <cstddef>
#include <cstdint>
#include <functional>

using namespace orvik;
using orvik::fuzz::require;

namespace {

// Runs `check`; true when it passed, false for a refusal of code 1, a stop for anything else.
bool passes(const std::function<void()>& check) {
    try {
        check();
        return true;
    } catch (const DatabaseError& error) {
        require(error.code() == 1 && !error.detail().isEmpty(), "a refusal without code 1 and a sentence");
        return false;
    }
}

void fuzzTemplate(const JsonReader& reader) {
    const PluginTemplate declared = PluginTemplate::fromJson(reader);
    const QList<PluginApp> apps = optionalRecordListMember<PluginApp>(reader, u"apps").value_or(QList<PluginApp>());
    const QList<PluginWorkspace> workspaces =
        optionalRecordListMember<PluginWorkspace>(reader, u"workspaces").value_or(QList<PluginWorkspace>());
    for (const PluginApp& app : apps)
        if (!passes([&] { app.validate(); }))
            return; // the owner's Apps are validated before any template
    if (!passes([&] { declared.validate(apps, workspaces); }))
        return;
    const PluginTemplate again = PluginTemplate::fromJson(declared.toJson());
    require(again == declared, "the compact form of a template reads back otherwise");
    require(passes([&] { again.validate(apps, workspaces); }), "an accepted template is refused on a second look");
}

void fuzzWorkspace(const JsonReader& reader) {
    const PluginWorkspace declared = PluginWorkspace::fromJson(reader);
    QList<PluginInspector> inspectors;
    for (const PluginWorkspacePage& page : declared.pages) {
        inspectors.append(PluginInspector());
        inspectors.back().id = page.inspector;
    }
    QList<PluginJob> jobs;
    for (const QString& id : declared.jobs.value_or(QStringList())) {
        jobs.append(PluginJob());
        jobs.back().id = id;
    }
    if (!passes([&] { declared.validate(inspectors, jobs); }))
        return;
    const PluginWorkspace again = PluginWorkspace::fromJson(declared.toJson());
    require(again == declared, "the compact form of a workspace reads back otherwise");
    require(passes([&] { again.validate(inspectors, jobs); }), "an accepted workspace is refused on a second look");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::maxInputBytes)
        return 0;
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        const JsonReader reader = JsonReader::parse(bytes);
        if (reader.has(u"sampleData"))
            fuzzTemplate(reader);
        else
            fuzzWorkspace(reader);
    } catch (const JsonError&) {
    }
    return 0;
}
