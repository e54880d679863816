#include "ui/m_button.h"

#include "ui/accessibility.h"
#include "ui/focus_ring.h"
#include "ui/spinner.h"
#include "ui/theme.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

namespace kavro {

using namespace theme;

namespace {
QFont labelFont() {
    return theme::font(15, 600);
}
} // namespace

MButton::MButton(const QString& label, std::function<void()> action, std::optional<Icon> icon,
                 QWidget* parent)
    : QAbstractButton(parent), _action(std::move(action)), _icon(icon),
      _spinner(new SpinnerClock(this)) {
    KeyboardReach::enable(this);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setLabel(label);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (!isActive())
            return;
        auto action = _action;
        action();
    });
    refresh();
}

void MButton::setLabel(const QString& label) {
    setText(label);
    setAccessibleName(label);
    updateGeometry();
    update();
}

void MButton::setAction(std::function<void()> action) {
    _action = std::move(action);
    refresh();
}

void MButton::setIcon(std::optional<Icon> icon) {
    _icon = icon;
    updateGeometry();
    update();
}

void MButton::setPrimary(bool primary) {
    _primary = primary;
    updateGeometry();
    refresh();
}

void MButton::setGhost(bool ghost) {
    _ghost = ghost;
    refresh();
}

void MButton::setBusy(bool busy) {
    _busy = busy;
    a11y::setBusy(this, busy);
    refresh();
}

qreal MButton::drawOpacity() const {
    return isActive() || _busy ? 1 : kDisabledOpacity;
}

void MButton::refresh() {
    setEnabled(isActive());
    setCursor(isActive() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setMinimumHeight(_primary ? 54 : 48);
    _spinner->setRunning(_busy);
    update();
}

QSize MButton::sizeHint() const {
    const QFontMetricsF fm(labelFont());
    const bool lead = _busy || _icon.has_value();
    const qreal w = fm.horizontalAdvance(text()) + (lead ? (_busy ? 16 : 20) + 8 : 0) + 32;
    return {int(std::ceil(w)), _primary ? 54 : 48};
}

QSize MButton::minimumSizeHint() const {
    return {64, _primary ? 54 : 48};
}

void MButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(drawOpacity());
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(r, kButtonRadius, kButtonRadius);
    if (_primary) {
        QLinearGradient g(r.topLeft(), r.bottomRight());
        g.setColorAt(0, color(kCrimson));
        g.setColorAt(1, color(kDeep1));
        p.fillPath(shape, g);
        p.strokePath(shape, QPen(color(kPrimaryBorder), 1));
    } else if (!_ghost) {
        p.fillPath(shape, color(kHover));
        p.strokePath(shape, QPen(color(kBorder12), 1));
    }

    const QFont f = labelFont();
    const QFontMetricsF fm(f);
    const bool lead = _busy || _icon.has_value();
    const qreal leadW = _busy ? 16 : (_icon ? 20 : 0);
    const qreal room = width() - 32 - (lead ? leadW + 8 : 0);
    const QString label = fm.elidedText(text(), Qt::ElideRight, qMax<qreal>(0, room));
    const qreal total = (lead ? leadW + 8 : 0) + fm.horizontalAdvance(label);
    qreal x = (width() - total) / 2;
    const qreal cy = height() / 2.0;
    if (_busy)
        paintSpinner(p, QRectF(x, cy - 8, 16, 16), Qt::white, 1.8, _spinner->turn());
    else if (_icon)
        paintIcon(p, *_icon, QRectF(x, cy - 10, 20, 20), Qt::white);
    if (lead)
        x += leadW + 8;
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, label);
    paintFocusRing(p, this, r, kButtonRadius);
}

} // namespace kavro
