#include "core/app_settings.h"
#include "core/l10n.h"
#include "screens/tunnel/apps_list.h"
#include "screens/tunnel/tunnel_controls.h"
#include "screens/tunnel/tunnel_page.h"
#include "screens/tunnel/tunnel_text.h"
#include "ui/controls.h"
#include "ui/flow_layout.h"
#include "ui/glass_panel.h"
#include "ui/k_text_field.h"
#include "ui/mobile.h"
#include "ui/theme.h"

#include <QApplication>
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

QVBoxLayout* column(QWidget* owner, int spacing) {
    auto* c = new QVBoxLayout(owner);
    c->setContentsMargins(0, 0, 0, 0);
    c->setSpacing(spacing);
    return c;
}

QHBoxLayout* row(int spacing) {
    auto* r = new QHBoxLayout;
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(spacing);
    return r;
}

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

bool isWindows() {
#ifdef Q_OS_WIN
    return true;
#else
    return false;
#endif
}

} // namespace

void DeskTunnelPage::_build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    _body = new QWidget;
    _body->installEventFilter(this);
    QVBoxLayout* body = column(_body, 16);
    _loading = new KLoading;
    _loadNotice = new KNotice({}, KBadgeTone::danger);
    _loadNotice->setObjectName(QStringLiteral("tunnel-load-notice"));
    _content = new QWidget;
    body->addWidget(_loading, 0, Qt::AlignHCenter);
    body->addWidget(_loadNotice);
    body->addWidget(_content);
    body->addStretch(1);

    QVBoxLayout* content = column(_content, 16);
    content->addWidget(_buildModes());
    _pageNotice = new KNotice({}, KBadgeTone::danger);
    _pageNotice->setObjectName(QStringLiteral("tunnel-page-notice"));
    _statusNotice = new KNotice({}, KBadgeTone::warning);
    _statusNotice->setObjectName(QStringLiteral("tunnel-status-notice"));
    content->addWidget(_pageNotice);
    content->addWidget(_statusNotice);

    _allHolder = new QWidget;
    _allLayout = column(_allHolder, 16);
    _allText = makeLabel({}, theme::kBody, true);
    theme::setTextColor(_allText, theme::kSecondary);
    _allLayout->addWidget(_allText);
    content->addWidget(_allHolder);

    _columns = new QWidget;
    _columnsBox = new QBoxLayout(QBoxLayout::TopToBottom, _columns);
    _columnsBox->setContentsMargins(0, 0, 0, 0);
    _columnsBox->setSpacing(kColumnGap);
    _columnsBox->addWidget(_buildAppsPanel(), 1, Qt::AlignTop);
    _columnsBox->addWidget(_buildSide(), 0, Qt::AlignTop);
    content->addWidget(_columns);
    _buildCheckPanel();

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
        _modeCards.append(card);
        _modesBox->addWidget(card, 1);
    }
    return modes;
}

GlassPanel* DeskTunnelPage::_buildAppsPanel() {
    auto* inner = new QWidget;
    QVBoxLayout* c = column(inner, 10);
    _appsTitle = new KOverline;
    _addExeButton = new KButton(
        {}, [this] { _addExe(); }, KButtonKind::glass);
    _addExeButton->setObjectName(QStringLiteral("add-program"));
    _addExeButton->setIcon(Icon::plus);
    _addExeButton->setCompact(true);
    QHBoxLayout* head = row(8);
    head->addWidget(_appsTitle, 1, Qt::AlignVCenter);
    head->addWidget(new FocusRing(_addExeButton, theme::kButtonRadius));
    c->addLayout(head);
    _onlyText = makeLabel({}, theme::kBody, true);
    theme::setTextColor(_onlyText, theme::kSecondary);
    _appsHint = makeLabel({}, theme::kCaption, true);
    _search = new KSearchField([this](const QString& text) {
        _searchText = text.trimmed();
        _showSearchResult();
    });
    _search->setObjectName(QStringLiteral("app-search"));
    _appsLoading = new KLoading;
    _model = new AppListModel(this);
    _list = new AppListView(_model,
                            [this](const QString& path, bool direct) { _toggleApp(path, direct); });
    _list->setObjectName(QStringLiteral("app-list"));
    _appsEmpty = makeLabel({}, theme::kBody, true);
    theme::setTextColor(_appsEmpty, theme::kMuted);
    c->addWidget(_onlyText);
    c->addWidget(_appsHint);
    c->addWidget(_search);
    c->addWidget(_appsLoading, 0, Qt::AlignHCenter);
    c->addWidget(_list);
    c->addWidget(_appsEmpty);
    _appsPanel = new GlassPanel(inner);
    _appsPanel->setObjectName(QStringLiteral("apps-panel"));
    return _appsPanel;
}

