#include "ui/painters.h"

#include "ui/glass_panel.h"
#include "ui/layout_slot.h"
#include "ui/theme.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QVBoxLayout>
#include <array>
#include <cmath>

namespace kavro {

using namespace theme;

// ---- ObsidianBackground ----

namespace {

// A soft disc: drawn small and blurred, then scaled up. Sigmas of 150+ px would cost a lot at
// full size, and the result of blurring a scaled-down disc is visually the same.
constexpr qreal kGlowScale = 0.125;

struct Glow {
    qreal x, y; // centre, as fractions of the size
    qreal radius;
    QColor color;
    qreal sigma;

    qreal extent() const { return radius + 3 * sigma; }
};

const Glow* glows() {
    static const Glow list[2] = {
        {0.15, 0.2, 260, withAlpha(kDeep1, qRound(255 * 0.45)), 156},
        {0.85, 0.8, 280, withAlpha(kDeep2, qRound(255 * 0.25)), 168},
    };
    return list;
}

QImage blurredDisc(const Glow& glow) {
    const int pixels = int(std::ceil(2 * glow.extent() * kGlowScale));
    QImage img(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
        QPainter ip(&img);
        ip.setRenderHint(QPainter::Antialiasing);
        ip.setPen(Qt::NoPen);
        ip.setBrush(glow.color);
        ip.drawEllipse(QPointF(pixels / 2.0, pixels / 2.0), glow.radius * kGlowScale,
                       glow.radius * kGlowScale);
    }
    return glassBlur(img, glow.sigma * kGlowScale);
}

std::array<QImage, 2> blurredDiscs() {
    return {blurredDisc(glows()[0]), blurredDisc(glows()[1])};
}

// The whole backdrop for a widget of `size`, painted where `p` is not clipped away. Painting
// the exposed part each time costs little (a gradient, two small pictures scaled up, one
// curve) and spares a window-sized picture kept for the window's lifetime.
void paintBackdrop(QPainter& p, const QSizeF& size, const QRect& area,
                   const std::array<QImage, 2>& discs) {
    const qreal w = size.width(), h = size.height();
    p.setRenderHint(QPainter::Antialiasing);
    // Alignment (−0.8, −0.88) and radius 1.5 of the box's shorter side, as a box gradient does.
    const QPointF centre(w / 2 * (1 - 0.8), h / 2 * (1 - 0.88));
    QRadialGradient g(centre, 1.5 * qMin(w, h) / 2);
    g.setColorAt(0, color(kDeep4));
    g.setColorAt(0.3, color(0xFF1A0008));
    g.setColorAt(0.62, color(kBackground));
    g.setColorAt(1, Qt::black);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(area, g);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);

    p.save();
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    for (int i = 0; i < 2; ++i) {
        const Glow& glow = glows()[i];
        const qreal extent = glow.extent();
        const QRectF box(glow.x * w - extent, glow.y * h - extent, 2 * extent, 2 * extent);
        if (box.intersects(area))
            p.drawImage(box, discs[i]);
    }
    p.restore();
    QPainterPath wave;
    wave.moveTo(-20, 0.73 * h);
    wave.cubicTo(0.2 * w, 0.64 * h, 0.42 * w, 0.82 * h, 0.62 * w, 0.69 * h);
    wave.cubicTo(0.8 * w, 0.56 * h, 0.9 * w, 0.48 * h, w + 20, 0.53 * h);
    p.strokePath(wave, QPen(withAlpha(kCrimson, qRound(255 * 0.15)), 1.2));
}

} // namespace

ObsidianBackground::ObsidianBackground(QWidget* child, QWidget* parent)
    : QWidget(parent), _layout(new QVBoxLayout(this)) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    _layout->setContentsMargins(0, 0, 0, 0);
    _layout->setSpacing(0);
    setChild(child);
}

void ObsidianBackground::setChild(QWidget* child) {
    replaceSlot(_layout, _child, child);
}

