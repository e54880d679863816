#include "screens/home/connect_button.h"

#include "core/l10n.h"
#include "screens/home/motion.h"
#include "ui/kavro_mark.h"
#include "ui/painters.h"
#include "ui/theme.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QVariantAnimation>

namespace kavro {

namespace {
const QColor kDiscFill = QColor(0x1E, 0x05, 0x0F, 0x73);

// A soft halo around a circle: solid for `spread`, then fading over `blur`.
void paintHalo(QPainter& p, QPointF centre, qreal radius, qreal spread, qreal blur, QColor color) {
    const qreal outer = radius + spread + blur;
    QRadialGradient g(centre, outer);
    const qreal solid = (radius + spread) / outer;
    QColor clear = color;
    clear.setAlpha(0);
    g.setColorAt(0, color);
    g.setColorAt(solid, color);
    g.setColorAt(1, clear);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(centre, outer, outer);
}
} // namespace

ConnectButton::ConnectButton(TunnelPhase phase, std::function<void()> onTap, int size,
                             QWidget* parent)
    : QAbstractButton(parent), _phase(phase), _onTap(std::move(onTap)), _size(size),
      _cycle(new QVariantAnimation(this)) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setObjectName(QStringLiteral("connect-button"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    _cycle->setStartValue(0.0);
    _cycle->setEndValue(1.0);
    _cycle->setDuration(kCycleMs);
    _cycle->setLoopCount(-1);
    connect(_cycle, &QVariantAnimation::valueChanged, this, [this] { update(); });
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (_onTap)
            _onTap();
    });
    connect(MotionPreference::instance(), &MotionPreference::changed, this, &ConnectButton::_sync);
    _sync();
}

QString ConnectButton::semanticLabel(TunnelPhase phase) {
    switch (phase) {
    case TunnelPhase::off:
        return kavro::tr(QStringLiteral("Защита выключена. Нажмите, чтобы защитить"),
                         QStringLiteral("Protection is off. Press to turn it on"));
    case TunnelPhase::connecting:
        return kavro::tr(QStringLiteral("Подключаемся. Нажмите, чтобы отменить"),
                         QStringLiteral("Connecting. Press to cancel"));
    case TunnelPhase::on:
        return kavro::tr(QStringLiteral("Защита включена. Нажмите, чтобы отключить"),
                         QStringLiteral("Protection is on. Press to turn it off"));
    case TunnelPhase::disconnecting:
        return kavro::tr(QStringLiteral("Отключаем"), QStringLiteral("Disconnecting"));
    case TunnelPhase::error:
        return kavro::tr(QStringLiteral("Нет соединения. Нажмите, чтобы повторить"),
                         QStringLiteral("No connection. Press to retry"));
    }
    return {};
}

void ConnectButton::setPhase(TunnelPhase phase) {
    if (phase == _phase)
        return;
    _phase = phase;
    _sync();
}

void ConnectButton::setDiameter(int size) {
    if (size == _size)
        return;
    _size = size;
    updateGeometry();
    update();
}

void ConnectButton::refresh() {
    _sync();
}

// The cycle runs only while connecting with motion allowed; the label follows the phase.
void ConnectButton::_sync() {
    const QString label = semanticLabel(_phase);
    if (accessibleName() != label)
        setAccessibleName(label);
    setText(label);
    const bool run = _phase == TunnelPhase::connecting && !MotionPreference::instance()->reduced();
    if (run && _cycle->state() != QAbstractAnimation::Running)
        _cycle->start();
    else if (!run && _cycle->state() != QAbstractAnimation::Stopped)
        _cycle->stop();
    update();
}

qreal ConnectButton::animationValue() const {
    if (MotionPreference::instance()->reduced())
        return 0.5;
    if (_cycle->state() != QAbstractAnimation::Running)
        return 0;
    return _cycle->currentValue().toReal();
}

bool ConnectButton::isAnimating() const {
    return _cycle->state() == QAbstractAnimation::Running;
}

QSize ConnectButton::sizeHint() const {
    return QSize(_size + kHitMargin, _size + kHitMargin);
}

bool ConnectButton::hitButton(const QPoint& pos) const {
    return rect().contains(pos); // the whole enlarged square
}

