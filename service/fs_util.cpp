#include "fs_util.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavro {

namespace {

QString errnoText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool writeAllFd(int fd, const QByteArray& data) {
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

bool atomicWrite(const QString& path, const QByteArray& data, mode_t mode, QString* error) {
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

QString setAside(const QString& path, const QString& reason) {
    QString stamp =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmsszzz'Z'"));
    QString aside = path + QStringLiteral(".corrupt-") + stamp;
    bool moved =
        ::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) == 0;
    if (moved) {
        std::fprintf(stderr, "kavrovpn-service: %s is unreadable (%s); moved aside to %s\n",
                     qPrintable(path), qPrintable(reason), qPrintable(aside));
    } else {
        std::fprintf(stderr,
                     "kavrovpn-service: %s is unreadable (%s) and could not be moved aside: %s\n",
                     qPrintable(path), qPrintable(reason), qPrintable(errnoText()));
        aside.clear();
    }
    std::fflush(stderr);
    return aside;
}

bool ensureDir(const QString& path, mode_t mode) {
    QFileInfo info(path);
    if (info.isDir())
        return true;
    if (!QDir().mkpath(info.absolutePath()))
        return false;
    if (::mkdir(QFile::encodeName(path).constData(), mode) == 0) {
        // mkdir honours the umask; the mode asked for is the mode meant.
        ::chmod(QFile::encodeName(path).constData(), mode);
        return true;
    }
    return errno == EEXIST && QFileInfo(path).isDir();
}

} // namespace kavro
