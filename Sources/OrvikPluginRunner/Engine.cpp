#include "Engine.h"

#include "EnginePrelude.h"

#include <js/Array.h>
#include <js/CompilationAndEvaluation.h>
#include <js/ContextOptions.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/Initialization.h>
#include <js/JSON.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <js/Symbol.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include <csignal>
#include <optional>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::runner {

namespace {

// Sentences of the runner's own, sent in the reply's "error".
constexpr char neverSettled[] = "The plugin's result never settled.";
constexpr char noMainFunction[] = "The plugin's entry defines no main function.";
constexpr char notAnObject[] = "The plugin's result is not an object.";
constexpr char noException[] = "The plugin stopped without an exception.";
constexpr char badRequest[] = "The plugin request is not a JSON object with a source text.";

// Exit statuses for a wire that fails; 0 is reserved for a written reply.
constexpr int wireFailed = 3;
constexpr int unexpectedFrame = 4;

// Longest error text sent, in UTF-16 units. The application shows at most 500 user-perceived
// characters and looks no further than 16 units for each, so this cut never changes what it shows;
// it keeps a 10 MB message from outgrowing the reply frame.
constexpr std::size_t errorUnits = 16'384;

constexpr std::uint32_t heapLimitBytes = 256u * 1024 * 1024;
constexpr std::size_t stackQuotaBytes = 4u * 1024 * 1024;
constexpr std::size_t stackReserveBytes = 256u * 1024;

Channel* activeChannel = nullptr;

const JSClass globalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// Loads now what the everyday built-ins would otherwise load from files later: the local time
// zone, ICU data for dates, numbers, collation, plural rules and Unicode properties, and the
// random number generator's seed. Defines no globals.
constexpr char warmUp[] = R"js((function () {
    const now = new Date(86400000 * 365.25 * 30);
    now.toString(); now.toLocaleString(); now.toLocaleDateString('de-DE'); now.getTimezoneOffset();
    new Intl.DateTimeFormat(undefined, { dateStyle: 'full', timeStyle: 'full' }).format(now);
    new Intl.DateTimeFormat('en-US', { timeZone: 'America/New_York', timeZoneName: 'long' }).format(now);
    new Intl.DateTimeFormat('ja-JP-u-ca-japanese', { era: 'long' }).format(now);
    Intl.DateTimeFormat().resolvedOptions().timeZone;
    'a'.localeCompare('B'); 'ä'.localeCompare('z', 'sv'); new Intl.Collator('de', { sensitivity: 'base' }).compare('ä', 'a');
    new Intl.NumberFormat('de-DE', { style: 'currency', currency: 'EUR' }).format(1234.5);
    new Intl.NumberFormat('en-IN', { notation: 'compact' }).format(123456789); (12345.678).toLocaleString();
    new Intl.PluralRules('en-US').select(1); new Intl.PluralRules('ar', { type: 'ordinal' }).select(3);
    new Intl.RelativeTimeFormat('en', { numeric: 'auto' }).format(-1, 'day');
    new Intl.ListFormat('en', { type: 'conjunction' }).format(['a', 'b', 'c']);
    new Intl.DisplayNames(['en'], { type: 'region' }).of('DE'); new Intl.Locale('en-Latn-US').maximize();
    Intl.getCanonicalLocales('EN-us');
    /\p{L}+\p{Script=Greek}\p{Lu}\p{Emoji}/u.test('aΩÄ😀'); /[\u{1F600}-\u{1F64F}]/u.test('😀'); /ß/iu.test('SS');
    'İstanbul'.toLocaleLowerCase('tr'); 'ß'.toUpperCase(); 'e\u0301'.normalize('NFC'); 'Å'.normalize('NFKD');
    Math.random();
})();)js";

// The UTF-8 text of a JavaScript string, NUL characters included, lone surrogates as U+FFFD;
// false with an exception pending when there is no memory for it.
bool encodeUtf8(JSContext* cx, JS::HandleString string, std::string& text) {
    JSLinearString* linear = JS_EnsureLinearString(cx, string);
    if (!linear)
        return false;
    try {
        text.resize(JS::GetDeflatedUTF8StringLength(linear));
    } catch (const std::bad_alloc&) {
        JS_ReportOutOfMemory(cx);
        return false;
    }
    text.resize(JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(text.data(), text.size())));
    return true;
}

// The same, empty when it cannot be encoded.
std::string utf8Of(JSContext* cx, JS::HandleString string) {
    std::string text;
    if (!encodeUtf8(cx, string, text)) {
        JS_ClearPendingException(cx);
        return {};
    }
    return text;
}

