#include "fs_util.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <cstdio>

namespace kavro {

QString setAside(const QString& path, const QString& reason) {
    QString stamp =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmsszzz'Z'"));
    QString aside = path + QStringLiteral(".corrupt-") + stamp;
    QFile file(path);
    if (file.rename(aside)) {
        std::fprintf(stderr, "kavrovpn-service: %s is unreadable (%s); moved aside to %s\n",
                     qPrintable(path), qPrintable(reason), qPrintable(aside));
    } else {
        std::fprintf(stderr,
                     "kavrovpn-service: %s is unreadable (%s) and could not be moved aside: %s\n",
                     qPrintable(path), qPrintable(reason), qPrintable(file.errorString()));
        aside.clear();
    }
    std::fflush(stderr);
    return aside;
}

bool ensureSafeDir(const QString& path, mode_t mode, QString* error) {
    if (!ensureDir(path, mode, error))
        return false;
    if (auto reason = unsafeDirReason(path)) {
        *error = path + QStringLiteral(" is not safe to use: ") + *reason;
        return false;
    }
    return true;
}

bool checkStateDir(const QString& path, QString* error) {
    if (!ensureSafeDir(path, 0700, error))
        return false;
    QDirIterator it(path, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString sub = it.next();
        if (auto reason = unsafeDirReason(sub)) {
            *error = sub + QStringLiteral(" is not safe to use: ") + *reason;
            return false;
        }
    }
    return true;
}

} // namespace kavro
