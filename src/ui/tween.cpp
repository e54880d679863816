/*
 * Moves one number towards its target and repaints the owner at each step. set() jumps or starts
 * an animation from the present value, whose handlers keep _value current.
 */
#include "ui/tween.h"

#include <QVariantAnimation>
#include <QWidget>

namespace kavro {

Tween::Tween(QWidget* owner, int durationMs, qreal initial, QEasingCurve curve)
    : QObject(owner), _owner(owner), _anim(new QVariantAnimation(this)), _value(initial),
      _target(initial) {
    _anim->setDuration(durationMs);
    _anim->setEasingCurve(curve);
    connect(_anim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        _value = v.toReal();
        _owner->update();
        emit stepped();
    });
    // Interpolation can end a hair off; land exactly on the target.
    connect(_anim, &QVariantAnimation::finished, this, [this] {
        _value = _target;
        _owner->update();
        emit stepped();
    });
}

void Tween::set(qreal target, bool animate) {
    // qFuzzyCompare does not work against zero, hence the shift by one. A repeated target leaves a
    // running animation undisturbed.
    if (qFuzzyCompare(target + 1, _target + 1))
        return;
    _target = target;
    _anim->stop();
    if (!animate || !_owner->isVisible()) {
        _value = target;
        _owner->update();
        emit stepped();
        return;
    }
    _anim->setStartValue(_value);
    _anim->setEndValue(target);
    _anim->start();
}

} // namespace kavro