// An error text for the reply: the first errorUnits units of `string`, never ending inside a
// surrogate pair; empty when it cannot be read.
std::string messageOf(JSContext* cx, JS::HandleString string) {
    std::size_t length = JS_GetStringLength(string);
    if (length <= errorUnits)
        return utf8Of(cx, string);
    length = errorUnits;
    char16_t last = 0;
    if (!JS_GetStringCharAt(cx, string, length - 1, &last)) {
        JS_ClearPendingException(cx);
        return {};
    }
    if (last >= 0xD800 && last <= 0xDBFF)
        --length;
    JS::RootedString cut(cx, JS_NewDependentString(cx, string, 0, length));
    if (!cut) {
        JS_ClearPendingException(cx);
        return {};
    }
    return utf8Of(cx, cut);
}

// String(value), for an exception or a rejection reason.
std::string describe(JSContext* cx, JS::HandleValue value) {
    if (value.isSymbol()) {
        // String() describes a symbol where ToString refuses it.
        JS::RootedSymbol symbol(cx, value.toSymbol());
        JS::RootedString description(cx, JS::GetSymbolDescription(symbol));
        return "Symbol(" + (description ? messageOf(cx, description) : std::string()) + ")";
    }
    JS::RootedString string(cx, JS::ToString(cx, value));
    if (!string) {
        JS_ClearPendingException(cx);
        return "uncaught exception";
    }
    return messageOf(cx, string);
}

// The text of the pending exception, which is cleared.
std::string takeException(JSContext* cx) {
    if (!JS_IsExceptionPending(cx))
        return noException;
    JS::RootedValue exception(cx);
    if (!JS_GetPendingException(cx, &exception)) {
        JS_ClearPendingException(cx);
        return noException;
    }
    JS_ClearPendingException(cx);
    return describe(cx, exception);
}

std::string jsonQuoted(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': quoted += "\\\""; break;
        case '\\': quoted += "\\\\"; break;
        case '\n': quoted += "\\n"; break;
        case '\r': quoted += "\\r"; break;
        case '\t': quoted += "\\t"; break;
        default:
            if (byte < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                quoted += escaped;
            } else {
                quoted += c;
            }
        }
    }
    quoted += '"';
    return quoted;
}

std::string errorReply(std::string_view sentence) { return "{\"error\":" + jsonQuoted(sentence) + "}"; }

[[noreturn]] void endForWire(int status) { _exit(status); }

// One frame out, one answer back; any failure of the wire or an answer of the wrong kind ends the
// process at once, since the run cannot go on.
std::string exchange(std::uint8_t kind, std::string_view body, std::uint8_t answerKind) {
    try {
        activeChannel->write(kind, body);
        Frame answer = activeChannel->read();
        if (answer.kind != answerKind)
            endForWire(unexpectedFrame);
        return std::move(answer.body);
    } catch (const FrameError&) {
        endForWire(wireFailed);
    }
}

bool textArgument(JSContext* cx, const JS::CallArgs& args, std::string& text) {
    JS::RootedString string(cx, JS::ToString(cx, args.get(0)));
    return string && encodeUtf8(cx, string, text);
}

bool callHost(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string body;
    if (!textArgument(cx, args, body))
        return false;
    const std::string answer = exchange(callKind, body, responseKind);
    JSString* string = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(answer.data(), answer.size()));
    if (!string)
        return false;
    args.rval().setString(string);
    return true;
}

bool sendEvent(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string body;
    if (!textArgument(cx, args, body))
        return false;
    exchange(eventKind, body, acknowledgementKind);
    args.rval().setUndefined();
    return true;
}

bool writeError(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string line;
    if (!textArgument(cx, args, line))
        return false;
    line += '\n';
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(2, line.data() + written, line.size() - written);
        if (n <= 0)
            break; // standard error is best effort
        written += static_cast<std::size_t>(n);
    }
    args.rval().setUndefined();
    return true;
}

bool evaluate(JSContext* cx, std::string_view source, const char* file, JS::MutableHandleValue result) {
    JS::CompileOptions options(cx);
    options.setFileAndLine(file, 1);
    JS::SourceText<mozilla::Utf8Unit> text;
    if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed))
        return false;
    return JS::Evaluate(cx, options, text, result);
}

std::size_t stackQuota() {
    rlimit limit{};
    if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return stackQuotaBytes;
    if (limit.rlim_cur <= 2 * stackReserveBytes)
        return stackReserveBytes;
    return std::min<std::size_t>(stackQuotaBytes, static_cast<std::size_t>(limit.rlim_cur) - stackReserveBytes);
}

// The steps of one run. Each answers the error reply that ends the run, or nothing when the run
// goes on.

