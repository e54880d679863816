/*
 * Runs the service binary as a child process for one test. start() builds the command line and
 * reads standard output until the service says it listens, while standard error is gathered apart
 * as the log. The test then ends it by stop() or kill(), or leaves that to the destructor.
 */
#include "support/service_process.h"

#include "support/test_util.h"

#include <QDeadlineTimer>
#include <unistd.h>

namespace kavro::test {

ServiceProcess::ServiceProcess(QStringList extraArgs) : _extraArgs(std::move(extraArgs)) {
    // Kept apart so that log lines do not mix with the output start() searches.
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    QObject::connect(&_process, &QProcess::readyReadStandardError,
                     [this] { _log += _process.readAllStandardError(); });
}

ServiceProcess::ServiceProcess(QStringList extraArgs, QString driver, QStringList launcher)
    : ServiceProcess(std::move(extraArgs)) {
    _driver = std::move(driver);
    _launcher = std::move(launcher);
}

ServiceProcess::~ServiceProcess() {
    if (_process.state() != QProcess::NotRunning) {
        _process.terminate();
        // A service that ignores the polite request for three seconds is killed; the last wait
        // collects it before the socket folder goes.
        if (!_process.waitForFinished(3000))
            _process.kill();
        _process.waitForFinished(3000);
    }
}

bool ServiceProcess::start() {
    QStringList args = _launcher;
    args << binPath(QStringLiteral("kavrovpn-service")) << "--socket" << socketPath()
         << "--state-dir" << stateDir() << "--driver" << _driver
         << "--test-hooks"
         // Test rigs play the machine's other accounts; who may control is tested on its own.
         << "--tunnel-control"
         << "any-account";
    args += _extraArgs;
    // The first word is the program to run: the launcher's if there is one, otherwise the service
    // itself.
    const QString program = args.takeFirst();
    _process.start(program, args);
    if (!_process.waitForStarted(5000))
        return false;
    QByteArray out;
    QDeadlineTimer deadline(10000);
    // Output piles up in `out`, so the phrase is found even when split over two reads. Silence is
    // waited out for ten seconds, but a service that has exited fails at once.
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

bool ServiceProcess::stop() {
    _process.terminate();
    // The exit status means something only once the process has finished, so the wait stands
    // first.
    return _process.waitForFinished(10000) && _process.exitStatus() == QProcess::NormalExit &&
           _process.exitCode() == 0;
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
