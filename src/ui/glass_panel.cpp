/*
 * Paints a frosted panel: a blurred picture of what lies behind it, then a translucent fill, a
 * sheen and a border. The picture is a cached snapshot, not a live view. Showing, moving or
 * resizing the panel schedules a capture, which renders the widgets behind it into an image, blurs
 * that and crops it to the panel for paintEvent to draw. Changes behind the panel that do none of
 * these need refreshBackdrop.
 */
#include "ui/glass_panel.h"

#include "ui/halo.h"
#include "ui/layout_slot.h"
#include "ui/theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <array>
#include <cmath>
#include <vector>

namespace kavro {

namespace {

// Three box widths whose successive application approximates a Gaussian of sigma.
std::array<int, 3> boxesForGauss(qreal sigma) {
    // For sigma 10 the ideal width is 20.02, so lower is 19 and upper 21. m comes to 1.5, rounded
    // to 2, and the passes are 19, 19 and 21. Widths stay odd so that each box has a centre pixel.
    const qreal ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
    int lower = int(std::floor(ideal));
    if (lower % 2 == 0)
        --lower;
    const int upper = lower + 2;
    const qreal m =
        std::round((12 * sigma * sigma - 3 * lower * lower - 12 * lower - 9) / (-4 * lower - 4));
    std::array<int, 3> sizes{};
    for (int i = 0; i < 3; ++i)
        sizes[i] = i < m ? lower : upper;
    return sizes;
}

// One box pass over `count` lines of `length` pixels; edge pixels are repeated.
void boxPass(const quint32* src, quint32* dst, int lines, int length, int pixelStep, int lineStep,
             int radius) {
    // Keeps a running sum per channel, so the cost per pixel does not grow with the radius. src
    // and dst must be different buffers, because the pixel leaving the window is read after its
    // place in the output has been written.
    const int window = 2 * radius + 1;
    for (int line = 0; line < lines; ++line) {
        const quint32* in = src + line * lineStep;
        quint32* out = dst + line * lineStep;
        auto at = [&](int i) { return in[qBound(0, i, length - 1) * pixelStep]; };
        int sum[4] = {0, 0, 0, 0};
        for (int i = -radius; i <= radius; ++i) {
            const quint32 px = at(i);
            for (int c = 0; c < 4; ++c)
                sum[c] += (px >> (c * 8)) & 0xFF;
        }
        for (int i = 0; i < length; ++i) {
            quint32 px = 0;
            // Adding half the window before dividing rounds to the nearest value instead of down.
            for (int c = 0; c < 4; ++c)
                px |= quint32((sum[c] + window / 2) / window) << (c * 8);
            out[i * pixelStep] = px;
            // Slides the window one pixel on: the pixel entering at the far end is added and the
            // one leaving is subtracted.
            const quint32 add = at(i + radius + 1), sub = at(i - radius);
            for (int c = 0; c < 4; ++c)
                sum[c] += int((add >> (c * 8)) & 0xFF) - int((sub >> (c * 8)) & 0xFF);
        }
    }
}

} // namespace

QImage glassBlur(const QImage& image, qreal sigma) {
    // Premultiplied colour lets the four channels be averaged independently without transparent
    // pixels tinting their neighbours.
    QImage img = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (sigma <= 0.1 || img.isNull())
        return img;
    const int w = img.width(), h = img.height();
    // Counted in pixels rather than bytes, as boxPass steps through quint32 values.
    const int stride = int(img.bytesPerLine() / 4);
    std::vector<quint32> tmp(size_t(stride) * h);
    auto* data = reinterpret_cast<quint32*>(img.bits());
    for (const int box : boxesForGauss(sigma)) {
        const int r = (box - 1) / 2;
        if (r <= 0)
            continue;
        // Rows go from the image to the scratch buffer, then columns back again by swapping the
        // two steps, so after each box the result is in the image once more.
        boxPass(data, tmp.data(), h, w, 1, stride, r);
        boxPass(tmp.data(), data, w, h, stride, 1, r);
    }
    return img;
}

namespace {

// Renders what lies behind `target` in its window: every ancestor without its children, and
// every sibling branch stacked below the path to `target`. The target and what is above it
// stay out, so the panel never blurs itself.
void renderBehind(QPainter& p, QWidget* target, QWidget* node, const QPoint& offset) {
    node->render(&p, offset, QRegion(), QWidget::DrawWindowBackground);
    // Children are listed from the bottom of the stack to the top, so returning at the target, or
    // after the branch that holds it, leaves out whatever is stacked above.
    for (QObject* o : node->children()) {
        auto* child = qobject_cast<QWidget*>(o);
        if (!child || child->isWindow() || !child->isVisible())
            continue;
        const QPoint at = offset + child->pos();
        if (child == target)
            return;
        if (child->isAncestorOf(target)) {
            renderBehind(p, target, child, at);
            return;
        }
        child->render(&p, at, QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    }
}

} // namespace

GlassPanel::GlassPanel(QWidget* child, QWidget* parent)
    : QWidget(parent), _layout(new QVBoxLayout(this)), _radius(theme::kPanelRadius) {
    // Qt then does not fill the background before paintEvent, and the area outside the rounded
    // corners is left unpainted.
    setAttribute(Qt::WA_NoSystemBackground);
    _layout->setContentsMargins(24, 24, 24, 24);
    _layout->setSpacing(0);
    if (child)
        setChild(child);
}

void GlassPanel::setChild(QWidget* child) {
    replaceSlot(_layout, _child, child);
}

void GlassPanel::setPadding(int padding) {
    setPadding(QMargins(padding, padding, padding, padding));
}
void GlassPanel::setPadding(const QMargins& padding) {
    _layout->setContentsMargins(padding);
}
QMargins GlassPanel::padding() const {
    return _layout->contentsMargins();
}

void GlassPanel::setRadius(qreal radius) {
    _radius = radius;
    // The shadow has to follow the new corners; its other values match those in setShadow and must
    // change together.
    if (_halo)
        _halo->setShape({theme::color(theme::kShadow), _radius, 48, QPointF(0, 16), 1});
    update();
}

void GlassPanel::setBlur(bool blur) {
    _blur = blur;
    // Frees the snapshot at once. A capture still pending finds _blur off and does nothing.
    if (!blur)
        _backdrop = QImage();
    else
        scheduleBackdrop();
    update();
}

void GlassPanel::setShadow(bool shadow) {
    _shadow = shadow;
    if (shadow && !_halo) {
        // The shadow reaches 16 down plus the blur's extent.
        _halo = new Halo(this, 16 + 48 * 2);
        _halo->setShape({theme::color(theme::kShadow), _radius, 48, QPointF(0, 16), 1});
    } else if (!shadow && _halo) {
        delete _halo;
        _halo = nullptr;
    }
}

void GlassPanel::setColor(std::optional<QColor> fill) {
    _fill = fill;
    update();
}
QColor GlassPanel::color() const {
    return _fill.value_or(theme::color(theme::kGlassFill));
}

void GlassPanel::setBorderColor(std::optional<QColor> border) {
    _border = border;
    update();
}
QColor GlassPanel::borderColor() const {
    return _border.value_or(theme::color(theme::kBorder8));
}

void GlassPanel::resizeEvent(QResizeEvent*) {
    scheduleBackdrop();
}
void GlassPanel::moveEvent(QMoveEvent*) {
    scheduleBackdrop();
}
void GlassPanel::showEvent(QShowEvent*) {
    scheduleBackdrop();
}

void GlassPanel::scheduleBackdrop() {
    // Requests made while one is pending are dropped, not used to restart the timer: moves at 0,
    // 10 and 30 ms give one capture at about 40 ms, which reads the geometry of that moment.
    if (!_blur || _backdropPending)
        return;
    _backdropPending = true;
    // Coalesce a burst of geometry changes (layouts, entry animations) into one grab.
    QPointer<GlassPanel> self(this);
    QTimer::singleShot(40, this, [self] {
        if (!self)
            return;
        // Cleared before the capture, so that an early return there cannot block later requests.
        self->_backdropPending = false;
        self->captureBackdrop();
    });
}

void GlassPanel::refreshBackdrop() {
    captureBackdrop();
}

void GlassPanel::captureBackdrop() {
    // A hidden panel skips the capture, and showEvent schedules another when it appears.
    if (!_blur || !isVisible() || size().isEmpty())
        return;
    QWidget* top = window();
    const qreal dpr = devicePixelRatioF();
    // Grab a margin around the panel so the blur near its edges sees real neighbours.
    const int margin = int(std::ceil(theme::kBlurSigma * 3));
    const QRect area = QRect(mapTo(top, QPoint(0, 0)), size())
                           .adjusted(-margin, -margin, margin, margin)
                           .intersected(top->rect());
    if (area.isEmpty())
        return;
    // The image is in device pixels, while its ratio lets the painter work in logical coordinates.
    QImage shot(area.size() * dpr, QImage::Format_ARGB32_Premultiplied);
    shot.setDevicePixelRatio(dpr);
    // Gives an opaque base wherever the widgets behind paint nothing.
    shot.fill(theme::color(theme::kBackground));
    {
        // The inner scope ends the painter before the image is read for blurring.
        QPainter p(&shot);
        renderBehind(p, this, top, -area.topLeft());
    }
    // The blur works on device pixels, so sigma is scaled to look the same on screens of any
    // density.
    QImage blurred = glassBlur(shot, theme::kBlurSigma * dpr);
    // The margin is cut off at the window's edge, so the offset is measured rather than assumed:
    // with a margin of 30, a panel at x 100 starts 30 into the shot, but one at x 10 starts 10 in.
    const QPoint inside = mapTo(top, QPoint(0, 0)) - area.topLeft();
    _backdrop = blurred.copy(QRect(inside * dpr, size() * dpr));
    _backdrop.setDevicePixelRatio(dpr);
    update();
}

void GlassPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the 1-pixel border on whole pixels and keeps it inside the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(r, _radius, _radius);
    // Until the first capture arrives, the panel shows its fill without a backdrop.
    if (_blur && !_backdrop.isNull()) {
        p.save();
        p.setClipPath(shape);
        p.drawImage(QPointF(0, 0), _backdrop);
        p.restore();
    }
    p.fillPath(shape, color());
    // Sheen: a faint light from the top centre, gone by a fifth of the height.
    QLinearGradient sheen(r.center().x(), r.top(), r.center().x(), r.top() + r.height() * 0.2);
    sheen.setColorAt(0, theme::color(theme::kSheen));
    sheen.setColorAt(1, Qt::transparent);
    p.fillPath(shape, sheen);
    p.setPen(QPen(borderColor(), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);
}

} // namespace kavro
