#include "screens/configs/config_card.h"

#include "core/l10n.h"
#include "desktop/links.h"
#include "screens/common/format.h"
#include "screens/configs/config_text.h"
#include "ui/controls.h"
#include "ui/focus_ring.h"
#include "ui/text.h"
#include "ui/theme.h"

#include <QPainter>

namespace kavro {

using namespace theme;

namespace {

constexpr int kPad = 16;
constexpr int kFlag = 40;
constexpr int kGap = 14;
constexpr int kBaseHeight = 76;
constexpr int kWarningLine = 20;

} // namespace

// ---- FlagCircle ----

FlagCircle::FlagCircle(const QString& label, int size, QWidget* parent)
    : QWidget(parent), _label(label), _size(size) {
    setFixedSize(size, size);
}

void FlagCircle::setLabel(const QString& label) {
    if (label == _label)
        return;
    _label = label;
    update();
}

void FlagCircle::paint(QPainter& p, const QRectF& rect, const QString& label) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color(kBorder12), 1));
    p.setBrush(color(kHover));
    p.drawEllipse(rect.adjusted(0.5, 0.5, -0.5, -0.5));
    p.setPen(color(kText));
    p.setFont(theme::font(12, 700));
    p.drawText(rect, Qt::AlignCenter, label);
    p.restore();
}

void FlagCircle::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paint(p, rect(), _label);
}

// ---- ConfigCard ----

ConfigCard::ConfigCard(std::function<void()> onTap, QWidget* parent)
    : QAbstractButton(parent), _onTap(std::move(onTap)) {
    setCursor(Qt::PointingHandCursor);
    KeyboardReach::enable(this);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (auto tap = _onTap)
            tap();
    });
    _update();
}

void ConfigCard::setContent(const Content& content) {
    if (content == _content)
        return;
    _content = content;
    _update();
}

void ConfigCard::retranslate() {
    _update();
}

QString ConfigCard::placeLine() const {
    const ConfigMeta& m = _content.meta;
    const QString place =
        m.country && !m.country->isEmpty() ? countryName(*m.country) : hostOf(m.endpoint);
    return place + QStringLiteral(" · ") + termText(m);
}

QString ConfigCard::statusText() const {
    if (_content.active)
        return kavro::tr(QStringLiteral("Подключено"), QStringLiteral("Connected"));
    if (_content.connecting)
        return kavro::tr(QStringLiteral("Подключение…"), QStringLiteral("Connecting…"));
    return {};
}

void ConfigCard::_update() {
    _warning = expiringText(_content.meta);
    // Made only for the few cards that need it: a list may hold hundreds of cards.
    if (_warning && !_renew) {
        _renew = new KButton(
            {}, [] { openCabinetQuietly(); }, KButtonKind::glass, this);
        _renew->setCompact(true);
        _renew->setObjectName(QStringLiteral("card-renew"));
    }
    if (_renew) {
        _renew->setLabel(kavro::tr(QStringLiteral("Продлить"), QStringLiteral("Renew")));
        _renew->setVisible(_warning.has_value());
    }
    setFixedHeight(kBaseHeight + (_warning ? kWarningLine : 0));

    // One announcement for the whole card: what it is, where, its state and its ping.
    QStringList parts{_content.meta.name, versionLabel(_content.meta.version), placeLine()};
    if (_warning)
        parts << *_warning;
    if (const QString status = statusText(); !status.isEmpty())
        parts << status;
    if (_content.hasPing)
        parts << pingText(_content.ping);
    setText(_content.meta.name);
    setAccessibleName(parts.join(QStringLiteral(", ")));
    _placeRenew();
    update();
}

qreal ConfigCard::_rightColumnWidth() const {
    const QFontMetricsF sm(theme::font(13, 500));
    qreal w = 0;
    if (const QString status = statusText(); !status.isEmpty())
        w = sm.horizontalAdvance(status) + (_content.active ? 14 : 0);
    if (_content.hasPing)
        w = qMax(w, tabularTextWidth(pingText(_content.ping), theme::font(13, 500)));
    return w;
}

void ConfigCard::_placeRenew() {
    if (!_renew || _renew->isHidden())
        return;
    const QSize s = _renew->sizeHint();
    const qreal right = width() - kPad - _rightColumnWidth() - (_rightColumnWidth() > 0 ? 12 : 0);
    _renew->setGeometry(int(right) - s.width(), (height() - s.height()) / 2, s.width(), s.height());
}

