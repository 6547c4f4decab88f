// Feeds arbitrary delimited text to DelimitedParser character by character, splitting some
// two-unit characters (a surrogate pair, CR LF) into single units as a caller reading units may.
// The records and the failure must be those of decoding the whole text at once.

#include "FuzzSupport.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SpreadsheetCodec.h"

#include <optional>

using namespace orvik;
using orvik::fuzz::require;

namespace {

struct Outcome {
    QList<QStringList> records;
    bool unterminated = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::maxInputBytes)
        return 0;
    const fuzz::DelimitedInput input = fuzz::delimitedInput(data, size);
    const QString& text = input.text;

    Outcome whole;
    try {
        whole.records = SpreadsheetCodec::decode(text, input.delimiter);
    } catch (const DatabaseError&) {
        whole.unterminated = true;
    }

    // Which two-unit characters to split follows from the bytes, so a crash replays exactly.
    std::uint32_t split = 2166136261u;
    for (std::size_t i = 0; i < size; ++i)
        split = (split ^ data[i]) * 16777619u;

    Outcome fed;
    DelimitedParser parser(input.delimiter);
    const auto take = [&fed](std::optional<QStringList> record) {
        if (record)
            fed.records.append(std::move(*record));
    };
    for (qsizetype i = 0; i < text.size();) {
        qsizetype length = 1;
        if (i + 1 < text.size()
            && ((text[i].isHighSurrogate() && text[i + 1].isLowSurrogate())
                || (text[i] == u'\r' && text[i + 1] == u'\n'))) {
            length = (split & 1) ? 1 : 2;
            split = split >> 1 | split << 31;
        }
        take(parser.consume(QStringView(text).mid(i, length)));
        i += length;
    }
    try {
        take(parser.finish());
    } catch (const DatabaseError& error) {
        require(error.code() == 1, "finishing failed with a code other than 1");
        fed.unterminated = true;
    }
    require(fed.unterminated == whole.unterminated, "feeding and decoding disagree on an open quote");
    if (!whole.unterminated)
        require(fed.records == whole.records, "feeding and decoding give different records");
    return 0;
}
