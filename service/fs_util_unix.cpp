// The POSIX side of the service's files: modes, owners and descriptors that follow no link.
#include "fs_util.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavro {

namespace {

QString errnoText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool writeAllFd(int fd, QByteArrayView data) {
    const char* p = data.constData();
    qint64 left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

} // namespace

bool atomicWrite(const QString& path, QByteArrayView data, mode_t mode, QString* error) {
    QByteArray target = QFile::encodeName(path);
    QByteArray tmpl = target + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    auto failWith = [&](const QString& what) {
        if (error)
            *error = what + QStringLiteral(": ") + errnoText();
        return false;
    };
    if (fd < 0)
        return failWith(QStringLiteral("cannot create a temporary file beside ") + path);
    bool ok = ::fchmod(fd, mode) == 0 && writeAllFd(fd, data) && ::fsync(fd) == 0;
    int savedErrno = errno;
    ::close(fd);
    if (!ok || ::rename(tmpl.constData(), target.constData()) != 0) {
        if (ok)
            savedErrno = errno;
        ::unlink(tmpl.constData());
        errno = savedErrno;
        return failWith(QStringLiteral("cannot write ") + path);
    }
    // The rename itself must reach the disk too.
    QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
    int dfd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool ensureDir(const QString& path, mode_t mode, QString* why) {
    QFileInfo info(path);
    if (info.isDir())
        return true;
    if (!QDir().mkpath(info.absolutePath())) {
        *why = QStringLiteral("cannot create ") + info.absolutePath();
        return false;
    }
    if (::mkdir(QFile::encodeName(path).constData(), mode) == 0) {
        // mkdir honours the umask; the mode asked for is the mode meant.
        ::chmod(QFile::encodeName(path).constData(), mode);
        return true;
    }
    if (errno == EEXIST && QFileInfo(path).isDir())
        return true;
    *why = QStringLiteral("cannot create ") + path + QStringLiteral(": ") + errnoText();
    return false;
}

std::optional<QString> unsafeDirReason(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("cannot inspect it: ") + errnoText();
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("it is not a folder (a symlink or another kind of file)");
    if (st.st_uid != ::geteuid())
        return QStringLiteral("it belongs to uid %1, not to the service's uid %2")
            .arg(st.st_uid)
            .arg(::geteuid());
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("other accounts may write to it (mode %1)")
            .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return std::nullopt;
}

std::optional<QByteArray> readPrivateFile(const QString& path, qint64 maxSize, QString* error) {
    error->clear();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            *error = QStringLiteral("cannot open: ") + errnoText();
        return std::nullopt;
    }
    struct stat st {};
    QByteArray data;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = QStringLiteral("not a regular file");
    } else if (st.st_size > maxSize) {
        *error = QStringLiteral("larger than %1 bytes").arg(maxSize);
    } else {
        data.resize(static_cast<qsizetype>(st.st_size));
        qsizetype got = 0;
        while (got < data.size()) {
            const ssize_t n = ::read(fd, data.data() + got, static_cast<size_t>(data.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += n;
        }
        if (got != data.size())
            *error = QStringLiteral("short read: ") + errnoText();
    }
    ::close(fd);
    if (!error->isEmpty())
        return std::nullopt;
    return data;
}

} // namespace kavro
