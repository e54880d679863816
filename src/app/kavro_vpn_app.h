#pragma once

#include <QWidget>

namespace kavro {

class AppShell;

// The root of the screen tree: the backdrop with the shell on it, filling the main window.
class KavroVpnApp : public QWidget {
    Q_OBJECT
public:
    explicit KavroVpnApp(QWidget* parent = nullptr);
    AppShell* shell() const { return _shell; }

private:
    AppShell* _shell;
};

} // namespace kavro
