#include "core/app_paths.h"

#include <QDir>
#include <stdexcept>

namespace kavro {

QString AppPaths::_dataDir;

namespace {

QString platformBase() {
#ifdef Q_OS_WIN
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    return local.isEmpty() ? QDir::tempPath() : local;
#else
    // XDG base directory rules: an unset or relative XDG_DATA_HOME is ignored.
    QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg;
    const QString home = QDir::homePath();
    if (!home.isEmpty() && home != QDir::rootPath())
        return home + QStringLiteral("/.local/share");
    return QDir::tempPath();
#endif
}

} // namespace

void AppPaths::init() {
    initAt(platformBase());
}

void AppPaths::initAt(const QString& base) {
    const QString dir = QDir::cleanPath(base + QStringLiteral("/KavroVPN"));
    if (!QDir().mkpath(dir))
        throw std::runtime_error("cannot create the data folder " + dir.toStdString());
    _dataDir = dir;
}

QString AppPaths::dataDir() {
    return _dataDir;
}

QString AppPaths::logsDir() {
    return _ensure(_dataDir + QStringLiteral("/logs"));
}

QString AppPaths::settingsFile() {
    return _dataDir + QStringLiteral("/settings.json");
}

QString AppPaths::secretsFile() {
    return _dataDir + QStringLiteral("/secrets.bin");
}

QString AppPaths::_ensure(const QString& path) {
    QDir().mkpath(path);
    return path;
}

} // namespace kavro
