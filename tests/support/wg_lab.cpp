/*
 * Builds a small network for VPN tests out of two Linux namespaces, a client and a server, joined
 * by a veth pair. setUp lays the cable, makes the keys and starts a WireGuard server and iperf3 on
 * the server side; tests then bring tunnels up, drop packets or pull the uplink through the other
 * methods. Most of the work is done by running `ip`, `wg` and `nft` through runProgram, and step()
 * keeps the first failure. tearDown, also called by the destructor, undoes it all.
 */
#include "support/wg_lab.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <unistd.h>

namespace kavro::test {

namespace {

constexpr const char* kServerVethAddress = "192.168.231.1/24";
constexpr const char* kClientVethAddress6 = "fd31::2/64";
constexpr const char* kServerVethAddress6 = "fd31::1/64";
// The same address without its prefix length, the form `via` takes in a route.
constexpr const char* kServerVeth6 = "fd31::1";
constexpr const char* kDropTable = "kvtest_drop";

// `wg` ends a key with a newline, which would break a configuration line or an argument.
QString keyFrom(const Ran& r) {
    return QString::fromLatin1(r.out).trimmed();
}

// Namespaces of earlier runs of this lab that died before they could clean up.
void removeOrphans() {
    // Matches the namespaces only, such as kvc123 and kvs123; the digits are the process id of the
    // run that made them.
    static const QRegularExpression ours(QStringLiteral("^kv[cs](\\d+)$"));
    Ran list = runProgram({"ip", "netns", "list"});
    for (const QString& line : QString::fromLatin1(list.out).split(QLatin1Char('\n'))) {
        // `ip netns list` may add an id after the name, so only the first word is matched.
        auto m = ours.match(line.section(QLatin1Char(' '), 0, 0));
        // Signal 0 sends nothing and only asks whether the process exists. A living owner may be
        // another suite running now, so its lab stays.
        if (!m.hasMatch() || ::kill(m.captured(1).toInt(), 0) == 0)
            continue;
        runProgram({"ip", "netns", "del", m.captured(0)});
        QDir(QStringLiteral("/etc/netns/") + m.captured(0)).removeRecursively();
        // These sockets lie in the file system, which a network namespace does not isolate, so
        // they outlive it.
        for (const char* prefix : {"kvcw", "kvsw", "kvsx"})
            QFile::remove(QStringLiteral("/var/run/wireguard/") + QLatin1String(prefix) +
                          m.captured(1) + QStringLiteral(".sock"));
    }
}

} // namespace

// Runs a program to its end and returns its output, standard error included. When it cannot start
// or runs out of time, `code` keeps its default and `out` tells why.
Ran runProgram(const QStringList& argv, int timeoutMs, const QByteArray& input) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(argv.front(), argv.mid(1));
    Ran r;
    if (!p.waitForStarted(5000)) {
        r.out = p.errorString().toUtf8();
        return r;
    }
    if (!input.isEmpty())
        p.write(input);
    // Closing the input tells programs such as `wg pubkey` and `nft -f -` that they have read
    // everything; without it they would wait until the timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
        r.out = p.readAll() + "\n(timed out)";
        return r;
    }
    r.out = p.readAll();
    // After a crash the exit code means nothing, so -1 takes its place.
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

WgLab::WgLab() {
    // The process id keeps labs running at the same time apart and lets removeOrphans find the
    // owner. The names stay within Linux's 15 characters for an interface: "kvcv" and a
    // seven-digit id make 11.
    const QString id = QString::number(::getpid());
    _client = QStringLiteral("kvc") + id;
    _server = QStringLiteral("kvs") + id;
    _clientVeth = QStringLiteral("kvcv") + id;
    _serverVeth = QStringLiteral("kvsv") + id;
    _serverIf = QStringLiteral("kvsw") + id;
    _clientIf = QStringLiteral("kvcw") + id;
    _secondIf = QStringLiteral("kvsx") + id;
}

WgLab::~WgLab() {
    tearDown();
}

Ran WgLab::step(const QStringList& argv, QString* error) {
    Ran r = runProgram(argv);
    // Only the first failure is kept, since later ones often follow from it. Callers carry on and
    // look at `error` at the end, so it must start out empty.
    if (r.code != 0 && error->isEmpty())
        *error = argv.join(QLatin1Char(' ')) + QStringLiteral(": ") + QString::fromUtf8(r.out);
    return r;
}

