#pragma once

#include <QEasingCurve>
#include <QObject>

class QVariantAnimation;
class QWidget;

namespace kavro {

// One animated number of a control: moves to a target over a fixed time and repaints its
// owner on every step. Jumps straight to the target while the owner is not visible.
class Tween : public QObject {
    Q_OBJECT
public:
    Tween(QWidget* owner, int durationMs, qreal initial,
          QEasingCurve curve = QEasingCurve::OutCubic);
    void set(qreal target, bool animate = true);
    qreal value() const { return _value; }
    qreal target() const { return _target; }

signals:
    void stepped();

private:
    QWidget* _owner;
    QVariantAnimation* _anim;
    qreal _value;
    qreal _target;
};

} // namespace kavro
