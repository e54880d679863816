#include "screens/home/home_page.h"

#include "screens/home/home_page_parts.h"

#include "account/account_controller.h"
#include "core/app_log.h"
#include "core/app_settings.h"
#include "core/l10n.h"
#include "core/nav.h"
#include "desktop/links.h"
#include "screens/home/config_picker.h"
#include "screens/home/connect_button.h"
#include "screens/home/home_status.h"
#include "screens/home/side_column.h"
#include "screens/home/speed_chart.h"
#include "tunnel/vpn_controller.h"
#include "ui/controls.h"
#include "ui/glass_panel.h"
#include "ui/kavro_mark.h"
#include "ui/mobile.h"
#include "ui/theme.h"

#include <QEvent>
#include <QLabel>
#include <QScrollArea>
#include <QTimer>
#include <qcoro/qcorotimer.h>

namespace kavro {

HomePage::HomePage(QWidget* parent, IpRetryDelays ipDelays)
    : QWidget(parent), _ipDelays(ipDelays), _lastPhase(VpnController::instance()->state().phase),
      _lastStatus(home::accountStatus()), _refresh(new QTimer(this)) {
    setObjectName(QStringLiteral("home-page"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    connect(VpnController::instance(), &VpnController::changed, this, &HomePage::_onChange);
    connect(AppSettings::instance(), &AppSettings::changed, this, &HomePage::_onChange);
    if (AccountController* account = AccountController::instance())
        connect(account, &AccountController::changed, this, &HomePage::_onChange);

    _render();
    _loadIp();
    _refresh->setInterval(1000);
    connect(_refresh, &QTimer::timeout, this, &HomePage::_tick);
    _refresh->start();
}

HomePage::~HomePage() = default;

bool HomePage::sideBeside() const {
    return _columns && _columns->beside();
}

void HomePage::setImportIssue(std::optional<ConfigIssue> issue) {
    _importIssue = std::move(issue);
    _render();
}

HomePage::Layout HomePage::_wantedLayout() const {
    if (!isPhone(window()->width()))
        return Layout::desktop;
    return VpnController::instance()->configs().isEmpty() ? Layout::firstRun : Layout::phone;
}

void HomePage::_onChange() {
    const TunnelPhase phase = VpnController::instance()->state().phase;
    const AccountStatus status = home::accountStatus();
    const bool changed = phase != _lastPhase || status != _lastStatus;
    _lastPhase = phase;
    _lastStatus = status;
    // A settled tunnel after a change: the address websites see may have changed too.
    if (changed && (phase == TunnelPhase::on || phase == TunnelPhase::off))
        _loadIp();
    _render();
}

QCoro::Task<> HomePage::_loadIp() {
    QPointer<HomePage> self(this);
    AccountController* account = AccountController::instance();
    if (!account || account->status() != AccountStatus::signedIn) {
        if (_ipInfo || _ipLoading) {
            _ipInfo.reset();
            _ipLoading = false;
            _render();
        }
        co_return;
    }
    const int generation = ++_ipGeneration;
    _ipLoading = true;
    _render();

    const IpRetryDelays delays = _ipDelays;
    std::optional<IpInfo> result;
    for (const std::chrono::milliseconds wait : delays) {
        co_await QCoro::sleepFor(wait);
        if (!self || generation != self->_ipGeneration)
            co_return;
        try {
            result = co_await account->myIp();
        } catch (...) {
            result.reset(); // a failed attempt is just no answer
            AppLog::failure(QStringLiteral("home.myIp"), std::current_exception());
        }
        if (result)
            break;
    }
    if (!self || generation != self->_ipGeneration)
        co_return;
    _ipInfo = result;
    _ipLoading = false;
    _render();
}

void HomePage::_togglePicker() {
    _pickerOpen = !_pickerOpen;
    _render();
    if (_pickerOpen)
        VpnController::instance()->refreshPings(); // runs on; fresh times arrive as a change
}

void HomePage::_changeConfig() {
    if (_layout == Layout::desktop) {
        _pickerOpen = true;
        _render();
    } else {
        showConfigSheet(this);
    }
}

void HomePage::_tick() {
    if (isVisible() && _status && VpnController::instance()->state().phase == TunnelPhase::on)
        _status->chip()->tick();
}

void HomePage::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    if (_wantedLayout() != _layout)
        _render();
}

void HomePage::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (_wantedLayout() != _layout)
        _render();
}

void HomePage::changeEvent(QEvent* e) {
    if (e->type() == QEvent::LanguageChange)
        _render();
    QWidget::changeEvent(e);
}

void HomePage::_forgetParts() {
    _page = nullptr;
    _columns = nullptr;
    _button = nullptr;
    _status = nullptr;
    _picker = nullptr;
    _noConfigs = nullptr;
    _metrics = nullptr;
    _chart = nullptr;
    _side = nullptr;
    _firstTitle = nullptr;
    _firstSubtitle = nullptr;
    _issueNotice = nullptr;
    _importPanel = nullptr;
    _buyLink = nullptr;
}

void HomePage::_build(Layout layout) {
    if (_root) {
        // The old tree may hold the widget whose signal led here.
        _root->hide();
        _root->deleteLater();
    }
    _forgetParts();
    _layout = layout;
    switch (layout) {
    case Layout::desktop:
        _root = _buildDesktop();
        break;
    case Layout::phone:
        _root = _buildPhone();
        break;
    case Layout::firstRun:
        _root = _buildFirstRun();
        break;
    case Layout::none:
        _root = nullptr;
        return;
    }
    static_cast<QVBoxLayout*>(this->layout())->addWidget(_root);
}

} // namespace kavro
