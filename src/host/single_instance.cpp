#include "host/single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QWidget>

namespace kavro {

namespace {

constexpr char kRequest[] = "show\n";
constexpr char kReply[] = "ok\n";

} // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent), _folder(folder.isEmpty() ? defaultFolder() : std::move(folder)) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultFolder() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        dir = QDir::tempPath();
    return dir;
}

void SingleInstance::bringToFront(QWidget* window) {
    if (!window)
        return;
    window->showNormal();
    window->raise();
    window->activateWindow();
}

SingleInstance::Claim SingleInstance::claim() {
    QDir().mkpath(_folder);
    _lock = std::make_unique<QLockFile>(_folder + QStringLiteral("/KavroVPN.lock"));
    _lock->setStaleLockTime(0); // held for the whole run; only a dead holder loses it
    if (!_lock->tryLock(0)) {
        if (_lock->error() != QLockFile::LockFailedError)
            return Claim::unprotected;
        // The first copy may still be starting; give it a moment to listen.
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (_askFirstToShow())
                break;
            QThread::msleep(100);
        }
        return Claim::another;
    }
    const QString name = _folder + QStringLiteral("/KavroVPN.socket");
    QLocalServer::removeServer(name); // left behind by a copy that crashed
    _server = std::make_unique<QLocalServer>();
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!_server->listen(name))
        return Claim::first; // the lock still keeps a second copy out
    connect(_server.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = _server->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                if (!peer->canReadLine())
                    return;
                if (peer->readLine(64) == kRequest) {
                    emit activationRequested();
                    peer->write(kReply);
                    peer->flush();
                }
                peer->disconnectFromServer();
            });
        }
    });
    return Claim::first;
}

bool SingleInstance::_askFirstToShow() {
    QLocalSocket socket;
    socket.connectToServer(_folder + QStringLiteral("/KavroVPN.socket"));
    if (!socket.waitForConnected(500))
        return false;
    socket.write(kRequest);
    socket.flush();
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(2000))
            return false;
    }
    return socket.readLine(64) == kReply;
}

} // namespace kavro
