// The Unix socket's end of the server: the listening socket, accepting, and who the peer is.
#include "fs_util.h"
#include "server.h"

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kavro {

namespace {

constexpr int kResumeAcceptMs = 100;

std::optional<Caller> peerOf(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::nullopt;
    Caller caller;
    caller.uid = cred.uid;
    caller.pid = cred.pid;
    caller.login = cred.uid;
    // Unset (all ones) outside a login, or unreadable when the peer is already gone.
    QFile f(QStringLiteral("/proc/%1/loginuid").arg(cred.pid));
    if (f.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const uint login = f.read(16).trimmed().toUInt(&ok);
        if (ok && login != static_cast<uint>(-1))
            caller.login = static_cast<AccountId>(login);
    }
    return caller;
}

} // namespace

struct Server::Listener {
    Server* server;
    int fd;
    QByteArray path;
    QSocketNotifier notifier;
    QTimer resume; // accepting again after the process ran out of descriptors

    Listener(Server* owner, int listenFd, QByteArray socketPath)
        : server(owner), fd(listenFd), path(std::move(socketPath)),
          notifier(listenFd, QSocketNotifier::Read) {
        resume.setSingleShot(true);
        QObject::connect(&resume, &QTimer::timeout, &notifier, [this] {
            notifier.setEnabled(true);
            accept();
        });
        QObject::connect(&notifier, &QSocketNotifier::activated, &resume, [this] { accept(); });
    }
    ~Listener() {
        ::close(fd);
        ::unlink(path.constData());
    }
    void accept();
};

Server::Server(const Limits& limits, QObject* parent) : QObject(parent), _limits(limits) {}

Server::~Server() = default;

bool Server::listen(const QString& path, QString* error) {
    const QString dir = QFileInfo(path).absolutePath();
    if (!ensureSafeDir(dir, 0755, error))
        return false;
    const QByteArray encoded = QFile::encodeName(path);
    sockaddr_un addr{};
    if (encoded.size() >= static_cast<qsizetype>(sizeof addr.sun_path)) {
        *error = QStringLiteral("socket path too long: ") + path;
        return false;
    }
    struct stat st {};
    if (::lstat(encoded.constData(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = path + QStringLiteral(" exists and is not a socket");
            return false;
        }
        if (serviceAnswers(path)) {
            *error = QStringLiteral("another service already listens on ") + path;
            return false;
        }
        ::unlink(encoded.constData()); // a stale socket of a service that ended
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error =
            QStringLiteral("cannot create a socket: ") + QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, encoded.constData(), static_cast<std::size_t>(encoded.size()));
    // Any local user may talk to the service (clients decide whether to trust it, and each
    // request is checked against the caller's uid). The mode comes from the umask at bind time,
    // so no chmod ever follows a path.
    const mode_t oldMask = ::umask(0111);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const int bindErrno = errno;
    ::umask(oldMask);
    if (!bound || ::listen(fd, 128) != 0) {
        *error = QStringLiteral("cannot listen on ") + path + QStringLiteral(": ") +
                 QString::fromLocal8Bit(strerror(bound ? errno : bindErrno));
        ::close(fd);
        return false;
    }
    _listener = std::make_unique<Listener>(this, fd, encoded);
    return true;
}

void Server::Listener::accept() {
    while (true) {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client >= 0) {
            if (const auto caller = peerOf(client))
                server->admit(client, *caller);
            else
                release(client);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        // Out of descriptors or memory: the listener stays; accepting resumes a moment later.
        std::fprintf(stderr, "kavrovpn-service: accept failed (%s); retrying shortly\n",
                     strerror(errno));
        std::fflush(stderr);
        notifier.setEnabled(false);
        resume.start(kResumeAcceptMs);
        return;
    }
}

void Server::refuse(qintptr handle, const std::string& line) {
    const int fd = static_cast<int>(handle);
    [[maybe_unused]] auto n = ::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(fd);
}

void Server::release(qintptr handle) {
    ::close(static_cast<int>(handle));
}

} // namespace kavro
