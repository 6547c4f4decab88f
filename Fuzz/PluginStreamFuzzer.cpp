// Reads arbitrary bytes as a streamed transfer. The first byte chooses the format (bit 0: CSV or
// typed JSON Lines) and a seed for the sizes of the line reader's short reads; the rest is the
// file. Properties:
// - reading ends or fails with a DatabaseError of code 1 or a JsonError, nothing else;
// - the line reader yields the same lines whatever the sizes of its reads;
// - an accepted transfer has valid columns and rows of exactly one value per column, each of
//   which converts to an SQLite value (CSV: all texts);
// - what was read, written again by PluginStreamEncoding, reads back as the same columns and rows.

#include "FuzzSupport.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Runtime/PluginStreamEncoding.h"

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstring>

using namespace orvik;
using orvik::fuzz::require;

namespace {

struct Transfer {
    QStringList columns;
    QList<QList<PluginSQLValue>> rows;
    friend bool operator==(const Transfer&, const Transfer&) = default;
};

// A line reader over `bytes` whose reads return 1 to 16 bytes, or whole chunks when `seed` is 0.
PluginLineReader memoryLines(const QByteArray& bytes, std::uint8_t seed) {
    auto offset = std::make_shared<qsizetype>(0);
    auto state = std::make_shared<std::uint32_t>(seed);
    return PluginLineReader([bytes, offset, state, seed](char* into, qsizetype capacity) {
        qsizetype count = std::min(capacity, bytes.size() - *offset);
        if (seed != 0) {
            *state = *state * 1103515245u + 12345u;
            count = std::min<qsizetype>(count, 1 + (*state >> 16) % 16);
        }
        std::memcpy(into, bytes.constData() + *offset, static_cast<std::size_t>(count));
        *offset += count;
        return count;
    });
}

QString writeInput(const QByteArray& bytes) {
    static QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("input"));
    QFile file(path);
    require(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot create the input file");
    require(file.write(bytes) == bytes.size(), "cannot write the input file");
    return path;
}

std::optional<Transfer> drain(PluginStreamReader& reader) {
    Transfer transfer{reader.columns(), {}};
    while (std::optional<QList<PluginSQLValue>> row = reader.next())
        transfer.rows.append(*row);
    return transfer;
}

std::optional<Transfer> read(const QByteArray& bytes, PluginStreamFormat format, std::uint8_t seed) {
    try {
        if (format == PluginStreamFormat::csv) {
            PluginStreamReader reader(writeInput(bytes), format);
            return drain(reader);
        }
        PluginStreamReader reader(memoryLines(bytes, seed));
        return drain(reader);
    } catch (const DatabaseError& error) {
        require(error.code() == 1, "reading failed with a code other than 1");
    } catch (const JsonError&) {
    }
    return std::nullopt;
}

void checkLines(const QByteArray& bytes, std::uint8_t seed) {
    QList<QByteArray> expected = bytes.split('\n');
    if (expected.last().isEmpty())
        expected.removeLast();
    PluginLineReader reader = memoryLines(bytes, seed);
    QList<QByteArray> lines;
    while (std::optional<QByteArray> line = reader.next())
        lines.append(*line);
    require(lines == expected, "the line reader splits otherwise than at line feeds");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::maxInputBytes)
        return 0;
    const PluginStreamFormat format = data[0] & 1 ? PluginStreamFormat::csv : PluginStreamFormat::typedJsonl;
    const std::uint8_t seed = static_cast<std::uint8_t>(data[0] >> 1);
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));

    checkLines(bytes, seed);

    const std::optional<Transfer> transfer = read(bytes, format, seed);
    if (!transfer)
        return 0;
    require(!transfer->columns.isEmpty() && transfer->columns.size() <= pluginStreamLimits::columns,
            "accepted a column count out of range");
    for (const auto& row : transfer->rows) {
        require(row.size() == transfer->columns.size(), "accepted a row of the wrong width");
        for (const PluginSQLValue& value : row) {
            require(format == PluginStreamFormat::typedJsonl || value.type == u"text", "CSV gave a typed value");
            try {
                require(value.sqlite().bytes().size() <= pluginStreamLimits::cellValueBytes, "accepted a large cell");
            } catch (const DatabaseError&) {
                require(false, "accepted a value that does not convert");
            }
        }
    }

    QByteArray written = PluginStreamEncoding::header(transfer->columns, format);
    for (const auto& row : transfer->rows)
        written += PluginStreamEncoding::row(row, format);
    const std::optional<Transfer> again = read(written, format, 0);
    require(again.has_value(), "written transfer fails to read");
    require(*again == *transfer, "written transfer reads back otherwise");
    return 0;
}
