/*
 * Turns one SQLite cell value into a `CellPreview` and saves previewed bytes to a new file, as
 * jobs on an executor. `fetch` finds the cell again by the identity of its row over a read-only
 * connection; `cached` and `previewBytes` start from data already in memory. These paths meet in
 * `render`, which makes text and hex from whatever was captured but parses JSON, images and other
 * formats when the whole value is there. The caps below bound the work on large values. A
 * representation that does not apply is left unset, while a request that cannot be met is thrown
 * as a `DatabaseError`.
 */
#include "OrvikCore/Preview/CellPreviewService.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Foundation/Numbers.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Preview/CellInterpretation.h"
#include "OrvikCore/Preview/StructuredCellPreview.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMetaType>
#include <QStringDecoder>
#include <QStringList>
#include <QTextBoundaryFinder>
#include <QVariant>

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace orvik {

namespace {

// Fetch bounds.
constexpr int lengthLimit = 8 * 1024 * 1024;
// Virtual machine instructions between two calls of `fetchProgress`: a smaller number notices a
// cancellation sooner but costs more calls.
constexpr int progressSteps = 1000;

// Rendering caps.
constexpr qsizetype jsonInputLimit = 256 * 1024;
// Tested on the raw bytes before parsing, so it also bounds how deep `outline` recurses.
constexpr int jsonDepthLimit = 64;
// A separate cap from the input's, since indentation can make the output much larger than its
// source.
constexpr qsizetype prettyJsonLimit = 1024 * 1024;
// The number is repeated in the sentence that `jsonOutline` appends; change both together.
constexpr int outlineNodeLimit = 500;
// This and the next cap count user-perceived characters, not UTF-16 units.
constexpr qsizetype outlinePathLimit = 512;
constexpr qsizetype outlineValueLimit = 256;
constexpr qint64 imageSideLimit = 16384;
// Needed beside the side limit, which alone would admit 16384 * 16384 = 268 million pixels. At
// four bytes a pixel 40 million take 152.6 MiB, so `imageThumbnail` sets the reader's allocation
// limit to 152 + 1 MiB.
constexpr qint64 imageAreaLimit = 40'000'000;
constexpr int thumbnailSide = 1024;
// The number is repeated in the closing line of `hexDump`; change both together.
constexpr qsizetype hexLimit = 4096;
constexpr qsizetype hexLine = 16;

// Code 1 differs from SQLITE_TOOBIG, so the handler in `fetch` passes these errors on with their
// own sentence.
DatabaseError refusal(const char* sentence) { return DatabaseError(QString::fromUtf8(sentence), 1); }

// Used for both ways a value can be too long: SQLite's own length limit and the size tests in
// `fetchedCell`.
const char* const limitSentence =
    "This value exceeds the safe cell-preview limit. Use table export for its full contents.";

// What the progress handler of a fetch watches: its deadline on the uptime clock and the job's
// token.
struct FetchWatch {
    // On the steady clock, so a change of the system time neither shortens nor extends a fetch.
    std::chrono::steady_clock::time_point deadline;
    CancellationToken token;
};

// SQLite calls this while a statement runs, with the pointer given at registration. A non-zero
// result interrupts the statement; a null context does so at once.
int fetchProgress(void* context) {
    const auto* watch = static_cast<const FetchWatch*>(context);
    if (watch == nullptr)
        return 1;
    return std::chrono::steady_clock::now() >= watch->deadline || watch->token.isCancelled() ? 1 : 0;
}

// Removes the progress handler when the fetch ends, however it ends.
class ProgressGuard {
public:
    // SQLite keeps the bare pointer, so `watch` must outlive this guard.
    ProgressGuard(sqlite3* db, FetchWatch* watch) : db_(db) { sqlite3_progress_handler(db_, progressSteps, fetchProgress, watch); }
    ~ProgressGuard() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
    // A copy would remove the handler while the first guard still relies on it.
    ProgressGuard(const ProgressGuard&) = delete;
    ProgressGuard& operator=(const ProgressGuard&) = delete;

private:
    // Borrowed: the connection must stay open until the guard is gone.
    sqlite3* db_;
};

bool databaseIsUtf8(const std::shared_ptr<SQLiteConnection>& connection) {
    SQLiteStatement statement = connection->prepare(QByteArrayLiteral("PRAGMA encoding"));
    // No row, or a null name below, counts as UTF-8.
    if (!statement.step())
        return true;
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement.handle(), 0));
    return name == nullptr || qstrcmp(name, "UTF-8") == 0;
}

