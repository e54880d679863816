#include "support/service_process.h"

#include "support/test_util.h"

#include <QDeadlineTimer>
#include <unistd.h>

namespace kavro::test {

ServiceProcess::ServiceProcess(QStringList extraArgs) : _extraArgs(std::move(extraArgs)) {
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    QObject::connect(&_process, &QProcess::readyReadStandardError,
                     [this] { _log += _process.readAllStandardError(); });
}

ServiceProcess::~ServiceProcess() {
    if (_process.state() != QProcess::NotRunning) {
        _process.terminate();
        if (!_process.waitForFinished(3000))
            _process.kill();
        _process.waitForFinished(3000);
    }
}

bool ServiceProcess::start() {
    _process.start(
        binPath(QStringLiteral("kavrovpn-service")),
        QStringList{"--socket", socketPath(), "--state-dir", stateDir(), "--driver", "sim"} +
            _extraArgs);
    if (!_process.waitForStarted(5000))
        return false;
    QByteArray out;
    QDeadlineTimer deadline(10000);
    while (!out.contains("listening on") && !deadline.hasExpired()) {
        if (!_process.waitForReadyRead(200) && _process.state() == QProcess::NotRunning)
            return false;
        out += _process.readAllStandardOutput();
    }
    return out.contains("listening on");
}

void ServiceProcess::kill() {
    _process.kill();
    _process.waitForFinished(3000);
}

PipeTarget ServiceProcess::target() const {
    PipeTarget t;
    t.pipePath = socketPath().toStdString();
    t.expectedServer = binPath(QStringLiteral("kavrovpn-service")).toStdString();
    // Tests run the service as themselves; the app insists on root.
    t.trustedUid = getuid();
    return t;
}

} // namespace kavro::test