// The request object, less its "source", which is handed out as text.
std::optional<std::string> parseRequest(JSContext* cx, const Frame& request, JS::MutableHandleValue requestValue,
                                        std::string& source) {
    JS::RootedString requestText(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(request.body.data(), request.body.size())));
    if (!requestText)
        return errorReply(takeException(cx));
    if (!JS_ParseJSON(cx, requestText, requestValue))
        return errorReply(takeException(cx));
    if (!requestValue.isObject())
        return errorReply(badRequest);
    JS::RootedObject requestObject(cx, &requestValue.toObject());
    JS::RootedValue sourceValue(cx);
    if (!JS_GetProperty(cx, requestObject, "source", &sourceValue) || !sourceValue.isString() ||
        !JS_DeleteProperty(cx, requestObject, "source"))
        return errorReply(badRequest);
    JS::RootedString sourceString(cx, sourceValue.toString());
    source = utf8Of(cx, sourceString);
    return std::nullopt;
}

// Hands the request to the API's `begin`, evaluates the plugin's source, runs the jobs it queued
// and calls its global `main` with the request.
std::optional<std::string> callMain(JSContext* cx, JS::HandleObject global, JS::HandleValue begin,
                                    JS::HandleValue requestValue, const std::string& source,
                                    JS::MutableHandleValue returned) {
    JS::RootedValue ignored(cx);
    JS::RootedValueArray<1> requestArgument(cx);
    requestArgument[0].set(requestValue);
    if (!JS_CallFunctionValue(cx, nullptr, begin, requestArgument, &ignored))
        return errorReply(takeException(cx));
    if (!evaluate(cx, source, "plugin.js", &ignored))
        return errorReply(takeException(cx));
    js::RunJobs(cx);
    if (JS_IsExceptionPending(cx))
        return errorReply(takeException(cx));

    JS::RootedValue main(cx);
    if (!JS_GetProperty(cx, global, "main", &main))
        return errorReply(takeException(cx));
    if (!main.isObject() || !JS::IsCallable(&main.toObject()))
        return errorReply(noMainFunction);
    JS::RootedValueArray<1> arguments(cx);
    arguments[0].set(requestValue);
    if (!JS_CallFunctionValue(cx, global, main, arguments, returned))
        return errorReply(takeException(cx));
    return std::nullopt;
}

// Settles what `main` returned: a value, a promise or any thenable settles the same way, through
// a promise, and must be fulfilled with an object that is not an array.
std::optional<std::string> settle(JSContext* cx, JS::HandleValue returned, JS::MutableHandleValue result) {
    JS::RootedObject promise(cx, JS::CallOriginalPromiseResolve(cx, returned));
    if (!promise)
        return errorReply(takeException(cx));
    js::RunJobs(cx);
    if (JS_IsExceptionPending(cx))
        return errorReply(takeException(cx));
    switch (JS::GetPromiseState(promise)) {
    case JS::PromiseState::Pending:
        return errorReply(neverSettled);
    case JS::PromiseState::Rejected: {
        JS::RootedValue reason(cx, JS::GetPromiseResult(promise));
        return errorReply(describe(cx, reason));
    }
    case JS::PromiseState::Fulfilled:
        break;
    }
    result.set(JS::GetPromiseResult(promise));
    bool isArray = false;
    if (!result.isObject() || !JS::IsArrayObject(cx, result, &isArray) || isArray)
        return errorReply(notAnObject);
    return std::nullopt;
}

// The reply to send for the settled result: its JSON text through the API's `replyText`, or an
// error reply.
std::string replyOf(JSContext* cx, JS::HandleValue result, JS::HandleValue replyText) {
    // A reply with an error text fails the run with that text alone.
    JS::RootedObject resultObject(cx, &result.toObject());
    JS::RootedValue error(cx);
    if (!JS_GetProperty(cx, resultObject, "error", &error))
        return errorReply(takeException(cx));
    if (error.isString()) {
        JS::RootedString errorText(cx, error.toString());
        return errorReply(messageOf(cx, errorText));
    }
    JS::RootedValueArray<1> resultArgument(cx);
    resultArgument[0].set(result);
    JS::RootedValue json(cx);
    if (!JS_CallFunctionValue(cx, nullptr, replyText, resultArgument, &json))
        return errorReply(takeException(cx));
    if (!json.isString())
        return errorReply(notAnObject);
    JS::RootedString jsonString(cx, json.toString());
    char16_t first = 0;
    if (JS_GetStringLength(jsonString) == 0 || !JS_GetStringCharAt(cx, jsonString, 0, &first) || first != u'{')
        return errorReply(notAnObject);
    std::string text;
    if (!encodeUtf8(cx, jsonString, text))
        return errorReply(takeException(cx));
    return text;
}

} // namespace

struct Engine::State {
    JSContext* cx = nullptr;
    std::optional<JS::PersistentRootedObject> global;
    // The prelude's begin(request) and replyText(result).
    std::optional<JS::PersistentRootedValue> begin;
    std::optional<JS::PersistentRootedValue> replyText;
};

