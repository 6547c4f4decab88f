#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;
class QLocalSocket;

namespace orvik {

// Keeps one running program per user. The first `orvik` listens on a local socket in a private
// folder (0700) of its user; a later `orvik FILE…` hands its files over that socket and exits.
// The listener only accepts peers that run as the same user.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `folder` holds the socket; by default the private temporary folder of the user.
    explicit SingleInstance(QString folder = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    QString socketPath() const { return socketPath_; }

    // Hands the paths (made absolute) to a running instance and waits for its receipt; false
    // when none answers. An empty list asks it to show itself.
    bool handOff(const QStringList& paths, int timeoutMilliseconds = 3000) const;
    // Starts listening; a stale socket of a program that ended is replaced. False on failure.
    bool listen();
    bool isListening() const;

Q_SIGNALS:
    // A second instance handed these files over (empty: it only asked to be shown).
    void filesReceived(const QStringList& paths);

private:
    void accept();
    void read(QLocalSocket* socket);

    QString folder_;
    QString socketPath_;
    QLocalServer* server_ = nullptr;
};

} // namespace orvik