QSize ConfigCard::sizeHint() const {
    return {360, kBaseHeight + (_warning ? kWarningLine : 0)};
}

void ConfigCard::resizeEvent(QResizeEvent* e) {
    QAbstractButton::resizeEvent(e);
    _placeRenew();
}

void ConfigCard::enterEvent(QEnterEvent* e) {
    _hovered = true;
    update();
    QAbstractButton::enterEvent(e);
}

void ConfigCard::leaveEvent(QEvent* e) {
    _hovered = false;
    update();
    QAbstractButton::leaveEvent(e);
}

void ConfigCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(_content.active ? color(kCrimson) : color(kBorder8), _content.active ? 1.5 : 1));
    p.setBrush(color(_hovered || isDown() ? kGlassHoverFill : kHover));
    p.drawRoundedRect(box, 18, 18);
    if (hasFocus()) {
        p.setPen(QPen(color(kBlush), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box.adjusted(1.5, 1.5, -1.5, -1.5), 17, 17);
    }

    const qreal top = kPad;
    FlagCircle::paint(p, QRectF(kPad, (height() - kFlag) / 2.0, kFlag, kFlag),
                      flagLabel(_content.meta));

    // Right column: the state, then the ping.
    const QFont sideFont = theme::font(13, 500);
    const QFontMetricsF sm(sideFont);
    const qreal right = width() - kPad;
    const qreal sideW = _rightColumnWidth();
    const QString status = statusText();
    const bool hasStatus = !status.isEmpty();
    const qreal rows = (hasStatus ? 1 : 0) + (_content.hasPing ? 1 : 0);
    qreal y = (height() - rows * sm.height() - (rows > 1 ? 4 : 0)) / 2;
    if (hasStatus) {
        p.setFont(sideFont);
        p.setPen(color(_content.active ? kOk : kSecondary));
        const qreal textW = sm.horizontalAdvance(status);
        p.drawText(QRectF(right - textW, y, textW, sm.height()), Qt::AlignRight | Qt::AlignVCenter,
                   status);
        if (_content.active) {
            p.setPen(Qt::NoPen);
            p.setBrush(color(kOk));
            p.drawEllipse(QPointF(right - textW - 8, y + sm.height() / 2), 4, 4);
        }
        y += sm.height() + 4;
    }
    if (_content.hasPing) {
        p.setPen(color(kSecondary));
        drawTabularText(p, QRectF(right - sideW, y, sideW, sm.height()),
                        Qt::AlignRight | Qt::AlignVCenter, pingText(_content.ping), sideFont);
    }

    // Middle: name and protocol badge, place and term, the expiry warning.
    const qreal left = kPad + kFlag + kGap;
    qreal middleRight = right - (sideW > 0 ? sideW + 12 : 0);
    if (_renew && !_renew->isHidden())
        middleRight = _renew->geometry().left() - 12;
    const qreal textW = qMax<qreal>(0, middleRight - left);
    const QFont nameFont = theme::font(kBodyStrong);
    const QFontMetricsF nm(nameFont);
    const QString version = versionLabel(_content.meta.version);
    const QSizeF badge = KBadge::sizeFor(version);
    const qreal nameW = qMax<qreal>(0, textW - badge.width() - 8);
    const QString name = nm.elidedText(_content.meta.name, Qt::ElideRight, nameW);
    p.setFont(nameFont);
    p.setPen(color(kText));
    p.drawText(QRectF(left, top, nameW, nm.height()), Qt::AlignLeft | Qt::AlignVCenter, name);
    const qreal badgeX = left + nm.horizontalAdvance(name) + 8;
    KBadge::paint(p, QRectF(QPointF(badgeX, top + (nm.height() - badge.height()) / 2), badge),
                  version, KBadgeTone::neutral);

    const QFont lineFont = theme::font(kCaption);
    const QFontMetricsF lm(lineFont);
    const qreal lineY = top + nm.height() + 4;
    p.setPen(color(kMuted));
    drawTabularText(p, QRectF(left, lineY, textW, lm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                    lm.elidedText(placeLine(), Qt::ElideRight, textW), lineFont);
    if (_warning) {
        p.setFont(theme::font(13, 500));
        p.setPen(color(kWarning));
        p.drawText(QRectF(left, lineY + lm.height() + 2, textW, lm.height()),
                   Qt::AlignLeft | Qt::AlignVCenter,
                   lm.elidedText(*_warning, Qt::ElideRight, textW));
    }
}

} // namespace kavro
