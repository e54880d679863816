/*
 * Turns an icon name into vector paths and paints them at a requested size and colour. glyph()
 * builds a fresh pair of paths, one to be stroked and one to be filled, in 24-unit coordinates
 * with y pointing down. paintIcon() maps that grid onto the target rectangle and draws both paths
 * in one colour. iconFor() runs the same painting into pixmaps at two densities and bundles them
 * into a QIcon.
 */
#include "ui/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace kavro {

namespace {

// Glyphs are outlines on a 24-unit grid, stroked 1.8 units wide with round ends.
constexpr qreal kStroke = 1.8;

QPainterPath circle(qreal cx, qreal cy, qreal r) {
    QPainterPath path;
    path.addEllipse(QPointF(cx, cy), r, r);
    return path;
}

// Joins the points with straight lines and leaves the path open. A closed outline therefore has to
// repeat its first point at the end, as the document and warning glyphs do. An empty list gives an
// empty path.
QPainterPath polyline(std::initializer_list<QPointF> points) {
    QPainterPath path;
    bool first = true;
    for (const QPointF& pt : points) {
        if (first)
            path.moveTo(pt);
        else
            path.lineTo(pt);
        first = false;
    }
    return path;
}

QPainterPath roundRect(qreal x, qreal y, qreal w, qreal h, qreal r) {
    QPainterPath path;
    path.addRoundedRect(QRectF(x, y, w, h), r, r);
    return path;
}

// Mirrored around x = 12: each curve on the right has its counterpart on the left, and
// closeSubpath() draws the last edge back to the tip at (12, 2.5).
QPainterPath shieldPath() {
    QPainterPath path;
    path.moveTo(12, 2.5);
    path.lineTo(20, 5.5);
    path.lineTo(20, 11.5);
    path.cubicTo(20, 16.5, 16.5, 20, 12, 21.5);
    path.cubicTo(7.5, 20, 4, 16.5, 4, 11.5);
    path.lineTo(4, 5.5);
    path.closeSubpath();
    return path;
}

// The two layers of one glyph. Either may stay empty, and paintIcon() then skips it.
struct Glyph {
    QPainterPath stroke;
    QPainterPath fill;
};

// Both references point into g, so whatever a case adds is returned with it. The switch has no
// default: a value without a case yields two empty paths and paints nothing.
Glyph glyph(Icon icon) {
    Glyph g;
    QPainterPath& s = g.stroke;
    QPainterPath& f = g.fill;
    switch (icon) {
    case Icon::shield:
        s = shieldPath();
        s.addPath(polyline({{8.5, 12}, {11, 14.5}, {15.5, 9.5}}));
        break;
    case Icon::route:
        s.addPath(circle(6, 18, 2.5));
        s.addPath(circle(18, 6, 2.5));
        // moveTo() starts a new subpath, so no line is drawn from the circles. The track begins at
        // x = 8.5, the right edge of the lower circle (6 + 2.5), and ends at 15.5, the left edge
        // of the upper one (18 - 2.5).
        s.moveTo(8.5, 18);
        s.lineTo(15, 18);
        s.cubicTo(18, 18, 18, 12, 15, 12);
        s.lineTo(9, 12);
        s.cubicTo(6, 12, 6, 6, 9, 6);
        s.lineTo(15.5, 6);
        break;
    case Icon::dns:
        s.addPath(roundRect(3.5, 4, 17, 6.5, 2));
        s.addPath(roundRect(3.5, 13.5, 17, 6.5, 2));
        // Each dot sits at the middle height of its box: 4 + 6.5 / 2 = 7.25 and 13.5 + 6.5 / 2 =
        // 16.75.
        f.addPath(circle(7.5, 7.25, 1.1));
        f.addPath(circle(7.5, 16.75, 1.1));
        break;
    case Icon::person:
        s.addPath(circle(12, 8, 4));
        s.moveTo(4.5, 20.5);
        s.cubicTo(4.5, 15.5, 8, 13.5, 12, 13.5);
        s.cubicTo(16, 13.5, 19.5, 15.5, 19.5, 20.5);
        break;
    case Icon::gear: {
        s.addPath(circle(12, 12, 3));
        QPainterPath ring;
        // Eight teeth, 45 degrees apart. Each turn adds an outer edge at radius 9 from -12 to +12
        // degrees around the tooth's middle, then a valley at radius 6.8 from +18 to +27. For i =
        // 0 the valley ends at 27 degrees and the next tooth starts at 33, which leaves 6 degrees
        // for each sloping flank.
        for (int i = 0; i < 8; ++i) {
            const qreal a0 = (i * 45 - 12) * M_PI / 180, a1 = (i * 45 + 12) * M_PI / 180;
            const qreal b0 = (i * 45 + 18) * M_PI / 180, b1 = (i * 45 + 45 - 18) * M_PI / 180;
            const QPointF p0(12 + 9 * cos(a0), 12 + 9 * sin(a0));
            const QPointF p1(12 + 9 * cos(a1), 12 + 9 * sin(a1));
            const QPointF q0(12 + 6.8 * cos(b0), 12 + 6.8 * sin(b0));
            const QPointF q1(12 + 6.8 * cos(b1), 12 + 6.8 * sin(b1));
            // Only the first point opens the subpath; closeSubpath() later joins the last valley
            // to it.
            if (i == 0)
                ring.moveTo(p0);
            else
                ring.lineTo(p0);
            ring.lineTo(p1);
            ring.lineTo(q0);
            ring.lineTo(q1);
        }
        ring.closeSubpath();
        s.addPath(ring);
        break;
    }
    case Icon::search:
        s.addPath(circle(10.5, 10.5, 6.5));
        // The handle starts about 6.8 units from the lens centre, just outside the 6.5 radius, so
        // the round cap merges with the ring.
        s.moveTo(15.3, 15.3);
        s.lineTo(20.5, 20.5);
        break;
    case Icon::document:
        s.addPath(polyline({{14, 2.5},
                            {6, 2.5},
                            {5, 3.5},
                            {5, 20.5},
                            {6, 21.5},
                            {18, 21.5},
                            {19, 20.5},
                            {19, 7.5},
                            {14, 2.5}}));
        // The folded corner: it shares its two end points with the slanted edge of the sheet.
        s.addPath(polyline({{14, 2.5}, {14, 7.5}, {19, 7.5}}));
        s.addPath(polyline({{8.5, 13}, {15.5, 13}}));
        s.addPath(polyline({{8.5, 17}, {15.5, 17}}));
        break;
    case Icon::errorCircle:
        s.addPath(circle(12, 12, 9));
        s.addPath(polyline({{12, 7.5}, {12, 12.5}}));
        // The dot is filled instead of stroked. At 2.2 units across it is slightly wider than the
        // 1.8-unit stem, which keeps it readable at small sizes.
        f.addPath(circle(12, 16.2, 1.1));
        break;
    case Icon::infoCircle:
        s.addPath(circle(12, 12, 9));
        s.addPath(polyline({{12, 11}, {12, 16.5}}));
        f.addPath(circle(12, 7.8, 1.1));
        break;
    case Icon::checkCircle:
        s.addPath(circle(12, 12, 9));
        s.addPath(polyline({{8, 12.2}, {10.8, 15}, {16, 9.5}}));
        break;
    case Icon::warning:
        s.addPath(polyline({{12, 3.5}, {21, 19.5}, {3, 19.5}, {12, 3.5}}));
        s.addPath(polyline({{12, 9.5}, {12, 13.8}}));
        f.addPath(circle(12, 16.6, 1.05));
        break;
    case Icon::lightning:
        s.addPath(polyline({{13.5, 2.5},
                            {5, 13.5},
                            {11.5, 13.5},
                            {10.5, 21.5},
                            {19, 10.5},
                            {12.5, 10.5},
                            {13.5, 2.5}}));
        break;
    case Icon::chevronDown:
        s = polyline({{6, 9}, {12, 15}, {18, 9}});
        break;
    case Icon::chevronRight:
        s = polyline({{9, 6}, {15, 12}, {9, 18}});
        break;
    case Icon::plus:
        s.addPath(polyline({{12, 5}, {12, 19}}));
        s.addPath(polyline({{5, 12}, {19, 12}}));
        break;
    case Icon::openInNew:
        s.addPath(polyline({{11, 4.5},
                            {6, 4.5},
                            {4.5, 6},
                            {4.5, 18},
                            {6, 19.5},
                            {18, 19.5},
                            {19.5, 18},
                            {19.5, 13}}));
        s.addPath(polyline({{14.5, 4.5}, {19.5, 4.5}, {19.5, 9.5}}));
        // The arrow's shaft leaves through the upper right corner, where the frame above has been
        // left open.
        s.addPath(polyline({{19.5, 4.5}, {11.5, 12.5}}));
        break;
    case Icon::login:
        s.addPath(polyline({{14, 4}, {18.5, 4}, {20, 5.5}, {20, 18.5}, {18.5, 20}, {14, 20}}));
        s.addPath(polyline({{4, 12}, {14.5, 12}}));
        s.addPath(polyline({{10.5, 8}, {14.5, 12}, {10.5, 16}}));
        break;
    case Icon::logout:
        s.addPath(polyline({{10, 4}, {5.5, 4}, {4, 5.5}, {4, 18.5}, {5.5, 20}, {10, 20}}));
        s.addPath(polyline({{9.5, 12}, {20, 12}}));
        s.addPath(polyline({{16, 8}, {20, 12}, {16, 16}}));
        break;
    case Icon::sync:
        s.moveTo(19.5, 10.5);
        // Qt measures arc angles counterclockwise from three o'clock, so this sweeps over the top
        // from 10 to 170 degrees. arcTo() first draws a line from the current point to the arc's
        // start; the moveTo() beside that start keeps the line tiny. The second arc covers 190 to
        // 350 degrees along the bottom.
        s.arcTo(QRectF(4.5, 4.5, 15, 15), 10, 160);
        s.addPath(polyline({{19.5, 6}, {19.5, 10.5}, {15, 10.5}}));
        s.moveTo(4.5, 13.5);
        s.arcTo(QRectF(4.5, 4.5, 15, 15), 190, 160);
        s.addPath(polyline({{4.5, 18}, {4.5, 13.5}, {9, 13.5}}));
        break;
    case Icon::close:
        s.addPath(polyline({{6, 6}, {18, 18}}));
        s.addPath(polyline({{18, 6}, {6, 18}}));
        break;
    case Icon::copy:
        s.addPath(roundRect(8.5, 8.5, 12, 12, 2));
        // The rear sheet is drawn only where it shows. Strokes hide nothing beneath them, so a
        // full outline would be visible through the front sheet. Both ends stop on the front
        // sheet's edges at 8.5.
        s.addPath(polyline({{15.5, 8.5},
                            {15.5, 5},
                            {14, 3.5},
                            {5, 3.5},
                            {3.5, 5},
                            {3.5, 14},
                            {5, 15.5},
                            {8.5, 15.5}}));
        break;
    case Icon::edit:
        s.addPath(polyline({{4, 20}, {4.5, 16}, {15.5, 5}, {19, 8.5}, {8, 19.5}, {4, 20}}));
        s.addPath(polyline({{13, 7.5}, {16.5, 11}}));
        break;
    case Icon::trash:
        s.addPath(polyline({{4, 6.5}, {20, 6.5}}));
        s.addPath(polyline({{9.5, 6.5}, {9.5, 3.5}, {14.5, 3.5}, {14.5, 6.5}}));
        s.addPath(polyline({{6, 6.5}, {7, 20.5}, {17, 20.5}, {18, 6.5}}));
        s.addPath(polyline({{10, 10.5}, {10, 16.5}}));
        s.addPath(polyline({{14, 10.5}, {14, 16.5}}));
        break;
    case Icon::qr:
        s.addPath(roundRect(3.5, 3.5, 7, 7, 1));
        s.addPath(roundRect(13.5, 3.5, 7, 7, 1));
        s.addPath(roundRect(3.5, 13.5, 7, 7, 1));
        f.addRect(QRectF(6, 6, 2, 2));
        f.addRect(QRectF(16, 6, 2, 2));
        f.addRect(QRectF(6, 16, 2, 2));
        // Five small squares fill the one quadrant that has no framed corner, all within 13.5 to
        // 20.5.
        f.addRect(QRectF(13.5, 13.5, 2.5, 2.5));
        f.addRect(QRectF(18, 13.5, 2.5, 2.5));
        f.addRect(QRectF(15.75, 15.75, 2.5, 2.5));
        f.addRect(QRectF(13.5, 18, 2.5, 2.5));
        f.addRect(QRectF(18, 18, 2.5, 2.5));
        break;
    case Icon::upload:
        s.addPath(polyline({{12, 15.5}, {12, 3.5}}));
        s.addPath(polyline({{7.5, 8}, {12, 3.5}, {16.5, 8}}));
        s.addPath(polyline({{4, 15}, {4, 19}, {5.5, 20.5}, {18.5, 20.5}, {20, 19}, {20, 15}}));
        break;
    case Icon::paste:
        s.addPath(polyline({{9, 4.5},
                            {6.5, 4.5},
                            {5, 6},
                            {5, 19.5},
                            {6.5, 21},
                            {17.5, 21},
                            {19, 19.5},
                            {19, 6},
                            {17.5, 4.5},
                            {15, 4.5}}));
        // The clip spans x = 9 to 15, the gap left open in the board's top edge.
        s.addPath(roundRect(9, 3, 6, 3.5, 1));
        break;
    case Icon::more:
        // Only the fill layer is used here, so paintIcon() strokes nothing.
        f.addPath(circle(5.5, 12, 1.7));
        f.addPath(circle(12, 12, 1.7));
        f.addPath(circle(18.5, 12, 1.7));
        break;
    case Icon::power:
        s.addPath(polyline({{12, 3}, {12, 11.5}}));
        s.moveTo(7.2, 6.2);
        s.arcTo(QRectF(3.5, 4, 17, 17), 127, -254);
        break;
    case Icon::globe:
        s.addPath(circle(12, 12, 9));
        // The inner ellipse is as tall as the circle and meets it at the top and bottom.
        s.addEllipse(QPointF(12, 12), 4, 9);
        s.addPath(polyline({{3, 12}, {21, 12}}));
        break;
    case Icon::apps:
        s.addPath(roundRect(4, 4, 6.5, 6.5, 1.5));
        s.addPath(roundRect(13.5, 4, 6.5, 6.5, 1.5));
        s.addPath(roundRect(4, 13.5, 6.5, 6.5, 1.5));
        s.addPath(roundRect(13.5, 13.5, 6.5, 6.5, 1.5));
        break;
    case Icon::key:
        s.addPath(circle(8, 15.5, 4.5));
        // The shaft and both teeth start on the line x + y = 23.5, which also runs through the
        // centre of the bow. The teeth leave it at a right angle. Moving one end alone would break
        // that alignment.
        s.addPath(polyline({{11.2, 12.3}, {20, 3.5}}));
        s.addPath(polyline({{16.5, 7}, {19, 9.5}}));
        s.addPath(polyline({{14.5, 9}, {16.5, 11}}));
        break;
    case Icon::check:
        s = polyline({{5, 12.5}, {9.5, 17}, {19, 7}});
        break;
    case Icon::arrowDown:
        s.addPath(polyline({{12, 4}, {12, 20}}));
        s.addPath(polyline({{6, 14}, {12, 20}, {18, 14}}));
        break;
    case Icon::arrowUp:
        s.addPath(polyline({{12, 20}, {12, 4}}));
        s.addPath(polyline({{6, 10}, {12, 4}, {18, 10}}));
        break;
    case Icon::timer:
        s.addPath(circle(12, 13, 8));
        s.addPath(polyline({{12, 13}, {12, 9}}));
        s.addPath(polyline({{9.5, 2.5}, {14.5, 2.5}}));
        break;
    case Icon::folder:
        s.addPath(polyline({{3.5, 18.5},
                            {3.5, 5.5},
                            {4.5, 4.5},
                            {9.5, 4.5},
                            {11.5, 7},
                            {19.5, 7},
                            {20.5, 8},
                            {20.5, 18.5},
                            {19.5, 19.5},
                            {4.5, 19.5},
                            {3.5, 18.5}}));
        break;
    case Icon::heart:
        // Starts at the bottom tip and runs clockwise, with the right half mirroring the left
        // around x = 12. The last curve returns to the start, so no closing call is needed.
        s.moveTo(12, 20);
        s.cubicTo(5, 15.5, 2.5, 12, 2.5, 8.5);
        s.cubicTo(2.5, 5.5, 4.8, 3.5, 7.5, 3.5);
        s.cubicTo(9.5, 3.5, 11, 4.6, 12, 6.3);
        s.cubicTo(13, 4.6, 14.5, 3.5, 16.5, 3.5);
        s.cubicTo(19.2, 3.5, 21.5, 5.5, 21.5, 8.5);
        s.cubicTo(21.5, 12, 19, 15.5, 12, 20);
        break;
    }
    return g;
}

} // namespace

