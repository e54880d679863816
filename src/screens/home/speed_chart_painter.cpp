#include "screens/home/speed_chart_painter.h"

#include "ui/theme.h"

#include <QPainter>
#include <QPen>
#include <QPolygonF>
#include <algorithm>

namespace kavro {

namespace {
constexpr QRgb kDownload = theme::kPink;
constexpr QRgb kUpload = theme::kBlush;

double peakOf(const QList<SpeedPoint>& samples) {
    qint64 top = 1;
    for (const SpeedPoint& s : samples)
        top = std::max({top, s.rxBps, s.txBps});
    return 1.15 * static_cast<double>(top);
}
} // namespace

SpeedChartPainter::SpeedChartPainter(QList<SpeedPoint> samples)
    : _samples(std::move(samples)), _peak(peakOf(_samples)) {}

SpeedChartPainter::SpeedChartPainter(const std::deque<SpeedPoint>& samples)
    : SpeedChartPainter(QList<SpeedPoint>(samples.begin(), samples.end())) {}

double SpeedChartPainter::xOf(const QDateTime& t, double width) const {
    if (_samples.isEmpty())
        return 0;
    // Whole milliseconds since the window's start, which lies five minutes before the newest.
    const qint64 m = _samples.back().time.msecsTo(t) + kWindowMs;
    return width * static_cast<double>(m) / static_cast<double>(kWindowMs);
}

double SpeedChartPainter::yOf(qint64 bps, double height) const {
    return height - height * static_cast<double>(bps) / _peak;
}

void SpeedChartPainter::paint(QPainter& p, const QSizeF& size) const {
    if (_samples.size() < 2)
        return;
    const double w = size.width();
    const double h = size.height();
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(theme::color(theme::kBorder6), 1));
    for (double y : {0.0, h / 3, 2 * h / 3, h})
        p.drawLine(QPointF(0, y), QPointF(w, y));

    p.setRenderHint(QPainter::Antialiasing, true);
    QPolygonF up, down;
    up.reserve(_samples.size());
    down.reserve(_samples.size());
    for (const SpeedPoint& s : _samples) {
        const double x = xOf(s.time, w);
        up << QPointF(x, yOf(s.txBps, h));
        down << QPointF(x, yOf(s.rxBps, h));
    }
    // Upload first so download, the main series, lies on top.
    for (const auto& [line, rgb] : {std::pair{&up, kUpload}, std::pair{&down, kDownload}}) {
        p.setPen(QPen(theme::color(rgb), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(*line);
    }
    p.restore();
}

bool SpeedChartPainter::shouldRepaint(const SpeedChartPainter& old) const {
    if (_samples.size() != old._samples.size())
        return true;
    const std::optional<QDateTime> newest =
        _samples.isEmpty() ? std::nullopt : std::optional(_samples.back().time);
    const std::optional<QDateTime> oldNewest =
        old._samples.isEmpty() ? std::nullopt : std::optional(old._samples.back().time);
    return newest != oldNewest;
}

} // namespace kavro
