#pragma once

// Connections to the service made under another account's uid, as a local user would make them.
// The test runs as root and switches only its effective uid around connect(): the kernel takes
// the peer credentials at that moment, and the socket stays usable afterwards.

#include "service/service_harness.h"

#include <QFile>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kavro::test {

inline constexpr uid_t kNobody = 65534;
inline constexpr uid_t kOtherUser = 65533;

// A connected socket whose peer credentials name `uid`; -1 when the connection failed.
inline int connectAs(uid_t uid, const QString& path) {
    const QByteArray p = QFile::encodeName(path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, p.constData(), std::min<std::size_t>(p.size(), 107));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::seteuid(uid) != 0) {
        ::close(fd);
        return -1;
    }
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const bool restored = ::seteuid(0) == 0;
    if (!restored)
        qFatal("cannot return to root after connecting as %u", uid);
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); // as Qt's own sockets are
    return fd;
}

// While alive, the thread that made it acts as one login's process (the kernel's login uid,
// which a user's session and every user namespace started from it carry): connections it makes
// meanwhile are that login's, whatever uid they name. Needs root with CAP_AUDIT_CONTROL.
class LoginScope {
public:
    explicit LoginScope(uid_t login) {
        QFile f(QStringLiteral("/proc/self/loginuid"));
        if (f.open(QIODevice::ReadOnly))
            _before = f.readAll().trimmed();
        _ok = !_before.isEmpty() && write(QByteArray::number(login));
    }
    ~LoginScope() {
        if (_ok)
            write(_before);
    }
    bool ok() const { return _ok; }

private:
    static bool write(const QByteArray& value) {
        QFile f(QStringLiteral("/proc/self/loginuid"));
        return f.open(QIODevice::WriteOnly) && f.write(value) == value.size() && f.flush();
    }
    QByteArray _before;
    bool _ok = false;
};

// Resident memory of a process in KiB.
inline qint64 residentKiB(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').front().toLongLong();
    }
    return -1;
}

} // namespace kavro::test
