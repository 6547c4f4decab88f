// Feeds arbitrary bytes, read as UTF-8, to CellInterpretation::describe and
// PluginInspectorDate::parse. A reading must start with one of the known headings and a line
// feed, never end with a line feed, and never exist for a text of more than 128 UTF-8 bytes; an
// ISO reading described again must give itself; a parsed calendar date must be the text's own
// day at midnight UTC.

#include "FuzzSupport.h"

#include "OrvikCore/Plugins/Package/PluginInspectorDate.h"
#include "OrvikCore/Preview/CellInterpretation.h"

#include <QByteArray>
#include <QStringList>

#include <cstddef>
#include <cstdint>

using namespace orvik;
using orvik::fuzz::require;

namespace {

const QString uuidHeading = QStringLiteral("UUID\n");
const QString dateHeading = QStringLiteral("Calendar date (no time zone)\n");
const QString isoHeading = QStringLiteral("ISO timestamp interpreted in UTC\n");
const QString numericHeading = QStringLiteral("Numeric interpretation \u2014 units are unknown; neither is assumed.\n");

void checkNumeric(const QString& reading) {
    const QStringList lines = reading.split(u'\n');
    require(!lines.isEmpty() && lines.size() <= 2, "a numeric reading has one or two lines");
    for (const QString& line : lines)
        require(line.startsWith(QStringLiteral("As Unix seconds: ")) ||
                    line.startsWith(QStringLiteral("As Unix milliseconds: ")),
                "a numeric line names its unit");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::maxInputBytes)
        return 0;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    if (const std::optional<QDateTime> date = PluginInspectorDate::parse(text)) {
        require(text.size() == 10, "a calendar date has ten characters");
        require(date->isValid() && date->timeSpec() == Qt::UTC && date->time() == QTime(0, 0),
                "a calendar date is midnight in UTC");
        require(date->date().toString(Qt::ISODate) == text, "a calendar date formats back to its text");
        require(date->date().year() >= 1600 && date->date().year() <= 9999, "a calendar date lies in 1600 to 9999");
    }

    const std::optional<QString> result = CellInterpretation::describe(text);
    if (!result)
        return 0;
    require(text.toUtf8().size() <= 128, "a text of more than 128 bytes has a reading");
    require(!result->endsWith(u'\n'), "a reading ends with a line feed");
    if (result->startsWith(uuidHeading)) {
        const QString uuid = result->mid(uuidHeading.size());
        require(uuid.size() == 36 && uuid == uuid.toLower() && uuid.compare(text, Qt::CaseInsensitive) == 0,
                "a UUID is shown in canonical lower case");
    } else if (result->startsWith(dateHeading)) {
        require(PluginInspectorDate::parse(text).has_value() && result->mid(dateHeading.size()) == text,
                "a calendar date reading shows the text unchanged");
    } else if (result->startsWith(isoHeading)) {
        const QString instant = result->mid(isoHeading.size());
        require(instant.endsWith(u'Z'), "a timestamp is shown in UTC");
        // Shown instants of years 1600 and later read back as themselves.
        if (instant.left(4) >= QStringLiteral("1600"))
            require(CellInterpretation::describe(instant) == result, "a timestamp reading reads back otherwise");
    } else {
        require(result->startsWith(numericHeading), "a reading starts with an unknown heading");
        checkNumeric(result->mid(numericHeading.size()));
    }
    return 0;
}