QWidget* DeskTunnelPage::_buildSide() {
    _side = new QWidget;
    _sideLayout = column(_side, 16);

    auto* rulesInner = new QWidget;
    QVBoxLayout* r = column(rulesInner, 8);
    _rulesTitle = new KOverline;
    _rulesExplain = makeLabel({}, theme::kCaption, true);
    _ruleInput = new KTextField;
    _ruleInput->setObjectName(QStringLiteral("rule-input"));
    _ruleInput->setOnSubmit([this] { _addRule(); });
    _ruleInput->setOnChanged([this](const QString&) {
        if (_ruleError) {
            _ruleError.reset();
            _render();
        }
    });
    _addRuleButton = new KButton(
        {}, [this] { _addRule(); }, KButtonKind::glass);
    _addRuleButton->setObjectName(QStringLiteral("add-rule"));
    QHBoxLayout* input = row(8);
    input->addWidget(_ruleInput, 1);
    input->addWidget(new FocusRing(_addRuleButton, theme::kButtonRadius));
    _ruleErrorLabel = makeLabel({}, theme::kCaption, true);
    theme::setTextColor(_ruleErrorLabel, theme::kDanger);
    _chipsHolder = new QWidget;
    _chipsFlow = new FlowLayout(_chipsHolder, 8);
    r->addWidget(_rulesTitle);
    r->addWidget(_rulesExplain);
    r->addSpacing(4);
    r->addLayout(input);
    r->addWidget(_ruleErrorLabel);
    r->addWidget(_chipsHolder);
    auto* rules = new GlassPanel(rulesInner);
    rules->setObjectName(QStringLiteral("rules-panel"));

    auto* presetsInner = new QWidget;
    QVBoxLayout* pr = column(presetsInner, 8);
    _presetsTitle = new KOverline;
    _lanTitle = makeLabel({}, theme::kBodyStrong, true);
    _lanNote = makeLabel({}, theme::kCaption, true);
    _lanToggle = new KToggle(false, [this](bool on) { _toggleLan(on); });
    _lanToggle->setObjectName(QStringLiteral("lan-toggle"));
    auto* lanTexts = new QWidget;
    QVBoxLayout* lt = column(lanTexts, 2);
    lt->addWidget(_lanTitle);
    lt->addWidget(_lanNote);
    QHBoxLayout* lan = row(12);
    lan->addWidget(lanTexts, 1);
    lan->addWidget(new FocusRing(_lanToggle, 12), 0, Qt::AlignVCenter);
    pr->addWidget(_presetsTitle);
    pr->addLayout(lan);
    _presets = new GlassPanel(presetsInner);
    _presets->setObjectName(QStringLiteral("presets-panel"));

    _sideLayout->addWidget(rules);
    _sideLayout->addWidget(_presets);
    return _side;
}