QImage ObsidianBackground::render(const QSize& size) {
    QImage img(size, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    paintBackdrop(p, size, img.rect(), blurredDiscs());
    return img;
}

void ObsidianBackground::paintEvent(QPaintEvent* e) {
    if (_discs[0].isNull())
        _discs = blurredDiscs();
    QPainter p(this);
    paintBackdrop(p, size(), e->rect(), _discs);
}

// ---- DashedBorder ----

void paintDashedBorder(QPainter& p, const QRectF& zone, bool active) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath outline;
    outline.addRoundedRect(zone.adjusted(0.75, 0.75, -0.75, -0.75), 18, 18);
    // Dashes measured along the outline: 6 on, 6 off; the last one is cut at the end.
    QPainterPath dashes;
    const qreal length = outline.length();
    for (qreal at = 0; at < length; at += 12) {
        const qreal end = qMin(at + 6, length);
        constexpr int kSteps = 6;
        for (int i = 0; i <= kSteps; ++i) {
            const qreal d = at + (end - at) * i / kSteps;
            const QPointF pt = outline.pointAtPercent(outline.percentAtLength(d));
            if (i == 0)
                dashes.moveTo(pt);
            else
                dashes.lineTo(pt);
        }
    }
    p.strokePath(dashes, QPen(withAlpha(kBlush, qRound(255 * (active ? 0.7 : 0.35))), 1.5));
    p.restore();
}

DashedBorder::DashedBorder(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void DashedBorder::setActive(bool active) {
    if (active == _active)
        return;
    _active = active;
    update();
}

void DashedBorder::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintDashedBorder(p, rect(), _active);
}

// ---- DashRing ----

qreal dashOpacity(int index, qreal phase) {
    qreal f = std::fmod(index / 48.0 - phase, 1.0);
    if (f < 0)
        f += 1;
    return 0.15 + 0.85 * (1 - f);
}

void paintDashRing(QPainter& p, const QRectF& area, qreal phase) {
    const qreal d = qMin(area.width(), area.height()) - 16;
    if (d <= 0)
        return;
    const QRectF circle(area.center().x() - d / 2, area.center().y() - d / 2, d, d);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = color(kPink);
    for (int i = 0; i < 48; ++i) {
        c.setAlphaF(dashOpacity(i, phase));
        p.setPen(QPen(c, 3, Qt::SolidLine, Qt::RoundCap));
        // Clockwise from the top: Qt counts counter-clockwise from three o'clock.
        const qreal start = 90 - i * 7.5;
        p.drawArc(circle, qRound(start * 16), qRound(-7.5 * 0.45 * 16));
    }
    p.restore();
}

DashRing::DashRing(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void DashRing::setPhase(qreal phase) {
    if (phase == _phase)
        return;
    _phase = phase;
    update();
}

void DashRing::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintDashRing(p, rect(), _phase);
}

// ---- BottomFill ----

QRectF bottomFillRect(const QSizeF& size, qreal fraction) {
    const qreal f = std::isnan(fraction) ? 0 : qBound<qreal>(0, fraction, 1);
    const qreal top = (1 - f) * size.height();
    return QRectF(QPointF(0, top), QPointF(size.width(), size.height()));
}

BottomFill::BottomFill(QWidget* child, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    setChild(child);
    applyMask();
}

void BottomFill::setChild(QWidget* child) {
    replaceSlot(static_cast<QBoxLayout*>(layout()), _child, child);
}

void BottomFill::setFraction(qreal fraction) {
    _fraction = fraction;
    applyMask();
}

void BottomFill::resizeEvent(QResizeEvent*) {
    applyMask();
}

void BottomFill::applyMask() {
    const QRect clip = clipRect().toAlignedRect();
    if (clip.isEmpty()) {
        // An empty mask means "no mask" to Qt: hide everything with a 1-pixel-off region.
        setMask(QRegion(-1, -1, 1, 1));
    } else {
        setMask(QRegion(clip));
    }
    update();
}

} // namespace kavro
