#pragma once

#include "tunnel/pipe_transport.h"

#include <QStringList>
#include <chrono>
#include <functional>
#include <qcoro/qcorotask.h>

class QWidget;

namespace kavro {

class TrayPlatform;

// What start-up needs from its surroundings; tests point it elsewhere.
struct StartupOptions {
    PipeTarget serviceTarget;
    TrayPlatform* tray = nullptr;                // null: the Qt tray over the window
    std::chrono::milliseconds hiddenTrim{5000};  // working-set trim after a hidden start
    std::function<void(const char* step)> trace; // told after each start-up step
    std::function<void()> trim;                  // null: the working-set trim
};

StartupOptions defaultStartupOptions();

// "--tray" as a whole, case-sensitive argument.
bool startsHidden(const QStringList& args);

// Sets the main window's size, minimum, centring, title and background.
void applyWindowOptions(QWidget* window);

// Brings the app up inside `window`, in order: paths and settings, the window, the tunnel
// service client and controllers, the screens, the first connection, the tray, the account,
// and after a hidden start the delayed trim. `args` come without the program path.
QCoro::Task<> appMain(QStringList args, QWidget* window, StartupOptions options);

} // namespace kavro
