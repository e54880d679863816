#include "app/kavro_vpn_app.h"

#include "app/app_shell.h"
#include "app/state_announcer.h"
#include "ui/accessibility.h"
#include "ui/painters.h"

#include <QVBoxLayout>

namespace kavro {

KavroVpnApp::KavroVpnApp(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _shell = new AppShell(parent);
    layout->addWidget(new ObsidianBackground(_shell));
    a11y::install();
    new StateAnnouncer(this);
}

} // namespace kavro