// MARK: Outline helpers

// The first `count` user-perceived characters of `text`.
QString leftCharacters(const QString& text, qsizetype count) {
    // A character takes at least one UTF-16 unit, so a text of no more than `count` units needs no
    // scan. `count` must be at least 1.
    if (text.size() <= count)
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype seen = 0;
    // Each step moves to the end of the next character, so the cut does not part a surrogate pair
    // or a letter from its combining marks.
    while (finder.toNextBoundary() >= 0) {
        if (++seen == count)
            return text.left(finder.position());
    }
    return text;
}

// Key order by Unicode code points. UTF-16 order differs only where a surrogate meets a unit
// from U+E000 up: moving the surrogates above them gives code point order.
bool codePointLess(const QString& a, const QString& b) {
    // Surrogates move to F800-FFFF, and E000-FFFF move down to D800-F7FF. U+1F600 starts with
    // D83D, which ranks as F83D, above U+FF5E at F75E; plain unit order would put it first.
    const auto rank = [](char16_t unit) -> std::uint32_t {
        if (unit >= 0xD800 && unit <= 0xDFFF)
            return unit + 0x2000u;
        if (unit >= 0xE000)
            return unit - 0x800u;
        return unit;
    };
    const qsizetype common = std::min(a.size(), b.size());
    for (qsizetype index = 0; index < common; ++index) {
        const char16_t x = a.at(index).unicode();
        const char16_t y = b.at(index).unicode();
        if (x != y)
            return rank(x) < rank(y);
    }
    // With an equal common part the shorter key comes first.
    return a.size() < b.size();
}

QString scalarDescription(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QJsonValue::Null:
        return QStringLiteral("<null>");
    case QJsonValue::Double:
        // Whole numbers that the parser kept as 64-bit integers are printed as such. Through a
        // double, 9007199254740993 would come out as 9007199254740992.
        if (value.toVariant().metaType().id() == QMetaType::LongLong)
            return QString::number(value.toInteger());
        return formatRealText(value.toDouble());
    case QJsonValue::String:
        return value.toString();
    // Objects and arrays do not get here from `outline`, which handles them in its own branches.
    default:
        return {};
    }
}

// Walks depth first and appends one line per node; `counter` is shared by the whole recursion.
// {"a":[true]} gives "$  {1 keys}", "$.a  [1 items]" and "$.a[0]  1".
void outline(const QJsonValue& value, const QString& path, int& counter, QStringList& lines) {
    if (counter >= outlineNodeLimit)
        return;
    ++counter;
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        lines.append(path + QStringLiteral("  {") + QString::number(object.size()) + QStringLiteral(" keys}"));
        QStringList keys = object.keys();
        // Sorting by code point makes the outline independent of the order of keys in the input.
        std::sort(keys.begin(), keys.end(), codePointLess);
        for (const QString& key : keys) {
            // Ends the loop as soon as the limit is reached; otherwise each remaining key would
            // still build a path for a call that returns at once.
            if (counter >= outlineNodeLimit)
                break;
            // The path is cut before it is handed down, so long keys do not pile up over the
            // levels. Keys are not escaped: the path is for reading, not for parsing back.
            outline(object.value(key), leftCharacters(path + u'.' + key, outlinePathLimit), counter, lines);
        }
    } else if (value.isArray()) {
        const QJsonArray array = value.toArray();
        lines.append(path + QStringLiteral("  [") + QString::number(array.size()) + QStringLiteral(" items]"));
        for (qsizetype index = 0; index < array.size(); ++index) {
            if (counter >= outlineNodeLimit)
                break;
            outline(array.at(index), leftCharacters(path + u'[' + QString::number(index) + u']', outlinePathLimit),
                    counter, lines);
        }
    } else {
        lines.append(path + QStringLiteral("  ") + leftCharacters(scalarDescription(value), outlineValueLimit));
    }
}

