/*
 * Passes file paths from a later program start to the one already running, over a local socket.
 * Call handOff first and listen only when it returns false, since listen may replace a socket file
 * it finds in use. On the running side accept checks each peer's user, and read waits for a whole
 * line of JSON, answers it, and then signals the paths.
 */
#include "Orvik/Shell/SingleInstance.h"

#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Paths.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace orvik {

namespace {

// One request is a JSON array of paths on one line; the answer is "ok" on one line.
constexpr qint64 requestLimit = 1024 * 1024;

// The kernel supplies the peer's user id, so nothing the peer sends can change the answer; a
// failed query counts as another user.
bool peerIsSameUser(qintptr descriptor) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == getuid();
}

} // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent) : QObject(parent), folder_(std::move(folder)) {
    if (folder_.isEmpty()) {
        try {
            folder_ = privateTemporaryFolder();
        } catch (const FileError&) {
            // An empty folder leaves socketPath_ empty, and handOff and listen then return false.
            folder_.clear();
        }
    }
    if (!folder_.isEmpty())
        socketPath_ = QDir(folder_).filePath(QStringLiteral("instance.socket"));
}

SingleInstance::~SingleInstance() {
    if (server_)
        server_->close(); // also removes the socket file
}

bool SingleInstance::handOff(const QStringList& paths, int timeoutMilliseconds) const {
    if (socketPath_.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(timeoutMilliseconds))
        return false;
    QJsonArray list;
    for (const QString& path : paths)
        list.append(QFileInfo(path).absoluteFilePath());
    // Compact JSON escapes line breaks inside strings, so the added newline is the only one and
    // marks the end of the request.
    socket.write(QJsonDocument(list).toJson(QJsonDocument::Compact) + '\n');
    if (!socket.waitForBytesWritten(timeoutMilliseconds))
        return false;
    // The timeout applies to each wait on its own, so the whole call can take longer than
    // timeoutMilliseconds.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(timeoutMilliseconds))
            return false;
    }
    return socket.readLine().trimmed() == "ok";
}

bool SingleInstance::listen() {
    if (server_)
        return server_->isListening();
    if (socketPath_.isEmpty())
        return false;
    try {
        makePrivateFolder(folder_, true);
    } catch (const FileError&) {
        return false;
    }
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
    if (server_->listen(socketPath_))
        return true;
    // Nobody answered on the socket (the caller tried handOff first): it was left by a program
    // that ended.
    if (server_->serverError() == QAbstractSocket::AddressInUseError) {
        QLocalServer::removeServer(socketPath_);
        if (server_->listen(socketPath_))
            return true;
    }
    return false;
}

bool SingleInstance::isListening() const { return server_ && server_->isListening(); }

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsSameUser(socket->socketDescriptor())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        // Bytes that arrived before readyRead was connected raise no new signal, so read them now.
        if (socket->bytesAvailable() > 0)
            read(socket);
    }
}

void SingleInstance::read(QLocalSocket* socket) {
    // A request may come in pieces, so an unfinished line just waits for the next readyRead, up to
    // requestLimit bytes.
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > requestLimit)
            socket->abort();
        return;
    }
    const QByteArray line = socket->readLine(requestLimit);
    const QJsonDocument document = QJsonDocument::fromJson(line);
    if (!document.isArray()) {
        socket->abort();
        return;
    }
    QStringList paths;
    for (const QJsonValue& value : document.array()) {
        if (value.isString())
            paths.append(value.toString());
    }
    // The receipt goes out before the signal, so slow receivers of filesReceived don't make the
    // sender run into its timeout.
    socket->write("ok\n");
    socket->flush();
    socket->disconnectFromServer();
    Q_EMIT filesReceived(paths);
}

} // namespace orvik
