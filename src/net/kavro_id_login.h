#pragma once

#include "net/account_net.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

class QNetworkAccessManager;
class QTcpServer;
class QTcpSocket;

namespace kavro {

// The one-shot redirect listener on 127.0.0.1: the first "/callback" gets the result page and
// is kept; everything else, and every later callback, gets 404.
class LoopbackListener : public QObject {
    Q_OBJECT
public:
    LoopbackListener();
    ~LoopbackListener() override;

    bool listen(); // 127.0.0.1, a port the system picks
    quint16 port() const;
    std::optional<QByteArray> callback() const { return _callback; } // path and query
    void shutdown(); // stops listening and drops every connection

signals:
    void callbackReceived();

private:
    void _onConnection();
    void _onData(QTcpSocket* socket);

    QTcpServer* _server;
    std::optional<QByteArray> _callback;
};

// Kavro ID sign-in: authorization code flow with PKCE through the system browser and a
// loopback redirect. Gives the ID token; the account server validates it.
class KavroIdLogin : public SignInFlow {
    Q_OBJECT
public:
    static constexpr const char* kClientId = "kavrovpn-app";
    // Opens a URI in the default browser; true when a browser was started.
    using UrlOpener = std::function<QCoro::Task<bool>(QUrl)>;

    explicit KavroIdLogin(QString issuer, UrlOpener openUrl = defaultOpener(),
                          std::chrono::milliseconds wait = std::chrono::seconds(600),
                          std::chrono::milliseconds closeDelay = std::chrono::seconds(2),
                          std::chrono::milliseconds tokenTimeout = std::chrono::seconds(20),
                          QObject* parent = nullptr);
    ~KavroIdLogin() override;

    static UrlOpener defaultOpener();

    // Shows and focuses the app's main window; set by the app, nothing by default.
    void setBringBack(std::function<void()> bringBack) { _bringBack = std::move(bringBack); }

    QString issuer() const { return _issuer; }
    QCoro::Task<QString> signIn() override;

    static QByteArray randomBytes(int n);
    static QByteArray b64url(const QByteArray& bytes);
    static QByteArray resultPage(bool cancelled);

private:
    QCoro::Task<QByteArray> _windowsBrowser(QUrl authUri, LoopbackListener* listener);
    QCoro::Task<QString> _exchange(QByteArray code, QByteArray redirectUri, QByteArray verifier);

    QString _issuer;
    UrlOpener _openUrl;
    std::chrono::milliseconds _wait;
    std::chrono::milliseconds _closeDelay;
    std::chrono::milliseconds _tokenTimeout;
    std::function<void()> _bringBack;
    QNetworkAccessManager* http(); // made at the first sign-in
    QNetworkAccessManager* _http = nullptr;
};

} // namespace kavro
