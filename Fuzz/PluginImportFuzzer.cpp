// Feeds arbitrary bytes through the two checks of a plugin importer's input and output. The first
// byte picks the road: even, the rest is the chosen file, read from a private temporary file as an
// importer would be given it; odd, the rest is the importer's returned rows as JSON. A file is read
// whole and unchanged or refused with a code-1 sentence; rows are accepted only within their
// bounds, and every refusal is a JSON error or a code-1 sentence.

#include "FuzzSupport.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginImportFile.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"

#include <QFile>
#include <QSet>
#include <QStringDecoder>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

#include <unistd.h>

using namespace orvik;
using orvik::fuzz::require;

namespace {

void readFile(QByteArrayView bytes) {
    static QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("input.txt"));
    ::unlink(QFile::encodeName(path).constData());
    {
        FileDescriptor file(createPrivateFile(path));
        writeAll(file.get(), bytes, path);
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString expected = decoder.decode(bytes);
    try {
        const QString text = PluginImportFile::read(path);
        require(!decoder.hasError(), "bytes that are not UTF-8 were read");
        require(text == expected, "the text read differs from the file");
    } catch (const DatabaseError& error) {
        require(error.code() == 1 && error.detail() == u"Choose a UTF-8 file at most 32 KiB.",
                "a small regular file was refused otherwise than as not UTF-8");
        require(decoder.hasError(), "a UTF-8 file was refused");
    }
}

void validateRows(QByteArrayView bytes) {
    PluginQueryResult result;
    try {
        result = PluginQueryResult::fromJson(bytes);
    } catch (const JsonError&) {
        return;
    }
    try {
        result.validateImport();
    } catch (const DatabaseError& error) {
        require(error.code() == 1 && !error.detail().isEmpty(), "a refusal without a code-1 sentence");
        return;
    }
    require(!result.truncated && !result.rows.isEmpty() && result.rows.size() <= 20, "rows outside 1 to 20");
    require(!result.columns.isEmpty() && result.columns.size() <= 8, "columns outside 1 to 8");
    require(QSet<QString>(result.columns.begin(), result.columns.end()).size() == result.columns.size(),
            "repeated column names");
    require(result.toJson().size() <= 32768, "rows beyond 32 KiB");
    for (const auto& row : result.rows) {
        require(row.size() == result.columns.size(), "a row of another width");
        for (const PluginSQLValue& cell : row)
            require(cell.type == u"text" || cell.type == u"integer" || cell.type == u"real" || cell.type == u"null",
                    "a cell of another type");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::maxInputBytes)
        return 0;
    const QByteArrayView rest(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
    if (data[0] % 2 == 0)
        readFile(rest);
    else
        validateRows(rest);
    return 0;
}
