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
constexpr qsizetype kRun = 4; // points per drawn run

double peakOf(const QList<SpeedPoint>& samples) {
    qint64 top = 1;
    for (const SpeedPoint& s : samples)
        top = std::max({top, s.rxBps, s.txBps});
    return 1.15 * static_cast<double>(top);
}
} // namespace

SpeedChartPainter::SpeedChartPainter(QList<SpeedPoint> samples)
    : _samples(std::move(samples)), _peak(peakOf(_samples)) {
    _ms.reserve(_samples.size());
    for (const SpeedPoint& s : _samples)
        _ms << s.time.toMSecsSinceEpoch();
}

SpeedChartPainter::SpeedChartPainter(const std::deque<SpeedPoint>& samples)
    : SpeedChartPainter(QList<SpeedPoint>(samples.begin(), samples.end())) {}

double SpeedChartPainter::xOf(const QDateTime& t, double width) const {
    return xOfMs(t.toMSecsSinceEpoch(), width);
}

double SpeedChartPainter::xOfMs(qint64 msSinceEpoch, double width) const {
    if (_ms.isEmpty())
        return 0;
    // Whole milliseconds since the window's start, which lies five minutes before the newest.
    const qint64 m = msSinceEpoch - _ms.back() + kWindowMs;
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
    for (qsizetype i = 0; i < _samples.size(); ++i) {
        const SpeedPoint& s = _samples[i];
        const double x = xOfMs(_ms[i], w);
        up << QPointF(x, yOf(s.txBps, h));
        down << QPointF(x, yOf(s.rxBps, h));
    }
    // Upload first so download, the main series, lies on top.
    for (const auto& [line, rgb] : {std::pair{&up, kUpload}, std::pair{&down, kDownload}}) {
        p.setPen(QPen(theme::color(rgb), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // Short runs sharing their end points: one long outline that keeps crossing itself (a
        // jagged five-minute line) costs the rasteriser over ten times more, and round caps
        // where the runs meet draw exactly the round joins.
        for (qsizetype start = 0; start + 1 < line->size(); start += kRun - 1)
            p.drawPolyline(line->constData() + start,
                           int(qMin<qsizetype>(kRun, line->size() - start)));
    }
    p.restore();
}

bool SpeedChartPainter::_differ(qsizetype count, const QDateTime* newest,
                                const QList<SpeedPoint>& old) {
    if (count != old.size())
        return true;
    if (!newest || old.isEmpty())
        return bool(newest) != !old.isEmpty();
    return *newest != old.back().time;
}

bool SpeedChartPainter::shouldRepaint(const SpeedChartPainter& old) const {
    return _differ(_samples.size(), _samples.isEmpty() ? nullptr : &_samples.back().time,
                   old._samples);
}

bool SpeedChartPainter::shouldRepaintFor(const std::deque<SpeedPoint>& samples) const {
    return _differ(qsizetype(samples.size()), samples.empty() ? nullptr : &samples.back().time,
                   _samples);
}

} // namespace kavro