void WgLab::settleClientAddresses() {
    QDeadlineTimer settled(5000);
    // An IPv6 address is tentative while duplicate detection runs and loses that mark afterwards,
    // which would look like a change between two clientNetwork() dumps. The wait gives up after
    // five seconds.
    while (runProgram({"ip", "-n", _client, "-6", "addr"}).out.contains("tentative") &&
           !settled.hasExpired())
        QThread::msleep(100);
}

// `wg set` takes a private key as a file path, not as text. An empty result means that the file
// could not be written.
QString WgLab::writeKey(const QString& name, const QString& key, QString* error) {
    const QString path = _dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(key.toLatin1() + '\n') < 0) {
        *error = QStringLiteral("cannot write ") + name;
        return {};
    }
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    return path;
}

std::unique_ptr<QProcess> WgLab::startWireguard(const QString& ns, const QString& interface) {
    auto wg = std::make_unique<QProcess>();
    wg->setProcessChannelMode(QProcess::MergedChannels);
    // With -f the program stays in the foreground, so the QProcess returned is the tunnel itself
    // and can be stopped through it.
    wg->start("ip", {"netns", "exec", ns, "wireguard-go", "-f", interface});
    QDeadlineTimer deadline(5000);
    // `wg set` talks to the interface through this socket and fails before it exists. After five
    // seconds the process is returned anyway, and the caller's next step reports the failure.
    while (!QFile::exists(QStringLiteral("/var/run/wireguard/") + interface +
                          QStringLiteral(".sock")) &&
           !deadline.hasExpired())
        QThread::msleep(20);
    return wg;
}

// Null comes back only when the key file cannot be written; a failed command is left in `error`,
// and the process is still returned for tearDown to stop. The client's public key must exist
// before this runs.
std::unique_ptr<QProcess> WgLab::startServer(const QString& interface, const QString& privateKey,
                                             int port, const QString& clientIps,
                                             const QStringList& addresses, QString* error) {
    const QString keyFile = writeKey(interface + QStringLiteral(".key"), privateKey, error);
    if (keyFile.isEmpty())
        return nullptr;
    auto wg = startWireguard(_server, interface);
    step({"ip", "netns", "exec", _server, "wg", "set", interface, "private-key", keyFile,
          "listen-port", QString::number(port), "peer", _clientPub, "allowed-ips", clientIps},
         error);
    const QStringList s{"ip", "-n", _server};
    for (const QString& a : addresses)
        step(s + QStringList{"addr", "add", a, "dev", interface} +
                 (a.contains(QLatin1Char(':')) ? QStringList{"nodad"} : QStringList{}),
             error);
    step(s + QStringList{"link", "set", interface, "up"}, error);
    return wg;
}

