#pragma once

#include "screens/home/speed_chart_painter.h"
#include "ui/glass_panel.h"

#include <QPixmap>
#include <QWidget>

class QGridLayout;
class QLabel;

namespace kavro {

// The chart's plot area: keeps the painted chart in its own pixmap and paints it again only
// when the painter says the samples changed (or the area was resized).
class SpeedPlot : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 120;

    explicit SpeedPlot(QWidget* parent = nullptr);
    void setPainter(SpeedChartPainter painter);
    const SpeedChartPainter& painter() const { return _painter; }
    // How many times the chart itself was drawn (blits of the cached layer don't count).
    int renders() const { return _renders; }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    SpeedChartPainter _painter;
    QPixmap _layer;
    bool _stale = true;
    int _renders = 0;
};

// A series swatch (14 × 3, rounded ends) and its label.
class ChartLegend : public QWidget {
    Q_OBJECT
public:
    ChartLegend(QRgb color, const QString& label, QWidget* parent = nullptr);
    void setLabel(const QString& label);
    QString label() const { return _label; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QRgb _color;
    QString _label;
};

// Download and upload speed over the last five minutes, in a glass panel.
class SpeedChart : public GlassPanel {
    Q_OBJECT
public:
    explicit SpeedChart(QWidget* parent = nullptr);
    void setHistory(const std::deque<SpeedPoint>& history);
    void retranslate();
    SpeedPlot* plot() const { return _plot; }
    bool showsChart() const;

private:
    QLabel* _title;
    ChartLegend* _download;
    ChartLegend* _upload;
    SpeedPlot* _plot;
    QLabel* _empty;
};

// One tile: a small label over a large single-line value that shrinks to fit.
class Metric : public GlassPanel {
    Q_OBJECT
public:
    Metric(const QString& label, const QString& value, QWidget* parent = nullptr);
    void set(const QString& label, const QString& value);
    QString label() const { return _label; }
    QString value() const { return _value; }
    // The value's font after shrinking to the tile's width.
    QFont valueFont() const;

private:
    class Face;
    Face* _face;
    QString _label;
    QString _value;
};

// Ping, download, upload and session volume; four tiles a line from 560 px, else two.
class MetricsRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kGap = 12;

    explicit MetricsRow(QWidget* parent = nullptr);
    void set(const TunnelStats& stats, bool active);
    void setPhone(bool phone);
    QList<Metric*> tiles() const { return _tiles; }
    int perLine() const { return _perLine; }

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    void _arrange(int perLine);
    QGridLayout* _grid;
    QList<Metric*> _tiles;
    int _perLine = 0;
};

} // namespace kavro
