#include "core/app_settings.h"
#include "core/l10n.h"
#include "screens/tunnel/apps_panel.h"
#include "screens/tunnel/side_panels.h"
#include "screens/tunnel/tunnel_controls.h"
#include "screens/tunnel/tunnel_page.h"
#include "screens/tunnel/tunnel_text.h"
#include "ui/box_layout.h"
#include "ui/controls.h"
#include "ui/mobile.h"
#include "ui/theme.h"

#include <QEvent>
#include <QLabel>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

// How the Tunnel section is built once and then brought up to date from its state.
namespace kavro {

namespace {

constexpr int kWideFrom = 1000;
constexpr int kSideWidth = 360;
constexpr int kCheckWidthAll = 420;
constexpr int kColumnGap = 24;

// Moves a widget to the end of another layout (it keeps its state and focus).
void placeIn(QWidget* widget, QBoxLayout* target) {
    if (target->indexOf(widget) >= 0)
        return;
    if (QWidget* parent = widget->parentWidget())
        if (QLayout* old = parent->layout())
            old->removeWidget(widget);
    target->addWidget(widget);
}

QString pageTitle() {
    return kavro::tr("Что идёт через VPN", "What goes through the VPN");
}

QString pageSubtitle() {
    return kavro::tr("Выберите режим. Изменения применяются сразу.",
                     "Choose a mode. Changes apply immediately.");
}

} // namespace

void DeskTunnelPage::_build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    _body = new QWidget;
    _body->installEventFilter(this);
    QVBoxLayout* body = columnLayout(_body, 16);
    _loading = new KLoading;
    _loading->setObjectName(QStringLiteral("tunnel-loading"));
    _loadNotice = new KNotice({}, KBadgeTone::danger);
    _loadNotice->setObjectName(QStringLiteral("tunnel-load-notice"));
    _content = new QWidget;
    body->addWidget(_loading, 0, Qt::AlignHCenter);
    body->addWidget(_loadNotice);
    body->addWidget(_content);
    body->addStretch(1);

    QVBoxLayout* content = columnLayout(_content, 16);
    content->addWidget(_buildModes());
    _pageNotice = new KNotice({}, KBadgeTone::danger);
    _pageNotice->setObjectName(QStringLiteral("tunnel-page-notice"));
    _statusNotice = new KNotice({}, KBadgeTone::warning);
    _statusNotice->setObjectName(QStringLiteral("tunnel-status-notice"));
    content->addWidget(_pageNotice);
    content->addWidget(_statusNotice);

    _allHolder = new QWidget;
    _allLayout = columnLayout(_allHolder, 16);
    _allText = makeLabel({}, theme::kBody, true);
    _allText->setObjectName(QStringLiteral("all-text"));
    theme::setTextColor(_allText, theme::kSecondary);
    _allLayout->addWidget(_allText);
    content->addWidget(_allHolder);

    _columns = new QWidget;
    _columnsBox = new QBoxLayout(QBoxLayout::TopToBottom, _columns);
    _columnsBox->setContentsMargins(0, 0, 0, 0);
    _columnsBox->setSpacing(kColumnGap);
    _appsPanel =
        new AppsPanel([this] { _addExe(); },
                      [this](const QString& path, bool direct) { _toggleApp(path, direct); });
    _columnsBox->addWidget(_appsPanel, 1, Qt::AlignTop);
    _columnsBox->addWidget(_buildSide(), 0, Qt::AlignTop);
    content->addWidget(_columns);
    _checkPanel = new CheckPanel([this](const QString& typed) { _runCheck(typed); });
    _allLayout->addWidget(_checkPanel, 0, Qt::AlignLeft);

    // The header is laid out for its first texts: give it the real ones from the start.
    _frame = new KPage(pageTitle(), pageSubtitle(), _body);
    // Left-aligned, the kit's header keeps the width of its title and cuts off a subtitle that
    // wraps; stretched (up to its maximum width) it gets the height its lines need.
    if (QLayout* column = _frame->header()->parentWidget()->layout())
        column->setAlignment(_frame->header(), Qt::Alignment());
    outer->addWidget(_frame);
    AppSettings::onChange({AppSettings::Key::locale}, this, [this] { _render(); });
}

QWidget* DeskTunnelPage::_buildModes() {
    auto* modes = new QWidget;
    _modesBox = new QBoxLayout(QBoxLayout::LeftToRight, modes);
    _modesBox->setContentsMargins(0, 0, 0, 0);
    for (RoutingMode mode : {RoutingMode::all, RoutingMode::except, RoutingMode::only}) {
        auto* card = new ModeCard(mode, [this](RoutingMode chosen) {
            // Also when already selected: the same settings are sent again.
            if (_settings)
                _save(_settings->copyWith(chosen));
        });
        card->setObjectName(QStringLiteral("mode-") + routingModeName(mode));
        _modeCards.append(card);
        _modesBox->addWidget(card, 1);
    }
    return modes;
}

