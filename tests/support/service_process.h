#pragma once

#include "tunnel/pipe_transport.h"

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace kavro::test {

// The real kavrovpn-service binary on a socket and state folder of the test's own.
class ServiceProcess {
public:
    explicit ServiceProcess(QStringList extraArgs = {"--sim-step-ms", "100", "--stats-ms", "100"});
    // `launcher` runs the service (for example inside a network namespace).
    ServiceProcess(QStringList extraArgs, QString driver, QStringList launcher);
    ~ServiceProcess();

    bool start(); // waits until it listens
    void kill();  // dies at once, as a crash would
    bool stop();  // SIGTERM; true when it then ended cleanly with code 0
    QString socketPath() const { return _dir.path() + QStringLiteral("/run/kavrovpn.sock"); }
    QString stateDir() const { return _dir.path() + QStringLiteral("/state"); }
    QByteArray log() const { return _log; }
    PipeTarget target() const;

private:
    QTemporaryDir _dir;
    QStringList _extraArgs;
    QString _driver = QStringLiteral("sim");
    QStringList _launcher;
    QProcess _process;
    QByteArray _log;
};

} // namespace kavro::test
