/*
 * Keeps a blurred, rounded shape under another widget while that widget moves, resizes, hides or
 * changes parent. The owner's events reach eventFilter(), which calls attach() for a new parent
 * and follow() for the rest; setShape() and setOpacity() end in follow() too. follow() decides
 * whether the halo shows and where. paintEvent() renders the shape through glassBlur() into a
 * cache and then draws that image at the current opacity.
 */
#include "ui/halo.h"

#include "ui/glass_panel.h"
#include "ui/theme.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

namespace kavro {

Halo::Halo(QWidget* owner, int spread) : QWidget(owner), _owner(owner), _spread(spread) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
    owner->installEventFilter(this);
    connect(owner, &QObject::destroyed, this, &QObject::deleteLater);
    attach();
}

void Halo::setShape(const Shape& shape) {
    if (shape == _shape)
        return;
    _shape = shape;
    follow();
    update();
}

void Halo::setOpacity(qreal opacity) {
    // qFuzzyCompare() is unreliable when a value is zero, so both sides are shifted by 1.
    if (qFuzzyCompare(opacity + 1, _shape.opacity + 1))
        return;
    _shape.opacity = opacity;
    follow();
    update();
}

void Halo::attach() {
    QWidget* host = _owner->parentWidget();
    // While the owner has no parent, the halo stays its child and follow() keeps it hidden.
    // setParent() also hides a widget, so follow() must come after it.
    if (host && parentWidget() != host)
        setParent(host);
    follow();
}

void Halo::follow() {
    const bool hosted = parentWidget() && parentWidget() == _owner->parentWidget();
    const bool wanted = hosted && _owner->isVisibleTo(parentWidget()) && _shape.opacity > 0.001 &&
                        _shape.color.alpha() > 0;
    if (!wanted) {
        hide();
        return;
    }
    // With a spread of 56, a 100 by 40 owner gets a 212 by 152 halo.
    setGeometry(_owner->geometry().adjusted(-_spread, -_spread, _spread, _spread));
    show();
    stackUnder(_owner);
}

bool Halo::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _owner) {
        switch (event->type()) {
        case QEvent::ParentChange:
            attach();
            break;
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::ZOrderChange:
            follow();
            break;
        default:
            break;
        }
    }
    return false;
}

void Halo::paintEvent(QPaintEvent*) {
    const QSize ownerSize = _owner->size();
    // Opacity is applied when drawing, so fading a halo never rebuilds its blur.
    Shape key = _shape;
    key.opacity = 1;
    if (_cache.isNull() || _cacheSize != ownerSize || !(key == _cacheShape)) {
        const qreal dpr = devicePixelRatioF();
        QImage img(size() * dpr, QImage::Format_ARGB32_Premultiplied);
        img.setDevicePixelRatio(dpr);
        img.fill(Qt::transparent);
        QPainter ip(&img);
        ip.setRenderHint(QPainter::Antialiasing);
        ip.setPen(Qt::NoPen);
        ip.setBrush(_shape.color);
        const QRectF shape(QPointF(_spread, _spread) + _shape.offset, QSizeF(ownerSize));
        ip.drawRoundedRect(shape, _shape.radius, _shape.radius);
        ip.end();
        // The blur works on physical pixels, so the logical sigma is scaled by the pixel ratio.
        _cache = glassBlur(img, theme::blurSigma(_shape.blur) * dpr);
        _cache.setDevicePixelRatio(dpr);
        _cacheSize = ownerSize;
        _cacheShape = key;
    }
    QPainter p(this);
    p.setOpacity(_shape.opacity);
    p.drawImage(QPointF(0, 0), _cache);
}

} // namespace kavro