QWidget* DeskTunnelPage::_buildSide() {
    _side = new QWidget;
    _side->setObjectName(QStringLiteral("side-column"));
    _sideLayout = columnLayout(_side, 16);
    _sitesPanel =
        new SitesPanel([this] { _addRule(); }, [this](const QString& rule) { _removeRule(rule); },
                       [this] {
                           if (_ruleError) {
                               _ruleError.reset();
                               _render();
                           }
                       });
    _presetsPanel = new PresetsPanel([this](bool on) { _toggleLan(on); });
    _sitesPanel->setNextInTabOrder(_presetsPanel->lanToggle());
    _sideLayout->addWidget(_sitesPanel);
    _sideLayout->addWidget(_presetsPanel);
    return _side;
}

bool DeskTunnelPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _body && event->type() == QEvent::Resize)
        _arrange();
    return QWidget::eventFilter(watched, event);
}

void DeskTunnelPage::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        _render();
    QWidget::changeEvent(event);
}

void DeskTunnelPage::_renderTexts() {
    _frame->setTitle(pageTitle());
    _frame->setSubtitle(pageSubtitle());
    for (ModeCard* card : _modeCards)
        card->setTexts(modeTitle(card->mode()), modeDescription(card->mode()));
    _allText->setText(kavro::tr(
        "Весь трафик компьютера идёт через VPN. Чтобы банки и местные сайты открывались "
        "напрямую, выберите «Всё, кроме исключений».",
        "All traffic goes through the VPN. To let banks and local sites connect directly, "
        "choose “Everything except exceptions”."));
    _appsPanel->retranslate();
    _sitesPanel->retranslate();
    _presetsPanel->retranslate();
    _checkPanel->retranslate();
    _shownLocale = AppSettings::instance()->locale();
}

void DeskTunnelPage::_render() {
    if (_shownLocale != AppSettings::instance()->locale())
        _renderTexts();
    const bool loaded = _settings.has_value();
    _loading->setVisible(!loaded && !_pageError);
    _loadNotice->setVisible(!loaded && _pageError);
    if (!loaded && _pageError)
        _loadNotice->setMessage(_errorText(*_pageError));
    _content->setVisible(loaded);
    if (!loaded)
        return;

    const RoutingMode mode = _settings->mode;
    for (ModeCard* card : _modeCards)
        card->setSelected(card->mode() == mode);
    _pageNotice->setVisible(_pageError.has_value());
    if (_pageError)
        _pageNotice->setMessage(_errorText(*_pageError));
    const bool problem = _status && _status->code;
    _statusNotice->setVisible(problem);
    if (problem)
        _statusNotice->setMessage(_errorText(*_status->code, _status->owner));

    _allHolder->setVisible(mode == RoutingMode::all);
    _columns->setVisible(mode != RoutingMode::all);
    _presetsPanel->setVisible(mode == RoutingMode::except);
    _presetsPanel->render(_settings->sets);
    _sitesPanel->render(mode, _settings->rules, _ruleError);
    _appsPanel->render(*_settings, _installed, _extras);
    _checkPanel->render(_checking, _verdict, _checkTarget);
    _arrange();
}

void DeskTunnelPage::_arrange() {
    if (!_settings)
        return;
    // The width the section is given, not what is left inside its margins.
    const bool wide = width() >= kWideFrom;
    const bool phone = isPhone(window()->width());
    const RoutingMode mode = _settings->mode;
    if (_arranged && wide == _wide && phone == _phone && _arrangedMode == mode)
        return;
    _arranged = true;
    _wide = wide;
    _phone = phone;
    _arrangedMode = mode;
    // Phones get the narrower margins of the phone pages.
    if (QLayout* margins = _frame->scrollArea()->widget()->layout()) {
        const int pad = phone ? panelPadding(true) : 32;
        margins->setContentsMargins(pad, pad, pad, phone ? pad : 24);
    }
    _modesBox->setDirection(phone ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    _modesBox->setSpacing(phone ? 8 : 12);
    for (GlassPanel* panel : std::initializer_list<GlassPanel*>{_appsPanel, _checkPanel})
        panel->setColor(phoneGlassFill(phone));
    if (mode == RoutingMode::all) {
        placeIn(_checkPanel, _allLayout);
        _allLayout->setAlignment(_checkPanel, wide ? Qt::AlignLeft : Qt::Alignment());
        _checkPanel->setMaximumWidth(wide ? kCheckWidthAll : QWIDGETSIZE_MAX);
        _checkPanel->setMinimumWidth(wide ? kCheckWidthAll : 0);
    } else {
        placeIn(_checkPanel, _sideLayout);
        _checkPanel->setMinimumWidth(0);
        _checkPanel->setMaximumWidth(QWIDGETSIZE_MAX);
    }
    _columnsBox->setDirection(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    _side->setMinimumWidth(wide ? kSideWidth : 0);
    _side->setMaximumWidth(wide ? kSideWidth : QWIDGETSIZE_MAX);
}

} // namespace kavro
