#pragma once

#include <QByteArray>
#include <QString>

namespace kavro::test {

// Absolute path of a built executable ("kavrovpn-service", "kavro").
QString binPath(const QString& name);

// Reads a file in full; an empty array when it cannot be read.
QByteArray readAll(const QString& path);
void writeAll(const QString& path, const QByteArray& data);

} // namespace kavro::test
