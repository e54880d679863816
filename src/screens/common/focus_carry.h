#pragma once

#include <QString>

class QWidget;

namespace kavro {

// Screens that rebuild their view on every change keep the keyboard where the user left it:
// the control with the same object name gets the focus back, as soon as it can take it (a busy
// button cannot; the focus waits on the page until the button is enabled again).
class FocusCarry {
public:
    explicit FocusCarry(QWidget* page) : _page(page) {}

    // Before the old view goes: notes which control had the focus.
    void leave(QWidget* oldView);
    // After the new view is in place: gives the focus back.
    void enter(QWidget* newView);

private:
    QWidget* _page;
    QString _wanted;
    bool _byKeyboard = false;
};

} // namespace kavro