// False with `skipReason` means that this machine cannot host the lab; false with `error` means
// that the lab itself went wrong. After the early checks the steps run on past a failure, and the
// last line decides.
bool WgLab::setUp(QString* skipReason, QString* error) {
    if (::geteuid() != 0) {
        *skipReason = QStringLiteral("network namespaces need root");
        return false;
    }
    removeOrphans();
    Ran made = runProgram({"ip", "netns", "add", _client});
    if (made.code != 0) {
        *skipReason = QStringLiteral("cannot create a network namespace: ") +
                      QString::fromUtf8(made.out).trimmed();
        return false;
    }
    // Set as soon as something exists to remove, so tearDown also cleans up after the returns
    // below.
    _made = true;
    if (!QFile::exists(QStringLiteral("/dev/net/tun"))) {
        *skipReason = QStringLiteral("/dev/net/tun is missing");
        return false;
    }
    const QStringList c{"ip", "-n", _client};
    const QStringList s{"ip", "-n", _server};
    step({"ip", "netns", "add", _server}, error);
    // The client namespace resolves names by files of its own: the lab's server by name, and
    // nothing through the machine's DNS.
    if (!setClientHosts(QByteArray("127.0.0.1 localhost\n") + kServerVeth + ' ' + kServerName +
                        '\n') ||
        !setClientResolvConf(QByteArray("nameserver ") + kServerVeth + '\n'))
        *error = QStringLiteral("cannot write the client namespace's name files");
    // Both ends are made in one command, the far one directly inside the server's namespace.
    step(c + QStringList{"link", "add", _clientVeth, "type", "veth", "peer", "name", _serverVeth,
                         "netns", _server},
         error);
    step(c + QStringList{"addr", "add", kClientVethAddress, "dev", _clientVeth}, error);
    step(c + QStringList{"addr", "add", kClientVethAddress6, "dev", _clientVeth, "nodad"}, error);
    step(s + QStringList{"addr", "add", kServerVethAddress, "dev", _serverVeth}, error);
    step(s + QStringList{"addr", "add", kServerVethAddress6, "dev", _serverVeth, "nodad"}, error);
    for (const auto& ns : {c, s}) {
        // A new namespace starts with its loopback interface down.
        step(ns + QStringList{"link", "set", "lo", "up"}, error);
    }
    // The uplink may go down and come back in a test: its IPv6 addresses stay, as for a cable.
    step({"ip", "netns", "exec", _client, "sysctl", "-qw",
          "net.ipv6.conf." + _clientVeth + ".keep_addr_on_down=1"},
         error);
    step(c + QStringList{"link", "set", _clientVeth, "up"}, error);
    step(s + QStringList{"link", "set", _serverVeth, "up"}, error);
    // "Directly" has somewhere to go: the server side is the client's gateway.
    step(c + QStringList{"route", "add", "default", "via", kServerVeth}, error);
    step(c + QStringList{"-6", "route", "add", "default", "via", kServerVeth6}, error);

    const QString serverPriv = keyFrom(step({"wg", "genkey"}, error));
    // `wg pubkey` reads the private key from its input and prints the public one.
    _serverPub = keyFrom(runProgram({"wg", "pubkey"}, 5000, serverPriv.toLatin1()));
    _clientPriv = keyFrom(step({"wg", "genkey"}, error));
    _clientPub = keyFrom(runProgram({"wg", "pubkey"}, 5000, _clientPriv.toLatin1()));
    // The last argument gives the server's own addresses in the tunnel, the one before it those
    // the client may use. Both key pairs are ready by now, as startServer names the client as its
    // peer.
    _serverWg = startServer(_serverIf, serverPriv, kServerPort, "10.77.0.2/32,fd77::2/128",
                            {"10.77.0.1/24", "fd77::1/64"}, error);
    if (!_serverWg)
        return false;

    // Addresses settle (duplicate detection of link-local ones) before anything is compared.
    settleClientAddresses();

    _iperf = std::make_unique<QProcess>();
    _iperf->setProcessChannelMode(QProcess::MergedChannels);
    _iperf->start("ip", {"netns", "exec", _server, "iperf3", "-s", "-B", kServerTunnel});
    return error->isEmpty();
}

// Brings up a tunnel made with plain tools, on the same keys as clientConf().
bool WgLab::handTunnelUp(QString* error) {
    const QString keyFile = writeKey(QStringLiteral("client.key"), _clientPriv, error);
    if (keyFile.isEmpty())
        return false;
    _handWg = startWireguard(_client, _clientIf);
    const QStringList c{"ip", "-n", _client};
    step({"ip", "netns", "exec", _client, "wg", "set", _clientIf, "private-key", keyFile, "peer",
          _serverPub, "endpoint", QStringLiteral("%1:%2").arg(kServerVeth).arg(kServerPort),
          "allowed-ips", "10.77.0.0/24"},
         error);
    // The /24 brings its own route to the tunnel's network, so the default route stays on the
    // uplink.
    step(c + QStringList{"addr", "add", "10.77.0.2/24", "dev", _clientIf}, error);
    step(c + QStringList{"link", "set", _clientIf, "up"}, error);
    return error->isEmpty();
}

void WgLab::handTunnelDown() {
    if (!_handWg)
        return;
    // The interface belongs to wireguard-go and goes away when that process ends, its address and
    // route with it.
    _handWg->terminate();
    if (!_handWg->waitForFinished(3000))
        _handWg->kill();
    _handWg->waitForFinished(2000);
    _handWg.reset();
}

// The private half is dropped, so the result is a well-formed key that neither server of the lab
// answers to.
QString WgLab::newPublicKey() {
    Ran priv = runProgram({"wg", "genkey"});
    return keyFrom(runProgram({"wg", "pubkey"}, 5000, priv.out));
}

QString WgLab::clientConf(const QString& serverKey, const QString& allowedIps) const {
    // An empty `serverKey` stands for the lab's own server; another key gives a configuration
    // whose handshake gets no answer.
    return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.77.0.2/32, fd77::2/128\n"
                          "DNS = 10.77.0.1\n\n[Peer]\nPublicKey = %2\nEndpoint = %3:%4\n"
                          "AllowedIPs = %5\n")
        .arg(_clientPriv, serverKey.isEmpty() ? _serverPub : serverKey,
             QString::fromLatin1(kServerVeth), QString::number(kServerPort), allowedIps);
}

