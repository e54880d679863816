#pragma once

#include "support/test_util.h"

#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace kavro::test {

// A system bus of the test's own (dbus-daemon on a socket in a temporary folder) that lets
// anyone own any name; a service is pointed at it through DBUS_SYSTEM_BUS_ADDRESS.
class PrivateBus {
public:
    // The bus's address, or empty when dbus-daemon cannot start.
    QString start() {
        // Every account reaches it, as every account reaches the real one (polkitd, for one,
        // runs as an account of its own).
        QFile::setPermissions(_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                               QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                               QFileDevice::ExeOther);
        const QString config = _dir.filePath(QStringLiteral("bus.conf"));
        test::writeAll(config, QStringLiteral("<busconfig><type>system</type>"
                                              "<listen>unix:path=%1/bus</listen>"
                                              "<auth>EXTERNAL</auth><policy context=\"default\">"
                                              "<allow user=\"*\"/><allow own=\"*\"/>"
                                              "<allow send_destination=\"*\"/>"
                                              "<allow receive_sender=\"*\"/></policy></busconfig>")
                                   .arg(_dir.path())
                                   .toUtf8());
        _daemon.start(QStringLiteral("dbus-daemon"),
                      {"--config-file=" + config, "--nofork", "--nopidfile", "--print-address"});
        if (!_daemon.waitForReadyRead(5000))
            return {};
        return QString::fromLatin1(_daemon.readLine()).trimmed();
    }
    ~PrivateBus() {
        _daemon.kill();
        _daemon.waitForFinished(3000);
    }

private:
    QTemporaryDir _dir;
    QProcess _daemon;
};

} // namespace kavro::test
