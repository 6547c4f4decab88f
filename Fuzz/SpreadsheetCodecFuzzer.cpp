// Decodes arbitrary delimited text. Decoding either gives records or fails with code 1 (a quoted
// field left open), and the records encode to text that decodes to the same records.

#include "FuzzSupport.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SpreadsheetCodec.h"

using namespace orvik;
using orvik::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::maxInputBytes)
        return 0;
    const fuzz::DelimitedInput input = fuzz::delimitedInput(data, size);
    QList<QStringList> records;
    try {
        records = SpreadsheetCodec::decode(input.text, input.delimiter);
    } catch (const DatabaseError& error) {
        require(error.code() == 1, "decoding failed with a code other than 1");
        return 0;
    }
    for (const QStringList& record : records)
        require(!record.isEmpty(), "a decoded record has no field");
    const QString encoded = SpreadsheetCodec::encode(records, input.delimiter);
    require(SpreadsheetCodec::decode(encoded, input.delimiter) == records, "encoded records decode otherwise");
    return 0;
}
