#pragma once

#include "OrvikCore/Database/DatabaseReader.h"

#include <QByteArray>
#include <QFuture>
#include <QSize>
#include <QString>

#include <functional>

namespace orvik::quicklook {

// A request to preview one file.
struct PreviewRequest {
    QString filePath;
};

// The answer to a preview request: plain text whose bytes are made when the host asks for them.
struct PreviewReply {
    QString contentType = QStringLiteral("text/plain");
    QSize contentSize{650, 460};
    QString title;
    QString stringEncoding = QStringLiteral("UTF-8");
    std::function<QByteArray()> data;
};

// Answers preview requests for SQLite files with the reader's plain-text summary. Requests given
// to one provider are summarized one at a time; each opens and closes its own read-only
// connection and writes nothing.
class PreviewProvider {
public:
    // The reply, or the summary's error (a DatabaseError) unchanged.
    QFuture<PreviewReply> providePreview(const PreviewRequest& request);

private:
    DatabaseReader reader_;
};

} // namespace orvik::quicklook
