// SQL text as the query editor and the structure view read it: its tokens cover the text, the
// UTF-8 and UTF-16 forms split alike, statements end at the tokens' semicolons where SQLite's
// prepare ends them, every text that SQLite prepares into a statement that changes or removes
// data asks for confirmation and is held back by the executor's check of each statement (SQLite
// prepares it on a scratch database, never runs it), and no text that does not ask changes or
// removes a row or index entry of that database when it runs as the executor runs it (within a
// bounded number of SQLite's steps, the data put back after each input).

#include "FuzzSupport.h"

#include "OrvikCore/Database/SQLText.h"
#include "OrvikCore/Query/QueryExecutor.h"
#include "OrvikCore/Query/StatementEffects.h"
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

    const QString text = test::editorText(std::string_view(utf8.constData(), std::size_t(utf8.size())));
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

    // SQLite reads no further than a NUL, and the executor refuses text holding one before anything
    // else.
    if (std::memchr(data, 0, size))
        return 0;
    static test::DestructiveStatements oracle;
    const std::string_view bytesView(utf8.constData(), std::size_t(utf8.size()));
    // Statement ends are compared for texts of at most 64 statements, which bounds the prepares
    // the comparison adds to an input.
    constexpr std::size_t mostStatements = 64;
    const auto ends = oracle.statementEnds(bytesView, mostStatements);
    if (ends)
        require(test::statementEndsByTokens(utf8) == *ends, "statements end where SQLite does not end them");
    if (!valid)
        return 0;
    if (ends)
        require(test::statementEndsByTokens(text) == test::inUtf16Units(*ends, utf8),
                "UTF-16 statements end where SQLite does not end them");
    const bool asks = QuerySafety::needsConfirmation(text);
    if (oracle.holdsOne(bytesView)) {
        require(asks, "a destructive text runs without confirmation");
        StatementEffects effects;
        require(oracle.heldBy(effects, bytesView), "the check of each statement lets a destructive text run");
    }
    if (!asks) {
        StatementEffects net;
        require(!oracle.run(net, bytesView).changed, "a text that does not ask changes data");
    }
    return 0;
}