Engine::Engine() : state_(std::make_unique<State>()) {}

// The process ends with _exit once the reply is out, so the engine is never torn down while a
// run is under way; tearing down here would only matter for a start that failed.
Engine::~Engine() = default;

bool Engine::start() {
    // Standard error may be a file under a zero file-size limit: console output then fails
    // quietly instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    JS::DisableJitBackend();
    if (!JS_Init())
        return false;
    JSContext* cx = JS_NewContext(heapLimitBytes);
    if (!cx)
        return false;
    state_->cx = cx;
    JS_SetGCParameter(cx, JSGC_MAX_BYTES, heapLimitBytes);
    JS_SetNativeStackQuota(cx, stackQuota());
    JS::ContextOptionsRef(cx).setWasm(false).setWasmBaseline(false).setWasmIon(false).setAsmJS(false);
    if (!js::UseInternalJobQueues(cx) || !JS::InitSelfHostedCode(cx))
        return false;

    JS::RealmOptions options;
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, &globalClass, nullptr, JS::FireOnNewGlobalHook, options));
    if (!global)
        return false;
    state_->global.emplace(cx, global);
    JS::EnterRealm(cx, global); // the one realm of the process, never left
    if (!JS::InitRealmStandardClasses(cx))
        return false;
    // Compiled without a JIT, the engine offers no WebAssembly; remove the name in any case.
    bool present = false;
    if (!JS_DeleteProperty(cx, global, "WebAssembly") || !JS_HasProperty(cx, global, "WebAssembly", &present) ||
        present)
        return false;

    JS::RootedValue factory(cx);
    if (!evaluate(cx, enginePrelude, "orvik-api.js", &factory))
        return false;
    JS::RootedValueArray<3> natives(cx);
    const std::pair<const char*, JSNative> functions[] = {
        {"callHost", callHost}, {"sendEvent", sendEvent}, {"writeError", writeError}};
    for (std::size_t i = 0; i < 3; ++i) {
        JSFunction* function = JS_NewFunction(cx, functions[i].second, 1, 0, functions[i].first);
        if (!function)
            return false;
        natives[i].setObject(*JS_GetFunctionObject(function));
    }
    JS::RootedValue api(cx);
    if (!JS_CallFunctionValue(cx, nullptr, factory, natives, &api) || !api.isObject())
        return false;
    JS::RootedObject apiObject(cx, &api.toObject());
    for (const char* name : {"orvik", "console"}) {
        JS::RootedValue value(cx);
        if (!JS_GetProperty(cx, apiObject, name, &value) ||
            !JS_DefineProperty(cx, global, name, value, JSPROP_READONLY | JSPROP_PERMANENT | JSPROP_ENUMERATE))
            return false;
    }
    JS::RootedValue begin(cx);
    JS::RootedValue replyText(cx);
    if (!JS_GetProperty(cx, apiObject, "begin", &begin) || !JS_GetProperty(cx, apiObject, "replyText", &replyText))
        return false;
    state_->begin.emplace(cx, begin);
    state_->replyText.emplace(cx, replyText);

    JS::RootedValue ignored(cx);
    if (!evaluate(cx, warmUp, "orvik-warm-up.js", &ignored))
        return false;
    // A full collection now starts the helper threads that marking and sweeping use, before the
    // sandbox insists that every thread exist when its filter is loaded.
    JS_GC(cx);
    js::RunJobs(cx);
    return !JS_IsExceptionPending(cx);
}

int Engine::run(Channel& channel) {
    JSContext* cx = state_->cx;
    if (!cx || !state_->global || !state_->begin || !state_->replyText)
        return wireFailed;
    activeChannel = &channel;
    Frame request;
    try {
        request = channel.read();
    } catch (const FrameError&) {
        return wireFailed;
    }
    if (request.kind != requestKind)
        return unexpectedFrame;

    JS::RootedObject global(cx, *state_->global);
    const std::string reply = [&]() -> std::string {
        JS::RootedValue requestValue(cx);
        std::string source;
        if (auto failure = parseRequest(cx, request, &requestValue, source))
            return *failure;
        JS::RootedValue begin(cx, *state_->begin);
        JS::RootedValue returned(cx);
        if (auto failure = callMain(cx, global, begin, requestValue, source, &returned))
            return *failure;
        JS::RootedValue result(cx);
        if (auto failure = settle(cx, returned, &result))
            return *failure;
        JS::RootedValue replyText(cx, *state_->replyText);
        return replyOf(cx, result, replyText);
    }();

    try {
        channel.write(replyKind, reply);
    } catch (const FrameError&) {
        return wireFailed;
    }
    return 0;
}

} // namespace orvik::runner