QString jsonOutline(const QJsonValue& root) {
    int counter = 0;
    QStringList lines;
    outline(root, QStringLiteral("$"), counter, lines);
    // `outline` tests the counter before raising it, so it stops at the limit and cannot pass it.
    if (counter == outlineNodeLimit)
        lines.append(QStringLiteral("Tree limited to 500 nodes."));
    return lines.join(u'\n');
}

// MARK: Representations

void renderJson(CellPreview& preview, const QByteArray& bytes) {
    // Size and nesting are tested before the parser sees the bytes. Failing here, as at each later
    // return, just leaves the JSON fields unset.
    if (bytes.size() > jsonInputLimit || !CellPreviewService::jsonDepthIsSafe(bytes))
        return;
    // The reader takes only arrays and objects at the top level: a one-element array lets a bare
    // scalar through, and a second element means the input held more than one value.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson('[' + bytes + ']', &error);
    // 5 becomes [5] and passes; 1,2 becomes an array of two and is refused, as is an array left
    // empty by blank input.
    if (error.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1)
        return;
    const QJsonValue value = document.array().first();
    QByteArray pretty;
    try {
        pretty = prettySortedJson(value);
    } catch (const JsonError&) {
        return;
    }
    if (pretty.size() > prettyJsonLimit)
        return;
    // The JSON fields are set after the last refusal, so a value that is turned down leaves none
    // of them behind.
    preview.treeNodes = PreviewTreeNode::json(value);
    preview.prettyJSON = QString::fromUtf8(pretty);
    preview.jsonTree = jsonOutline(value);
}

std::optional<QByteArray> imageThumbnail(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Raster formats only, recognised by content: a vector format would be drawn at any size.
    const QByteArray format = QImageReader::imageFormat(&buffer).toLower();
    static const QList<QByteArray> accepted{"png", "jpeg", "jpg", "gif", "bmp"};
    if (!accepted.contains(format))
        return std::nullopt;
    // Back to the first byte, so that the reader starts at the image header wherever the format
    // test left the buffer.
    buffer.seek(0);
    QImageReader reader(&buffer, format);
    // Keeps the reader to the format accepted above instead of letting it detect one again.
    reader.setDecideFormatFromContent(false);
    // Asked before decoding, so an oversized image is refused without allocating its pixels. An
    // unknown size is -1 by -1 and fails the test below.
    const QSize size = reader.size();
    const qint64 width = size.width();
    const qint64 height = size.height();
    if (width < 1 || height < 1 || width > imageSideLimit || height > imageSideLimit || width * height > imageAreaLimit)
        return std::nullopt;
    // Room for the largest accepted image at four bytes a pixel, whatever the default limit is.
    reader.setAllocationLimit(static_cast<int>(imageAreaLimit * 4 / (1024 * 1024)) + 1);
    // Applies the orientation stored in the image. That may swap width and height but leaves the
    // longer side, and so the bound, unchanged.
    reader.setAutoTransform(true);
    const qint64 longest = std::max(width, height);
    if (longest > thumbnailSide) {
        // Rounds to the nearest pixel and keeps at least one: 4000 by 3000 becomes 1024 by 768,
        // and a side of 5 beside 16000 becomes 1 instead of 0.
        const auto scaled = [&](qint64 side) {
            return static_cast<int>(std::max<qint64>(1, (side * thumbnailSide + longest / 2) / longest));
        };
        // Must be set before `read`, which applies it. Smaller images are not enlarged.
        reader.setScaledSize(QSize(scaled(width), scaled(height)));
    }
    QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;
    // Holds the bound on the image actually decoded, whatever size the reader delivered.
    if (std::max(image.width(), image.height()) > thumbnailSide)
        image = image.scaled(thumbnailSide, thumbnailSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QByteArray png;
    QBuffer output(&png);
    if (!output.open(QIODevice::WriteOnly))
        return std::nullopt;
    QImageWriter writer(&output, "png");
    if (!writer.write(image))
        return std::nullopt;
    return png;
}

QString hexDump(const QByteArray& bytes) {
    const qsizetype count = std::min(bytes.size(), hexLimit);
    QByteArray out;
    // Three characters for each byte, eleven for each line (offset, two spaces, line feed) and
    // room for the closing sentence.
    out.reserve(count * 3 + (count / hexLine + 1) * 11 + 48);
    char buffer[16];
    for (qsizetype offset = 0; offset < count; offset += hexLine) {
        // The line feed goes before each line but the first, so the dump does not end in one. The
        // bytes 41 0A give "00000000  41 0A".
        if (offset > 0)
            out.append('\n');
        std::snprintf(buffer, sizeof buffer, "%08X  ", static_cast<unsigned>(offset));
        out.append(buffer);
        const qsizetype end = std::min(count, offset + hexLine);
        for (qsizetype index = offset; index < end; ++index) {
            if (index > offset)
                out.append(' ');
            // Without the cast to unsigned char, a byte such as FF would be sign-extended where
            // char is signed and print as FFFFFFFF.
            std::snprintf(buffer, sizeof buffer, "%02X", static_cast<unsigned>(static_cast<unsigned char>(bytes[index])));
            out.append(buffer);
        }
    }
    if (bytes.size() > hexLimit)
        out.append("\nHex display limited to first 4096 bytes.");
    return QString::fromLatin1(out);
}

} // namespace

