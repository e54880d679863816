#pragma once

#include <QBoxLayout>
#include <QWidget>

namespace kavro {

// Puts `next` where `current` sat in `layout` (at `index`, or at the end) and lets the old
// widget go; containers with one replaceable child all swap it this way.
inline void replaceSlot(QBoxLayout* layout, QWidget*& current, QWidget* next, int index = -1) {
    if (current == next)
        return;
    if (current) {
        layout->removeWidget(current);
        current->deleteLater();
    }
    current = next;
    if (next)
        layout->insertWidget(index, next);
}

} // namespace kavro
