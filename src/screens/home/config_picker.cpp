#include "screens/home/config_picker.h"

#include "account/account_controller.h"
#include "core/app_settings.h"
#include "core/l10n.h"
#include "core/nav.h"
#include "desktop/links.h"
#include "screens/common/format.h"
#include "screens/home/home_page_parts.h"
#include "screens/home/motion.h"
#include "tunnel/vpn_controller.h"
#include "ui/accessibility.h"
#include "ui/controls.h"
#include "ui/focus_ring.h"
#include "ui/m_button.h"
#include "ui/mobile.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "ui/tween.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

namespace kavro {

namespace {

bool tunnelBusy() {
    const TunnelPhase phase = VpnController::instance()->state().phase;
    return phase == TunnelPhase::on || phase == TunnelPhase::connecting;
}

QString autoTitle() {
    return kavro::tr(QStringLiteral("Автовыбор — самый быстрый"),
                     QStringLiteral("Auto — the fastest"));
}

QString autoSubtitle() {
    return kavro::tr(QStringLiteral("Переключимся сами, если связь оборвётся"),
                     QStringLiteral("We switch for you if the connection drops"));
}

} // namespace

std::optional<ConfigMeta> shownConfig() {
    const VpnController* vpn = VpnController::instance();
    if (auto active = vpn->active())
        return active;
    if (AppSettings::instance()->autoSelect()) {
        if (auto fastest = vpn->fastest())
            return fastest;
    }
    return vpn->selected();
}

QCoro::Task<> chooseConfig(ConfigMeta config, std::function<void()> done) {
    AppSettings::instance()->setAutoSelect(false);
    VpnController* vpn = VpnController::instance();
    vpn->select(config.id);
    if (done)
        done();
    if (tunnelBusy())
        co_await vpn->connect(config.id);
}

QCoro::Task<> chooseAuto(std::function<void()> done) {
    AppSettings::instance()->setAutoSelect(true);
    VpnController* vpn = VpnController::instance();
    co_await vpn->refreshPings();
    if (done)
        done();
    if (tunnelBusy())
        co_await vpn->connect();
}

QCoro::Task<> showConfigSheet(QWidget* context) {
    VpnController::instance()->refreshPings(); // runs on; the sheet shows times as they come
    co_await showKSheet(context, [](KDialogHandle handle) { return new ConfigSheet(handle); });
}

// ---- CountryCircle ----

CountryCircle::CountryCircle(std::optional<QString> country, bool isAuto, int size, QWidget* parent)
    : QWidget(parent), _country(std::move(country)), _auto(isAuto), _size(size) {
    setFixedSize(size, size);
}

QString CountryCircle::badgeText(const std::optional<QString>& country) {
    if (!country || country->isEmpty())
        return QStringLiteral("··");
    return country->toUpper();
}

void CountryCircle::paint(QPainter& p, const QRectF& rect, const std::optional<QString>& country,
                          bool isAuto) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(theme::color(theme::kBorder12), 1));
    p.setBrush(theme::withAlpha(theme::kCrimson, 46));
    p.drawEllipse(rect.adjusted(0.5, 0.5, -0.5, -0.5));
    if (isAuto) {
        const QPointF c = rect.center();
        paintIcon(p, Icon::lightning, QRectF(c.x() - 10, c.y() - 10, 20, 20),
                  theme::color(theme::kPink));
    } else {
        p.setPen(theme::color(theme::kText));
        p.setFont(theme::font(12, 700));
        p.drawText(rect, Qt::AlignCenter, badgeText(country));
    }
    p.restore();
}

void CountryCircle::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paint(p, QRectF(rect()), _country, _auto);
}

// ---- ConfigRow ----

ConfigRow::ConfigRow(std::function<void()> onTap, QWidget* parent)
    : QAbstractButton(parent), _onTap(std::move(onTap)),
      _chevron(new Tween(this, theme::kControlMs, 0)) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    KeyboardReach::enable(this); // Tab reaches it, Enter and Space press it
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (_onTap)
            _onTap();
    });
}

QString ConfigRow::accessibilityText(const Content& c) {
    if (c.prefix)
        return *c.prefix + QStringLiteral(": ") + c.title;
    return c.title + QStringLiteral(", ") + c.subtitle;
}

void ConfigRow::setContent(const Content& content) {
    if (content == _content && !accessibleName().isEmpty())
        return;
    _content = content;
    setChecked(content.selected);
    a11y::setSelected(this, content.selected);
    setText(content.title);
    setAccessibleName(accessibilityText(content));
    update();
}

void ConfigRow::setChevronOpen(bool open) {
    _chevron->set(open ? 1 : 0, !MotionPreference::instance()->reduced());
}

qreal ConfigRow::chevronTurn() const {
    return _chevron->value();
}

QSize ConfigRow::sizeHint() const {
    return QSize(280, 60);
}

void ConfigRow::enterEvent(QEnterEvent* e) {
    _hovered = true;
    update();
    QAbstractButton::enterEvent(e);
}

void ConfigRow::leaveEvent(QEvent* e) {
    _hovered = false;
    update();
    QAbstractButton::leaveEvent(e);
}

void ConfigRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (_content.selected) {
        p.setPen(QPen(theme::withAlpha(theme::kCrimson, 102), 1));
        p.setBrush(theme::withAlpha(theme::kCrimson, 36));
        p.drawRoundedRect(box, 14, 14);
    } else if (_hovered || hasFocus()) {
        p.setPen(Qt::NoPen);
        p.setBrush(theme::color(theme::kHover));
        p.drawRoundedRect(box, 14, 14);
    }
    const qreal pad = 12;
    const QRectF badge(pad, (height() - 40) / 2.0, 40, 40);
    CountryCircle::paint(p, badge, _content.country, _content.isAuto);

    qreal right = width() - pad;
    if (_content.trailing == Trailing::chevron) {
        const QRectF icon(right - 20, (height() - 20) / 2.0, 20, 20);
        p.save();
        p.translate(icon.center());
        p.rotate(180 * _chevron->value());
        paintIcon(p, Icon::chevronDown, icon.translated(-icon.center()),
                  theme::color(theme::kSecondary));
        p.restore();
        right -= 20 + pad;
    } else if (_content.trailing == Trailing::text) {
        const QFont f = theme::font(13, 500);
        const qreal w = tabularTextWidth(_content.trailingText, f);
        p.setPen(theme::color(theme::kSecondary));
        drawTabularText(p, QRectF(right - w, 0, w, height()), Qt::AlignRight | Qt::AlignVCenter,
                        _content.trailingText, f);
        right -= w + pad;
    }

    const qreal left = badge.right() + 12;
    const qreal textW = qMax<qreal>(0, right - left);
    const QFont titleFont = theme::font(15, 600);
    const QFont subFont = theme::font(13);
    const QFontMetricsF tm(titleFont), sm(subFont);
    const qreal top = (height() - tm.height() - sm.height()) / 2;
    p.setPen(theme::color(theme::kText));
    p.setFont(titleFont);
    p.drawText(QRectF(left, top, textW, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               tm.elidedText(_content.title, Qt::ElideRight, textW));
    p.setPen(theme::color(theme::kMuted));
    p.setFont(subFont);
    p.drawText(QRectF(left, top + tm.height(), textW, sm.height()),
               Qt::AlignLeft | Qt::AlignVCenter,
               sm.elidedText(_content.subtitle, Qt::ElideRight, textW));
}

// ---- ConfigList ----

ConfigList::ConfigList(std::function<void()> done, QWidget* parent)
    : QWidget(parent), _done(std::move(done)), _column(new QVBoxLayout(this)),
      _auto(new ConfigRow([this] { chooseAuto(_done); })) {
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(4);
    _auto->setObjectName(QStringLiteral("config-auto"));
    _column->addWidget(_auto);
    refresh();
}

void ConfigList::refresh() {
    const VpnController* vpn = VpnController::instance();
    QStringList ids;
    for (const ConfigMeta& c : vpn->configs())
        ids << c.id;
    if (ids != _ids) {
        for (ConfigRow* row : std::as_const(_rows)) {
            row->hide();
            row->deleteLater(); // a row may be the one whose click led here
        }
        _rows.clear();
        for (const QString& id : ids) {
            auto* row = new ConfigRow([this, id] {
                for (const ConfigMeta& c : VpnController::instance()->configs()) {
                    if (c.id == id) {
                        chooseConfig(c, _done);
                        return;
                    }
                }
            });
            row->setObjectName(QStringLiteral("config-") + id);
            _column->addWidget(row);
            _rows << row;
        }
        _ids = ids;
    }

    const bool autoOn = AppSettings::instance()->autoSelect();
    _auto->setContent(
        {.isAuto = true, .title = autoTitle(), .subtitle = autoSubtitle(), .selected = autoOn});
    const std::optional<ConfigMeta> shown = shownConfig();
    for (int i = 0; i < _rows.size(); ++i) {
        const ConfigMeta& c = vpn->configs()[i];
        _rows[i]->setContent({.country = c.country,
                              .title = c.name,
                              .subtitle = versionLabel(c.version),
                              .trailing = ConfigRow::Trailing::text,
                              .trailingText = formatPing(vpn->pings().value(c.id)),
                              .selected = !autoOn && shown && shown->id == c.id});
    }
}

// ---- ConfigPicker ----

ConfigPicker::ConfigPicker(bool open, std::function<void()> onToggle, QWidget* parent)
    : GlassPanel(nullptr, parent), _open(open), _onToggle(std::move(onToggle)),
      _current(new ConfigRow([this] {
          if (_onToggle)
              _onToggle();
      })),
      _divider(makeDivider(Qt::Horizontal)),
      _list(new ConfigList([p = QPointer<ConfigPicker>(this)] {
          if (p && p->_onToggle)
              p->_onToggle();
      })) {
    setObjectName(QStringLiteral("config-picker"));
    setPadding(8);
    setRadius(20);
    _current->setObjectName(QStringLiteral("config-current"));

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(_current);
    column->addWidget(_divider);
    column->addWidget(_list);
    setChild(body);
    _current->setChevronOpen(open);
    setOpen(open);
    refresh();
}

