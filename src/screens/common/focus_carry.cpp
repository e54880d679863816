#include "screens/common/focus_carry.h"

#include <QApplication>
#include <QWidget>

namespace kavro {

void FocusCarry::leave(QWidget* oldView) {
    QWidget* focused = QApplication::focusWidget();
    if (focused && oldView && oldView->isAncestorOf(focused))
        _wanted = focused->objectName();
    else if (focused != _page)
        _wanted.clear(); // the user has moved on
}

void FocusCarry::enter(QWidget* newView) {
    if (_wanted.isEmpty())
        return;
    QWidget* next = newView->findChild<QWidget*>(_wanted);
    if (next && next->isEnabled()) {
        next->setFocus(Qt::OtherFocusReason);
        _wanted.clear();
    } else if (next) {
        _page->setFocus(Qt::OtherFocusReason);
    } else {
        _wanted.clear();
    }
}

} // namespace kavro