GlassPanel* DeskTunnelPage::_buildCheckPanel() {
    auto* inner = new QWidget;
    QVBoxLayout* c = column(inner, 10);
    _checkTitle = new KOverline;
    _checkInput = new KTextField;
    _checkInput->setObjectName(QStringLiteral("check-input"));
    _checkInput->setOnSubmit([this] { _runCheck(_checkInput->text()); });
    _checkButton = new KButton(
        {}, [this] { _runCheck(_checkInput->text()); }, KButtonKind::glass);
    _checkButton->setObjectName(QStringLiteral("check-button"));
    QHBoxLayout* input = row(8);
    input->addWidget(_checkInput, 1);
    input->addWidget(new FocusRing(_checkButton, theme::kButtonRadius));
    _result = new CheckResult;
    _result->setObjectName(QStringLiteral("check-result"));
    c->addWidget(_checkTitle);
    c->addLayout(input);
    c->addWidget(_result);
    _checkPanel = new GlassPanel(inner);
    _checkPanel->setObjectName(QStringLiteral("check-panel"));
    _allLayout->addWidget(_checkPanel, 0, Qt::AlignLeft);
    return _checkPanel;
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
    _appsTitle->setText(kavro::tr("Программы", "Apps"));
    _addExeButton->setLabel(isWindows() ? kavro::tr("Добавить .exe", "Add .exe")
                                        : kavro::tr("Добавить программу", "Add program"));
    _onlyText->setText(kavro::tr(
        "В режиме «Только выбранное» на компьютере через VPN идут отмеченные сайты и адреса. "
        "Выбрать отдельные программы можно в режиме «Всё, кроме исключений» — они будут "
        "работать напрямую.",
        "In “Only selected” mode the computer sends only the listed sites and addresses through "
        "the VPN. To pick individual apps, use “Everything except exceptions” — they will "
        "connect directly."));
    _appsEmpty->setText(
        isWindows()
            ? kavro::tr("Ничего не найдено. Добавьте программу кнопкой «Добавить .exe».",
                        "Nothing found. Add the app with “Add .exe”.")
            : kavro::tr("Ничего не найдено. Добавьте программу кнопкой «Добавить программу».",
                        "Nothing found. Add the app with “Add program”."));
    _rulesExplain->setText(kavro::tr(
        "Сайт, все его поддомены (например, *.example.ru) или IP-адрес и подсеть.",
        "A site, all its subdomains (for example, *.example.com) or an IP address and subnet."));
    _ruleInput->setHint(kavro::tr("example.ru или *.example.ru", "example.com or *.example.com"));
    _addRuleButton->setLabel(kavro::tr("Добавить", "Add"));
    _presetsTitle->setText(kavro::tr("Готовые наборы", "Presets"));
    _lanTitle->setText(kavro::tr("Домашняя сеть напрямую", "Home network direct"));
    _lanNote->setText(kavro::tr("Принтер, NAS, телевизор", "Printer, NAS, TV"));
    _lanToggle->setAccessibleName(kavro::tr("Домашняя сеть напрямую", "Home network direct"));
    _checkTitle->setText(kavro::tr("Проверить, как откроется сайт", "Check how a site will open"));
    _checkInput->setHint(kavro::tr("Адрес сайта или IP", "Site address or IP"));
    _checkButton->setLabel(kavro::tr("Проверить", "Check"));
    _shownLocale = AppSettings::instance()->locale();
    _shownRules = {QStringLiteral("\n")}; // chips carry texts of the language too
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
    _rulesTitle->setText(mode == RoutingMode::only
                             ? kavro::tr("Сайты через VPN", "Sites through the VPN")
                             : kavro::tr("Сайты напрямую", "Sites direct"));
    _presets->setVisible(mode == RoutingMode::except);
    _lanToggle->setValue(_settings->sets.contains(QStringLiteral("lan")));
    _ruleErrorLabel->setVisible(_ruleError.has_value());
    _ruleErrorLabel->setText(_ruleError.value_or(QString()));
    _renderChips();
    _renderApps();

    _checkButton->setBusy(_checking);
    const bool answered = _verdict && _checkTarget;
    _result->setVisible(answered);
    if (answered)
        _result->setVerdict(*_checkTarget, *_verdict);
    _arrange();
}

