/*
 * Finds built executables in a folder fixed at compile time and reads or writes whole files, a
 * failed open giving empty data or no write.
 */
#include "support/test_util.h"

#include <QFile>

namespace kavro::test {

QString binPath(const QString& name) {
    return QStringLiteral(KAVRO_BIN_DIR "/") + name;
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& data) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(data);
}

} // namespace kavro::test
