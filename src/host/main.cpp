// The KavroVPN executable: one copy per user session, the main window, and the app inside it.

#include "app/app_main.h"
#include "app/first_frame.h"
#include "host/host.h"
#include "ui/theme.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    if (!kavro::claimSessionEarly())
        return 0;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KavroVPN"));
    // Lets Wayland compositors match the window with the installed menu entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("com.kavrovpn.KavroVPN"));
    QApplication::setQuitOnLastWindowClosed(false); // closing the window hides it in the tray
    kavro::applyKavroTheme(app);

    auto* window = new QWidget;
    window->setObjectName(QStringLiteral("KavroVPN"));
    if (!kavro::claimSession(window)) {
        delete window;
        return 0;
    }
    kavro::FirstFrameReporter::install(window);
    kavro::dressWindow(window);
    // The process ends when the tray's exit sequence destroys the window.
    QObject::connect(window, &QObject::destroyed, &app, &QCoreApplication::quit);

    QStringList args = app.arguments();
    if (!args.isEmpty())
        args.removeFirst(); // the program path
    auto startup = kavro::appMain(args, window, kavro::defaultStartupOptions());
    return app.exec();
}
