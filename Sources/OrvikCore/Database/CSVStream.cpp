/*
 * Reads a CSV file one record at a time through a buffer and hands out each field as UTF-8. The
 * constructor leaves the descriptor at the first byte of the first field; `next` then decides byte
 * by byte what is quoted, what ends a field and what ends the record, while longer stretches of
 * plain text are copied in one go. A record keeps its fields back to back in one byte array, with
 * the end of each noted separately. A byte read ahead waits in `pending_` for the next read, even
 * across records. Size limits are checked during reading, so an oversized record fails before it
 * is held whole.
 */
#include "OrvikCore/Database/CSVStream.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Utf8.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik {

namespace {

// Kept as int to compare directly with the result of `byte`, which is 0 to 255, or -1 at the end.
constexpr int quote = '"';
constexpr int lineFeed = '\n';
constexpr int carriageReturn = '\r';
constexpr QByteArrayView byteOrderMark("\xEF\xBB\xBF");

[[noreturn]] void refuse(const QString& detail) {
    throw DatabaseError(detail, 1);
}

[[noreturn]] void refuseWidth() {
    refuse(QStringLiteral("CSV row exceeds its field/byte limit."));
}

} // namespace

CSVStream::CSVStream(const QString& path, CSVOptions options, qsizetype maxColumns, qsizetype maxFieldBytes,
                     qsizetype maxRowBytes)
    : options_(options), maxColumns_(maxColumns), maxFieldBytes_(maxFieldBytes), maxRowBytes_(maxRowBytes) {
    path_ = path;
    // Non-blocking for the open alone: opening a FIFO without a writer would otherwise wait.
    const QByteArray native = QFile::encodeName(path);
    FileDescriptor fd(::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.isValid())
        throw FileError::fromErrno(errno, QStringLiteral("open"), path);
    struct stat status {};
    // Asked of the open descriptor, not the path, so the file checked is the one that will be
    // read.
    if (::fstat(fd.get(), &status) != 0)
        throw FileError::fromErrno(errno, QStringLiteral("read"), path);
    if (!S_ISREG(status.st_mode))
        refuse(QStringLiteral("Choose a regular CSV file."));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw FileError::fromErrno(errno, QStringLiteral("read"), path);
    // A UTF-8 file's byte-order mark is no part of its first field: reading starts after it.
    if (options_.encoding == CSVEncoding::utf8) {
        char head[3];
        ssize_t count;
        do {
            // `pread` leaves the file position alone, so a file without the mark is still read
            // from its first byte. A file shorter than three bytes simply does not match.
            count = ::pread(fd.get(), head, sizeof head, 0);
        } while (count < 0 && errno == EINTR);
        if (count < 0)
            throw FileError::fromErrno(errno, QStringLiteral("read"), path);
        if (QByteArrayView(head, count) == byteOrderMark && ::lseek(fd.get(), count, SEEK_SET) != count)
            throw FileError::fromErrno(errno, QStringLiteral("read"), path);
    }
    buffer_.resize(static_cast<std::size_t>(chunkBytes));
    // Handed over last: when a constructor throws, the class's destructor does not run, so until
    // here the local owner has to close the descriptor.
    fd_ = fd.release();
}

CSVStream::~CSVStream() {
    if (fd_ >= 0)
        ::close(fd_);
}

// Replaces the whole buffer, so it may run only once every byte in it was taken. A size of 0
// afterwards means the end of the file.
void CSVStream::fill() {
    CancellationToken::checkCurrent();
    ssize_t count;
    do {
        count = ::read(fd_, buffer_.data(), buffer_.size());
    } while (count < 0 && errno == EINTR);
    if (count < 0)
        throw FileError::fromErrno(errno, QStringLiteral("read"), path_);
    index_ = 0;
    size_ = static_cast<std::size_t>(count);
}

inline int CSVStream::byte() {
    if (pending_ >= 0) {
        const int result = pending_;
        pending_ = -1;
        return result;
    }
    if (index_ == size_) {
        fill();
        if (size_ == 0) {
            eof_ = true;
            return -1;
        }
    }
    // The cast keeps a byte such as 0xFF at 255; as a negative char it could pass for the end of
    // the file.
    return static_cast<unsigned char>(buffer_[index_++]);
}

// The field must be the last thing in `bytes`, from `start` to the end. It is checked whole, so a
// character split between two buffer fills is judged after its parts were joined.
void CSVStream::endField(CSVRecord& record, qsizetype start) const {
    QByteArray& bytes = record.bytes_;
    const qsizetype size = bytes.size() - start;
    if (options_.encoding == CSVEncoding::utf8) {
        if (!isStrictUtf8(reinterpret_cast<const unsigned char*>(bytes.constData()) + start, size))
            refuse(QStringLiteral("The CSV encoding is invalid. Choose the matching encoding."));
        return;
    }
    // Latin-1: every byte from 0x80 up becomes two bytes of UTF-8, converted in place from the end.
    const auto high = static_cast<qsizetype>(
        std::count_if(bytes.cbegin() + start, bytes.cend(), [](char b) { return static_cast<unsigned char>(b) >= 0x80; }));
    if (high == 0)
        return;
    bytes.resize(bytes.size() + high);
    char* const data = bytes.data();
    qsizetype to = bytes.size();
    // Going backwards, the write position never falls below the unread bytes. For example 0xE9
    // becomes 0xC3 0xA9: the low six bits 0x29 give 0xA9, the top two bits 3 give 0xC3.
    for (qsizetype from = start + size; from > start;) {
        const auto b = static_cast<unsigned char>(data[--from]);
        if (b < 0x80) {
            data[--to] = static_cast<char>(b);
        } else {
            data[--to] = static_cast<char>(0x80 | (b & 0x3F));
            data[--to] = static_cast<char>(0xC0 | (b >> 6));
        }
    }
}

