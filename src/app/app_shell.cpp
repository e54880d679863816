#include "app/app_shell.h"

#include "core/app_settings.h"
#include "core/l10n.h"
#include "desktop/memory_trim.h"
#include "screens/account/account_page.h"
#include "screens/configs/configs_page.h"
#include "screens/home/home_page.h"
#include "screens/settings/settings_page.h"
#include "screens/tunnel/tunnel_page.h"
#include "tunnel/vpn_controller.h"
#include "ui/accessibility.h"
#include "ui/adaptive_page.h"
#include "ui/controls.h"
#include "ui/focus_ring.h"
#include "ui/kavro_mark.h"
#include "ui/mobile.h"
#include "ui/theme.h"

#include <QBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace kavro {

using namespace theme;

namespace {

constexpr int kEntryHeight = 44;
constexpr int kPhoneBarHeight = 64;

// A navigation entry is announced as a tab, selected while its section is current.
void trackCurrent(QAbstractButton* entry, NavSection section) {
    a11y::setRole(entry, QAccessible::PageTab);
    auto mark = [entry, section] {
        a11y::setSelected(entry, AppNav::instance()->current() == section);
    };
    mark();
    QObject::connect(AppNav::instance(), &AppNav::changed, entry, mark);
}

AppShell::ScreenFactory& screenFactory() {
    static AppShell::ScreenFactory factory;
    return factory;
}

TunnelPhase currentPhase() {
    const VpnController* vpn = VpnController::instance();
    return vpn ? vpn->state().phase : TunnelPhase::off;
}

// A section whose screen is not built yet says so plainly under its own title.
QWidget* comingLater(NavSection section) {
    auto* empty = new KEmptyState;
    auto* page = new AdaptivePage(AppShell::label(section), {}, empty);
    auto texts = [=] {
        page->setTitle(AppShell::label(section));
        empty->setTitle(kavro::tr("Раздел скоро появится", "This section is coming soon"));
        empty->setMessage(
            kavro::tr("Здесь пока ничего нет. Подключение и выбор конфигурации — на главной.",
                      "Nothing here yet. Connecting and choosing a configuration are on Home."));
    };
    texts();
    AppSettings::onChange({AppSettings::Key::locale}, page, texts);
    return page;
}

} // namespace

// ---- sidebar entry

SidebarEntry::SidebarEntry(NavSection section, QWidget* parent)
    : QAbstractButton(parent), _section(section) {
    setCursor(Qt::PointingHandCursor);
    KeyboardReach::enable(this);
    trackCurrent(this, section);
    setAccessibleName(AppShell::label(section));
    connect(this, &QAbstractButton::clicked, this, [this] { AppNav::instance()->go(_section); });
    connect(AppNav::instance(), &AppNav::changed, this, qOverload<>(&QWidget::update));
    AppSettings::onChange({AppSettings::Key::locale}, this, [this] {
        setAccessibleName(AppShell::label(_section));
        update();
    });
}

bool SidebarEntry::current() const {
    return AppNav::instance()->current() == _section;
}

QSize SidebarEntry::sizeHint() const {
    return {kSidebarWidth - 24, kEntryHeight};
}

void SidebarEntry::enterEvent(QEnterEvent*) {
    _hovered = true;
    update();
}

void SidebarEntry::leaveEvent(QEvent*) {
    _hovered = false;
    update();
}

void SidebarEntry::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, 12, 12);
    const bool selected = current();
    if (selected) {
        QLinearGradient fill(box.topLeft(), box.topRight());
        fill.setColorAt(0, withAlpha(kCrimson, 0x47));
        fill.setColorAt(1, withAlpha(kCrimson, 0x14));
        p.fillPath(shape, fill);
        p.setPen(QPen(withAlpha(kCrimson, 0x66), 1));
        p.drawPath(shape);
    } else if (isDown() || _hovered) {
        p.fillPath(shape, color(isDown() ? kBorder8 : kHover));
    }
    const QRectF iconRect(14, (height() - 20) / 2.0, 20, 20);
    paintIcon(p, AppShell::icon(_section), iconRect,
              selected ? color(kPink) : withAlpha(kText, 0x8C));
    p.setFont(theme::font(14, selected ? 600 : 400));
    p.setPen(selected ? color(kText) : withAlpha(kText, 0x99));
    p.drawText(QRectF(46, 0, width() - 52, height()), Qt::AlignVCenter | Qt::AlignLeft,
               AppShell::label(_section));
    paintFocusRing(p, this, box, 12);
}

// ---- protection status