// MARK: - Rendering

CellPreview CellPreviewService::render(const QString& type, std::int64_t totalBytes, const QByteArray& bytes) {
    // Repeated between the groups of conversions, so a cancelled job stops before the next one
    // starts.
    CancellationToken::checkCurrent();
    CellPreview preview;
    preview.storageType = type;
    preview.totalBytes = totalBytes;
    // `totalBytes` keeps the full length, so cutting here is what makes `truncated` report true.
    preview.bytes = bytes.left(byteLimit);
    if (type == u"null") {
        preview.text = QStringLiteral("NULL");
    } else {
        // Stateless: a sequence left unfinished at the end counts as an error instead of waiting
        // for more input.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = decoder.decode(preview.bytes);
        if (!decoder.hasError())
            preview.text = std::move(text);
    }

    // The parsers need the whole value, since a prefix of JSON or of an image would be refused or
    // misread. A null is complete as well, with zero bytes.
    const bool complete = totalBytes == preview.bytes.size();
    if (complete) {
        renderJson(preview, preview.bytes);
        preview.thumbnailPNG = imageThumbnail(preview.bytes);
    }
    CancellationToken::checkCurrent();

    preview.hex = hexDump(preview.bytes);

    if (complete) {
        if (std::optional<StructuredCellPreview::Text> structured = StructuredCellPreview::text(preview.bytes)) {
            preview.structuredFormat = structured->format;
            preview.structuredText = structured->text;
        }
        if (std::optional<StructuredCellPreview::Pdf> pdf = StructuredCellPreview::pdf(preview.bytes)) {
            preview.pdfThumbnailPNG = pdf->image;
            preview.pdfSummary = pdf->summary;
        }
    }
    CancellationToken::checkCurrent();

    // For a null the text is "NULL", which fits none of the forms, so it gets no interpretation.
    if (complete && preview.text)
        preview.interpretation = CellInterpretation::describe(*preview.text);
    return preview;
}

bool CellPreviewService::jsonDepthIsSafe(const QByteArray& bytes) {
    // Any result other than balanced, whether too deep or malformed, counts as not safe.
    return scanJsonNesting(bytes, jsonDepthLimit) == JsonNesting::balanced;
}

// MARK: - Loaded values and prefixes

QFuture<CellPreview> CellPreviewService::previewBytes(const QString& type, std::int64_t totalBytes,
                                                      const QByteArray& bytes) {
    return executor_.run([type, totalBytes, bytes] {
        // Tested inside the job, so a bad argument reaches the caller through the future. A total
        // above the size of `bytes` is allowed and marks them as a prefix.
        if ((type != u"text" && type != u"blob") || bytes.size() > byteLimit || totalBytes < bytes.size())
            throw DatabaseError(QStringLiteral("Invalid preview bytes."), 1);
        return render(type, totalBytes, bytes);
    });
}

