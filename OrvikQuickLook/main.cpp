// orvik-quicklook FILE: prints the plain-text summary of a SQLite database file, or the reason it
// cannot be summarized. Opens the file read-only and writes nothing.
#include "PreviewProvider.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Futures.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

using namespace orvik;

namespace {

// Writes the encoded bytes by count and not as a C string, so a NUL inside the text does not cut
// the line short.
void printLine(FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fputc('\n', stream);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    // The first argument is the program itself, so exactly one non-empty file name passes; other
    // calls end with 2, apart from the 1 of a failed summary.
    if (arguments.size() != 2 || arguments[1].isEmpty()) {
        printLine(stderr, QStringLiteral("Usage: orvik-quicklook FILE"));
        return 2;
    }
    quicklook::PreviewProvider provider;
    try {
        // Taking the result inside the try brings a failure of the summary to the handlers below.
        const quicklook::PreviewReply reply = finishedResult(provider.providePreview({arguments[1]}));
        printLine(stdout, QString::fromUtf8(reply.data()));
        return 0;
    } catch (const DatabaseError& error) {
        printLine(stderr, error.errorDescription());
    } catch (const FileError& error) {
        printLine(stderr, error.description());
    } catch (const std::exception& error) {
        printLine(stderr, QString::fromUtf8(error.what()));
    }
    // Each handler falls through to here once its reason is on stderr.
    return 1;
}
