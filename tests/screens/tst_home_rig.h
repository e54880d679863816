#pragma once

#include "account/account_controller.h"
#include "account/secret_store.h"
#include "core/app_paths.h"
#include "core/app_settings.h"
#include "net/kavro_id_login.h"
#include "support/coro.h"
#include "support/loopback_server.h"
#include "support/service_process.h"
#include "support/sim_configs.h"
#include "support/test_util.h"
#include "tunnel/pipe_backend.h"
#include "tunnel/vpn_controller.h"

#include "ui/painters.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <memory>

// The home screen's world for tests: the real kavrovpn-service behind a VpnController, and an
// ApiAccountController talking to a loopback account server, both installed as the instances.
namespace kavro::test {

using namespace std::chrono_literals;

inline Json syncPayload(const std::string& status, int daysLeft) {
    Json sub = Json::object();
    sub["status"] = status;
    sub["planTitle"] = "Pro";
    sub["daysLeft"] = daysLeft;
    Json user = Json::object();
    user["id"] = "u1";
    Json p = Json::object();
    p["user"] = user;
    p["subscription"] = sub;
    p["slotsTotal"] = 5;
    p["slotsUsed"] = 1;
    p["nodes"] = Json::array();
    p["configs"] = Json::array();
    return p;
}

struct HomeRig {
    ServiceProcess service;
    PipeBackend backend;
    VpnController vpn;
    LoopbackServer api;
    QTemporaryDir secrets;
    std::unique_ptr<ApiAccountController> account;
    // Addresses the sign-in would have opened in a browser; none is handed to the system.
    std::shared_ptr<QList<QUrl>> opened = std::make_shared<QList<QUrl>>();

    explicit HomeRig(QStringList serviceArgs = {"--sim-step-ms", "100", "--stats-ms", "100"})
        : service(std::move(serviceArgs)), backend(service.target(), 5s, 200ms), vpn(&backend) {}
    ~HomeRig() {
        // Address lookups of pages already gone still wake up between their retries and
        // notice; let them end before the controllers they wait on go away.
        QTest::qWait(800);
        VpnController::setInstance(nullptr);
        AccountController::setInstance(nullptr);
    }

    // Starts the service and both controllers; signed in with a stored session when
    // `subscription` is given (status, days left), signed out otherwise.
    bool start(std::optional<std::pair<std::string, int>> subscription = std::nullopt) {
        if (!service.start())
            return false;
        run(vpn.init());
        VpnController::setInstance(&vpn);
        KeyFileStore store(secrets.filePath("secrets.bin"), secrets.filePath("secret.key"));
        Json stored = Json::object();
        if (subscription) {
            stored["vpn_token"] = "tok-home";
            api.on("GET", "/api/v1/app/sync",
                   HttpAnswer::json(200, syncPayload(subscription->first, subscription->second)));
        }
        store.writeNow(stored);
        account = std::make_unique<ApiAccountController>(
            &backend, api.url(),
            std::make_unique<KeyFileStore>(secrets.filePath("secrets.bin"),
                                           secrets.filePath("secret.key")),
            signInDeclined(), [] { return std::optional<QString>(QStringLiteral("home-test")); },
            2s);
        run(account->init());
        AccountController::setInstance(account.get());
        return !vpn.error();
    }

    // A sign-in against an identity provider on loopback whose browser never starts.
    KavroIdLogin* signInDeclined() {
        KavroIdLogin::UrlOpener opener = [opened = opened](QUrl uri) -> QCoro::Task<bool> {
            opened->append(uri);
            co_return false;
        };
        return new KavroIdLogin(api.url() + QStringLiteral("/oidc"), opener, 2s, 50ms, 2s);
    }

    ConfigMeta add(const QString& host, int n, const QString& name) {
        return run(vpn.import(confFor(host, n), name));
    }
};

// Saves a picture of a widget for people to look at; nothing checks it.
// The app's backdrop is drawn first, as the shell puts it behind every screen.
inline void saveRender(QWidget* widget, const QString& name) {
    const QString dir = QStringLiteral(KAVRO_BIN_DIR "/../renders");
    QDir().mkpath(dir);
    QTest::qWait(60); // let pending layout and paint requests settle
    QImage image = ObsidianBackground::render(widget->size());
    {
        QPainter p(&image);
        widget->render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    image.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// The kit's palette and font on the whole test application.
inline void applyTheme() {
    applyKavroTheme(*static_cast<QApplication*>(QCoreApplication::instance()));
}

} // namespace kavro::test