QFuture<CellPreview> CellPreviewService::cached(const SQLiteValue& value) {
    // A deferred value fails inside the job, so that error also arrives through the future.
    return executor_.run([value] { return cachedPreview(value); });
}

// MARK: - Saving

QFuture<void> CellPreviewService::save(const CellPreview& preview, const QString& destination, const QString& source,
                                       CancellationToken token) {
    // The job gets copies of what it needs and does not use the service object while it runs. For
    // a truncated preview these bytes are the captured prefix.
    const QByteArray bytes = preview.bytes;
    // At least one byte per write: a size of 0 would make `write` return 0, which the loop treats
    // as a failure.
    const qsizetype chunk = std::max<qsizetype>(1, writeChunk_);
    const std::function<void()> afterWrite = afterWriteForTesting_;
    return executor_.run(
        [bytes, destination, source, chunk, afterWrite](const CancellationToken& job) {
            job.throwIfCancelled();
            const QString target = resolvedPath(destination);
            const QString database = resolvedPath(source);
            for (const QString& forbidden : {database, database + QStringLiteral("-wal"),
                                             database + QStringLiteral("-shm"), database + QStringLiteral("-journal")}) {
                // The companion files may not exist at the moment, so exclusive creation alone
                // would not keep a preview from taking a name that SQLite uses for its own data.
                if (target == forbidden)
                    throw refusal("Choose a new file outside the database and its companion files.");
            }

            const QByteArray native = QFile::encodeName(destination);
            // O_CREAT with O_EXCL tests and creates in one step, so a file that appears in the
            // meantime is not overwritten. A symbolic link as the last part of the path is refused
            // too. The new file is readable and writable by its owner alone.
            FileDescriptor file(::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!file.isValid())
                throw refusal("Could not create the preview file. Choose a new filename; existing files are never overwritten.");
            try {
                qsizetype written = 0;
                // An empty value skips the loop and leaves an empty file.
                while (written < bytes.size()) {
                    job.throwIfCancelled();
                    const auto size = static_cast<size_t>(std::min(chunk, bytes.size() - written));
                    const ssize_t result = ::write(file.get(), bytes.constData() + written, size);
                    // Interrupted before anything was written: the same bytes are tried again,
                    // after another look at the token.
                    if (result < 0 && errno == EINTR)
                        continue;
                    // Zero is a failure as well; otherwise the loop could repeat without progress.
                    if (result <= 0)
                        throw refusal("Could not save preview bytes.");
                    // A write may take fewer bytes than asked; the next turn goes on from there.
                    written += result;
                    if (afterWrite)
                        afterWrite();
                }
            } catch (...) {
                // Reached after the file was created here, so the name removed is this job's own.
                // Cancellation between two chunks takes this path too and leaves no partial file.
                file.reset();
                ::unlink(native.constData());
                throw;
            }
            file.reset();
        },
        std::move(token));
}

// MARK: - Fetching

