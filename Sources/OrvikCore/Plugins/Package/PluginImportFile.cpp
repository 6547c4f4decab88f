/*
 * Guards both ends of an import that a plugin parses itself: the file text handed in and the rows
 * handed back. read() opens the file, judges the open descriptor, reads a bounded number of bytes
 * and decodes them; validateImport() applies the inspector check first and the import limits after
 * it. The refusals made here carry fixed sentences and code 1.
 */
#include "OrvikCore/Plugins/Package/PluginImportFile.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Plugins/Package/PluginValues.h"

#include <QFile>
#include <QSet>
#include <QStringDecoder>

#include <fcntl.h>
#include <sys/stat.h>

namespace orvik {

namespace {

namespace importMessages {
inline constexpr char notRegularOpen[] = "Choose a regular file, not a symbolic link.";
inline constexpr char notRegularFile[] = "Importer input must be a regular file at most 32 KiB.";
inline constexpr char notUtf8[] = "Choose a UTF-8 file at most 32 KiB.";
inline constexpr char resultLimits[] =
    "Imports require 1–20 complete rows, 1–8 unique columns and at most 32 KiB of parsed data.";
inline constexpr char unsupportedValue[] = "Unsupported import value.";
} // namespace importMessages

DatabaseError refusal(const char* sentence) { return DatabaseError(QString::fromUtf8(sentence), 1); }

// The bounds of the rows a plugin importer returns.
constexpr qsizetype importRows = 20;
constexpr qsizetype importColumns = 8;
constexpr qsizetype importColumnNameBytes = 128;
constexpr qsizetype importJsonBytes = 32768;

} // namespace

QString PluginImportFile::read(const QString& path, const FileCalls& calls) {
    const QByteArray native = QFile::encodeName(path);
    // Non-blocking, so that a FIFO or device is refused by its status instead of waited on.
    FileDescriptor file(calls.open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    // O_NOFOLLOW concerns the last path component only; links among the parent directories are
    // still followed.
    if (!file.isValid())
        throw refusal(importMessages::notRegularOpen);
    struct stat status {};
    // The descriptor is examined, not the path, so a file swapped in at the path after the open
    // changes nothing. Exactly 32768 bytes still pass.
    if (calls.fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > byteLimit)
        throw refusal(importMessages::notRegularFile);
    const QByteArray bytes = calls.readUpTo(file.get(), byteLimit, path);
    // The file can grow after fstat, so the length is tested again; this relies on readUpTo()
    // returning more than byteLimit bytes for such a file.
    if (bytes.size() > byteLimit)
        throw refusal(importMessages::notUtf8);
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    // The decoding happens when the result is converted to a QString, so the error flag means
    // something only after that assignment.
    if (decoder.hasError())
        throw refusal(importMessages::notUtf8);
    return text;
}

void PluginQueryResult::validateImport() const {
    validateInspectorResult();
    // Repeated names collapse in the set: a, b, a gives 2 against 3 columns and is refused.
    bool fits = !truncated && !rows.isEmpty() && rows.size() <= importRows && !columns.isEmpty()
        && columns.size() <= importColumns && QSet<QString>(columns.begin(), columns.end()).size() == columns.size();
    for (const QString& column : columns) {
        const qsizetype bytes = column.toUtf8().size();
        fits = fits && bytes > 0 && bytes <= importColumnNameBytes && !column.contains(QChar(u'\0'));
    }
    // The JSON is built only when the cheaper limits already hold.
    if (!fits || toJson().size() > importJsonBytes)
        throw refusal(importMessages::resultLimits);
    for (const auto& row : rows)
        for (const PluginSQLValue& cell : row)
            if (cell.type != u"text" && cell.type != u"integer" && cell.type != u"real" && cell.type != u"null")
                throw refusal(importMessages::unsupportedValue);
    // The converted values are dropped; the call is made for the error it may raise.
    for (const auto& row : rows)
        for (const PluginSQLValue& cell : row)
            (void)cell.sqlite();
}

} // namespace orvik
