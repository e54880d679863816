/*
 * Runs the whole browser sign-in inside one process: the login listens on a loopback port and
 * hands out an authorization URI, the test's network manager opens it, a fake identity provider
 * redirects back to that port, and the login trades the code for an id_token. The tests check the
 * parameters at each step, the page the browser is left with, the error code for each way to fail,
 * and that the port closes afterwards. Login, provider and browser share one event loop, so
 * progress is made only while the test runs a task or waits through Qt.
 */
#include "net/kavro_id_login.h"
#include "support/coro.h"
#include "support/loopback_server.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QtTest>
#include <qcoro/qcoronetworkreply.h>

using namespace kavro;
using namespace std::chrono_literals;
using test::HttpAnswer;
using test::HttpRequest;
using test::LoopbackServer;

namespace {

// Runs the login to its end and returns its exception, or nullopt on success, so callers must
// check the optional before they read the code. Exceptions of other types pass through.
std::optional<LoginException> loginFailure(QCoro::Task<QString>&& task) {
    try {
        test::run(std::move(task));
    } catch (const LoginException& e) {
        return e;
    }
    return std::nullopt;
}

// Makes a real connection and blocks for up to 500 ms without turning the event loop. That is
// enough, because the system completes the handshake for a listening socket before the application
// accepts it.
bool portOpen(quint16 port) {
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    return probe.waitForConnected(500);
}

} // namespace

// The test plays the browser: it follows the authorization URI to our identity provider, which
// redirects to the app's loopback callback.
class TestKavroIdLogin : public QObject {
    Q_OBJECT

private:
    // Nothing here reads a Location header, so this manager itself has to follow the provider's
    // redirect to the callback.
    QNetworkAccessManager _browser;
    // Replies in the order they were requested, owned by the test until cleanup(). With the
    // favicon request on, index 0 is the icon and index 1 the sign-in page.
    QList<QNetworkReply*> _pages;
    QUrl _opened;
    // Read by the "/auth" handler when the request arrives, so it has to be set before signIn()
    // runs.
    QString _callbackKind;
    bool _askFavicon = false;

    KavroIdLogin::UrlOpener browser() {
        return [this](QUrl uri) -> QCoro::Task<bool> {
            _opened = uri;
            // Imitates a browser that asks for an icon first. The request is awaited before the
            // sign-in page is opened, so the stray hit surely reaches the listener ahead of the
            // callback.
            if (_askFavicon) {
                QUrlQuery q(uri);
                QUrl icon(q.queryItemValue("redirect_uri", QUrl::FullyDecoded));
                icon.setPath("/favicon.ico");
                _pages.append(_browser.get(QNetworkRequest(icon)));
                co_await _pages.last();
            }
            // Not awaited: true means only that the browser was started, and the page goes on
            // loading while the login waits for its callback.
            _pages.append(_browser.get(QNetworkRequest(uri)));
            co_return true;
        };
    }

    // Turns the event loop until the reply is finished, since the servers answer from the same
    // thread. After 5 seconds it returns whatever has arrived, and the caller's comparison then
    // fails.
    static QByteArray page(QNetworkReply* reply) {
        if (!reply->isFinished())
            (void)QTest::qWaitFor([reply] { return reply->isFinished(); }, 5000);
        return reply->readAll();
    }

    // The identity provider: "/auth" redirects by the kind of the case, "/token" by `token`.
    void provider(LoopbackServer& idp, HttpAnswer token) {
        idp.on("GET", "/oidc/auth", [this](const HttpRequest& r) {
            QUrlQuery q = r.query();
            QByteArray back = q.queryItemValue("redirect_uri", QUrl::FullyDecoded).toUtf8();
            // The state was decoded when it was read from the query, so it is encoded again; it
            // must come back to the login exactly as sent.
            QByteArray state = QUrl::toPercentEncoding(q.queryItemValue("state"));
            QByteArray tail;
            // The code holds an escaped slash, which lets the round trip show that it is decoded
            // on arrival and encoded properly in the token request.
            if (_callbackKind == "ok")
                tail = "code=c%2Fde&state=" + state;
            else if (_callbackKind == "denied")
                tail = "error=access_denied&state=" + state;
            else if (_callbackKind == "otherError")
                tail = "error=server_error&state=" + state;
            else if (_callbackKind == "wrongState")
                tail = "code=abc&state=forged";
            else if (_callbackKind == "noCode")
                tail = "state=" + state;
            return HttpAnswer::redirect(back + '?' + tail);
        });
        idp.on("POST", "/oidc/token", token);
    }

private slots:
    void init() {
        _pages.clear();
        _opened = QUrl();
        _askFavicon = false;
    }
    // Runs after a failed check too, so the replies of one case never reach the next.
    void cleanup() {
        qDeleteAll(_pages);
        _pages.clear();
    }

