#include "account/account_controller.h"
#include "core/app_settings.h"
#include "core/l10n.h"
#include "core/nav.h"
#include "desktop/links.h"
#include "screens/configs/import_panel.h"
#include "screens/home/config_picker.h"
#include "screens/home/connect_button.h"
#include "screens/home/home_page.h"
#include "screens/home/home_page_parts.h"
#include "screens/home/home_status.h"
#include "screens/home/side_column.h"
#include "screens/home/speed_chart.h"
#include "tunnel/vpn_controller.h"
#include "ui/box_layout.h"
#include "ui/controls.h"
#include "ui/glass_panel.h"
#include "ui/kavro_mark.h"
#include "ui/mobile.h"
#include "ui/theme.h"

#include <QLabel>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

// How the home screen is laid out for each width, and how its parts are brought up to date.
namespace kavro {

namespace home {

AccountStatus accountStatus() {
    const AccountController* account = AccountController::instance();
    return account ? account->status() : AccountStatus::unknown;
}

} // namespace home

using namespace home;

HomeColumns::HomeColumns(QWidget* centre, QWidget* side)
    : _box(new QBoxLayout(QBoxLayout::TopToBottom, this)), _side(side) {
    _box->setContentsMargins(0, 0, 0, 0);
    _box->setSpacing(kGap);
    _box->addWidget(centre, 1, Qt::AlignTop);
    _box->addWidget(side, 0, Qt::AlignTop);
    _arrange(width());
}

void HomeColumns::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    _arrange(e->size().width());
}

