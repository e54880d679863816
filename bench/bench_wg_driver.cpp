// The WireGuard driver on a veth pair between two namespaces of our own (run as root):
// connect → on, disconnect → everything removed, throughput through the driver's tunnel next
// to the same wireguard-go set up by hand, the service's CPU use while up and idle, how soon a
// dead server is noticed and how soon the tunnel heals after its uplink went down and came back.
#include "core/app_paths.h"
#include "core/json.h"
#include "support/service_process.h"
#include "support/wg_lab.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <benchmark/benchmark.h>
#include <memory>
#include <unistd.h>

using namespace kavro;

namespace {

std::unique_ptr<test::WgLab> gLab;
QString gLabProblem;

test::WgLab* lab(benchmark::State& state) {
    if (!gLab && gLabProblem.isEmpty()) {
        gLab = std::make_unique<test::WgLab>();
        QString skip, error;
        if (!gLab->setUp(&skip, &error)) {
            gLabProblem = skip.isEmpty() ? error : skip;
            gLab.reset();
        }
    }
    if (!gLab)
        state.SkipWithError(qPrintable(gLabProblem));
    return gLab.get();
}

// One line-protocol connection; requests and the state events they cause.
class Line {
public:
    explicit Line(const QString& path) {
        _s.connectToServer(path);
        _s.waitForConnected(5000);
        send("subscribe", {{"topics", {"state", "stats"}}});
    }
    void send(const std::string& cmd, const Json& args = Json::object()) {
        _s.write(QByteArray::fromStdString(
            Json{{"id", ++_id}, {"cmd", cmd}, {"args", args}}.dump() + "\n"));
        _s.flush();
    }
    // Reads until a reply to the last request comes; gives its result.
    Json reply() {
        while (true) {
            Json j = next();
            if (j.is_discarded() || j.value("id", -1) == _id)
                return j.is_discarded() ? j : j["result"];
        }
    }
    // Connects `id` and waits for "on"; false, with the benchmark skipped, when it never came.
    bool connectUp(const std::string& id, benchmark::State& state) {
        send("connect", {{"config_id", id}});
        if (waitPhase("on"))
            return true;
        state.SkipWithError("no handshake");
        return false;
    }
    bool waitPhase(const std::string& phase) {
        while (true) {
            Json j = next();
            if (j.is_discarded())
                return false;
            if (j.value("event", "") == "state" && j["data"].value("state", "") == phase)
                return true;
        }
    }

private:
    Json next() {
        while (!_s.canReadLine())
            if (!_s.waitForReadyRead(10000))
                return Json(Json::value_t::discarded);
        QByteArray line = _s.readLine();
        return Json::parse(line.constBegin(), line.constEnd(), nullptr, false);
    }
    QLocalSocket _s;
    int _id = 0;
};

std::unique_ptr<test::ServiceProcess> startService(test::WgLab& l) {
    auto svc = std::make_unique<test::ServiceProcess>(
        QStringList{"--wg-interface", l.clientInterface()}, QStringLiteral("wg"), l.inClient());
    if (!svc->start())
        return nullptr;
    return svc;
}

QString importText(Line& line, const QString& text) {
    line.send("import_conf", {{"text", text.toStdString()}});
    return QString::fromStdString(line.reply()["config"].value("id", ""));
}

QString importConf(Line& line, test::WgLab& l, const QString& allowedIps = {}) {
    return importText(line,
                      allowedIps.isEmpty() ? l.clientConf() : l.clientConf(QString(), allowedIps));
}

QString quietConf(test::WgLab& l) {
    return l.clientConf(QString(), QString::fromLatin1(test::WgLab::kServerTunnel) + "/32");
}

// Argument 0: all traffic through the tunnel; 1: a quiet configuration, only the server's own
// address through it and no keepalive (nothing flows until the driver starts the handshake);
// 2: the quiet one with a keepalive of its own.
void BM_ConnectToOn(benchmark::State& state) {
    test::WgLab* l = lab(state);
    if (!l)
        return;
    auto svc = startService(*l);
    Line line(svc->socketPath());
    QString text = state.range(0) ? quietConf(*l) : l->clientConf();
    if (state.range(0) == 2)
        text.replace(QStringLiteral("AllowedIPs"),
                     QStringLiteral("PersistentKeepalive = 25\nAllowedIPs"));
    const std::string id = importText(line, text).toStdString();
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        if (!line.connectUp(id, state))
            return;
        state.SetIterationTime(t.nsecsElapsed() / 1e9);
        line.send("disconnect");
        line.waitPhase("off");
    }
}
BENCHMARK(BM_ConnectToOn)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

// From the disconnect request until the interface, its rules and routes are gone.
void BM_DisconnectToClean(benchmark::State& state) {
    test::WgLab* l = lab(state);
    if (!l)
        return;
    const QString before = l->clientNetwork();
    auto svc = startService(*l);
    Line line(svc->socketPath());
    const std::string id = importConf(line, *l).toStdString();
    for (auto _ : state) {
        line.send("connect", {{"config_id", id}});
        line.waitPhase("on");
        QElapsedTimer t;
        t.start();
        line.send("disconnect");
        line.waitPhase("off");
        state.SetIterationTime(t.nsecsElapsed() / 1e9);
        if (l->clientNetwork() != before) {
            state.SkipWithError("something was left behind");
            return;
        }
    }
}
BENCHMARK(BM_DisconnectToClean)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

