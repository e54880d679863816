/*
 * Drives VpnApi against a loopback HTTP server and checks both sides of each exchange: the exact
 * request sent, and the value or ApiException that comes back. A test registers answers by method
 * and path, runs the coroutine to its end, then reads the recorded requests. Failures fall into
 * three groups: HTTP error statuses, success bodies of the wrong shape, and transport faults that
 * carry no status. Short time limits paired with delayed answers exercise the timeouts.
 */
#include "net/vpn_api.h"
#include "support/api_failure.h"
#include "support/coro.h"
#include "support/loopback_server.h"

#include <QtTest>

using namespace kavro;
using namespace std::chrono_literals;
using test::apiFailure;
using test::HttpAnswer;
using test::HttpRequest;
using test::LoopbackServer;

namespace {

// Sends the body bytes exactly as given, which lets tests serve empty, non-JSON or invalid UTF-8
// content.
HttpAnswer raw(int status, const QByteArray& body) {
    HttpAnswer a;
    a.status = status;
    a.body = body;
    return a;
}

// Positions of our headers among everything the client sent.
int indexOf(const HttpRequest& r, const QByteArray& name) {
    // Names are matched without regard to case, as HTTP header names are, and the first match
    // wins.
    for (int i = 0; i < r.headers.size(); ++i) {
        if (r.headers[i].first.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

} // namespace

class TestVpnApi : public QObject {
    Q_OBJECT

private slots:
    void rootDropsTrailingSlashes_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("root");
        QTest::newRow("several") << "https://a.example///"
                                 << "https://a.example/api/v1";
        QTest::newRow("none") << "https://a.example"
                              << "https://a.example/api/v1";
        // Only the trailing slash goes; the port and the path x stay, and api/v1 is added after
        // them.
        QTest::newRow("with path") << "http://h:8/x/"
                                   << "http://h:8/x/api/v1";
    }
    void rootDropsTrailingSlashes() {
        QFETCH(QString, base);
        QFETCH(QString, root);
        QCOMPARE(VpnApi(base).root(), root);
    }

    void sessionRequestHasHeadersInOrderAndNoToken() {
        LoopbackServer server;
        server.on("POST", "/api/v1/app/session",
                  HttpAnswer::json(200, Json::object({{"token", "t"}})));
        // The extra slash must be dropped here too, or the request would miss the path registered
        // above.
        VpnApi api(server.url() + "/");
        Json out = test::run(api.createSession("Laptop", "id.tok"));
        QCOMPARE(out["token"].get<std::string>(), std::string("t"));

        HttpRequest r = server.requests().at(0);
        // The body is compared byte for byte, so key order counts: idToken comes first although
        // createSession takes the label first.
        QCOMPARE(r.body,
                 QByteArray(R"({"idToken":"id.tok","deviceLabel":"Laptop","platform":"windows"})"));
        QCOMPARE(r.header("Accept"), QByteArray("application/json"));
        QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
        // Both headers were found just above, so neither index is -1 and the comparison really
        // tests order.
        QVERIFY(indexOf(r, "Accept") < indexOf(r, "Content-Type"));
        QVERIFY(!r.header("Authorization"));
    }

    void tokenGoesInTheAuthorizationHeader() {
        LoopbackServer server;
        server.on("POST", "/api/v1/configs", HttpAnswer::json(201, Json::object({{"id", "c1"}})));
        VpnApi api(server.url());
        api.setToken(QStringLiteral("s3ss10n"));
        test::run(api.createConfig("PUB", QStringLiteral("nl"), "Desk"));
        // With no country the key is left out of the body altogether, not sent as null.
        test::run(api.createConfig("PUB", std::nullopt, "Desk"));

        auto requests = server.requests();
        QCOMPARE(requests.size(), 2);
        const HttpRequest& r = requests[0];
        QCOMPARE(r.header("Authorization"), QByteArray("Bearer s3ss10n"));
        QVERIFY(indexOf(r, "Content-Type") < indexOf(r, "Authorization"));
        QCOMPARE(
            r.body,
            QByteArray(
                R"({"deviceName":"Desk","country":"nl","clientPublicKey":"PUB","platform":"windows"})"));
        QCOMPARE(
            requests[1].body,
            QByteArray(R"({"deviceName":"Desk","clientPublicKey":"PUB","platform":"windows"})"));
    }

    void bodilessRequestsAndRevokePath() {
        LoopbackServer server;
        // The id "a/b c" must arrive as a%2Fb%20c; a bare slash would split it into two path
        // segments.
        server.on("DELETE", "/api/v1/configs/a%2Fb%20c", raw(204, ""));
        // The body is not JSON, yet deleteSession must succeed, so a successful delete does not
        // depend on its content.
        server.on("DELETE", "/api/v1/app/session", raw(200, "whatever"));
        VpnApi api(server.url());
        api.setToken(QStringLiteral("t"));
        test::run(api.revokeConfig("a/b c"));
        test::run(api.deleteSession());
        for (const HttpRequest& r : server.requests()) {
            QVERIFY(!r.header("Content-Type"));
            QVERIFY(r.body.isEmpty());
        }
        // Without this count the loop above would pass on an empty list.
        QCOMPARE(server.requests().size(), 2);
    }

    // The expected code depends on how much of the body is usable. A well-formed error gives its
    // own code in lower case. An object without a code gives http_ plus the status, even for 401.
    // A body that cannot be used gives "unauthorized" for 401 and http_ plus the status otherwise.
    void errorBodies_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("401 empty") << 401 << QByteArray() << "unauthorized"
                                   << "";
        QTest::newRow("401 empty object") << 401 << QByteArray("{}") << "http_401"
                                          << "";
        QTest::newRow("403 capitals")
            << 403 << QByteArray(R"({"error":{"code":"SLOTS_EXHAUSTED","message":"No slots"}})")
            << "slots_exhausted"
            << "No slots";
        QTest::newRow("503 text") << 503 << QByteArray("Service Unavailable") << "http_503"
                                  << "";
        QTest::newRow("404 null code")
            << 404 << QByteArray(R"({"error":{"code":null}})") << "http_404"
            << "";
        QTest::newRow("error not object") << 400 << QByteArray(R"({"error":"bad"})") << "http_400"
                                          << "";
        QTest::newRow("401 code wrong type")
            << 401 << QByteArray(R"({"error":{"code":7}})") << "unauthorized"
            << "";
        // The code "x" is a valid string, but the array in message spoils the whole error, so the
        // result falls back to http_500.
        QTest::newRow("500 message wrong type")
            << 500 << QByteArray(R"({"error":{"code":"x","message":[]}})") << "http_500"
            << "";
        QTest::newRow("401 array") << 401 << QByteArray("[1]") << "unauthorized"
                                   << "";
        // The byte 0xff cannot occur in UTF-8, so the body fails as JSON and its code is not used.
        QTest::newRow("400 bad utf8")
            << 400 << QByteArray("{\"error\":{\"code\":\"\xff\"}}") << "http_400"
            << "";
    }
    void errorBodies() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, code);
        QFETCH(QString, message);
        LoopbackServer server;
        server.on("GET", "/api/v1/countries", raw(status, body));
        server.on("DELETE", "/api/v1/app/session", raw(status, body));
        VpnApi api(server.url());
        // One call expects a JSON list and the other ignores its success body; both must report
        // the same error for the same answer.
        for (auto e : {apiFailure(api.countries()), apiFailure(api.deleteSession())}) {
            QVERIFY(e);
            QCOMPARE(e->code, code);
            QCOMPARE(e->message, message);
            QCOMPARE(e->status, std::optional<int>(status));
        }
    }

    void textForm() {
        // The status appears in the brackets only when there is one, as the second case shows.
        QCOMPARE(ApiException("http_503", "down", 503).toString(),
                 QStringLiteral("ApiException(http_503, 503): down"));
        QCOMPARE(QString::fromUtf8(ApiException("network", "timeout").what()),
                 QStringLiteral("ApiException(network): timeout"));
    }

    void malformedSuccessBodies_data() {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("not json") << QByteArray("/api/v1/app/ip") << QByteArray("<html>");
        QTest::newRow("array for object") << QByteArray("/api/v1/app/ip") << QByteArray("[]");
        QTest::newRow("object for array") << QByteArray("/api/v1/countries") << QByteArray("{}");
        // The first element is fine, but the number 3 makes the whole list fail instead of being
        // skipped.
        QTest::newRow("non-object element")
            << QByteArray("/api/v1/countries") << QByteArray(R"([{"code":"nl"},3])");
    }
    void malformedSuccessBodies() {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, body);
        LoopbackServer server;
        server.on("GET", path, raw(200, body));
        VpnApi api(server.url());
        // The path chosen by the row decides which call is made, so each body meets the method
        // that expects the other shape.
        auto e = path.endsWith("ip") ? apiFailure(api.myIp()) : apiFailure(api.countries());
        QVERIFY(e);
        QCOMPARE(e->code, QStringLiteral("bad_response"));
        // The status stays 200 because an answer did arrive, which sets this apart from a
        // "network" failure.
        QCOMPARE(e->status, std::optional<int>(200));
        QCOMPARE(e->message, QString());
    }

    void syncWithEtags() {
        LoopbackServer server;
        server.on("GET", "/api/v1/app/sync", [](const HttpRequest& r) {
            // The quotes are part of the tag, so the client has to send the value back exactly as
            // it received it.
            if (r.header("If-None-Match") == QByteArray("\"v1\""))
                return HttpAnswer{304, {}, {{"ETag", "\"v1\""}}};
            // The header name is lower case here and mixed case in the 304 answer, so the client's
            // lookup must ignore case.
            return HttpAnswer::json(200, Json::object({{"slotsTotal", 3}}), {{"etag", "\"v1\""}});
        });
        VpnApi api(server.url());
        SyncResult full = test::run(api.sync(std::nullopt));
        QVERIFY(full.data);
        QCOMPARE((*full.data)["slotsTotal"].get<int>(), 3);
        QCOMPARE(full.etag, std::optional<QString>("\"v1\""));
        QVERIFY(!server.requests().at(0).header("If-None-Match"));

        SyncResult same = test::run(api.sync(full.etag));
        // A 304 means the caller's copy is still current, so there is no data, only the tag.
        QVERIFY(!same.data);
        QCOMPARE(same.etag, full.etag);

        // Registering the path again replaces the handler, this time with an answer that has no
        // tag.
        server.on("GET", "/api/v1/app/sync", HttpAnswer::json(200, Json::object()));
        SyncResult untagged = test::run(api.sync(QStringLiteral("\"old\"")));
        QVERIFY(untagged.data);
        // The tag sent with the request must not be carried over, since it does not describe the
        // new data.
        QVERIFY(!untagged.etag);
    }

    void transportFailures_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("refused") << "refused"
                                 << "";
        QTest::newRow("head too late") << "head"
                                       << "timeout";
        QTest::newRow("body too late") << "body"
                                       << "timeout";
        QTest::newRow("closed without answer") << "hangUp"
                                               << "";
        QTest::newRow("untrusted certificate") << "tls"
                                               << "";
    }
    void transportFailures() {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        LoopbackServer server(kind == "tls");
        HttpAnswer answer = HttpAnswer::json(200, Json::object({{"ip", "1.2.3.4"}}));
        // The 2000 ms delays are far beyond the 300 ms limit given to the client below, so only
        // the limit can end the wait.
        answer.headDelayMs = kind == "head" ? 2000 : 0;
        answer.bodyDelayMs = kind == "body" ? 2000 : 0;
        answer.hangUp = kind == "hangUp";
        server.on("GET", "/api/v1/app/ip", answer);
        // The address is taken while the server is still listening; closing it afterwards leaves a
        // port that refuses connections.
        QString url = server.url();
        if (kind == "refused")
            server.close();
        VpnApi api(url, 300ms);
        auto e = apiFailure(api.myIp());
        QVERIFY(e);
        QCOMPARE(e->code, QStringLiteral("network"));
        // This holds for the late body too: the head had already arrived with 200, but the
        // exchange did not finish, so no status is reported.
        QVERIFY(!e->status);
        // An empty expected message stands for any text except "timeout", because the wording of
        // other transport errors is not fixed here.
        if (!message.isEmpty())
            QCOMPARE(e->message, message);
        else
            QVERIFY2(!e->message.isEmpty() && e->message != "timeout", qPrintable(e->message));
    }

    void headAndBodyHaveSeparateLimits() {
        LoopbackServer server;
        HttpAnswer answer = HttpAnswer::json(200, Json::object({{"ip", "1.2.3.4"}}));
        answer.headDelayMs = 200;
        answer.bodyDelayMs = 200;
        server.on("GET", "/api/v1/app/ip", answer);
        // Each delay of 200 ms fits within 350 ms, but together they take 400 ms, so a single
        // limit over the whole exchange would fail this call.
        VpnApi api(server.url(), 350ms);
        QCOMPARE(test::run(api.myIp())["ip"].get<std::string>(), std::string("1.2.3.4"));
    }

    void myIpUsesAFreshConnection() {
        LoopbackServer server;
        server.on("GET", "/api/v1/countries", HttpAnswer::json(200, Json::array()));
        server.on("GET", "/api/v1/app/ip",
                  HttpAnswer::json(200, Json::object({{"ip", "1.1.1.1"}})));
        VpnApi api(server.url());
        // The calls alternate so that requests 0 and 2 show reuse across an myIp call, while 1 and
        // 3 must each have a connection of their own.
        test::run(api.countries());
        test::run(api.myIp());
        test::run(api.countries());
        test::run(api.myIp());
        auto r = server.requests();
        QCOMPARE(r.size(), 4);
        QCOMPARE(r[0].connection, r[2].connection); // the persistent client keeps its connection
        QVERIFY(r[1].connection != r[0].connection);
        QVERIFY(r[3].connection != r[0].connection);
        QVERIFY(r[3].connection != r[1].connection);
    }
};

// Runs the tests under QCoreApplication, which supplies the event loop without needing a display.
QTEST_GUILESS_MAIN(TestVpnApi)
#include "tst_vpn_api.moc"
