#pragma once

#include <QObject>
#include <QRectF>

class QPainter;
class QWidget;

namespace kavro {

// Keyboard reach for the kit's painted controls: Tab and Shift+Tab visit them in the order they
// were built (reading order), Space and Enter press them, and a ring marks the focused one.
class KeyboardReach : public QObject {
    Q_OBJECT
public:
    // Gives `control` tab focus and Enter activation (Space comes with QAbstractButton).
    static void enable(QWidget* control);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    using QObject::QObject;
};

// Whether `control` has the focus and the keyboard gave it.
bool hasKeyboardFocus(const QWidget* control);

inline constexpr int kFocusRingWidth = 2;

// The focus ring around a control's shape, drawn while the control has a focus the keyboard
// gave it (Tab, Shift+Tab, a shortcut, or a screen keeping the keyboard's place).
void paintFocusRing(QPainter& p, const QWidget* control, const QRectF& shape, qreal radius);
// The ring itself, for painters that decide on their own when it shows.
void drawFocusRing(QPainter& p, const QRectF& shape, qreal radius);

} // namespace kavro