namespace {

// The position of `column` in the schema, refused when the row no longer holds it.
qsizetype columnPosition(const TableSchema& schema, const DatabaseRow& row, const QString& column) {
    qsizetype position = -1;
    for (qsizetype index = 0; index < schema.columns.size(); ++index) {
        if (schema.columns.at(index).name == column) {
            position = index;
            break;
        }
    }
    // Values are matched to columns by position, so a row shorter than the schema is refused
    // before it is indexed.
    if (position < 0 || position >= row.values.size())
        throw refusal("The selected column is no longer available.");
    return position;
}

// The statement that reads the cell's type, its full length and its first bytes (up to the
// bound first parameter) from the row its identity names, for up to two such rows. In a file
// that is not UTF-8, texts and numbers are read whole as text.
QString fetchSql(const TableSchema& schema, const QString& column, bool utf8) {
    const QString c = quoteIdentifier(column);
    QString sql;
    // The cast to BLOB makes `length` and `substr` count bytes; on text they would count
    // characters.
    if (utf8) {
        sql = QStringLiteral("SELECT typeof(") + c + QStringLiteral("), length(CAST(") + c +
              QStringLiteral(" AS BLOB)), substr(CAST(") + c + QStringLiteral(" AS BLOB),1,?)");
    } else {
        // The length is left NULL for these types, and `fetchedCell` measures the converted text
        // instead. The bound byte count then applies to blobs alone.
        const QString textual = QStringLiteral("typeof(") + c + QStringLiteral(") IN ('text','integer','real')");
        sql = QStringLiteral("SELECT typeof(") + c + QStringLiteral("), CASE WHEN ") + textual +
              QStringLiteral(" THEN NULL ELSE length(CAST(") + c + QStringLiteral(" AS BLOB)) END, CASE WHEN ") +
              textual + QStringLiteral(" THEN CAST(") + c + QStringLiteral(" AS TEXT) ELSE substr(CAST(") + c +
              QStringLiteral(" AS BLOB),1,?) END");
    }
    sql += QStringLiteral(" FROM ") + quoteIdentifier(schema.object.name) + QStringLiteral(" WHERE ");
    QStringList conditions;
    // IS also matches a NULL key, for which = would find no row.
    for (const QString& key : schema.identity)
        conditions.append(quoteIdentifier(key) + QStringLiteral(" IS ?"));
    // A second row is enough to show that the identity is ambiguous.
    sql += conditions.join(QStringLiteral(" AND ")) + QStringLiteral(" LIMIT 2");
    return sql;
}

// `total` is the length of the whole cell and may exceed the size of `captured`.
struct FetchedCell {
    QString type;
    std::int64_t total = 0;
    QByteArray captured;
};

// The cell of the row the fetch statement stands on: its type, its length in UTF-8 bytes (refused
// past the length limit) and its first bytes.
FetchedCell fetchedCell(sqlite3_stmt* handle) {
    FetchedCell cell;
    const auto* typeName = reinterpret_cast<const char*>(sqlite3_column_text(handle, 0));
    cell.type = typeName ? QString::fromUtf8(typeName) : QString();
    // The third column is TEXT just for the statement used on files that are not UTF-8; the other
    // one yields a BLOB or NULL.
    if (sqlite3_column_type(handle, 2) == SQLITE_TEXT) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle, 2));
        // Must follow `sqlite3_column_text`, whose conversion to UTF-8 determines the count
        // returned here.
        cell.total = sqlite3_column_bytes(handle, 2);
        if (cell.total > lengthLimit)
            throw refusal(limitSentence);
        if (text)
            cell.captured = QByteArray(
                text, static_cast<qsizetype>(std::min<std::int64_t>(cell.total, CellPreviewService::byteLimit)));
    } else {
        // For a NULL cell the length is NULL as well, so `total` stays 0.
        if (sqlite3_column_type(handle, 1) == SQLITE_INTEGER)
            cell.total = sqlite3_column_int64(handle, 1);
        if (cell.total > lengthLimit)
            throw refusal(limitSentence);
        if (sqlite3_column_type(handle, 2) == SQLITE_BLOB) {
            const void* blob = sqlite3_column_blob(handle, 2);
            // Copies the bytes, since SQLite's pointer is valid just until the next step. An empty
            // blob gives a null pointer and leaves `captured` empty.
            if (blob)
                cell.captured = QByteArray(static_cast<const char*>(blob), sqlite3_column_bytes(handle, 2));
        }
    }
    return cell;
}

} // namespace

