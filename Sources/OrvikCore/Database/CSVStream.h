#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace orvik {

// The text encoding of a CSV file.
enum class CSVEncoding { utf8, latin1 };

struct CSVEncodingRow {
    CSVEncoding encoding;
    QStringView title;
};

// Every encoding in the order pickers list them, with the name they show.
inline constexpr std::array<CSVEncodingRow, 2> csvEncodings{{
    {CSVEncoding::utf8, u"UTF-8"},
    {CSVEncoding::latin1, u"Latin-1"},
}};

// The dialect of a CSV file: one delimiter byte, double-quote quoting, LF, CR LF or CR line ends.
struct CSVOptions {
    std::uint8_t delimiter = ',';
    // The first record names the columns (read by the callers, not by the stream).
    bool header = true;
    CSVEncoding encoding = CSVEncoding::utf8;

    friend bool operator==(const CSVOptions&, const CSVOptions&) = default;
};

// One record of a CSV file as UTF-8 bytes (a Latin-1 file's bytes converted), its fields one
// after another. Reading the next record into the same object reuses its storage.
class CSVRecord {
public:
    qsizetype size() const { return static_cast<qsizetype>(ends_.size()); }
    bool isEmpty() const { return ends_.empty(); }
    // The bytes of one field: valid UTF-8, every U+FEFF kept.
    QByteArrayView field(qsizetype index) const {
        const qsizetype start = index == 0 ? 0 : ends_[static_cast<std::size_t>(index - 1)];
        return QByteArrayView(bytes_).sliced(start, ends_[static_cast<std::size_t>(index)] - start);
    }
    // The fields as text.
    QStringList texts() const;

private:
    friend class CSVStream;
    QByteArray bytes_;
    std::vector<qsizetype> ends_;
};

// One pass over one CSV file, a record at a time, within the limits its caller chooses. The file
// is read in 64 KiB chunks and never whole. The byte-order mark of a UTF-8 file, the three bytes
// EF BB BF at its very start, is no part of any field and is skipped; every other U+FEFF is text
// (a Latin-1 file has no mark: those bytes are three characters there). Refusals are
// DatabaseError code 1; a cancelled calling task (CancellationToken::current) stops the read with
// Cancelled, checked before every record and at least once per chunk.
class CSVStream {
public:
    static constexpr qsizetype chunkBytes = 65536;
    static constexpr qsizetype defaultFieldBytes = 16 * 1024 * 1024;

    // Opens `path` read-only. Anything but a regular file (a FIFO would block the reader for ever)
    // is refused with "Choose a regular CSV file."; other open failures are the file system's.
    CSVStream(const QString& path, CSVOptions options, qsizetype maxColumns,
              qsizetype maxFieldBytes = defaultFieldBytes,
              qsizetype maxRowBytes = std::numeric_limits<qsizetype>::max());
    ~CSVStream();
    CSVStream(const CSVStream&) = delete;
    CSVStream& operator=(const CSVStream&) = delete;

    const CSVOptions& options() const { return options_; }

    // Reads the next record (at least one field) into `record`; false at the end of the input.
    // Not to be used again after it has thrown.
    bool next(CSVRecord& record);
    // The same, as text: the next record, or none at the end of the input.
    std::optional<QStringList> next();

private:
    // The next byte, or -1 at the end of the input.
    int byte();
    void fill();
    // Ends the field that starts at `start` of `record`'s bytes: checks it as UTF-8 or converts it
    // from Latin-1.
    void endField(CSVRecord& record, qsizetype start) const;
    // Appends to `bytes` the run of ordinary bytes that follows in the current chunk (inside
    // quotes when `quoted`), as far as the row's and the field's limits allow, and counts it in
    // `rowBytes`; the byte that ends the run goes through next() on its own.
    void appendOrdinaryRun(QByteArray& bytes, bool quoted, qsizetype fieldSize, qsizetype& rowBytes);

    int fd_ = -1;
    QString path_;
    CSVOptions options_;
    std::vector<char> buffer_;
    std::size_t index_ = 0;
    std::size_t size_ = 0;
    bool eof_ = false;
    int pending_ = -1;
    qsizetype maxColumns_;
    qsizetype maxFieldBytes_;
    qsizetype maxRowBytes_;
    // The record of next() as text; kept between records so that its storage is reused.
    CSVRecord record_;
};

} // namespace orvik
