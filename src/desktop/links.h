#pragma once

#include <QString>
#include <QUrl>
#include <functional>
#include <qcoro/qcorotask.h>

class QWidget;

namespace kavro {

// Opens web pages in the default browser (never inside the app). The opener is a seam: tests
// install their own recorder; the default is QDesktopServices.
using UrlOpener = std::function<bool(const QUrl&)>;
void setUrlOpener(UrlOpener opener); // an empty function restores the default
// Throws std::runtime_error when the browser could not be started.
QCoro::Task<> _open(QString address);
// The account cabinet of the current account controller.
QCoro::Task<> openCabinet();
// The same for buttons that only lead there: a browser that cannot start is not worth a word.
QCoro::Task<> openCabinetQuietly();
// The website: the origin (scheme, host, port) of the cabinet address; and its privacy page.
QString websiteUrl();
QString privacyUrl();
// The website's support page in the current language: <site>/en/support/ or <site>/ru/support/.
QString supportUrl();
// Opens the support page; a failure becomes an error toast while `context` is still shown.
QCoro::Task<> openSupportPage(QWidget* context);

} // namespace kavro

namespace kavro {
// Registers or removes launch at sign-in for the running executable ("--tray", hidden).
// Throws std::system_error when the system refuses the change.
QCoro::Task<> _setStartup(bool enabled);
} // namespace kavro
