// Build-time tool: renders the app icon for the hicolor theme from the brand mark's own painter,
// so the installed icons always match the mark the app draws.
//
//   kavro_render_icons OUT_DIR NAME SIZE... [--svg]
//   kavro_render_icons --ico FILE | --check-ico FILE
//
// writes OUT_DIR/<SIZE>x<SIZE>/apps/NAME.png for each size and, with --svg, a scalable copy
// OUT_DIR/scalable/apps/NAME.svg recorded from the same painter calls. --ico writes the Windows
// icon kept in the source tree; --check-ico tells whether that file still matches the mark.

#include "ui/kavro_mark.h"

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPathStroker>

#ifdef KAVRO_HAVE_SVG
#include <QSvgGenerator>
#include <QSvgRenderer>
#endif

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace {

constexpr int kSvgSide = 512;

QImage renderMark(int side) {
    QImage img(side, side, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    kavro::paintKavroMark(p, QPointF(0, 0), side);
    p.end();
    return img;
}

bool save(const QImage& img, const QString& path) {
    return QDir().mkpath(QFileInfo(path).absolutePath()) && img.save(path, "PNG");
}

// Mean difference per channel (0..255) over all pixels of two images of one size.
double meanDifference(const QImage& a, const QImage& b) {
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* la = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* lb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            sum += std::abs(qRed(la[x]) - qRed(lb[x])) + std::abs(qGreen(la[x]) - qGreen(lb[x])) +
                   std::abs(qBlue(la[x]) - qBlue(lb[x])) + std::abs(qAlpha(la[x]) - qAlpha(lb[x]));
    }
    return sum / (4.0 * a.width() * a.height());
}

// The Windows icon: one PNG picture per size in an ICO container (read by Windows Vista and
// later), the sizes the shell asks for at 100-200 % scaling.
constexpr int kIcoSides[] = {16, 20, 24, 32, 40, 48, 64, 256};

QByteArray icoBytes() {
    QList<QByteArray> pictures;
    for (int side : kIcoSides) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        renderMark(side).save(&buffer, "PNG");
        pictures.append(png);
    }
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setByteOrder(QDataStream::LittleEndian);
    s << quint16(0) << quint16(1) << quint16(pictures.size());
    quint32 offset = 6 + 16 * quint32(pictures.size());
    for (qsizetype i = 0; i < pictures.size(); ++i) {
        const int side = kIcoSides[i];
        const quint8 edge = side >= 256 ? 0 : quint8(side); // 0 stands for 256
        s << edge << edge << quint8(0) << quint8(0) << quint16(1) << quint16(32)
          << quint32(pictures[i].size()) << offset;
        offset += quint32(pictures[i].size());
    }
    for (const QByteArray& png : pictures)
        s.writeRawData(png.constData(), int(png.size()));
    return out;
}

// Whether a committed ICO still shows the mark as the painter draws it now, size by size (the
// Windows build cannot run this tool, so it takes the icon from the source tree).
bool icoMatchesMark(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    QDataStream s(bytes);
    s.setByteOrder(QDataStream::LittleEndian);
    quint16 reserved = 0, type = 0, count = 0;
    s >> reserved >> type >> count;
    if (reserved != 0 || type != 1 || count != std::size(kIcoSides))
        return false;
    for (int i = 0; i < count; ++i) {
        quint8 w = 0, h = 0, colours = 0, zero = 0;
        quint16 planes = 0, bits = 0;
        quint32 size = 0, offset = 0;
        s >> w >> h >> colours >> zero >> planes >> bits >> size >> offset;
        const int side = kIcoSides[i];
        const QImage picture = QImage::fromData(bytes.mid(offset, size), "PNG");
        if (s.status() != QDataStream::Ok || picture.size() != QSize(side, side))
            return false;
        const double diff = meanDifference(
            picture.convertToFormat(QImage::Format_ARGB32_Premultiplied), renderMark(side));
        if (diff >= 1.0) {
            std::fprintf(stderr, "kavro_render_icons: the %dpx picture differs (mean %.2f)\n", side,
                         diff);
            return false;
        }
    }
    return true;
}

#ifdef KAVRO_HAVE_SVG
// Qt's SVG generator writes gradient strokes as black lines (SVG Tiny as it writes it strokes in
// one colour only), while it fills with gradients fine. This engine passes the painting on to
// the generator and turns each gradient stroke into a fill of the stroke's outline.
class OutlineStrokesEngine : public QPaintEngine {
public:
    explicit OutlineStrokesEngine(QPaintDevice* target)
        : QPaintEngine(AllFeatures), _target(target) {}

    bool begin(QPaintDevice*) override { return _p.begin(_target); }
    bool end() override { return _p.end(); }
    Type type() const override { return User; }

    void updateState(const QPaintEngineState& s) override {
        const DirtyFlags dirty = s.state();
        if (dirty & DirtyTransform)
            _p.setTransform(s.transform());
        if (dirty & DirtyPen)
            _p.setPen(s.pen());
        if (dirty & DirtyBrush)
            _p.setBrush(s.brush());
        if (dirty & DirtyBrushOrigin)
            _p.setBrushOrigin(s.brushOrigin());
        if (dirty & DirtyOpacity)
            _p.setOpacity(s.opacity());
        if (dirty & DirtyHints)
            _p.setRenderHints(s.renderHints());
        if (dirty & DirtyClipPath)
            _p.setClipPath(s.clipPath(), s.clipOperation());
        if (dirty & DirtyClipRegion)
            _p.setClipRegion(s.clipRegion(), s.clipOperation());
        if (dirty & DirtyClipEnabled)
            _p.setClipping(s.isClipEnabled());
    }

