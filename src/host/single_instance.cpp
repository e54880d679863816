#include "host/single_instance.h"

#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>
#include <QWidget>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace kavro {

namespace {

constexpr char kRequest[] = "show\n";
constexpr char kReply[] = "ok\n";
constexpr int kMaxLine = 64;

// The socket address of `path`; false when the path does not fit.
bool addressOf(const QString& path, sockaddr_un& address) {
    const QByteArray bytes = QFile::encodeName(path);
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (bytes.size() >= qsizetype(sizeof address.sun_path))
        return false;
    std::memcpy(address.sun_path, bytes.constData(), std::size_t(bytes.size()));
    return true;
}

} // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent), _folder(folder.isEmpty() ? defaultFolder() : std::move(folder)) {}

SingleInstance::~SingleInstance() {
    while (!_peers.empty())
        _drop(_peers.begin()->first);
    _accepting.reset();
    if (_listener >= 0)
        ::close(_listener);
}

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
    _listen(_folder + QStringLiteral("/KavroVPN.socket")); // if not, the lock still guards
    return Claim::first;
}

bool SingleInstance::_listen(const QString& path) {
    sockaddr_un address{};
    if (!addressOf(path, address))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    ::unlink(address.sun_path); // left behind by a copy that crashed
    // Only this user may ask: the socket is made private before anyone can connect.
    const mode_t old = ::umask(0077);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::umask(old);
    if (!bound || ::listen(fd, 4) != 0) {
        ::close(fd);
        return false;
    }
    _listener = fd;
    _accepting = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(_accepting.get(), &QSocketNotifier::activated, this, [this] { _accept(); });
    return true;
}

void SingleInstance::_accept() {
    for (;;) {
        const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        Peer& peer = _peers[fd];
        peer.notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(peer.notifier.get(), &QSocketNotifier::activated, this, [this, fd] { _read(fd); });
    }
}

void SingleInstance::_read(int fd) {
    Peer& peer = _peers.at(fd);
    char buffer[kMaxLine];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got > 0)
        peer.line.append(buffer, got);
    const bool complete = peer.line.contains('\n');
    if (got > 0 && !complete && peer.line.size() < kMaxLine)
        return;
    // A whole line, an end or an error: this peer gets its one answer, if any, and goes.
    if (peer.line == kRequest) {
        emit activationRequested();
        [[maybe_unused]] const ssize_t sent = ::send(fd, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
    }
    _drop(fd);
}

void SingleInstance::_drop(int fd) {
    auto it = _peers.find(fd);
    if (it == _peers.end())
        return;
    it->second.notifier.reset();
    _peers.erase(it);
    ::close(fd);
}

bool SingleInstance::_askFirstToShow() {
    sockaddr_un address{};
    if (!addressOf(_folder + QStringLiteral("/KavroVPN.socket"), address))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // A first copy that hangs must not hang this one.
    const timeval wait{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    QByteArray reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == ssize_t(sizeof kRequest - 1)) {
        char buffer[kMaxLine];
        while (!reply.contains('\n') && reply.size() < kMaxLine) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0)
                break;
            reply.append(buffer, got);
        }
    }
    ::close(fd);
    return reply == kReply;
}

} // namespace kavro
