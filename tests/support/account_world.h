#pragma once

#include "account/account_controller.h"
#include "account/secret_store.h"
#include "net/kavro_id_login.h"
#include "support/coro.h"
#include "support/loopback_server.h"
#include "support/service_process.h"
#include "tunnel/pipe_backend.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <memory>

// The account's outside world for tests: the real kavrovpn-service, a loopback account server,
// a loopback identity provider, a secret store in a folder of the test's own, and a browser
// (the test's) that follows the sign-in address the app opens.
namespace kavro::test {

using namespace std::chrono_literals;

inline Json accountUser(const char* name = "Ann", const char* email = "ann@example.org") {
    Json u = Json::object();
    u["id"] = "u-42";
    u["email"] = email ? Json(email) : Json(nullptr);
    u["displayName"] = name ? Json(name) : Json(nullptr);
    return u;
}

inline Json accountNode() {
    return Json{{"id", 1},
                {"country", "nl"},
                {"city", "Amsterdam"},
                {"endpoint", "203.0.113.7:51820"},
                {"publicKey", QByteArray(32, '\x11').toBase64().toStdString()},
                {"dns", Json::array({"1.1.1.1"})}};
}

inline Json accountConfig(const std::string& id, const std::string& status = "active",
                          const std::string& name = "Laptop") {
    return Json{{"id", id},
                {"deviceName", name},
                {"address", "10.8.0.2/32"},
                {"nodeId", 1},
                {"source", "app"},
                {"status", status},
                {"expiresAt", "2027-01-02T03:04:05Z"}};
}

// A sync payload; `subscription` null leaves the member out.
inline Json accountPayload(Json subscription, Json user = accountUser(),
                           Json configs = Json::array()) {
    Json p = Json::object();
    p["user"] = std::move(user);
    if (!subscription.is_null())
        p["subscription"] = std::move(subscription);
    p["slotsTotal"] = 5;
    p["slotsUsed"] = 2;
    p["nodes"] = Json::array({accountNode()});
    p["configs"] = std::move(configs);
    return p;
}

inline Json activeSubscription(int daysLeft, const char* expiresAt = "2026-01-05T23:30:00Z") {
    return Json{{"status", "active"},
                {"planTitle", "Pro"},
                {"daysLeft", daysLeft},
                {"expiresAt", expiresAt}};
}

struct AccountWorld {
    ServiceProcess service;
    PipeBackend backend;
    LoopbackServer api;
    LoopbackServer idp;
    QTemporaryDir secrets;
    QNetworkAccessManager browser;
    QList<QUrl> opened;       // every address the sign-in asked the browser to open
    bool browseAtOnce = true; // else the test calls browse() itself
    std::unique_ptr<ApiAccountController> account;

    AccountWorld() : backend(service.target(), 5s, 200ms) {
        // The identity provider sends the browser straight back with a code and the state.
        idp.on("GET", "/oidc/auth", [](const HttpRequest& r) {
            QUrlQuery q = r.query();
            QByteArray back = q.queryItemValue("redirect_uri", QUrl::FullyDecoded).toUtf8();
            QByteArray state = QUrl::toPercentEncoding(q.queryItemValue("state"));
            return HttpAnswer::redirect(back + "?code=the-code&state=" + state);
        });
        idp.on("POST", "/oidc/token", HttpAnswer::json(200, Json{{"id_token", "id.tok.en"}}));
        api.on("DELETE", "/api/v1/app/session", HttpAnswer{204, {}, {}});
    }
    ~AccountWorld() {
        if (AccountController::instance() == account.get())
            AccountController::setInstance(nullptr);
    }

    std::unique_ptr<KeyFileStore> store() const {
        return std::make_unique<KeyFileStore>(secrets.filePath("secrets.bin"),
                                              secrets.filePath("secret.key"));
    }

    // Fetches the page at the last opened address, following the redirect to the app.
    void browse() {
        QNetworkReply* page = browser.get(QNetworkRequest(opened.last()));
        QObject::connect(page, &QNetworkReply::finished, page, &QObject::deleteLater);
    }

    KavroIdLogin::UrlOpener browserOpener() {
        return [this](QUrl uri) -> QCoro::Task<bool> {
            opened << uri;
            if (browseAtOnce)
                browse();
            co_return true;
        };
    }

    KavroIdLogin* login(KavroIdLogin::UrlOpener opener = {}) {
        return new KavroIdLogin(idp.url() + "/oidc", opener ? opener : browserOpener(), 5s, 50ms,
                                2s);
    }

    // A controller over the world's service, server and store (as a fresh start of the app).
    std::unique_ptr<ApiAccountController> controller(KavroIdLogin* withLogin = nullptr) {
        return std::make_unique<ApiAccountController>(
            &backend, api.url(), store(), withLogin ? withLogin : login(),
            [] { return std::optional<QString>(QStringLiteral("test-host")); }, 2s);
    }

    // Starts the service and the account instance; signed in with a stored session answering
    // `payload` when one is given, signed out otherwise.
    bool start(std::optional<Json> payload = std::nullopt) {
        if (!service.start())
            return false;
        run(backend.start());
        Json stored = Json::object();
        if (payload) {
            stored["vpn_token"] = "tok-account";
            api.on("GET", "/api/v1/app/sync", HttpAnswer::json(200, *payload));
        }
        store()->writeNow(stored);
        account = controller();
        run(account->init());
        AccountController::setInstance(account.get());
        return true;
    }

    // An account configuration installed in the service, as createDeviceConfig leaves it.
    ConfigMeta install(const std::string& remoteId, const std::string& name = "Laptop") {
        GeneratedKey key = run(backend.genKey());
        AppConfigInput input =
            AppConfigInput::from(accountConfig(remoteId, "active", name), accountNode(), key.keyId);
        return run(backend.upsertAppConfig(input.toJson()));
    }
};

} // namespace kavro::test