bool WgLab::addSecondServer(QString* error) {
    if (_secondWg)
        return true; // one is enough for every test that needs it
    const QString priv = keyFrom(step({"wg", "genkey"}, error));
    _secondPub = keyFrom(runProgram({"wg", "pubkey"}, 5000, priv.toLatin1()));
    _secondWg =
        startServer(_secondIf, priv, kSecondServerPort, "10.78.0.2/32", {"10.78.0.1/24"}, error);
    return _secondWg != nullptr;
}

QString WgLab::secondClientConf() const {
    return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.78.0.2/32\n"
                          "DNS = 10.78.0.1\n\n[Peer]\nPublicKey = %2\nEndpoint = %3:%4\n"
                          "AllowedIPs = 0.0.0.0/0\n")
        .arg(_clientPriv, _secondPub, QString::fromLatin1(kServerVeth),
             QString::number(kSecondServerPort));
}

bool WgLab::dropServerUdp(int port, bool drop, const QString& address) {
    // The port is part of the table's name, so each port is blocked and released on its own.
    // Releasing one that is not blocked gives false.
    const QString table = QString::fromLatin1(kDropTable) + QString::number(port);
    if (!drop)
        return runProgram({"ip", "netns", "exec", _server, "nft", "delete", "table", "inet", table})
                   .code == 0;
    const QString to = address.isEmpty() ? QString() : QStringLiteral("ip daddr ") + address;
    const QString from = address.isEmpty() ? QString() : QStringLiteral("ip saddr ") + address;
    // Each arg() fills the lowest number left, wherever it stands: the table is %1, the port both
    // places of %2, and the two address filters %3 and %4.
    const QString rules = QStringLiteral("table inet %1 {\n"
                                         " chain in { type filter hook input priority 0;"
                                         " %3 udp dport %2 drop; }\n"
                                         " chain out { type filter hook output priority 0;"
                                         " %4 udp sport %2 drop; }\n}\n")
                              .arg(table)
                              .arg(port)
                              .arg(to, from);
    return runProgram({"ip", "netns", "exec", _server, "nft", "-f", "-"}, 15000, rules.toLatin1())
               .code == 0;
}

bool WgLab::uplinkDown() {
    // The kernel removes the routes through a link that goes down, so uplinkUp has to put the
    // default ones back.
    return runProgram({"ip", "-n", _client, "link", "set", _clientVeth, "down"}).code == 0;
}

// Brings the uplink back with `address`, prefix length included, as its only IPv4 address, so a
// test can return on the same network or with a new address.
bool WgLab::uplinkUp(const QString& address) {
    const QStringList c{"ip", "-n", _client};
    const Ran addresses =
        runProgram(c + QStringList{"-4", "-o", "addr", "show", "dev", _clientVeth});
    static const QRegularExpression inet(QStringLiteral("inet (\\S+)"));
    for (auto it = inet.globalMatch(QString::fromLatin1(addresses.out)); it.hasNext();)
        runProgram(c + QStringList{"addr", "del", it.next().captured(1), "dev", _clientVeth});
    QString error;
    step(c + QStringList{"addr", "add", address, "dev", _clientVeth}, &error);
    step(c + QStringList{"link", "set", _clientVeth, "up"}, &error);
    // "replace" works whether or not the old default route is still there.
    step(c + QStringList{"route", "replace", "default", "via", kServerVeth}, &error);
    step(c + QStringList{"-6", "route", "replace", "default", "via", kServerVeth6}, &error);
    // The link-local address goes through duplicate detection again.
    settleClientAddresses();
    if (!error.isEmpty())
        qWarning("%s", qPrintable(error));
    return error.isEmpty();
}

