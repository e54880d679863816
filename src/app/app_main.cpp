#include "app/app_main.h"

#include "account/account_controller.h"
#include "app/kavro_vpn_app.h"
#include "core/app_paths.h"
#include "core/app_settings.h"
#include "core/qt_translations.h"
#include "desktop/app_tray.h"
#include "desktop/memory_trim.h"
#include "desktop/qt_tray_platform.h"
#include "tunnel/pipe_backend.h"
#include "tunnel/vpn_controller.h"

#include <QGuiApplication>
#include <QLayout>
#include <QLocale>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

namespace kavro {

namespace {

constexpr QSize kWindowSize(1280, 800);
constexpr QSize kWindowMinimum(1100, 700);

void step(const StartupOptions& options, const char* name) {
    if (options.trace)
        options.trace(name);
}

} // namespace

StartupOptions defaultStartupOptions() {
    StartupOptions options;
    options.serviceTarget = PipeBackend::defaultTarget();
    return options;
}

bool startsHidden(const QStringList& args) {
    return args.contains(QStringLiteral("--tray"), Qt::CaseSensitive);
}

void applyWindowOptions(QWidget* window) {
    window->setWindowTitle(QStringLiteral("KavroVPN"));
    window->setMinimumSize(kWindowMinimum);
    window->resize(kWindowSize);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, QColor(10, 0, 4));
    window->setPalette(palette);
    window->setAutoFillBackground(true);
    const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        QRect frame(QPoint(), kWindowSize);
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
}

QCoro::Task<> appMain(QStringList args, QWidget* window, StartupOptions options) {
    const bool startHidden = startsHidden(args);
    step(options, "args");

    AppPaths::init();
    AppSettings::instance()->load(QLocale::system().name());
    followUiLanguageInQt();
    step(options, "settings");

    applyWindowOptions(window);
    if (!startHidden) {
        window->show();
        window->activateWindow();
    }
    step(options, "window");

    auto* backend = new PipeBackend(options.serviceTarget); // lives for the whole process
    VpnController::setInstance(new VpnController(backend));
    AccountController::setInstance(
        new ApiAccountController(backend, ApiAccountController::configuredBaseUrl()));
    step(options, "controllers");

    auto* root = new KavroVpnApp(window);
    if (!window->layout()) {
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    window->layout()->addWidget(root);
    step(options, "screens");

    QPointer<QWidget> alive(window);
    co_await VpnController::instance()->init();
    step(options, "service");

    TrayPlatform* tray = options.tray;
    if (!tray && alive)
        tray = new QtTrayPlatform(window, window);
    if (tray)
        co_await AppTray::init(tray);
    const bool trayIcon = AppTray::instance() && AppTray::instance()->hasIcon();
    if (startHidden && !trayIcon && alive) {
        window->show(); // nothing else could bring it up
        window->activateWindow();
    }
    step(options, "tray");

    co_await AccountController::instance()->init();
    step(options, "account");

    if (startHidden && trayIcon) {
        auto trim = options.trim ? options.trim : [] { trimWorkingSet(); };
        QTimer::singleShot(options.hiddenTrim, trim);
    }
}

} // namespace kavro
