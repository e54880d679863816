#include "screens/account/subscription_card.h"

#include "account/account_texts.h"
#include "core/l10n.h"
#include "ui/controls.h"
#include "ui/focus_ring.h"
#include "ui/icons.h"
#include "ui/mobile.h"
#include "ui/text.h"
#include "ui/theme.h"

#include <QBoxLayout>
#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

namespace kavro {

using namespace theme;

namespace {

constexpr qreal kRingStroke = 10;
constexpr qreal kRingInset = 5;
constexpr int kMonthDays = 30;

QFont whiteButtonFont() {
    return theme::font(14, 600);
}

qreal monthFraction(int days) {
    return qBound(0.0, qreal(days) / kMonthDays, 1.0);
}

} // namespace

// ---- WhiteButton

WhiteButton::WhiteButton(const QString& label, std::function<void()> action, bool fullWidth,
                         QWidget* parent)
    : QAbstractButton(parent), _action(std::move(action)), _fullWidth(fullWidth) {
    setText(label);
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    KeyboardReach::enable(this);
    setSizePolicy(fullWidth ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (!_action)
            return;
        auto action = _action; // the action may rebuild the screen around this button
        action();
    });
}

QSize WhiteButton::sizeHint() const {
    const qreal label = QFontMetricsF(whiteButtonFont()).horizontalAdvance(text());
    return {int(std::ceil(label)) + 18 + 8 + 2 * kButtonPadding, _fullWidth ? 54 : 44};
}

QSize WhiteButton::minimumSizeHint() const {
    return {_fullWidth ? 64 : sizeHint().width(), _fullWidth ? 54 : 44};
}

void WhiteButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(r, kButtonRadius, kButtonRadius);
    // The theme's filled button: light on the crimson card, its label in the brand's crimson.
    p.fillPath(shape, isDown() ? color(kBlush) : color(kText));
    const QColor fg = color(kDeep1);
    const QFont f = whiteButtonFont();
    const QFontMetricsF fm(f);
    const QString label =
        fm.elidedText(text(), Qt::ElideRight, qMax<qreal>(0, width() - 2 * kButtonPadding - 26));
    const qreal total = 18 + 8 + fm.horizontalAdvance(label);
    const qreal x = (width() - total) / 2;
    paintIcon(p, Icon::openInNew, QRectF(x, height() / 2.0 - 9, 18, 18), fg);
    p.setFont(f);
    p.setPen(fg);
    p.drawText(QRectF(x + 26, 0, width() - x - 26, height()), Qt::AlignLeft | Qt::AlignVCenter,
               label);
    paintFocusRing(p, this, r, kButtonRadius);
}

// ---- DaysRing

void paintRing(QPainter& p, const QRectF& area, qreal fraction, const QColor& arc) {
    const QRectF box = area.adjusted(kRingInset, kRingInset, -kRingInset, -kRingInset);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(color(kBorder12), kRingStroke));
    p.drawEllipse(box);
    if (fraction <= 0)
        return;
    QPen pen(arc, kRingStroke);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    // Qt counts angles anticlockwise in 1/16°: start at 90° (the top), sweep negative.
    p.drawArc(box, 90 * 16, -qRound(qMin(fraction, 1.0) * 360 * 16));
}

DaysRing::DaysRing(qreal fraction, int days, bool warn, int size, QWidget* parent)
    : QWidget(parent), _fraction(qBound(0.0, fraction, 1.0)), _days(days), _warn(warn),
      _size(size) {
    setFixedSize(size, size);
    setAccessibleName(daysLeftText(days));
}

QColor DaysRing::arcColor() const {
    return color(_warn ? kBlush : kPink);
}

QSize DaysRing::sizeHint() const {
    return {_size, _size};
}

