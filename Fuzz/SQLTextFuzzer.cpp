// SQL text as the query editor and the structure view read it: its tokens cover the text, the
// UTF-8 and UTF-16 forms split alike, and every text that SQLite prepares into a statement that
// changes or removes data asks for confirmation (SQLite prepares it on a scratch schema, never
// runs it).

#include "FuzzSupport.h"

#include "OrvikCore/Database/SQLText.h"
#include "OrvikCore/Query/QueryExecutor.h"
#include "Support/DestructiveStatements.h"

#include <QString>

#include <cstring>
#include <string_view>

using namespace orvik;
using orvik::fuzz::require;

namespace {

template <typename Tokens>
void requireCovering(const Tokens& tokens, qsizetype size) {
    qsizetype at = 0;
    for (const SQLToken& token : tokens) {
        require(token.begin == at, "tokens leave a gap or overlap");
        require(token.size > 0, "an empty token");
        at += token.size;
    }
    require(at == size, "tokens stop short of the end");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::maxInputBytes)
        return 0;
    const QByteArray utf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto bytes = sqlTokens(utf8);
    requireCovering(bytes, utf8.size());

    const QString text = QString::fromUtf8(utf8);
    const auto units = sqlTokens(text);
    requireCovering(units, text.size());
    require(units.size() == bytes.size(), "UTF-8 and UTF-16 give other numbers of tokens");
    const bool valid = text.toUtf8() == utf8;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        require(units[i].kind == bytes[i].kind, "UTF-8 and UTF-16 give other kinds");
        if (valid)
            require(text.mid(units[i].begin, units[i].size).toUtf8() == utf8.mid(bytes[i].begin, bytes[i].size),
                    "UTF-8 and UTF-16 give other tokens");
    }

    // The executor refuses text holding a NUL before anything else.
    if (std::memchr(data, 0, size) || !valid)
        return 0;
    static test::DestructiveStatements oracle;
    if (oracle.holdsOne(std::string_view(utf8.constData(), std::size_t(utf8.size()))))
        require(QuerySafety::needsConfirmation(text), "a destructive text runs without confirmation");
    return 0;
}
