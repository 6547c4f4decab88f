/*
 * Turns the reader's summary of a file into a plain-text reply titled with the file's name,
 * encoding the summary only when data is called.
 */
#include "PreviewProvider.h"

#include <QFileInfo>

namespace orvik::quicklook {

QFuture<PreviewReply> PreviewProvider::providePreview(const PreviewRequest& request) {
    const QString path = request.filePath;
    return reader_.preview(path).then([path](const QString& summary) {
        PreviewReply reply;
        reply.title = QFileInfo(path).fileName();
        reply.data = [summary] { return summary.toUtf8(); };
        return reply;
    });
}

} // namespace orvik::quicklook