ProtectionStatus::ProtectionStatus(QWidget* parent) : QWidget(parent) {
    if (auto* vpn = VpnController::instance())
        connect(vpn, &VpnController::changed, this, qOverload<>(&QWidget::update));
    AppSettings::onChange({AppSettings::Key::locale}, this, [this] { update(); });
}

QString ProtectionStatus::caption(TunnelPhase phase) {
    return phase == TunnelPhase::on ? kavro::tr("Защищено", "Protected")
                                    : kavro::tr("Отключено", "Disconnected");
}

QString ProtectionStatus::caption() const {
    return caption(currentPhase());
}

QSize ProtectionStatus::sizeHint() const {
    return {kSidebarWidth - 24, 28};
}

void ProtectionStatus::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool on = currentPhase() == TunnelPhase::on;
    const QColor dot = on ? color(kOk) : withAlpha(kText, 0x59);
    p.setPen(Qt::NoPen);
    p.setBrush(dot);
    p.drawEllipse(QRectF(14, (height() - 8) / 2.0, 8, 8));
    p.setFont(theme::font(12, 400));
    p.setPen(on ? color(kOk) : withAlpha(kText, 0x8C));
    p.drawText(QRectF(30, 0, width() - 30, height()), Qt::AlignVCenter | Qt::AlignLeft, caption());
}

// ---- sidebar

Sidebar::Sidebar(QWidget* parent) : QWidget(parent) {
    setFixedWidth(kSidebarWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 24, 12, 16);
    column->setSpacing(4);
    auto* brand = new QHBoxLayout;
    brand->setContentsMargins(10, 0, 0, 0);
    brand->setSpacing(10);
    brand->addWidget(new KavroMark(32));
    brand->addWidget(new KavroWordmark(QStringLiteral("VPN")));
    brand->addStretch(1);
    column->addLayout(brand);
    column->addSpacing(24);
    for (NavSection section :
         {NavSection::home, NavSection::tunnel, NavSection::configs, NavSection::account})
        column->addWidget(new SidebarEntry(section));
    column->addStretch(1);
    _status = new ProtectionStatus;
    column->addWidget(_status);
    column->addSpacing(8);
    column->addWidget(new SidebarEntry(NavSection::settings));
}

// ---- phone bar

// The bar paints its entries and takes the pointer; one real button per entry, over its cell,
// gives the keyboard and screen readers each section as a tab and draws only the focus ring.
PhoneBar::PhoneBar(QWidget* parent) : QWidget(parent) {
    setFixedHeight(kPhoneBarHeight);
    setCursor(Qt::PointingHandCursor);
    for (NavSection section : kAllSections) {
        auto* entry = new KSegmentButton(this);
        entry->setAttribute(Qt::WA_TransparentForMouseEvents);
        entry->setAccessibleName(AppShell::label(section));
        KeyboardReach::enable(entry);
        trackCurrent(entry, section);
        connect(entry, &QAbstractButton::clicked, this,
                [section] { AppNav::instance()->go(section); });
        _entries.append(entry);
    }
    connect(AppNav::instance(), &AppNav::changed, this, qOverload<>(&QWidget::update));
    AppSettings::onChange({AppSettings::Key::locale}, this, [this] {
        for (NavSection section : kAllSections)
            _entries[int(section)]->setAccessibleName(AppShell::label(section));
        update();
    });
}

void PhoneBar::resizeEvent(QResizeEvent*) {
    for (NavSection section : kAllSections)
        _entries[int(section)]->setGeometry(entryRect(section).adjusted(4, 4, -4, -4));
}

QString PhoneBar::caption(NavSection section) {
    if (section == NavSection::configs)
        return kavro::tr("Конфиги", "Configs");
    return AppShell::label(section);
}

QSize PhoneBar::sizeHint() const {
    return {360, kPhoneBarHeight};
}

QRect PhoneBar::entryRect(NavSection section) const {
    const int count = int(std::size(kAllSections));
    const int index = int(section);
    const int left = width() * index / count;
    return QRect(left, 0, width() * (index + 1) / count - left, height());
}

void PhoneBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), color(kPhoneBar));
    p.fillRect(QRect(0, 0, width(), 1), color(kBorder6));
    const NavSection current = AppNav::instance()->current();
    for (NavSection section : kAllSections) {
        const QRect cell = entryRect(section);
        const bool selected = section == current;
        const QColor tint = selected ? color(kPink) : withAlpha(kText, 0x8C);
        if (selected) {
            p.setPen(Qt::NoPen);
            p.setBrush(withAlpha(kCrimson, 0x38));
            p.drawRoundedRect(QRectF(cell.center().x() - 28, 8, 56, 28), 14, 14);
        }
        paintIcon(p, AppShell::icon(section), QRectF(cell.center().x() - 11, 11, 22, 22), tint);
        p.setFont(theme::font(11, selected ? 600 : 500));
        p.setPen(selected ? color(kText) : withAlpha(kText, 0x99));
        p.drawText(QRect(cell.left(), 40, cell.width(), 18), Qt::AlignHCenter | Qt::AlignTop,
                   caption(section));
    }
}

void PhoneBar::mouseReleaseEvent(QMouseEvent* event) {
    for (NavSection section : kAllSections) {
        if (entryRect(section).contains(event->position().toPoint())) {
            AppNav::instance()->go(section);
            return;
        }
    }
}

// ---- shell

AppShell::AppShell(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    _phone = isPhone(parent ? parent->width() : width());
    _build();
    connect(AppNav::instance(), &AppNav::changed, this, &AppShell::_showSection);
}

QString AppShell::label(NavSection section) {
    switch (section) {
    case NavSection::home:
        return kavro::tr("Главная", "Home");
    case NavSection::tunnel:
        return kavro::tr("Туннель", "Tunnel");
    case NavSection::configs:
        return kavro::tr("Конфигурации", "Configs");
    case NavSection::account:
        return kavro::tr("Аккаунт", "Account");
    case NavSection::settings:
        return kavro::tr("Настройки", "Settings");
    }
    return {};
}

Icon AppShell::icon(NavSection section) {
    switch (section) {
    case NavSection::home:
        return Icon::shield;
    case NavSection::tunnel:
        return Icon::route;
    case NavSection::configs:
        return Icon::dns;
    case NavSection::account:
        return Icon::person;
    case NavSection::settings:
        return Icon::gear;
    }
    return Icon::shield;
}

void AppShell::setScreenFactory(ScreenFactory factory) {
    screenFactory() = std::move(factory);
}

QWidget* AppShell::createScreen(NavSection section, QWidget* parent) {
    if (screenFactory()) {
        if (QWidget* screen = screenFactory()(section)) {
            screen->setParent(parent);
            return screen;
        }
    }
    // Created inside the shell, so the screen picks its layout from the real window width.
    if (section == NavSection::home)
        return new HomePage(parent);
    if (section == NavSection::configs)
        return new ConfigsPage(parent);
    if (section == NavSection::tunnel)
        return new TunnelPage(parent);
    if (section == NavSection::account)
        return new AccountPage(parent);
    if (section == NavSection::settings)
        return new SettingsPage(parent);
    QWidget* screen = comingLater(section);
    screen->setParent(parent);
    return screen;
}

void AppShell::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (isPhone(width()) != _phone) {
        _phone = !_phone;
        _build();
    }
}

void AppShell::_build() {
    // The screen survives a layout flip (deleting a layout keeps its widgets); only the
    // navigation around it changes.
    delete _layout;
    delete _sidebar;
    delete _divider;
    delete _phoneBar;
    _sidebar = nullptr;
    _divider = nullptr;
    _phoneBar = nullptr;
    if (_phone) {
        _layout = new QVBoxLayout(this);
    } else {
        _layout = new QHBoxLayout(this);
        _sidebar = new Sidebar;
        _divider = makeDivider(Qt::Vertical);
        _layout->addWidget(_sidebar);
        _layout->addWidget(_divider);
    }
    _layout->setContentsMargins(0, 0, 0, 0);
    _layout->setSpacing(0);
    if (!_screen)
        _screen = createScreen(AppNav::instance()->current(), this);
    _layout->addWidget(_screen, 1);
    _screen->show();
    if (_phone) {
        _phoneBar = new PhoneBar;
        _layout->addWidget(_phoneBar);
    }
}

void AppShell::_showSection() {
    QWidget* next = createScreen(AppNav::instance()->current(), this);
    if (_screen) {
        delete _layout->replaceWidget(_screen, next); // the old screen's layout item
        delete _screen;
    } else {
        _layout->insertWidget(_phone ? 0 : 2, next, 1);
    }
    _screen = next;
    _screen->show();
    if (!_releaseHeap) {
        _releaseHeap = new QTimer(this);
        _releaseHeap->setSingleShot(true);
        _releaseHeap->setInterval(2000);
        connect(_releaseHeap, &QTimer::timeout, this, [] { releaseFreedHeap(); });
    }
    _releaseHeap->start(); // once the user stops switching
}

} // namespace kavro