    void drawPath(const QPainterPath& path) override {
        const QPen pen = _p.pen();
        if (pen.style() == Qt::NoPen || !pen.brush().gradient()) {
            _p.drawPath(path);
            return;
        }
        const QBrush brush = _p.brush();
        _p.setPen(Qt::NoPen);
        if (brush.style() != Qt::NoBrush)
            _p.drawPath(path);
        _p.setBrush(pen.brush());
        _p.drawPath(QPainterPathStroker(pen).createStroke(path));
        _p.setPen(pen);
        _p.setBrush(brush);
    }

    void drawPolygon(const QPointF* points, int count, PolygonDrawMode mode) override {
        QPainterPath path;
        path.addPolygon(QPolygonF(QList<QPointF>(points, points + count)));
        if (mode != PolylineMode)
            path.closeSubpath();
        path.setFillRule(mode == WindingMode ? Qt::WindingFill : Qt::OddEvenFill);
        const QBrush brush = _p.brush();
        if (mode == PolylineMode)
            _p.setBrush(Qt::NoBrush);
        drawPath(path);
        _p.setBrush(brush);
    }

    void drawPixmap(const QRectF& r, const QPixmap& pm, const QRectF& sr) override {
        _p.drawPixmap(r, pm, sr);
    }
    void drawImage(const QRectF& r, const QImage& image, const QRectF& sr,
                   Qt::ImageConversionFlags flags) override {
        _p.drawImage(r, image, sr, flags);
    }

private:
    QPaintDevice* _target;
    QPainter _p;
};

class OutlineStrokes : public QPaintDevice {
public:
    OutlineStrokes(QPaintDevice* target, int side) : _engine(target), _side(side) {}
    QPaintEngine* paintEngine() const override { return &_engine; }

protected:
    int metric(PaintDeviceMetric m) const override {
        switch (m) {
        case PdmWidth:
        case PdmHeight:
            return _side;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmWidthMM:
        case PdmHeightMM:
            return qRound(_side * 25.4 / 96);
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return int(devicePixelRatioFScale());
        case PdmDepth:
            return 32;
        case PdmNumColors:
            return INT_MAX;
        }
        return 0;
    }

private:
    mutable OutlineStrokesEngine _engine;
    int _side;
};

// The SVG generator drops what it cannot express; reading the file back and comparing it with
// the raster mark catches a scalable icon that no longer looks like the mark.
bool writeSvg(const QString& path) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QSvgGenerator svg;
    svg.setFileName(path);
    svg.setSize(QSize(kSvgSide, kSvgSide));
    svg.setViewBox(QRect(0, 0, kSvgSide, kSvgSide));
    svg.setTitle(QStringLiteral("KavroVPN"));
    OutlineStrokes device(&svg, kSvgSide);
    QPainter p(&device);
    kavro::paintKavroMark(p, QPointF(0, 0), kSvgSide);
    p.end();

    QSvgRenderer renderer(path);
    if (!renderer.isValid())
        return false;
    QImage back(kSvgSide, kSvgSide, QImage::Format_ARGB32_Premultiplied);
    back.fill(Qt::transparent);
    QPainter bp(&back);
    renderer.render(&bp);
    bp.end();
    const double diff = meanDifference(back, renderMark(kSvgSide));
    if (diff > 2.0) {
        std::fprintf(stderr, "kavro_render_icons: %s differs from the mark (mean %.2f)\n",
                     qPrintable(path), diff);
        return false;
    }
    return true;
}
#endif

} // namespace

int main(int argc, char** argv) {
    // Painting needs no screen; the build machine may have none.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.size() == 2 &&
        (args[0] == QStringLiteral("--ico") || args[0] == QStringLiteral("--check-ico"))) {
        if (args[0] == QStringLiteral("--check-ico")) {
            if (icoMatchesMark(args[1]))
                return 0;
            std::fprintf(stderr,
                         "kavro_render_icons: %s is not the mark; write it anew with --ico\n",
                         qPrintable(args[1]));
            return 1;
        }
        QFile out(args[1]);
        return out.open(QIODevice::WriteOnly) && out.write(icoBytes()) >= 0 ? 0 : 1;
    }
    const bool svg = args.removeAll(QStringLiteral("--svg")) > 0;
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: kavro_render_icons OUT_DIR NAME SIZE... [--svg] | --ico FILE "
                             "| --check-ico FILE\n");
        return 2;
    }
    const QString outDir = args.takeFirst();
    const QString name = args.takeFirst();
    for (const QString& arg : args) {
        bool ok = false;
        const int side = arg.toInt(&ok);
        if (!ok || side < 8 || side > 1024) {
            std::fprintf(stderr, "kavro_render_icons: bad size %s\n", qPrintable(arg));
            return 2;
        }
        const QString path = QStringLiteral("%1/%2x%2/apps/%3.png").arg(outDir).arg(side).arg(name);
        if (!save(renderMark(side), path)) {
            std::fprintf(stderr, "kavro_render_icons: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    if (svg) {
#ifdef KAVRO_HAVE_SVG
        if (!writeSvg(QStringLiteral("%1/scalable/apps/%2.svg").arg(outDir, name)))
            return 1;
#else
        std::fprintf(stderr, "kavro_render_icons: built without Qt SVG\n");
        return 2;
#endif
    }
    return 0;
}