double iperfMbps(test::WgLab& l) {
    test::Ran r = l.client({"iperf3", "-c", test::WgLab::kServerTunnel, "-t", "2", "-J"}, 20000);
    Json j = Json::parse(r.out.constData(), nullptr, false);
    if (!j.is_object() || !j.contains("end"))
        return 0;
    return j["end"]["sum_received"].value("bits_per_second", 0.0) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The service's tunnel and the same wireguard-go set up by hand take turns on the same veth
// pair, so both see the same load on this shared machine; medians of 5 rounds each.
void BM_ThroughputSideBySide(benchmark::State& state) {
    test::WgLab* l = lab(state);
    if (!l)
        return;
    std::vector<double> driver, hand;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            {
                auto svc = startService(*l);
                Line line(svc->socketPath());
                if (!line.connectUp(importConf(line, *l).toStdString(), state))
                    return;
                driver.push_back(iperfMbps(*l));
                svc->stop();
            }
            QString error;
            if (!l->handTunnelUp(&error)) {
                state.SkipWithError(qPrintable(error));
                return;
            }
            hand.push_back(iperfMbps(*l));
            l->handTunnelDown();
        }
    }
    state.counters["driver_Mbit_s"] = median(driver);
    state.counters["hand_Mbit_s"] = median(hand);
    state.counters["ratio"] = median(hand) > 0 ? median(driver) / median(hand) : 0;
}
BENCHMARK(BM_ThroughputSideBySide)->Iterations(1)->Unit(benchmark::kSecond);

double cpuSeconds(int pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    // Fields after the command name: utime and stime are the 12th and 13th.
    const QList<QByteArray> fields = f.readAll().split(')').last().trimmed().split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / sysconf(_SC_CLK_TCK);
}

// Percent of one core over 10 s of an idle tunnel that is on (statistics every second).
void BM_IdleCpu(benchmark::State& state) {
    test::WgLab* l = lab(state);
    if (!l)
        return;
    auto svc = startService(*l);
    Line line(svc->socketPath());
    line.send("connect", {{"config_id", importConf(line, *l).toStdString()}});
    line.waitPhase("on");
    const auto services = l->clientPids(QStringLiteral("kavrovpn-servic"));
    const auto tunnels = l->clientPids(QStringLiteral("wireguard-go"));
    if (services.size() != 1 || tunnels.size() != 1) {
        state.SkipWithError("service or wireguard-go not found");
        return;
    }
    for (auto _ : state) {
        const double s0 = cpuSeconds(services[0]);
        const double w0 = cpuSeconds(tunnels[0]);
        QElapsedTimer t;
        t.start();
        // The statistics events (one a second) wait in the socket meanwhile.
        while (t.elapsed() < 10000)
            QThread::msleep(200);
        const double secs = t.elapsed() / 1000.0;
        state.counters["service_pct"] = 100 * (cpuSeconds(services[0]) - s0) / secs;
        state.counters["wireguard_go_pct"] = 100 * (cpuSeconds(tunnels[0]) - w0) / secs;
    }
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kSecond);

// From the moment the server's namespace starts dropping the tunnel's datagrams until the
// tunnel is in error (a quiet tunnel: only the driver's probes ask the server anything).
void BM_DeadServerNoticed(benchmark::State& state) {
    test::WgLab* l = lab(state);
    if (!l)
        return;
    auto svc = startService(*l);
    Line line(svc->socketPath());
    const std::string id = importText(line, quietConf(*l)).toStdString();
    for (auto _ : state) {
        if (!line.connectUp(id, state))
            return;
        l->dropServerUdp(test::WgLab::kServerPort, true);
        QElapsedTimer t;
        t.start();
        const bool noticed = line.waitPhase("error");
        state.SetIterationTime(t.nsecsElapsed() / 1e9);
        l->dropServerUdp(test::WgLab::kServerPort, false);
        if (!noticed) {
            state.SkipWithError("never noticed");
            return;
        }
        line.send("disconnect");
        line.waitPhase("off");
    }
}
BENCHMARK(BM_DeadServerNoticed)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The uplink goes down, then comes back with another address: from its return until "on".
void BM_HealAfterLinkFlap(benchmark::State& state) {
    test::WgLab* l = lab(state);
    if (!l)
        return;
    auto svc = startService(*l);
    Line line(svc->socketPath());
    if (!line.connectUp(importConf(line, *l).toStdString(), state))
        return;
    int round = 0;
    for (auto _ : state) {
        l->uplinkDown();
        line.waitPhase("connecting");
        QElapsedTimer t;
        t.start();
        l->uplinkUp(QStringLiteral("192.168.231.%1/24").arg(++round % 2 ? 3 : 2));
        if (!line.waitPhase("on")) {
            state.SkipWithError("did not heal");
            return;
        }
        state.SetIterationTime(t.nsecsElapsed() / 1e9);
    }
    line.send("disconnect");
    line.waitPhase("off");
    l->uplinkUp(QString::fromLatin1(test::WgLab::kClientVethAddress));
}
BENCHMARK(BM_HealAfterLinkFlap)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    AppPaths::initAt(home.path());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gLab.reset();
    return 0;
}
