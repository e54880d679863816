#pragma once

// A small network of the test's own: a "client" and a "server" network namespace joined by a
// veth pair, with a WireGuard peer (wireguard-go configured by `wg`) and an iperf3 server in
// the server namespace. Everything it creates carries the test's process id in its name and
// is removed when the lab goes, on every path.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace kavro::test {

struct Ran {
    int code = -1;
    QByteArray out; // stdout and stderr together
};

// Runs a program (no shell) and waits for it.
Ran runProgram(const QStringList& argv, int timeoutMs = 15000, const QByteArray& input = {});

class WgLab {
public:
    WgLab();
    ~WgLab();

    // Builds the network; false with the reason when this machine cannot (no root, no
    // namespaces, no /dev/net/tun): the caller skips. Other failures are reported as errors.
    bool setUp(QString* skipReason, QString* error);

    QString clientNs() const { return _client; }
    QString serverNs() const { return _server; }
    QString clientInterface() const { return _clientIf; } // the name the service is to use
    QString clientVeth() const { return _clientVeth; }
    QString serverVeth() const { return _serverVeth; }
    QStringList inClient() const { return {"ip", "netns", "exec", _client}; }

    // A client configuration for the lab's server (or a server of `serverKey`); no keepalive.
    QString clientConf(const QString& serverKey = {},
                       const QString& allowedIps = QStringLiteral("0.0.0.0/0, ::/0")) const;

    // A second server in the server namespace (its own key, port and tunnel network
    // 10.78.0.0/24), and a client configuration for it; false with the reason on failure.
    bool addSecondServer(QString* error);
    QString secondClientConf() const;
    static constexpr int kServerPort = 51820;
    static constexpr int kSecondServerPort = 51821;
    static constexpr const char* kSecondServerTunnel = "10.78.0.1";

    // The server namespace drops (or, with `drop` false, passes again) every UDP datagram to
    // and from `port` (of its `address` only, when given), as a server that died or moved would.
    bool dropServerUdp(int port, bool drop, const QString& address = {});

    // The client's uplink: the veth down (the kernel drops its routes), or up with
    // `address` (a.b.c.d/24 of the lab's network) and its default routes back.
    bool uplinkDown();
    bool uplinkUp(const QString& address);
    static constexpr const char* kClientVethAddress = "192.168.231.2/24";

    // What programs in the client namespace (the service among them) read as /etc/hosts and
    // /etc/resolv.conf; `ip netns exec` puts these in place of the machine's. Written in place,
    // so a running program sees the change at its next lookup.
    bool setClientHosts(const QByteArray& text);
    bool setClientResolvConf(const QByteArray& text);
    static constexpr const char* kServerName = "kavro-lab-server";
    static constexpr const char* kServerVeth = "192.168.231.1";
    static QString newPublicKey();

    // The same tunnel brought up by hand in the client namespace (wireguard-go configured by
    // `wg`, address and route by `ip`), as a yardstick for the service's; false on failure.
    bool handTunnelUp(QString* error);
    void handTunnelDown();

    Ran client(const QStringList& argv, int timeoutMs = 15000) const;
    // Links, addresses, rules and routes of the client namespace, to compare before/after.
    QString clientNetwork() const;
    // Process ids of programs with this name running in the client namespace.
    QList<int> clientPids(const QString& comm) const;

    static constexpr const char* kServerTunnel = "10.77.0.1";
    static constexpr const char* kServerTunnel6 = "fd77::1";

private:
    void tearDown();
    Ran step(const QStringList& argv, QString* error);
    // Waits (a few seconds at most) until no client address is still tentative.
    void settleClientAddresses();
    // A private key in the lab's folder (owner-only); its path, or empty with the reason.
    QString writeKey(const QString& name, const QString& key, QString* error);
    // wireguard-go on `interface` in namespace `ns`, once its control socket is there.
    static std::unique_ptr<QProcess> startWireguard(const QString& ns, const QString& interface);
    // A server in the server namespace with the client as its peer; nothing on failure.
    std::unique_ptr<QProcess> startServer(const QString& interface, const QString& privateKey,
                                          int port, const QString& clientIps,
                                          const QStringList& addresses, QString* error);

    QTemporaryDir _dir;
    QString _client, _server, _clientVeth, _serverVeth, _serverIf, _clientIf;
    QString _serverPub, _clientPriv, _clientPub, _secondIf, _secondPub;
    std::unique_ptr<QProcess> _serverWg;
    std::unique_ptr<QProcess> _secondWg;
    std::unique_ptr<QProcess> _iperf;
    std::unique_ptr<QProcess> _handWg;
    bool _made = false;
};

} // namespace kavro::test
