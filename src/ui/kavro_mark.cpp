#include "ui/kavro_mark.h"

#include "ui/glass_panel.h"
#include "ui/theme.h"

#include <QFontMetricsF>
#include <QPainter>

namespace kavro {

using namespace theme;

bool markIsTiny(qreal side) {
    return side < 24;
}
bool markIsLarge(qreal side) {
    return side > 32;
}
bool markHasGlow(qreal side) {
    return side >= 48;
}

qreal markOutlineWidth(qreal side) {
    if (markIsTiny(side))
        return 5;
    return markIsLarge(side) ? 3 : 4;
}

qreal markArchWidth(qreal side) {
    return markIsLarge(side) ? 10 : 12;
}

QPainterPath markShieldPath() {
    QPainterPath path;
    path.moveTo(50, 6);
    path.lineTo(86, 18);
    path.lineTo(86, 48);
    path.cubicTo(86, 70, 70, 86, 50, 95);
    path.cubicTo(30, 86, 14, 70, 14, 48);
    path.lineTo(14, 18);
    path.closeSubpath();
    return path;
}

namespace {

QLinearGradient diagonal(const QRectF& over) {
    QLinearGradient g(over.topLeft(), over.bottomRight());
    g.setColorAt(0, color(kGradientLight));
    g.setColorAt(0.42, color(kBrightCrimson));
    g.setColorAt(1, color(kDeep1));
    return g;
}

// The keyhole's glow, blurred once per device pixel size and kept.
const QImage& keyholeGlow(int pixels) {
    static QImage cached;
    static int cachedPixels = -1;
    if (pixels != cachedPixels) {
        // The circle (radius 12 inner units) plus room for a 3-sigma fade (sigma 6).
        QImage img(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal unit = pixels / 60.0;
        p.setPen(Qt::NoPen);
        p.setBrush(color(kCrimson));
        p.drawEllipse(QPointF(pixels / 2.0, pixels / 2.0), 12 * unit, 12 * unit);
        p.end();
        cached = glassBlur(img, 6 * unit);
        cachedPixels = pixels;
    }
    return cached;
}

} // namespace

void paintKavroMark(QPainter& p, const QPointF& topLeft, qreal side, KVessel vessel) {
    Q_UNUSED(vessel); // the vpn vessel adds nothing to the shield
    const bool tiny = markIsTiny(side);
    const QColor crimson = color(kCrimson);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(topLeft);
    p.scale(side / 100, side / 100);

    const QPainterPath shield = markShieldPath();
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(kCrimson, qRound(255 * 0.1)));
    p.drawPath(shield);
    QBrush outline(crimson);
    if (!tiny) {
        const QRectF b = shield.boundingRect();
        QLinearGradient g(b.center().x(), b.top(), b.center().x(), b.bottom());
        g.setColorAt(0, color(kGradientLight));
        g.setColorAt(0.5, color(kBrightCrimson));
        g.setColorAt(1, color(kDeep1));
        outline = QBrush(g);
    }
    p.strokePath(shield,
                 QPen(outline, markOutlineWidth(side), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));

    // The emblem lives on an inner grid.
    p.translate(22, 17.8);
    p.scale(0.56, 0.56);

    if (markHasGlow(side)) {
        const qreal devicePerUnit = side / 100 * 0.56 * p.device()->devicePixelRatioF();
        const int pixels = qMax(8, qRound(60 * devicePerUnit));
        const QImage& glow = keyholeGlow(pixels);
        p.drawImage(QRectF(50 - 30, 62 - 30, 60, 60), glow);
    }

    QPainterPath arch;
    arch.moveTo(27, 84);
    arch.lineTo(27, 48);
    arch.arcTo(QRectF(27, 25, 46, 46), 180, -180);
    arch.lineTo(73, 84);
    const QBrush archBrush = tiny ? QBrush(crimson) : QBrush(diagonal(QRectF(27, 25, 46, 59)));
    p.strokePath(arch,
                 QPen(archBrush, markArchWidth(side), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));

    p.setPen(Qt::NoPen);
    p.setBrush(tiny ? QBrush(crimson) : QBrush(diagonal(QRectF(42, 54, 16, 16))));
    p.drawEllipse(QPointF(50, 62), 8, 8);
    p.restore();
}

KavroMark::KavroMark(int size, KVessel vessel, QWidget* parent)
    : QWidget(parent), _size(size), _vessel(vessel) {
    setFixedSize(size, size);
    setAccessibleName(QStringLiteral("Kavro"));
}

void KavroMark::setMarkSize(int size) {
    _size = size;
    setFixedSize(size, size);
    update();
}

QSize KavroMark::sizeHint() const {
    return {_size, _size};
}

void KavroMark::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const qreal side = qMin(width(), height());
    paintKavroMark(p, QPointF((width() - side) / 2, (height() - side) / 2), side, _vessel);
}

// ---- KavroWordmark ----

namespace {
QFont wordFont(int weight) {
    return theme::font(14, weight, 1.96);
}

// The suffix in Inter Light, from the built-in face of its glyphs (registered by the theme at
// start): the app draws nothing else in that weight, and mapping the whole face would cost a
// quarter of a megabyte for three letters.
QFont suffixFont() {
    QFont f = wordFont(300);
    // By its family, or by its weight's own family where the system reads only the older name.
    f.setFamilies({QStringLiteral("Kavro Wordmark"), QStringLiteral("Kavro Wordmark Light"),
                   QString::fromLatin1(theme::kFontFamily)});
    return f;
}
} // namespace

KavroWordmark::KavroWordmark(const QString& suffix, QWidget* parent) : QWidget(parent) {
    setSuffix(suffix);
}

void KavroWordmark::setSuffix(const QString& suffix) {
    _suffix = suffix;
    setAccessibleName(QStringLiteral("KAVRO ") + suffix);
    updateGeometry();
    update();
}

QSize KavroWordmark::sizeHint() const {
    const qreal w = QFontMetricsF(wordFont(600)).horizontalAdvance(QStringLiteral("KAVRO ")) +
                    QFontMetricsF(suffixFont()).horizontalAdvance(_suffix);
    return {int(std::ceil(w)), 14};
}

void KavroWordmark::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(color(kText));
    const QFont bold = wordFont(600);
    const QFontMetricsF fm(bold);
    // Line height 1.0: centre the 14-px line in the box.
    const qreal baseline = height() / 2.0 + (fm.ascent() - fm.descent()) / 2;
    p.setFont(bold);
    const QString name = QStringLiteral("KAVRO ");
    p.drawText(QPointF(0, baseline), name);
    p.setFont(suffixFont());
    p.drawText(QPointF(fm.horizontalAdvance(name), baseline), _suffix);
}

} // namespace kavro