    void successfulRoundTrip() {
        LoopbackServer idp;
        _callbackKind = "ok";
        _askFavicon = true;
        provider(idp, HttpAnswer::json(200, Json::object({{"id_token", "eyJ.id.tok"}})));
        // The three durations are the wait for the callback, the time the listener stays up
        // afterwards, and the limit for the token request.
        KavroIdLogin login(idp.url() + "/oidc", browser(), 5s, 300ms, 5s);
        int broughtBack = 0;
        login.setBringBack([&broughtBack] { ++broughtBack; });

        QCOMPARE(test::run(login.signIn()), QStringLiteral("eyJ.id.tok"));
        QCOMPARE(broughtBack, 1);

        // The authorization URI, parameters in order.
        QUrlQuery q(_opened);
        auto items = q.queryItems(QUrl::FullyDecoded);
        QStringList keys;
        for (const auto& [k, v] : items)
            keys << k;
        QCOMPARE(keys, QStringList({"client_id", "redirect_uri", "response_type", "scope",
                                    "code_challenge", "code_challenge_method", "state"}));
        QCOMPARE(_opened.path(), QStringLiteral("/oidc/auth"));
        QCOMPARE(q.queryItemValue("client_id"), QStringLiteral("kavrovpn-app"));
        QCOMPARE(q.queryItemValue("scope", QUrl::FullyDecoded),
                 QStringLiteral("openid profile email"));
        QCOMPARE(q.queryItemValue("code_challenge_method"), QStringLiteral("S256"));
        QString redirect = q.queryItemValue("redirect_uri", QUrl::FullyDecoded);
        QVERIFY(QRegularExpression("^http://127\\.0\\.0\\.1:\\d+/callback$")
                    .match(redirect)
                    .hasMatch());
        // Sixteen bytes in base64url without padding make 22 characters, and the 32 bytes of a
        // SHA-256 hash make 43.
        QCOMPARE(q.queryItemValue("state").size(), 22);
        QString challenge = q.queryItemValue("code_challenge");
        QCOMPARE(challenge.size(), 43);

        // The token request proves possession of the verifier behind the challenge.
        HttpRequest token = idp.requestsTo("/oidc/token").at(0);
        QCOMPARE(token.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        QUrlQuery form(QString::fromUtf8(token.body));
        QStringList formKeys;
        for (const auto& [k, v] : form.queryItems())
            formKeys << k;
        QCOMPARE(formKeys,
                 QStringList({"grant_type", "code", "redirect_uri", "client_id", "code_verifier"}));
        QCOMPARE(form.queryItemValue("code", QUrl::FullyDecoded), QStringLiteral("c/de"));
        // The token request must repeat the redirect address of the authorization request exactly,
        // random port included.
        QCOMPARE(form.queryItemValue("redirect_uri", QUrl::FullyDecoded), redirect);
        QByteArray verifier = form.queryItemValue("code_verifier").toLatin1();
        QCOMPARE(verifier.size(), 43);
        QVERIFY(QRegularExpression("^[A-Za-z0-9_-]{43}$").match(verifier).hasMatch());
        // The S256 method: the challenge sent earlier has to be the base64url form of the SHA-256
        // hash of the verifier, which is revealed only now.
        QCOMPARE(
            KavroIdLogin::b64url(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)),
            challenge.toLatin1());

        // The favicon got 404 without ending the wait; the callback got the success page.
        QCOMPARE(_pages[0]->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
        // Waits for the reply to finish first; the status on the next line may not be there before
        // that.
        QByteArray html = page(_pages[1]);
        QCOMPARE(_pages[1]->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        QVERIFY(html.contains("Вход выполнен · Signed in"));
        QVERIFY(!html.contains("<script"));
        // Without any "http" in it, the page cannot link to or load anything by an absolute web
        // address.
        QVERIFY(!html.contains("http"));

        // A reload of the callback gets 404, and the listener is gone after the delay.
        quint16 port = QUrl(redirect).port();
        QNetworkReply* again = _browser.get(QNetworkRequest(QUrl(redirect + "?code=x")));
        _pages.append(again);
        page(again);
        QCOMPARE(again->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
        // Must stay longer than the 300 ms for which this login keeps its listener.
        QTest::qWait(400);
        QVERIFY(!portOpen(port));
    }

    void failures_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("detail");
        // In these rows the page follows the callback alone: an "error" parameter gives the
        // cancelled page, anything else the signed-in page, even if the sign-in then fails on the
        // state, the code or the token request.
        QTest::addColumn<bool>("cancelledPage");
        QTest::newRow("user declined") << "denied"
                                       << "ok"
                                       << "cancelled"
                                       << "access_denied" << true;
        // Both provider errors show the cancelled page, but only access_denied is reported as
        // "cancelled"; any other error here is an "exchange" failure with the provider's code as
        // its detail.
        QTest::newRow("provider error") << "otherError"
                                        << "ok"
                                        << "exchange"
                                        << "server_error" << true;
        QTest::newRow("wrong state") << "wrongState"
                                     << "ok"
                                     << "state"
                                     << "" << false;
        QTest::newRow("missing code") << "noCode"
                                      << "ok"
                                      << "exchange"
                                      << "no code" << false;
        QTest::newRow("token endpoint 400") << "ok"
                                            << "400"
                                            << "exchange"
                                            << "{\"error\":\"invalid_grant\"}" << false;
        // The wording of a dropped connection comes from the network layer, so "*" asks only for
        // some text.
        QTest::newRow("token endpoint unreachable") << "ok"
                                                    << "hangUp"
                                                    << "network"
                                                    << "*" << false;
        QTest::newRow("token endpoint silent") << "ok"
                                               << "silent"
                                               << "network"
                                               << "timeout" << false;
        QTest::newRow("no id_token") << "ok"
                                     << "noId"
                                     << "exchange"
                                     << "no id_token" << false;
    }
    void failures() {
        QFETCH(QString, kind);
        QFETCH(QString, token);
        QFETCH(QString, code);
        QFETCH(QString, detail);
        QFETCH(bool, cancelledPage);
        LoopbackServer idp;
        _callbackKind = kind;
        // The default answer is a valid one, so a login that overlooked a forged state or a
        // missing code would succeed and fail the test.
        HttpAnswer answer = HttpAnswer::json(200, Json::object({{"id_token", "x"}}));
        // The silent server answers after 3000 ms, ten times the 300 ms limit given to the login
        // below, so the timeout surely comes first.
        if (token == "400")
            answer = HttpAnswer::json(400, Json::object({{"error", "invalid_grant"}}));
        else if (token == "hangUp")
            answer.hangUp = true;
        else if (token == "silent")
            answer.headDelayMs = 3000;
        else if (token == "noId")
            answer = HttpAnswer::json(200, Json::object({{"access_token", "a"}}));
        provider(idp, answer);
        KavroIdLogin login(idp.url() + "/oidc", browser(), 5s, 100ms, 300ms);

        auto e = loginFailure(login.signIn());
        QVERIFY(e);
        QCOMPARE(e->code, code);
        if (detail == "*")
            QVERIFY(!e->detail.isEmpty());
        else
            QCOMPARE(e->detail, detail);
        // The sign-in can fail before the browser has received its page, so page() waits for the
        // last reply.
        QByteArray html = page(_pages.last());
        QCOMPARE(html.contains("Вход отменён · Sign-in cancelled"), cancelledPage);
        QCOMPARE(html.contains("Вход выполнен · Signed in"), !cancelledPage);
        QCOMPARE(e->toString(), QStringLiteral("LoginException(%1): %2").arg(code, e->detail));
    }

    void browserAndWaitFailures_data() {
        QTest::addColumn<bool>("started");
        QTest::addColumn<QString>("detail");
        QTest::newRow("no browser") << false << "browser";
        QTest::newRow("no callback in time") << true << "timeout";
    }
    // Covers the two ways to end without a callback. Both report "cancelled", and only the detail
    // tells a browser that did not start from one that never came back.
    void browserAndWaitFailures() {
        QFETCH(bool, started);
        QFETCH(QString, detail);
        quint16 port = 0;
        auto opener = [&](QUrl uri) -> QCoro::Task<bool> {
            // Takes the listener's port from the URI and opens nothing, so the provider address
            // given below is never contacted.
            port = QUrl(QUrlQuery(uri).queryItemValue("redirect_uri", QUrl::FullyDecoded)).port();
            co_return started;
        };
        KavroIdLogin login("http://127.0.0.1:9/oidc", opener, 200ms, 200ms, 1s);
        auto e = loginFailure(login.signIn());
        QVERIFY(e);
        QCOMPARE(e->code, QStringLiteral("cancelled"));
        QCOMPARE(e->detail, detail);
        QVERIFY(port > 0);
        QVERIFY(portOpen(port)); // still serving the result page for a moment
        // Outlasts the 200 ms for which the listener stays up after the failure.
        QTest::qWait(350);
        QVERIFY(!portOpen(port));
    }
};

// A core application is enough here: the tests need an event loop and the network, but no display.
QTEST_GUILESS_MAIN(TestKavroIdLogin)
#include "tst_kavro_id_login.moc"
