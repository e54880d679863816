#include "screens/configs/configs_page.h"

#include "account/account_controller.h"
#include "core/app_settings.h"
#include "core/l10n.h"
#include "desktop/links.h"
#include "screens/configs/config_card.h"
#include "screens/configs/config_details.h"
#include "screens/configs/import_panel.h"
#include "tunnel/vpn_controller.h"
#include "ui/adaptive_page.h"
#include "ui/controls.h"

#include <QBoxLayout>
#include <QEvent>
#include <QPointer>
#include <QResizeEvent>

namespace kavro {

namespace {

constexpr int kTwoColumnsFrom = 1000;
constexpr int kSideWidth = 380;
constexpr int kGap = 24;

// The list and the side panel: side by side when the section is 1000 px wide or more (its own
// width, margins included), else one under the other.
class ConfigsColumns : public QWidget {
public:
    ConfigsColumns(QWidget* list, QWidget* side, QBoxLayout** box, QWidget* section)
        : _side(side), _section(section) {
        _box = new QBoxLayout(QBoxLayout::TopToBottom, this);
        *box = _box;
        _box->setContentsMargins(0, 0, 0, 0);
        _box->setSpacing(kGap);
        _box->addWidget(list, 1, Qt::AlignTop);
        _box->addWidget(side, 0, Qt::AlignTop);
    }

protected:
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        const bool wide = _section->width() >= kTwoColumnsFrom;
        if (_arranged && wide == (_box->direction() == QBoxLayout::LeftToRight))
            return;
        _arranged = true;
        _box->setDirection(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
        _side->setFixedWidth(wide ? kSideWidth : QWIDGETSIZE_MAX);
        if (!wide)
            _side->setMinimumWidth(0);
    }

private:
    QBoxLayout* _box = nullptr;
    QWidget* _side;
    QWidget* _section;
    bool _arranged = false;
};

} // namespace

ConfigsPage::ConfigsPage(QWidget* parent)
    : QWidget(parent), _list(new QWidget), _listColumn(new QVBoxLayout(_list)),
      _empty(new KEmptyState({}, {}, Icon::document)), _side(new QWidget),
      _notice(new KNotice({}, KBadgeTone::danger)),
      _openAccount(new KButton(
          {}, [] { openCabinetQuietly(); }, KButtonKind::glass, this)),
      _import(new ImportPanel(
          false, [this](std::optional<ConfigIssue> issue) { setIssue(std::move(issue)); })) {
    setObjectName(QStringLiteral("configs-page"));
    _notice->setObjectName(QStringLiteral("configs-issue"));
    _openAccount->setObjectName(QStringLiteral("configs-open-account"));
    _openAccount->setCompact(true);
    _notice->setAction(_openAccount); // shown only while an issue needs the account
    _openAccount->hide();
    _empty->setObjectName(QStringLiteral("configs-empty"));
    _listColumn->setContentsMargins(0, 0, 0, 0);
    _listColumn->setSpacing(8);
    _listColumn->addWidget(_empty);

    auto* side = new QVBoxLayout(_side);
    side->setContentsMargins(0, 0, 0, 0);
    side->setSpacing(16);
    side->addWidget(_notice);
    side->addWidget(_import);

    _columns = new ConfigsColumns(_list, _side, &_box, this);
    _frame = new AdaptivePage({}, {}, _columns, this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(_frame);

    connect(VpnController::instance(), &VpnController::changed, this, &ConfigsPage::_render);
    AppSettings::onChange({AppSettings::Key::locale}, this, [this] { _render(); });
    if (AccountController* account = AccountController::instance())
        connect(account, &AccountController::changed, this, &ConfigsPage::_render);
    _render();
    // Fresh round-trip times for the cards.
    VpnController::instance()->refreshPings();
}

void ConfigsPage::setIssue(std::optional<ConfigIssue> issue) {
    _issue = std::move(issue);
    _render();
}

QList<ConfigCard*> ConfigsPage::cards() const {
    QList<ConfigCard*> out;
    for (const QString& id : _order)
        out << _cards.value(id);
    return out;
}

bool ConfigsPage::sideBeside() const {
    return _box->direction() == QBoxLayout::LeftToRight;
}

void ConfigsPage::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::LanguageChange)
        _render();
}

void ConfigsPage::_render() {
    const AccountController* account = AccountController::instance();
    _frame->setTitle(kavro::tr(QStringLiteral("Конфигурации"), QStringLiteral("Configs")));
    if (account && account->status() == AccountStatus::signedIn)
        _frame->setSubtitle(kavro::tr(QStringLiteral("%1 из %2 устройств в аккаунте"),
                                      QStringLiteral("%1 of %2 devices in your account"))
                                .arg(account->slotsUsed())
                                .arg(account->slotsTotal()));
    else
        _frame->setSubtitle({});

    _notice->setVisible(_issue.has_value());
    if (_issue) {
        _notice->setMessage(_issue->message);
        _openAccount->setLabel(
            kavro::tr(QStringLiteral("Открыть кабинет"), QStringLiteral("Open account")));
        _openAccount->setVisible(_issue->needsAccount);
    }
    _empty->setTitle(kavro::tr(QStringLiteral("Конфигураций пока нет"),
                               QStringLiteral("No configurations yet")));
    // A no-break space keeps the product's name on one line.
    _empty->setMessage(kavro::tr(
        QStringLiteral(
            "Добавьте файл, ключ или QR-код — либо создайте конфиг через Kavro\u00A0ID."),
        QStringLiteral("Add a file, a key or a QR code — or create a config with Kavro\u00A0ID.")));
    _renderList();
}

void ConfigsPage::_renderList() {
    const VpnController* vpn = VpnController::instance();
    const QList<ConfigMeta>& configs = vpn->configs();
    const TunnelState& state = vpn->state();
    const PingResults& pings = vpn->pings();
    const bool relabel = _locale != AppSettings::instance()->locale();
    _locale = AppSettings::instance()->locale();

    QStringList order;
    order.reserve(configs.size());
    for (const ConfigMeta& c : configs)
        order << c.id;
    if (order != _order) {
        // Cards are kept by id; only new ones are made and only gone ones dropped.
        QHash<QString, ConfigCard*> kept;
        for (const QString& id : order) {
            ConfigCard* card = _cards.take(id);
            if (!card) {
                card = new ConfigCard([this, id] { showConfigDetails(this, id); });
                card->setObjectName(QStringLiteral("config-card-") + id);
            }
            kept.insert(id, card);
        }
        for (ConfigCard* gone : std::as_const(_cards))
            delete gone;
        _cards = kept;
        _order = order;
        while (_listColumn->count() > 1) // the empty state stays first
            delete _listColumn->takeAt(1);
        for (const QString& id : _order)
            _listColumn->addWidget(_cards.value(id));
    }
    _empty->setVisible(configs.isEmpty());

    for (const ConfigMeta& c : configs) {
        ConfigCard::Content content;
        content.meta = c;
        content.active = state.phase == TunnelPhase::on && state.configId == c.id;
        content.connecting = state.phase == TunnelPhase::connecting && state.configId == c.id;
        content.hasPing = pings.contains(c.id);
        if (const std::optional<int> ping = pings.value(c.id, std::nullopt))
            content.ping = *ping;
        ConfigCard* card = _cards.value(c.id);
        card->setContent(content);
        if (relabel)
            card->retranslate();
    }
}

} // namespace kavro
