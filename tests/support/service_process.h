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
    ~ServiceProcess();

    bool start(); // waits until it listens
    void kill();  // dies at once, as a crash would
    QString socketPath() const { return _dir.path() + QStringLiteral("/run/kavrovpn.sock"); }
    QString stateDir() const { return _dir.path() + QStringLiteral("/state"); }
    QByteArray log() const { return _log; }
    PipeTarget target() const;

private:
    QTemporaryDir _dir;
    QStringList _extraArgs;
    QProcess _process;
    QByteArray _log;
};

} // namespace kavro::test