void ConnectButton::keyPressEvent(QKeyEvent* e) {
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && !e->isAutoRepeat()) {
        _keyboardFocus = true;
        click();
        return;
    }
    if (e->key() == Qt::Key_Space)
        _keyboardFocus = true;
    QAbstractButton::keyPressEvent(e);
}

void ConnectButton::focusInEvent(QFocusEvent* e) {
    const Qt::FocusReason r = e->reason();
    _keyboardFocus =
        r == Qt::TabFocusReason || r == Qt::BacktabFocusReason || r == Qt::ShortcutFocusReason;
    QAbstractButton::focusInEvent(e);
    update();
}

void ConnectButton::focusOutEvent(QFocusEvent* e) {
    _keyboardFocus = false;
    QAbstractButton::focusOutEvent(e);
    update();
}

void ConnectButton::mousePressEvent(QMouseEvent* e) {
    _keyboardFocus = false; // the highlight belongs to keyboard use only
    QAbstractButton::mousePressEvent(e);
}

void ConnectButton::changeEvent(QEvent* e) {
    if (e->type() == QEvent::LanguageChange)
        _sync();
    QAbstractButton::changeEvent(e);
}

void ConnectButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = QRectF(rect()).center();
    const qreal r = _size / 2.0;
    const QRectF disc(c.x() - r, c.y() - r, _size, _size);

    if (_phase == TunnelPhase::on) {
        // Crimson glow under a thin green halo.
        paintHalo(p, c, r, 6, kHitMargin / 2.0 - 6, theme::withAlpha(theme::kCrimson, 82));
        p.setBrush(QColor(0x4A, 0xDE, 0x80, 0x14));
        p.drawEllipse(c, r + 12, r + 12);
    }

    p.setBrush(kDiscFill);
    p.setPen(Qt::NoPen);
    p.drawEllipse(disc);

    if (_phase != TunnelPhase::connecting) {
        QLinearGradient sheen(disc.topLeft(), QPointF(disc.left(), disc.top() + _size / 4.0));
        sheen.setColorAt(0, QColor(255, 255, 255, 0x14));
        sheen.setColorAt(1, QColor(255, 255, 255, 0));
        p.setBrush(sheen);
        p.drawEllipse(disc);
    }

    QPen border(theme::color(theme::kBorder12), 1);
    if (_phase == TunnelPhase::on)
        border = QPen(theme::color(theme::kOk), 3);
    else if (_phase == TunnelPhase::error)
        border = QPen(theme::color(theme::kDanger), 3);
    p.setPen(border);
    p.setBrush(Qt::NoBrush);
    const qreal inset = border.widthF() / 2;
    p.drawEllipse(disc.adjusted(inset, inset, -inset, -inset));

    _paintContent(p, disc);

    if (focusRingShown()) {
        p.setPen(QPen(theme::color(theme::kBlush), 2));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(c, r + 6, r + 6);
    }
}

void ConnectButton::_paintContent(QPainter& p, const QRectF& disc) {
    const qreal m = 0.55 * _size;
    const QPointF c = disc.center();
    const QRectF mark(c.x() - m / 2, c.y() - m / 2, m, m);
    switch (_phase) {
    case TunnelPhase::error: {
        p.setPen(theme::color(theme::kDanger));
        p.setFont(theme::font(0.9 * m, 600));
        p.drawText(disc, Qt::AlignCenter, QStringLiteral("!"));
        return;
    }
    case TunnelPhase::connecting: {
        const qreal t = animationValue();
        p.save();
        p.setOpacity(0.3);
        paintKavroMark(p, mark.topLeft(), m);
        p.setOpacity(1);
        // The mark fills from the bottom once per cycle.
        p.setClipRect(bottomFillRect(mark.size(), t).translated(mark.topLeft()));
        paintKavroMark(p, mark.topLeft(), m);
        p.restore();
        const qreal ring = (_size - m) / 4;
        paintDashRing(p, disc.adjusted(ring, ring, -ring, -ring), 2 * t);
        return;
    }
    case TunnelPhase::on:
        paintKavroMark(p, mark.topLeft(), m);
        return;
    case TunnelPhase::off:
    case TunnelPhase::disconnecting:
        p.save();
        p.setOpacity(0.5);
        paintKavroMark(p, mark.topLeft(), m);
        p.restore();
        return;
    }
}

} // namespace kavro
