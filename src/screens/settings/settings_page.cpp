#include "screens/settings/settings_page.h"

#include "core/app_settings.h"
#include "core/l10n.h"
#include "desktop/links.h"
#include "screens/common/focus_carry.h"
#include "screens/settings/support_card.h"
#include "tunnel/vpn_controller.h"
#include "ui/adaptive_page.h"
#include "ui/controls.h"
#include "ui/flow_layout.h"
#include "ui/glass_panel.h"
#include "ui/mobile.h"

#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QPointer>

namespace kavro {

using namespace theme;

namespace {

constexpr int kMaxContentWidth = 640;

// A label (and an optional dimmed subtitle under it) on the left, the control on the right.
QWidget* _row(const QString& label, const std::optional<QString>& subtitle, QWidget* control) {
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(16);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(makeLabel(label, kBody));
    if (subtitle)
        texts->addWidget(makeLabel(*subtitle, kCaption));
    line->addLayout(texts, 1);
    line->addWidget(control, 0, Qt::AlignVCenter);
    // The control is announced with the row's caption.
    control->setAccessibleName(label);
    if (subtitle)
        control->setAccessibleDescription(*subtitle);
    return row;
}

GlassPanel* panel(QWidget* content, bool phone) {
    auto* p = new GlassPanel(content);
    p->setRadius(kPanelRadius);
    p->setPadding(panelPadding(phone));
    p->setColor(phoneGlassFill(phone));
    return p;
}

// A panel with an overline heading above its content.
GlassPanel* headedPanel(const QString& heading, QWidget* body, bool phone) {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* overline = new KOverline(heading);
    overline->setAccessibleName(heading);
    column->addWidget(overline);
    column->addWidget(body);
    return panel(content, phone);
}

} // namespace

SettingsPage::SettingsPage(QWidget* parent, StartupSetter setStartup)
    : QWidget(parent),
      _setStartup(setStartup ? std::move(setStartup) : StartupSetter(&kavro::_setStartup)) {
    setObjectName(QStringLiteral("settings-page"));
    auto* holder = new QWidget;
    holder->setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    // A row, so that wrapped texts are measured at the view's capped width, not the page's.
    _holder = new QHBoxLayout;
    _holder->setContentsMargins(0, 0, 0, 0);
    _holder->addStretch(0);
    column->addLayout(_holder);
    column->addStretch(1); // the view sits at the top
    _frame = new AdaptivePage(kavro::tr("Настройки", "Settings"), {}, holder, this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(_frame);
    AppSettings::onChange({AppSettings::Key::locale, AppSettings::Key::launchAtStartup}, this,
                          [this] { _render(); });
    _render();
    // A service that comes back may be another one, with or without the kill switch.
    if (VpnController* vpn = VpnController::instance())
        connect(vpn->backend(), &TunnelBackend::availabilityChanged, this,
                [this] { _loadKillSwitch(); });
    _loadKillSwitch();
}

QCoro::Task<> SettingsPage::_loadKillSwitch() {
    QPointer<SettingsPage> self(this);
    VpnController* vpn = VpnController::instance();
    std::optional<KillSwitchStatus> status;
    if (vpn && vpn->backend()->features().contains(QStringLiteral("killswitch"))) {
        try {
            status = co_await vpn->backend()->killSwitch();
        } catch (const std::exception&) {
            // Not offered after all: no row.
        }
    }
    if (!self || (status.has_value() == _killSwitch.has_value() &&
                  (!status || status->enabled == _killSwitch->enabled)))
        co_return;
    _killSwitch = status;
    _render();
}

QCoro::Task<> SettingsPage::_toggleKillSwitch(bool value) {
    QPointer<SettingsPage> self(this);
    VpnController* vpn = VpnController::instance();
    if (!vpn)
        co_return;
    _killSwitchBusy = true;
    _killSwitchFailed = false;
    _render();
    std::optional<KillSwitchStatus> status;
    try {
        status = co_await vpn->backend()->setKillSwitch(value);
    } catch (const std::exception&) {
    }
    if (!self)
        co_return;
    _killSwitchBusy = false;
    _killSwitchFailed = !status;
    if (status)
        _killSwitch = status;
    _render();
}

QString SettingsPage::startupLabel() {
#ifdef Q_OS_WIN
    return kavro::tr("Запускать вместе с Windows", "Start with Windows");
#else
    return kavro::tr("Запускать при входе в сеанс рабочего стола",
                     "Start when you sign in to the desktop");
#endif
}

QString SettingsPage::serviceLogLocation() {
#ifdef Q_OS_WIN
    return QStringLiteral("%ProgramData%\\KavroVPN");
#else
    // The Linux service writes its messages to standard error, which its supervisor keeps.
    return kavro::tr("Стандартный вывод ошибок kavrovpn-service (при запуске через systemd — "
                     "journalctl -u kavrovpn-service)",
                     "Standard error of kavrovpn-service (when systemd runs it: "
                     "journalctl -u kavrovpn-service)");
#endif
}

std::optional<QString> SettingsPage::errorText() const {
    if (!_failed)
        return std::nullopt;
    return kavro::tr("Не удалось изменить автозапуск. Повторите попытку",
                     "Could not change startup. Please try again");
}

void SettingsPage::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    if (isPhone(window()->width()) != _phone)
        _render();
}

void SettingsPage::changeEvent(QEvent* e) {
    if (e->type() == QEvent::LanguageChange)
        _render();
    QWidget::changeEvent(e);
}

void SettingsPage::_render() {
    _focus.leave(_view);

    _phone = isPhone(window()->width());
    if (_view) {
        _view->hide();
        _view->deleteLater(); // it may hold the control whose signal led here
    }
    _view = new QWidget;
    auto* column = new QVBoxLayout(_view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(_preferences(_phone));
    column->addWidget(
        headedPanel(kavro::tr("Поддержать Kavro", "Support Kavro"), new SupportCard, _phone));
    column->addWidget(headedPanel(kavro::tr("Благодарности", "Thanks"), new ThanksText, _phone));
    column->addWidget(headedPanel(kavro::tr("О программе", "About"), _about(), _phone));
    _view->setMaximumWidth(kMaxContentWidth);
    _holder->insertWidget(0, _view, 1); // as wide as there is room, up to the maximum
    _view->show();                      // now, not on the next turn of the event loop
    _frame->setTitle(kavro::tr("Настройки", "Settings"));
    _focus.enter(_view);
}

QWidget* SettingsPage::_preferences(bool phone) {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    AppSettings* settings = AppSettings::instance();
    _language = new KSegmented({{QStringLiteral("ru"), QStringLiteral("RU")},
                                {QStringLiteral("en"), QStringLiteral("EN")}},
                               settings->locale(), [](const QString& value) {
                                   AppSettings::instance()->setLocale(value);
                               });
    _language->setObjectName(QStringLiteral("settings-language"));
    // Screen readers say each language by its own name; the segments show the short codes.
    const QString spoken[] = {QStringLiteral("Русский"), QStringLiteral("English")};
    for (int i = 0; _language->segment(i); ++i) {
        _language->segment(i)->setObjectName(QStringLiteral("settings-language-%1").arg(i));
        _language->segment(i)->setAccessibleName(spoken[i]);
    }
    column->addWidget(_row(kavro::tr("Язык", "Language"), std::nullopt, _language));
    column->addWidget(makeDivider(Qt::Horizontal));

    // The toggle shows the setting; the system's own entry is not read back.
    _startup = new KToggle(
        settings->launchAtStartup(), [this](bool value) { _toggleStartup(value); }, _busy);
    _startup->setObjectName(QStringLiteral("settings-startup"));
    column->addWidget(_row(startupLabel(),
                           kavro::tr("Приложение откроется в трее", "The app opens in the tray"),
                           _startup));
    if (const std::optional<QString> text = errorText()) {
        auto* error = makeLabel(*text, kBody);
        setTextColor(error, kSoftRed);
        error->setObjectName(QStringLiteral("settings-startup-error"));
        column->addWidget(error);
    }

    _block = nullptr;
    if (_killSwitch) {
        column->addWidget(makeDivider(Qt::Horizontal));
        _block = new KToggle(
            _killSwitch->enabled, [this](bool value) { _toggleKillSwitch(value); },
            _killSwitchBusy);
        _block->setObjectName(QStringLiteral("settings-killswitch"));
        column->addWidget(_row(
            kavro::tr("Блокировать интернет вне VPN", "Block internet outside the VPN"),
            kavro::tr("Ничего не уходит с компьютера мимо VPN, даже пока он переподключается",
                      "Nothing leaves this computer outside the VPN, even while it reconnects"),
            _block));
        if (_killSwitchFailed) {
            auto* error = makeLabel(kavro::tr("Не удалось изменить блокировку. Повторите попытку",
                                              "Could not change the blocking. Please try again"),
                                    kBody);
            setTextColor(error, kSoftRed);
            error->setObjectName(QStringLiteral("settings-killswitch-error"));
            column->addWidget(error);
        }
    }
    return panel(content, phone);
}

QWidget* SettingsPage::_about() {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(makeLabel(
        kavro::tr("KavroVPN, версия %1", "KavroVPN, version %1").arg(QStringLiteral(KAVRO_VERSION)),
        kBodyStrong));
    auto* keys = makeLabel(kavro::tr("Ключи хранятся только на этом компьютере.",
                                     "Your keys are stored only on this computer."),
                           kBody);
    setTextColor(keys, kSecondary);
    column->addWidget(keys);

    auto* logBlock = new QVBoxLayout;
    logBlock->setSpacing(2);
    auto* location = makeLabel(serviceLogLocation(), kBody);
    location->setObjectName(QStringLiteral("settings-log-location"));
    location->setTextInteractionFlags(Qt::TextSelectableByMouse);
    logBlock->addWidget(location);
    logBlock->addWidget(makeLabel(kavro::tr("Журнал службы", "Service log"), kCaption));
    column->addSpacing(4);
    column->addLayout(logBlock);
    column->addSpacing(8);

    auto* site = new KButton(
        kavro::tr("Сайт KavroVPN", "KavroVPN website"), [] { _open(websiteUrl()); },
        KButtonKind::glass);
    site->setIcon(Icon::openInNew);
    site->setObjectName(QStringLiteral("settings-website"));
    auto* privacy = new KButton(
        kavro::tr("Политика конфиденциальности", "Privacy policy"), [] { _open(privacyUrl()); },
        KButtonKind::glass);
    privacy->setIcon(Icon::shield);
    privacy->setObjectName(QStringLiteral("settings-privacy"));
    auto* links = new FlowLayout(nullptr, 8);
    links->addWidget(site);
    links->addWidget(privacy);
    column->addLayout(links);
    return content;
}

QCoro::Task<> SettingsPage::_toggleStartup(bool value) {
    QPointer<SettingsPage> self(this);
    _busy = true;
    _failed = false;
    _render();
    bool failed = false;
    // A copy: the change runs on if the screen (and its member) goes away meanwhile.
    const StartupSetter setStartup = _setStartup;
    try {
        co_await setStartup(value);
        AppSettings::instance()->setLaunchAtStartup(value);
    } catch (const std::exception&) {
        failed = true;
    }
    // Gone meanwhile: the result reached the settings and nothing more is shown.
    if (!self)
        co_return;
    _failed = failed;
    _busy = false;
    _render();
}

} // namespace kavro
