/*
 * Tracks whether a control got its focus from the keyboard and paints a ring when it did. An event
 * filter on each enabled control keeps that answer in a dynamic property on the control itself,
 * and the paint helpers read it back, so controls need no common base class.
 */
#include "ui/focus_ring.h"

#include "ui/accessibility.h"

#include "ui/theme.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QPainter>
#include <QWidget>

namespace kavro {

namespace {
constexpr const char* kKeyboardFocus = "kavroKeyboardFocus";
} // namespace

void KeyboardReach::enable(QWidget* control) {
    a11y::install(); // whatever the keyboard reaches, screen readers hear in full
    // Tab only: a click does not leave a ring behind on the clicked control.
    control->setFocusPolicy(Qt::TabFocus);
    // The control is the filter's parent, so the filter is deleted along with it.
    control->installEventFilter(new KeyboardReach(control));
}

bool KeyboardReach::eventFilter(QObject* watched, QEvent* event) {
    auto* control = static_cast<QWidget*>(watched);
    switch (event->type()) {
    case QEvent::FocusIn: {
        // The ring is for keyboard users: focus that came with the window or a click shows none.
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        control->setProperty(kKeyboardFocus, reason == Qt::TabFocusReason ||
                                                 reason == Qt::BacktabFocusReason ||
                                                 reason == Qt::ShortcutFocusReason);
        control->update();
        break;
    }
    case QEvent::FocusOut:
    case QEvent::MouseButtonPress:
        // A press clears the mark even if the control keeps its focus, so the ring goes as soon as
        // the mouse takes over.
        control->setProperty(kKeyboardFocus, false);
        control->update();
        break;
    case QEvent::KeyPress: {
        const auto* key = static_cast<QKeyEvent*>(event);
        auto* button = qobject_cast<QAbstractButton*>(control);
        // A held key repeats, and skipping the repeats makes one press give one click. Controls
        // that are not buttons get Enter unchanged.
        if (button && !key->isAutoRepeat() &&
            (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            button->click();
            // The event is consumed so the button or its parents do not also act on the same
            // Enter.
            return true;
        }
        break;
    }
    default:
        break;
    }
    return false;
}

bool hasKeyboardFocus(const QWidget* control) {
    // A control that was never enabled has no such property, which reads as false.
    return control->hasFocus() && control->property(kKeyboardFocus).toBool();
}

void paintFocusRing(QPainter& p, const QWidget* control, const QRectF& shape, qreal radius) {
    if (hasKeyboardFocus(control))
        drawFocusRing(p, shape, radius);
}

void drawFocusRing(QPainter& p, const QRectF& shape, qreal radius) {
    p.save();
    // The caller may be painting a faded control; the ring stays at full strength.
    p.setOpacity(1);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(theme::color(theme::kBlush), kFocusRingWidth));
    p.setBrush(Qt::NoBrush);
    // Insetting by half the pen width keeps the whole stroke inside the shape, where the widget's
    // edge cannot clip it.
    p.drawRoundedRect(shape.adjusted(1, 1, -1, -1), radius, radius);
    p.restore();
}

} // namespace kavro