void HomeColumns::_arrange(int width) {
    const bool wide = width >= kBesideFrom;
    if (_arranged && wide == beside())
        return;
    _arranged = true;
    _box->setDirection(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    _side->setMinimumWidth(wide ? kSideWidth : 0);
    _side->setMaximumWidth(wide ? kSideWidth : QWIDGETSIZE_MAX);
}

namespace {

QScrollArea* scrolling(QWidget* content) {
    auto* area = new QScrollArea;
    themeScrollArea(area);
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidget(content);
    return area;
}

} // namespace

QWidget* HomePage::_buildDesktop() {
    _button = new ConnectButton(
        TunnelPhase::off, [] { VpnController::instance()->toggle(); }, kDesktopButton);
    _status = new HomeStatus([this] { _changeConfig(); });
    _picker = new ConfigPicker(_pickerOpen, [p = QPointer<HomePage>(this)] {
        if (p)
            p->_togglePicker();
    });
    _noConfigs = new NoConfigsCard;
    _metrics = new MetricsRow;
    _chart = new SpeedChart;
    _side = new SideColumn;

    auto* centre = new QWidget;
    QVBoxLayout* c = columnLayout(centre, 20);
    c->addWidget(_button, 0, Qt::AlignHCenter);
    c->addWidget(_status);
    c->addSpacing(4);
    c->addWidget(_picker);
    c->addWidget(_noConfigs);
    c->addWidget(_metrics);
    c->addWidget(_chart);
    _columns = new HomeColumns(centre, _side);
    _page = new KPage(QString(), QString(), _columns);
    return _page;
}

QWidget* HomePage::_buildPhone() {
    _button = new ConnectButton(
        TunnelPhase::off, [] { VpnController::instance()->toggle(); }, kPhoneButton);
    _status = new HomeStatus([this] { _changeConfig(); });
    // Always collapsed on phones: its row opens the sheet.
    _picker = new ConfigPicker(false, [p = QPointer<HomePage>(this)] {
        if (p)
            showConfigSheet(p);
    });
    _metrics = new MetricsRow;
    _chart = new SpeedChart;
    _side = new SideColumn;
    for (GlassPanel* panel : {static_cast<GlassPanel*>(_picker), static_cast<GlassPanel*>(_chart)})
        panel->setColor(phoneGlassFill(true));
    _metrics->setPhone(true);
    _side->setPhone(true);

    auto* content = new QWidget;
    QVBoxLayout* c = columnLayout(content, 16);
    c->setContentsMargins(16, 16, 16, 16);
    c->addWidget(_button, 0, Qt::AlignHCenter);
    c->addWidget(_status);
    c->addWidget(_picker);
    c->addWidget(_metrics);
    c->addWidget(_chart);
    c->addWidget(_side);
    c->addStretch(1);
    return scrolling(content);
}

QWidget* HomePage::_buildFirstRun() {
    _firstTitle = makeLabel({}, theme::kSectionTitle, true);
    _firstSubtitle = makeLabel({}, theme::kBody, true);
    _issueNotice = new KNotice({}, KBadgeTone::danger);
    _issueNotice->setObjectName(QStringLiteral("import-issue"));
    _importPanel =
        new ImportPanel(true, [p = QPointer<HomePage>(this)](std::optional<ConfigIssue> issue) {
            if (p)
                p->setImportIssue(std::move(issue));
        });
    _buyLink = new KButton(
        {}, [] { openCabinetQuietly(); }, KButtonKind::ghost);
    _buyLink->setObjectName(QStringLiteral("first-run-buy"));
    for (QLabel* label : {_firstTitle, _firstSubtitle})
        label->setAlignment(Qt::AlignHCenter);

    auto* content = new QWidget;
    QVBoxLayout* c = columnLayout(content, 16);
    c->setContentsMargins(16, 24, 16, 16);
    c->addWidget(new KavroMark(96), 0, Qt::AlignHCenter);
    c->addWidget(_firstTitle);
    c->addWidget(_firstSubtitle);
    c->addWidget(_issueNotice);
    c->addWidget(_importPanel);
    c->addWidget(_buyLink, 0, Qt::AlignHCenter);
    c->addStretch(1);
    return scrolling(content);
}

void HomePage::_render() {
    const Layout wanted = _wantedLayout();
    bool relabel = _renderedLocale != AppSettings::instance()->locale();
    if (wanted != _layout) {
        _build(wanted);
        relabel = true;
    }
    _renderedLocale = AppSettings::instance()->locale();
    const VpnController* vpn = VpnController::instance();
    const TunnelState& state = vpn->state();

    if (_page)
        _page->setTitle(kavro::tr(QStringLiteral("Главная"), QStringLiteral("Home")));
    if (_button) {
        _button->setPhase(state.phase);
        if (relabel)
            _button->refresh();
    }
    if (_status) {
        _status->setState(state);
        _status->setRefusal(vpn->error());
        if (relabel)
            _status->retranslate();
    }
    const bool hasConfigs = !vpn->configs().isEmpty();
    if (_picker) {
        _picker->setVisible(hasConfigs);
        if (_layout == Layout::desktop)
            _picker->setOpen(_pickerOpen);
        _picker->refresh();
    }
    if (_noConfigs) {
        _noConfigs->setVisible(!hasConfigs);
        _noConfigs->refresh();
    }
    if (_metrics)
        _metrics->set(vpn->stats(), state.phase == TunnelPhase::on);
    if (_chart) {
        _chart->setHistory(vpn->history());
        if (relabel)
            _chart->retranslate();
    }
    if (_side)
        _side->set(_ipInfo, _ipLoading);

    if (_layout == Layout::firstRun) {
        const bool signedIn = accountStatus() == AccountStatus::signedIn;
        _firstTitle->setText(kavro::tr(QStringLiteral("Добавьте первую конфигурацию"),
                                       QStringLiteral("Add your first configuration")));
        _firstSubtitle->setText(
            signedIn
                ? kavro::tr(
                      QStringLiteral("Создайте конфиг для этого телефона или импортируйте свой."),
                      QStringLiteral("Create a config for this phone or import your own."))
                : kavro::tr(QStringLiteral("Войдите через Kavro ID — конфигурации появятся "
                                           "сами. Или импортируйте свои."),
                            QStringLiteral("Sign in with Kavro ID and your configurations "
                                           "appear on their own. Or import your own.")));
        _issueNotice->setVisible(_importIssue.has_value());
        _issueNotice->setMessage(_importIssue ? _importIssue->message : QString());
        _buyLink->setLabel(
            kavro::tr(QStringLiteral("Купить на сайте"), QStringLiteral("Buy on the website")));
    }
}

} // namespace kavro
