// The KavroVPN executable: one copy per user session, the main window, and the app inside it.

#include "app/app_main.h"
#include "app/first_frame.h"
#include "desktop/app_tray.h"
#include "ui/theme.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>

#ifdef _WIN32
#include "desktop/single_instance_win.h"
#include "host/title_bar_win.h"
#include <QAbstractNativeEventFilter>
#else
#include "host/single_instance.h"
#endif

namespace {

#ifdef _WIN32
// The title bar follows the system's light/dark app mode, also when it changes while running.
class TitleBarFollower : public QAbstractNativeEventFilter {
public:
    explicit TitleBarFollower(QWidget* window) : _window(window) {}
    bool nativeEventFilter(const QByteArray&, void* message, qintptr*) override {
        if (_window && kavro::isColorizationChange(message))
            kavro::applyTitleBarTheme(reinterpret_cast<void*>(_window->winId()));
        return false;
    }

private:
    QPointer<QWidget> _window;
};
#endif

} // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    if (kavro::claimSingleInstance() == kavro::InstanceClaim::another)
        return 0;
#endif
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KavroVPN"));
    // Lets Wayland compositors match the window with the installed menu entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("com.kavrovpn.KavroVPN"));
    QApplication::setQuitOnLastWindowClosed(false); // closing the window hides it in the tray
    kavro::applyKavroTheme(app);

#ifndef _WIN32
    kavro::SingleInstance instance;
    if (instance.claim() == kavro::SingleInstance::Claim::another)
        return 0;
#endif

    auto* window = new QWidget;
    window->setObjectName(QStringLiteral("KavroVPN"));
    kavro::FirstFrameReporter::install(window);
#ifdef _WIN32
    kavro::applyTitleBarTheme(reinterpret_cast<void*>(window->winId()));
    TitleBarFollower follower(window);
    app.installNativeEventFilter(&follower);
#else
    QObject::connect(&instance, &kavro::SingleInstance::activationRequested, window,
                     [window] { kavro::SingleInstance::bringToFront(window); });
#endif
    // The process ends when the tray's exit sequence destroys the window.
    QObject::connect(window, &QObject::destroyed, &app, &QCoreApplication::quit);

    QStringList args = app.arguments();
    if (!args.isEmpty())
        args.removeFirst(); // the program path
    auto startup = kavro::appMain(args, window, kavro::defaultStartupOptions());
    return app.exec();
}
