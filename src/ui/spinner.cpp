#include "ui/spinner.h"

#include "ui/theme.h"

#include <QDateTime>
#include <QPainter>
#include <QTimerEvent>
#include <QWidget>

namespace kavro {

void paintSpinner(QPainter& p, const QRectF& rect, const QColor& color, qreal stroke, qreal turn) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, stroke, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QRectF r = rect.adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
    // Qt angles run counter-clockwise in 1/16 degrees; the arc turns clockwise.
    const int start = qRound((90 - turn * 360) * 16);
    p.drawArc(r, start, -270 * 16);
    p.restore();
}

SpinnerClock::SpinnerClock(QWidget* owner) : QObject(owner), _owner(owner) {}

void SpinnerClock::setRunning(bool running) {
    if (running == _running)
        return;
    _running = running;
    if (running) {
        _startMs = QDateTime::currentMSecsSinceEpoch();
        _timer = startTimer(16, Qt::PreciseTimer);
    } else if (_timer) {
        killTimer(_timer);
        _timer = 0;
    }
    _owner->update();
}

qreal SpinnerClock::turn() const {
    if (!_running)
        return 0;
    const qint64 elapsed = QDateTime::currentMSecsSinceEpoch() - _startMs;
    return qreal(elapsed % theme::kSpinnerTurnMs) / theme::kSpinnerTurnMs;
}

void SpinnerClock::timerEvent(QTimerEvent* e) {
    // Only visible spinners cost repaints.
    if (e->timerId() == _timer && _owner->isVisible())
        _owner->update();
}

} // namespace kavro
