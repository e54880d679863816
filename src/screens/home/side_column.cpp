#include "screens/home/side_column.h"

#include "account/account_controller.h"
#include "core/l10n.h"
#include "core/nav.h"
#include "screens/common/country_names.h"
#include "screens/home/fitted_text.h"
#include "tunnel/vpn_controller.h"
#include "ui/controls.h"
#include "ui/glass_panel.h"
#include "ui/mobile.h"
#include "ui/text.h"
#include "ui/theme.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace kavro {

// Large single-line text with tabular figures (the public address).
class FigureText : public QWidget {
public:
    FigureText() {
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setFixedHeight(QFontMetrics(font()).height());
    }
    static QFont font() { return theme::font(theme::kFigure); }
    void setText(const QString& text) {
        if (text == _text)
            return;
        _text = text;
        setAccessibleName(text);
        update();
    }
    QString text() const { return _text; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setPen(theme::color(theme::kText));
        drawFittedText(p, QRectF(rect()), Qt::AlignLeft | Qt::AlignVCenter, _text, font());
    }

private:
    QString _text;
};

namespace {

GlassPanel* panel(KOverline* head, const QList<QWidget*>& parts) {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(head);
    column->addSpacing(4);
    for (QWidget* part : parts)
        column->addWidget(part);
    return new GlassPanel(body);
}

void visibleTexts(QStringList& out, const QList<QWidget*>& parts, const QWidget* root) {
    for (QWidget* part : parts) {
        if (!part->isVisibleTo(root))
            continue;
        if (auto* label = qobject_cast<QLabel*>(part))
            out << label->text();
        else if (auto* figure = dynamic_cast<FigureText*>(part))
            out << figure->text();
        else if (auto* button = qobject_cast<KButton*>(part))
            out << button->label();
    }
}

} // namespace

SideColumn::SideColumn(QWidget* parent)
    : QWidget(parent), _notice(new KNotice({}, KBadgeTone::danger)), _visibilityHead(new KOverline),
      _ipMessage(makeLabel({}, theme::kBody, true)), _address(new FigureText),
      _country(makeLabel({}, theme::kBody, true)), _ipNote(makeLabel({}, theme::kCaption, true)),
      _subscriptionHead(new KOverline), _subMessage(makeLabel({}, theme::kBody, true)),
      _days(makeLabel({}, theme::kSectionTitle, true)), _soon(makeLabel({}, theme::kCaption, true)),
      _account(new KButton(
          {}, [] { AppNav::instance()->go(NavSection::account); }, KButtonKind::ghost)) {
    setObjectName(QStringLiteral("side-column"));
    _notice->setObjectName(QStringLiteral("service-notice"));
    _address->setObjectName(QStringLiteral("ip-address"));
    _days->setObjectName(QStringLiteral("subscription-days"));
    _account->setObjectName(QStringLiteral("account-link"));
    _account->setCompact(true);
    theme::setTextColor(_soon, theme::kBlush);
    _visibility = panel(_visibilityHead, {_ipMessage, _address, _country, _ipNote});
    _subscription = panel(_subscriptionHead, {_subMessage, _days, _soon, _account});
    _visibility->setObjectName(QStringLiteral("visibility-panel"));
    _subscription->setObjectName(QStringLiteral("subscription-panel"));
    static_cast<QVBoxLayout*>(_subscription->child()->layout())
        ->setAlignment(_account, Qt::AlignLeft);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(_notice);
    column->addWidget(_visibility);
    column->addWidget(_subscription);
    column->addStretch(1);
    refresh();
}

QString SideColumn::countryName(const std::optional<QString>& code) {
    return code ? kavro::countryName(*code) : QString();
}

void SideColumn::set(const std::optional<IpInfo>& ipInfo, bool ipLoading) {
    _ipInfo = ipInfo;
    _ipLoading = ipLoading;
    refresh();
}

void SideColumn::setPhone(bool phone) {
    _visibility->setColor(phoneGlassFill(phone));
    _subscription->setColor(phoneGlassFill(phone));
}

void SideColumn::refresh() {
    const VpnController* vpn = VpnController::instance();
    const AccountController* account = AccountController::instance();
    const bool signedIn = account && account->status() == AccountStatus::signedIn;
    const QString signInToSee =
        kavro::tr(QStringLiteral("Войдите, чтобы увидеть"), QStringLiteral("Sign in to see this"));

    _notice->setVisible(vpn->error() == std::optional<QString>(QStringLiteral("unavailable")));
    _notice->setMessage(
        kavro::tr(QStringLiteral("Служба KavroVPN не запущена. Переустановите приложение"),
                  QStringLiteral("The KavroVPN service is not running. Reinstall the app")));

    // How websites see the user.
    _visibilityHead->setText(
        kavro::tr(QStringLiteral("Как вас видят сайты"), QStringLiteral("How websites see you")));
    const bool hasIp = signedIn && _ipInfo;
    _ipMessage->setVisible(!hasIp);
    if (!signedIn)
        _ipMessage->setText(signInToSee);
    else if (_ipLoading)
        _ipMessage->setText(kavro::tr(QStringLiteral("Определяем…"), QStringLiteral("Checking…")));
    else
        _ipMessage->setText(kavro::tr(QStringLiteral("Не удалось определить"),
                                      QStringLiteral("Could not be determined")));
    _address->setVisible(hasIp);
    _address->setText(hasIp ? _ipInfo->ip : QString());
    const QString country = hasIp ? countryName(_ipInfo->country) : QString();
    _country->setVisible(!country.isEmpty());
    _country->setText(country);
    _ipNote->setVisible(hasIp);
    _ipNote->setText(vpn->state().phase == TunnelPhase::on
                         ? kavro::tr(QStringLiteral("Сайты видят адрес сервера, а не ваш."),
                                     QStringLiteral("Websites see the server address, not yours."))
                         : kavro::tr(QStringLiteral("Сайты видят ваш настоящий адрес."),
                                     QStringLiteral("Websites see your real address.")));

    // Subscription.
    _subscriptionHead->setText(
        kavro::tr(QStringLiteral("Подписка"), QStringLiteral("Subscription")));
    const std::optional<SubscriptionInfo> sub = signedIn ? account->subscription() : std::nullopt;
    const bool active = sub && sub->active();
    _subMessage->setVisible(!active);
    _subMessage->setText(sub ? kavro::tr(QStringLiteral("Подписка не действует"),
                                         QStringLiteral("Subscription is not active"))
                             : signInToSee);
    _days->setVisible(active);
    _soon->setVisible(active && sub->expiringSoon());
    if (active) {
        const int n = sub->daysLeft;
        _days->setText(kavro::tr(
            QStringLiteral("Осталось %1 %2").arg(n).arg(ruPlural(n, "день", "дня", "дней")),
            QStringLiteral("%1 %2 left").arg(n).arg(n == 1 ? "day" : "days")));
        theme::setTextColor(_days, n <= 3 ? theme::kBlush : theme::kText);
    }
    _soon->setText(kavro::tr(QStringLiteral("Истекает скоро"), QStringLiteral("Expires soon")));
    _account->setLabel(kavro::tr(QStringLiteral("Аккаунт"), QStringLiteral("Account")));
}

QStringList SideColumn::visibilityLines() const {
    QStringList out;
    visibleTexts(out, {_ipMessage, _address, _country, _ipNote}, this);
    return out;
}

QStringList SideColumn::subscriptionLines() const {
    QStringList out;
    visibleTexts(out, {_subMessage, _days, _soon, _account}, this);
    return out;
}

} // namespace kavro
