#pragma once

#include "tunnel/vpn_controller.h"

#include <QList>
#include <QSizeF>
#include <deque>

class QPainter;

namespace kavro {

// Download and upload speed over the five minutes before the newest sample.
class SpeedChartPainter {
public:
    static constexpr qint64 kWindowMs = 5 * 60 * 1000;

    SpeedChartPainter() = default;
    explicit SpeedChartPainter(QList<SpeedPoint> samples);
    explicit SpeedChartPainter(const std::deque<SpeedPoint>& samples);

    const QList<SpeedPoint>& samples() const { return _samples; }

    void paint(QPainter& p, const QSizeF& size) const;
    // Only a new sample or a moved window needs new pixels.
    bool shouldRepaint(const SpeedChartPainter& old) const;
    // The same rule against a list not yet copied into a painter.
    bool shouldRepaintFor(const std::deque<SpeedPoint>& samples) const;

    // Where a sample's time and a speed land in a plot of `size`.
    double xOf(const QDateTime& t, double width) const;
    double xOfMs(qint64 msSinceEpoch, double width) const;
    double yOf(qint64 bps, double height) const;
    double peak() const { return _peak; }

private:
    static bool _differ(qsizetype count, const QDateTime* newest, const QList<SpeedPoint>& old);

    QList<SpeedPoint> _samples;
    // Sample times as milliseconds since the epoch: reading a local time costs microseconds,
    // too much to do again for every point of every paint.
    QList<qint64> _ms;
    double _peak = 1.15;
};

} // namespace kavro