namespace {

// Rewrites the same file instead of swapping in a new one: `ip netns exec` mounts these files over
// those in /etc, and a process already running inside would go on seeing the old file after a
// swap.
bool writeInPlace(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

} // namespace

// The file must exist when `ip netns exec` starts a program for it to be mounted, so setUp writes
// both name files before it runs anything in the client namespace.
bool WgLab::setClientHosts(const QByteArray& text) {
    return writeInPlace(QStringLiteral("/etc/netns/") + _client + QStringLiteral("/hosts"), text);
}

bool WgLab::setClientResolvConf(const QByteArray& text) {
    return writeInPlace(QStringLiteral("/etc/netns/") + _client + QStringLiteral("/resolv.conf"),
                        text);
}

Ran WgLab::client(const QStringList& argv, int timeoutMs) const {
    return runProgram(inClient() + argv, timeoutMs);
}

// Gives links, addresses, rules and routes as one text, so that a test can compare the network
// before and after.
QString WgLab::clientNetwork() const {
    QString out;
    const QList<QStringList> dumps{{"-o", "link", "show"},
                                   {"-o", "addr", "show"},
                                   {"-4", "rule", "show"},
                                   {"-6", "rule", "show"},
                                   {"-4", "route", "show", "table", "all"},
                                   {"-6", "route", "show", "table", "all"}};
    for (const auto& args : dumps) {
        // A link whose peer's namespace is going away at that moment (another suite's lab)
        // makes ip fail for an instant ("Peer netns reference is invalid"): asked again.
        Ran r = runProgram(QStringList{"ip", "-n", _client} + args);
        // Up to five more tries, 200 ms apart. The text is checked as well as the exit code, and
        // the last answer is used whatever it says.
        for (int retry = 0; (r.code != 0 || r.out.contains("Error:")) && retry < 5; ++retry) {
            QThread::msleep(200);
            r = runProgram(QStringList{"ip", "-n", _client} + args);
        }
        QString text = QString::fromUtf8(r.out);
        // Lifetimes of IPv6 addresses count down; they say nothing about what is there.
        static const QRegularExpression lifetimes(
            QStringLiteral("valid_lft \\S+ preferred_lft \\S+"));
        text.replace(lifetimes, QString());
        // What is there, not the order it came back in.
        QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        lines.sort();
        // Sorting stays within one dump, and the heading shows which command a differing line came
        // from.
        out += QStringLiteral("## ip ") + args.join(QLatin1Char(' ')) + QLatin1Char('\n') +
               lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
    }
    return out;
}

QList<int> WgLab::clientPids(const QString& comm) const {
    QList<int> pids;
    Ran r = runProgram({"ip", "netns", "pids", _client});
    for (const QByteArray& line : r.out.split('\n')) {
        bool ok = false;
        int pid = line.trimmed().toInt(&ok);
        // The empty piece after the last newline is not a number and is skipped here.
        if (!ok)
            continue;
        QFile f(QStringLiteral("/proc/%1/comm").arg(pid));
        // The kernel keeps at most 15 characters of a process name, so kavrovpn-service shows up
        // as kavrovpn-servic and `comm` must be given in that form. A process that ended since the
        // listing has no file to open and is passed over.
        if (f.open(QIODevice::ReadOnly) && f.readAll().trimmed() == comm.toLatin1())
            pids << pid;
    }
    return pids;
}

void WgLab::tearDown() {
    if (!_made)
        return;
    // Cleared first, so a second call, such as the destructor's after a test's own, does nothing.
    _made = false;
    handTunnelDown();
    // A lab that stopped halfway through setUp leaves some of these null.
    for (auto* p : {_iperf.get(), _serverWg.get(), _secondWg.get()}) {
        if (p && p->state() != QProcess::NotRunning) {
            p->terminate();
            if (!p->waitForFinished(3000)) {
                p->kill();
                p->waitForFinished(2000);
            }
        }
    }
    // Anything still running inside goes with its namespace.
    for (const QString& ns : {_client, _server}) {
        // `ip netns del` removes only the name while processes still live inside, so they are
        // killed first. A namespace that was never made lists no ids, and its other steps find
        // nothing to remove.
        Ran pids = runProgram({"ip", "netns", "pids", ns});
        for (const QByteArray& line : pids.out.split('\n')) {
            bool ok = false;
            int pid = line.trimmed().toInt(&ok);
            if (ok)
                ::kill(pid, SIGKILL);
        }
        runProgram({"ip", "netns", "del", ns});
        QDir(QStringLiteral("/etc/netns/") + ns).removeRecursively();
    }
    // A wireguard-go that was killed had no chance to remove its socket.
    for (const QString& name : {_serverIf, _clientIf, _secondIf})
        QFile::remove(QStringLiteral("/var/run/wireguard/") + name + QStringLiteral(".sock"));
}

} // namespace kavro::test