// Only a shortcut: wherever it copies nothing, `next` goes on byte by byte with the same result. A
// quote does not stop an unquoted run, because the caller has just appended a byte and a quote
// opens quoting only in an empty field.
void CSVStream::appendOrdinaryRun(QByteArray& bytes, bool quoted, qsizetype fieldSize, qsizetype& rowBytes) {
    if (pending_ >= 0 || index_ == size_)
        return;
    // Stops at the nearer limit and leaves the refusal to `next`: with 98 of 100 row bytes used it
    // copies at most 2, and the next byte counted makes 101.
    const qsizetype room = std::min(maxRowBytes_ - rowBytes, maxFieldBytes_ - fieldSize);
    if (room <= 0)
        return;
    const int delimiter = options_.delimiter;
    const char* start = buffer_.data() + index_;
    const std::size_t available = std::min(size_ - index_, static_cast<std::size_t>(room));
    std::size_t run = 0;
    if (quoted) {
        // Inside quotes only a quote matters; delimiters and line breaks are copied as data.
        const void* found = std::memchr(start, quote, available);
        run = found ? static_cast<std::size_t>(static_cast<const char*>(found) - start) : available;
    } else {
        while (run < available) {
            const int b = static_cast<unsigned char>(start[run]);
            if (b == delimiter || b == lineFeed || b == carriageReturn)
                break;
            ++run;
        }
    }
    if (run == 0)
        return;
    bytes.append(start, static_cast<qsizetype>(run));
    rowBytes += static_cast<qsizetype>(run);
    index_ += run;
}

// A line end as the file's last byte yields no extra record, while an empty line yields a record
// with one empty field.
bool CSVStream::next(CSVRecord& record) {
    QByteArray& bytes = record.bytes_;
    bytes.resize(0); // keeps the storage, unlike clear()
    record.ends_.clear();
    if (eof_)
        return false;
    CancellationToken::checkCurrent();
    int c = byte();
    if (c < 0)
        return false;

    const int delimiter = options_.delimiter;
    const auto columns = [&] { return static_cast<qsizetype>(record.ends_.size()); };
    // Where the field being read starts in `bytes`.
    qsizetype fieldStart = 0;
    const auto fieldSize = [&] { return bytes.size() - fieldStart; };
    bool quoted = false;
    qsizetype rowBytes = 0;

    const auto appendRun = [&] { appendOrdinaryRun(bytes, quoted, fieldSize(), rowBytes); };
    const auto finishField = [&] {
        endField(record, fieldStart);
        record.ends_.push_back(bytes.size());
        fieldStart = bytes.size();
    };

    while (true) {
        // Delimiters, opening quotes and the line end count towards the row limit too, not just
        // the field contents.
        ++rowBytes;
        if (rowBytes > maxRowBytes_ || columns() >= maxColumns_)
            refuseWidth();
        if (quoted) {
            if (c == quote) {
                // Ends the quotes or, doubled, stands for one quote.
                const int following = byte();
                if (following == quote) {
                    bytes.append(char(quote));
                } else {
                    quoted = false;
                    // At the end of the file this stores -1, which is the same as nothing pending;
                    // `byte` then meets the end again.
                    pending_ = following;
                }
            } else {
                bytes.append(char(c));
                appendRun();
            }
        } else if (c == quote && fieldSize() == 0) {
            // Past a field's first byte a quote is ordinary text: ab"c keeps it.
            quoted = true;
        } else if (c == delimiter) {
            finishField();
        } else if (c == lineFeed) {
            break;
        } else if (c == carriageReturn) {
            const int following = byte();
            // A line feed after the carriage return belongs to the same line end and is dropped;
            // any other byte opens the next record.
            if (following >= 0 && following != lineFeed)
                pending_ = following;
            break;
        } else {
            bytes.append(char(c));
            appendRun();
        }
        // Measured in the file's own bytes, before `endField` converts: a Latin-1 field may grow
        // to twice the limit.
        if (fieldSize() > maxFieldBytes_)
            refuse(QStringLiteral("A CSV field exceeds the %1-byte import limit.").arg(maxFieldBytes_));
        c = byte();
        if (c < 0) {
            // A last record without a line end is still complete, unless its quotes are open.
            if (quoted)
                refuse(QStringLiteral("The CSV contains an unterminated quoted field."));
            break;
        }
    }
    // Catches a delimiter at the very end of the file, which the check in the loop does not see:
    // with a limit of 3, a,b,c, has three finished fields and a fourth due.
    if (columns() >= maxColumns_)
        refuseWidth();
    finishField();
    return true;
}

std::optional<QStringList> CSVStream::next() {
    if (!next(record_))
        return std::nullopt;
    return record_.texts();
}

QStringList CSVRecord::texts() const {
    QStringList result;
    result.reserve(size());
    // `endField` has already brought both encodings to UTF-8, so one conversion serves here.
    for (qsizetype index = 0; index < size(); ++index)
        result.append(textFromUtf8(field(index)));
    return result;
}

} // namespace orvik
