#include "screens/common/focus_carry.h"

#include "ui/focus_ring.h"

#include <QApplication>
#include <QWidget>

namespace kavro {

void FocusCarry::leave(QWidget* oldView) {
    QWidget* focused = QApplication::focusWidget();
    if (focused && oldView && oldView->isAncestorOf(focused)) {
        _wanted = focused->objectName();
        _byKeyboard = hasKeyboardFocus(focused);
    } else if (focused != _page)
        _wanted.clear(); // the user has moved on
}

void FocusCarry::enter(QWidget* newView) {
    if (_wanted.isEmpty())
        return;
    QWidget* next = newView->findChild<QWidget*>(_wanted);
    if (next && next->isEnabled()) {
        // Back where the keyboard left it, with its ring when the keyboard had put it there.
        next->setFocus(_byKeyboard ? Qt::TabFocusReason : Qt::OtherFocusReason);
        _wanted.clear();
    } else if (next) {
        _page->setFocus(Qt::OtherFocusReason);
    } else {
        _wanted.clear();
    }
}

} // namespace kavro