void DaysRing::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintRing(p, rect(), _fraction, arcColor());

    const QFont figure = theme::font(kPageTitle);
    const QFont unit = theme::font(kCaption);
    const qreal figureH = QFontMetricsF(figure).height();
    const qreal unitH = QFontMetricsF(unit).height();
    const qreal top = (height() - figureH - unitH) / 2;
    p.setPen(_warn ? color(kBlush) : color(kText));
    drawTabularText(p, QRectF(0, top, width(), figureH), Qt::AlignCenter, QString::number(_days),
                    figure);
    p.setFont(unit);
    p.setPen(color(kCaption.color));
    p.drawText(QRectF(0, top + figureH, width(), unitH), Qt::AlignCenter, daysUnitText(_days));
}

// ---- SubscriptionCard

SubscriptionCard::SubscriptionCard(const SubscriptionInfo& subscription,
                                   std::function<void()> openCabinet, bool phone, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("subscription-card"));
    auto* column = new QVBoxLayout(this);
    const int pad = panelPadding(phone);
    column->setContentsMargins(pad, pad, pad, pad);
    column->setSpacing(8);
    const Qt::Alignment start = phone ? Qt::Alignment() : Qt::AlignLeft;

    // The overline style, in blush on the crimson card.
    auto* overline = makeLabel(kavro::tr("Подписка", "Subscription").toUpper(), kOverline, false);
    setTextColor(overline, color(kBlush));
    column->addWidget(overline);

    const bool active = subscription.active();
    _title = makeLabel(active ? subscription.planTitle
                              : kavro::tr("Подписка не активна", "Subscription is not active"),
                       kSectionTitle);
    column->addWidget(_title);

    if (active) {
        const bool soon = subscription.expiringSoon();
        if (phone) {
            _ring = new DaysRing(monthFraction(subscription.daysLeft), subscription.daysLeft, soon);
            column->addSpacing(8);
            column->addWidget(_ring, 0, Qt::AlignHCenter);
            column->addSpacing(8);
        }
        _days = makeLabel(daysLeftText(subscription.daysLeft), kBodyStrong);
        setTextColor(_days, soon ? color(kBlush) : color(kText));
        if (phone)
            _days->setAlignment(Qt::AlignHCenter);
        column->addWidget(_days);
        if (!phone) {
            _bar = new KProgressBar(monthFraction(subscription.daysLeft));
            _bar->setAccessibleName(daysLeftText(subscription.daysLeft));
            column->addWidget(_bar);
        }
        if (subscription.expiresAt) {
            _validUntil = makeLabel(kavro::tr("Действует до %1", "Valid until %1")
                                        .arg(accountDateText(*subscription.expiresAt)),
                                    kCaption);
            setTextColor(_validUntil, soon ? color(kBlush) : color(kSecondary));
            column->addWidget(_validUntil);
        }
    } else {
        auto* note =
            makeLabel(kavro::tr("Оформите подписку на сайте — конфигурации появятся здесь.",
                                "Get a subscription on the website and your configs "
                                "will appear here."),
                      kBody);
        setTextColor(note, color(kBlush));
        column->addWidget(note);
    }
    column->addSpacing(8);
    _button = new WhiteButton(active ? kavro::tr("Продлить на сайте", "Renew on the website")
                                     : kavro::tr("Оформить на сайте", "Get on the website"),
                              std::move(openCabinet), phone);
    _button->setObjectName(QStringLiteral("account-cabinet"));
    column->addWidget(_button, 0, start);
}

QString SubscriptionCard::title() const {
    return _title->text();
}

QString SubscriptionCard::daysText() const {
    return _days ? _days->text() : QString();
}

QString SubscriptionCard::validUntilText() const {
    return _validUntil ? _validUntil->text() : QString();
}

QColor SubscriptionCard::daysColor() const {
    return _days ? _days->palette().color(QPalette::WindowText) : QColor();
}

void SubscriptionCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(r, kPanelRadius, kPanelRadius);
    QLinearGradient fill(r.topLeft(), r.bottomRight());
    fill.setColorAt(0, color(kCrimson));
    fill.setColorAt(1, color(kDeep1));
    p.fillPath(shape, fill);
    p.strokePath(shape, QPen(color(kBorder12), 1));
}

} // namespace kavro