// Fits the largest centred square into rect, so a glyph is never stretched. A 30 by 18 rectangle
// gives side 18, a shift of 6 to the right and a scale of 0.75. The painter's state is saved and
// restored, so the caller's transform and render hints survive.
void paintIcon(QPainter& p, Icon icon, const QRectF& rect, const QColor& color) {
    const Glyph g = glyph(icon);
    const qreal side = qMin(rect.width(), rect.height());
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Translation comes before scaling so that the offset is in the caller's units, not in grid
    // units.
    p.translate(rect.center().x() - side / 2, rect.center().y() - side / 2);
    p.scale(side / 24, side / 24);
    if (!g.stroke.isEmpty()) {
        // The pen width is in grid units and scales with the painter: at a side of 18 the stroke
        // is 1.35 wide.
        QPen pen(color, kStroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.strokePath(g.stroke, pen);
    }
    if (!g.fill.isEmpty())
        p.fillPath(g.fill, color);
    p.restore();
}

// A size of 20 yields pixmaps of 20 and 40 pixels, from which QIcon picks the one that fits the
// screen.
QIcon iconFor(Icon icon, const QColor& color, int size) {
    QIcon result;
    for (const qreal dpr : {1.0, 2.0}) {
        QPixmap pm(QSize(size, size) * dpr);
        // Set before painting, so the painter works in logical units and the same rectangle serves
        // both densities.
        pm.setDevicePixelRatio(dpr);
        // A new pixmap's content is undefined, so it has to be cleared before an icon with
        // transparent parts is drawn.
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        paintIcon(p, icon, QRectF(0, 0, size, size), color);
        // Painting has to end before the pixmap is handed on.
        p.end();
        result.addPixmap(pm);
    }
    return result;
}

} // namespace kavro
