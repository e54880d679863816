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

    // Where a sample's time and a speed land in a plot of `size`.
    double xOf(const QDateTime& t, double width) const;
    double yOf(qint64 bps, double height) const;
    double peak() const { return _peak; }

private:
    QList<SpeedPoint> _samples;
    double _peak = 1.15;
};

} // namespace kavro