QFuture<CellPreview> CellPreviewService::fetch(const QString& database, const TableSchema& schema, const DatabaseRow& row,
                                               const QString& column, CancellationToken token) {
    const std::shared_ptr<CancellationHandle> cancellation = cancellation_;
    const int deadlineMilliseconds = deadlineMilliseconds_;
    return executor_.run(
        [database, schema, row, column, cancellation, deadlineMilliseconds](const CancellationToken& job) -> CellPreview {
            job.throwIfCancelled();
            const qsizetype position = columnPosition(schema, row, column);

            // Without an identity the row cannot be found again, so the value already held is all
            // there is to show.
            if (schema.identity.isEmpty()) {
                const SQLiteValue& value = row.values.at(position);
                if (value.isDeferred())
                    throw refusal("This value is deferred and the object has no stable row identity. Export it instead.");
                return cachedPreview(value);
            }
            // The identity values are bound by position to the schema's key columns, so the counts
            // must agree, and a deferred value holds nothing that could be compared.
            if (row.identity.size() != schema.identity.size() ||
                std::any_of(row.identity.begin(), row.identity.end(), [](const SQLiteValue& value) { return value.isDeferred(); }))
                throw refusal("This row has no usable identity. Refresh and select it again.");

            SQLiteConnection::Options options;
            options.readOnly = true;
            options.allowURI = false;
            options.cancellation = cancellation;
            const std::shared_ptr<SQLiteConnection> connection = SQLiteConnection::open(database, options);
            sqlite3* db = connection->db();

            try {
                // A UTF-16 file would hand out the UTF-16 form of texts (and of numbers) as a BLOB.
                // There texts and numbers are read as text, which SQLite converts to UTF-8, and are
                // measured and cut in UTF-8 bytes, so a value previews the same from either
                // encoding. The length limit leaves room for the UTF-16 form of an 8 MiB UTF-8 text;
                // the UTF-8 size is held to 8 MiB below.
                const bool utf8 = databaseIsUtf8(connection);
                // A longer value makes SQLite fail with SQLITE_TOOBIG, which the handler below
                // turns into the limit sentence.
                sqlite3_limit(db, SQLITE_LIMIT_LENGTH, utf8 ? lengthLimit : 2 * lengthLimit);

                // Declared before the guard, so it is destroyed after the handler is removed. The
                // time starts here, after the connection was opened.
                FetchWatch watch{std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMilliseconds), job};
                ProgressGuard progress(db, &watch);

                const QString sql = fetchSql(schema, column, utf8);
                // The byte bound comes first because its placeholder stands in the SELECT part,
                // before those of the identity in WHERE.
                QList<SQLiteValue> values{SQLiteValue::integer(byteLimit)};
                values.append(row.identity);
                SQLiteStatement statement = connection->prepare(sql, values);
                if (!statement.step())
                    throw refusal("This row no longer exists. Refresh the table.");

                // Copied out before the second step, which ends the validity of the first row's
                // column data.
                const FetchedCell cell = fetchedCell(statement.handle());
                if (statement.step())
                    throw refusal("This identity matches multiple rows. Preview cannot select one safely.");
                job.throwIfCancelled();
                return render(cell.type, cell.total, cell.captured);
            } catch (const DatabaseError& error) {
                // Other database errors, an interrupted statement among them, pass through
                // unchanged.
                if (error.primaryCode() == SQLITE_TOOBIG)
                    throw refusal(limitSentence);
                throw;
            }
        },
        std::move(token));
}

CellPreview CellPreviewService::cachedPreview(const SQLiteValue& value) {
    switch (value.kind()) {
    case SQLiteValue::Kind::Null:
        return render(QStringLiteral("null"), 0, {});
    case SQLiteValue::Kind::Integer:
    case SQLiteValue::Kind::Real: {
        // A number is previewed as its display text, and its total length is that of the text.
        const QByteArray text = value.display().toUtf8();
        return render(value.kind() == SQLiteValue::Kind::Integer ? QStringLiteral("integer") : QStringLiteral("real"),
                      text.size(), text);
    }
    case SQLiteValue::Kind::Text:
        // The full size goes along with the bytes, so `render` can tell when it has to cut them.
        return render(QStringLiteral("text"), value.bytes().size(), value.bytes());
    case SQLiteValue::Kind::Blob:
        return render(QStringLiteral("blob"), value.bytes().size(), value.bytes());
    // These kinds do not carry the complete value, so they leave the switch for the error below,
    // and a preview needs `fetch`.
    case SQLiteValue::Kind::LargeText:
    case SQLiteValue::Kind::LargeBlob:
        break;
    }
    throw DatabaseError(QStringLiteral("The complete value must be fetched by row identity."), 1);
}

} // namespace orvik
