#pragma once

#include <QWidget>

namespace kavro {

class AppShell;
class ObsidianBackground;

// The root of the screen tree: the backdrop with the shell on it, filling the main window.
class KavroVpnApp : public QWidget {
    Q_OBJECT
public:
    explicit KavroVpnApp(QWidget* parent = nullptr);
    AppShell* shell() const { return _shell; }

private:
    ObsidianBackground* _background;
    AppShell* _shell;
};

} // namespace kavro