void ConfigPicker::setOpen(bool open) {
    _open = open;
    _divider->setVisible(open);
    _list->setVisible(open);
    _current->setChevronOpen(open);
}

void ConfigPicker::setPhone(bool phone) {
    setColor(phoneGlassFill(phone));
}

void ConfigPicker::refresh() {
    const std::optional<ConfigMeta> shown = shownConfig();
    const QString version = shown ? versionLabel(shown->version) : QString();
    const QString subtitle = AppSettings::instance()->autoSelect()
                                 ? kavro::tr(QStringLiteral("Автовыбор"), QStringLiteral("Auto")) +
                                       QStringLiteral(" · ") + version
                                 : version;
    _current->setContent({.country = shown ? shown->country : std::nullopt,
                          .title = shown ? shown->name : QString(),
                          .subtitle = subtitle,
                          .trailing = ConfigRow::Trailing::chevron,
                          .prefix = kavro::tr(QStringLiteral("Выбор конфигурации"),
                                              QStringLiteral("Choose a configuration"))});
    _list->refresh();
}

// ---- ConfigSheet ----

namespace {
class DragHandle : public QWidget {
public:
    DragHandle() { setFixedHeight(4); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(theme::color(theme::kHint));
        p.drawRoundedRect(QRectF((width() - 40) / 2.0, 0, 40, 4), 2, 2);
    }
};
} // namespace

ConfigSheet::ConfigSheet(KDialogHandle handle, QWidget* parent)
    : QWidget(parent), _handle(handle), _title(makeLabel({}, theme::kSectionTitle, false)),
      _list(new ConfigList([handle] { handle.close(); })),
      _add(new MButton(
          {},
          [this] {
              _handle.close();
              AppNav::instance()->go(NavSection::configs);
          },
          Icon::plus)),
      _buy(new MButton(
          {},
          [this] {
              _handle.close();
              openCabinetQuietly();
          },
          Icon::openInNew)) {
    setObjectName(QStringLiteral("config-sheet"));
    _add->setObjectName(QStringLiteral("sheet-add"));
    _buy->setObjectName(QStringLiteral("sheet-buy"));
    _buy->setGhost(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(new DragHandle);
    column->addWidget(_title);
    column->addWidget(_list);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addWidget(_add, 1);
    buttons->addWidget(_buy, 1);
    column->addLayout(buttons);
    connect(VpnController::instance(), &VpnController::changed, this, &ConfigSheet::refresh);
    connect(AppSettings::instance(), &AppSettings::changed, this, &ConfigSheet::refresh);
    refresh();
}

void ConfigSheet::refresh() {
    _title->setText(
        kavro::tr(QStringLiteral("Выбор конфигурации"), QStringLiteral("Choose a configuration")));
    _add->setLabel(kavro::tr(QStringLiteral("Добавить"), QStringLiteral("Add")));
    _buy->setLabel(kavro::tr(QStringLiteral("Купить ещё"), QStringLiteral("Buy more")));
    _list->refresh();
}

void ConfigSheet::changeEvent(QEvent* e) {
    if (e->type() == QEvent::LanguageChange)
        refresh();
    QWidget::changeEvent(e);
}

// ---- NoConfigsCard ----

NoConfigsCard::NoConfigsCard(QWidget* parent)
    : GlassPanel(nullptr, parent), _title(makeLabel({}, theme::kSectionTitle, true)),
      _text(makeLabel({}, theme::kBody, true)),
      _signIn(new KButton(
          {}, [] { AccountController::instance()->signIn(); }, KButtonKind::primary)),
      _import(new KButton(
          {}, [] { AppNav::instance()->go(NavSection::configs); }, KButtonKind::glass)) {
    setObjectName(QStringLiteral("no-configs"));
    _signIn->setObjectName(QStringLiteral("no-configs-sign-in"));
    _import->setObjectName(QStringLiteral("no-configs-import"));
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(_title);
    column->addWidget(_text);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addWidget(_signIn);
    buttons->addWidget(_import);
    buttons->addStretch(1);
    column->addLayout(buttons);
    setChild(body);
    refresh();
}

void NoConfigsCard::refresh() {
    _title->setText(
        kavro::tr(QStringLiteral("Добавьте конфигурацию"), QStringLiteral("Add a configuration")));
    _text->setText(kavro::tr(
        QStringLiteral("Войдите через Kavro ID — конфигурации появятся сами. Или импортируйте "
                       "свой файл."),
        QStringLiteral("Sign in with Kavro ID and your configurations appear on their own. Or "
                       "import your own file.")));
    _signIn->setLabel(
        kavro::tr(QStringLiteral("Войти через Kavro ID"), QStringLiteral("Sign in with Kavro ID")));
    _import->setLabel(kavro::tr(QStringLiteral("Импортировать"), QStringLiteral("Import")));
    const AccountController* account = AccountController::instance();
    _signIn->setVisible(!account || account->status() != AccountStatus::signedIn);
}

} // namespace kavro
