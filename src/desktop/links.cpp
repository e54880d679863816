#include "desktop/links.h"

#include "account/account_controller.h"
#include "core/app_settings.h"
#include "core/l10n.h"
#include "desktop/autostart.h"
#include "ui/dialogs.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QPointer>
#include <QWidget>
#include <stdexcept>

namespace kavro {

namespace {

UrlOpener& opener() {
    static UrlOpener current;
    return current;
}

} // namespace

void setUrlOpener(UrlOpener value) {
    opener() = std::move(value);
}

QCoro::Task<> _open(QString address) {
    const QUrl url(address);
    const bool opened = opener() ? opener()(url) : QDesktopServices::openUrl(url);
    if (!opened)
        throw std::runtime_error("could not open " + address.toStdString());
    co_return;
}

namespace {
QString cabinetUrl() {
    if (const AccountController* account = AccountController::instance())
        return account->cabinetUrl();
    return ApiAccountController::configuredBaseUrl() + QStringLiteral("/dashboard");
}
} // namespace

QCoro::Task<> openCabinet() {
    co_await _open(cabinetUrl());
}

QString websiteUrl() {
    return QUrl(cabinetUrl())
        .adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery |
                  QUrl::RemoveFragment)
        .toString();
}

QString privacyUrl() {
    return websiteUrl() + QStringLiteral("/privacy");
}

QCoro::Task<> openCabinetQuietly() {
    try {
        co_await openCabinet();
    } catch (const std::exception&) {
        // No browser could be started; nothing on screen depends on it.
    }
}

QString supportUrl() {
    const QString site = QStringLiteral(KAVRO_SUPPORT_SITE);
    return site + '/' + (AppSettings::instance()->isEn() ? "en" : "ru") + "/support/";
}

QCoro::Task<> openSupportPage(QWidget* context) {
    QPointer<QWidget> screen(context);
    bool failed = false;
    try {
        co_await _open(supportUrl());
    } catch (const std::exception&) {
        failed = true;
    }
    if (failed && screen && screen->isVisible())
        showKToast(screen, kavro::tr("Не удалось открыть ссылку", "Could not open the link"), true);
}

QCoro::Task<> _setStartup(bool enabled) {
    setStartupEntry(enabled, QCoreApplication::applicationFilePath().toStdString());
    co_return;
}

} // namespace kavro