void DeskTunnelPage::_renderChips() {
    if (_settings->rules == _shownRules)
        return;
    _shownRules = _settings->rules;
    const bool hadFocus = _chipsHolder->isAncestorOf(QApplication::focusWidget());
    // A chip may be the sender of the click that led here: it goes once the event is done.
    for (RuleChip* chip : std::as_const(_chips)) {
        _chipsFlow->removeWidget(chip);
        chip->hide();
        chip->deleteLater();
    }
    _chips.clear();
    for (const QString& rule : std::as_const(_settings->rules)) {
        auto* chip = new RuleChip(rule, [this, rule] { _removeRule(rule); });
        _chips.append(chip);
        _chipsFlow->addWidget(chip);
        chip->show(); // at once, not on the next turn of the loop: Tab must find it now
    }
    _chipsHolder->setVisible(!_chips.isEmpty());
    // Tab goes through the chips where they stand: after the Add button, before the preset.
    QWidget* previous = _addRuleButton;
    for (RuleChip* chip : std::as_const(_chips)) {
        QWidget::setTabOrder(previous, chip->cross());
        previous = chip->cross();
    }
    QWidget::setTabOrder(previous, _lanToggle);
    // The removed chip held the focus: the rule input takes it rather than the window.
    if (hadFocus)
        _ruleInput->setFocus(Qt::OtherFocusReason);
}

QList<InstalledApp> DeskTunnelPage::_appRows() const {
    QList<InstalledApp> rows;
    const QList<InstalledApp> installed = _installed.value_or(QList<InstalledApp>());
    QSet<QString> installedPaths;
    for (const InstalledApp& app : installed)
        installedPaths.insert(app.path.toLower());
    for (const QString& path : _settings->apps) {
        const QString key = path.toLower();
        if (installedPaths.contains(key))
            continue;
        rows.append(_extras.value(key, InstalledApp{path, WinApps::exeLabel(path), {}}));
    }
    rows.append(installed);
    return rows;
}

void DeskTunnelPage::_renderApps() {
    const bool only = _settings->mode == RoutingMode::only;
    const bool loadingApps = !_installed.has_value();
    for (QWidget* part :
         std::initializer_list<QWidget*>{_addExeButton->parentWidget(), _appsHint, _search})
        part->setVisible(!only);
    _onlyText->setVisible(only);
    QSet<QString> direct;
    for (const QString& path : _settings->apps)
        direct.insert(path.toLower());
    _appsHint->setText(directHint(int(direct.size())));

    const int installed = _installed ? int(_installed->size()) : -1;
    if (_rowsApps != _settings->apps || _rowsInstalled != installed ||
        _rowsExtras != _extras.size() || _rowsLocale != _shownLocale) {
        _rowsApps = _settings->apps;
        _rowsInstalled = installed;
        _rowsExtras = int(_extras.size());
        _rowsLocale = _shownLocale;
        _model->setRows(_appRows(), direct);
    }
    _search->setHint(
        appSearchHint(loadingApps ? std::nullopt : std::optional<int>(_model->totalRows())));
    _appsLoading->setVisible(!only && loadingApps);
    if (only || loadingApps) {
        _list->setVisible(false);
        _appsEmpty->setVisible(false);
        return;
    }
    _model->setSearch(_searchText);
    _showSearchResult();
}

void DeskTunnelPage::_showSearchResult() {
    _model->setSearch(_searchText);
    if (!_installed || !_settings || _settings->mode == RoutingMode::only)
        return;
    const bool any = _model->rowCount() > 0;
    _list->setVisible(any);
    _appsEmpty->setVisible(!any);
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
    for (GlassPanel* panel : {_appsPanel, _checkPanel})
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
