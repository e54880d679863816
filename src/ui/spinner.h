#pragma once

#include <QColor>
#include <QObject>
#include <QRectF>

class QPainter;
class QWidget;

namespace kavro {

// The one circular spinner of the kit: a 270° arc turned by `turn` (0–1 = one revolution).
void paintSpinner(QPainter& p, const QRectF& rect, const QColor& color, qreal stroke, qreal turn);

// Drives a spinner on a widget: repaints the widget while running; turn() is the current angle.
class SpinnerClock : public QObject {
    Q_OBJECT
public:
    explicit SpinnerClock(QWidget* owner);
    void setRunning(bool running);
    bool isRunning() const { return _running; }
    qreal turn() const;

private:
    void timerEvent(QTimerEvent* e) override;
    QWidget* _owner;
    bool _running = false;
    int _timer = 0;
    qint64 _startMs = 0;
};

} // namespace kavro
