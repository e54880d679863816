/*
 * Wraps layout items into rows and tells Qt how tall the result is for a given width. Measuring
 * and placing share one routine, _arrange, which moves the items when setGeometry calls it and
 * just adds up heights for heightForWidth, so the two cannot disagree. Items that report
 * themselves empty, such as hidden widgets, take neither room nor spacing. The layout owns its
 * items and deletes them at the end.
 */
#include "ui/flow_layout.h"

#include <QWidget>

namespace kavro {

namespace {
// What an item asks for, never below its minimum (a button may set a taller minimum).
QSize wanted(const QLayoutItem* item) {
    return item->sizeHint().expandedTo(item->minimumSize());
}
} // namespace

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent) {
    setContentsMargins(0, 0, 0, 0);
    setSpacing(spacing);
}

FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem* item) {
    _items.append(item);
}

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < _items.size() ? _items.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
}

int FlowLayout::heightForWidth(int width) const {
    // The zero height does no harm, as _arrange reads just the position and width of the
    // rectangle.
    return _arrange(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::sizeHint() const {
    // One row when there is room for it.
    int w = 0, h = 0;
    for (QLayoutItem* item : _items) {
        if (item->isEmpty())
            continue;
        const QSize s = wanted(item);
        w += (w > 0 ? spacing() : 0) + s.width();
        h = qMax(h, s.height());
    }
    const QMargins m = contentsMargins();
    return {w + m.left() + m.right(), h + m.top() + m.bottom()};
}

QSize FlowLayout::minimumSize() const {
    QSize size;
    // The widest single item sets the minimum width, since rows can wrap down to one item each.
    for (QLayoutItem* item : _items)
        if (!item->isEmpty())
            size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    _arrange(rect, true);
}

int FlowLayout::_arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    const int gap = spacing();
    // Rows first, then each row placed by the alignment.
    QList<QList<QLayoutItem*>> rows{{}};
    int rowWidth = 0;
    for (QLayoutItem* item : _items) {
        if (item->isEmpty())
            continue;
        const int w = qMin(wanted(item).width(), area.width());
        // With width 100 and gap 8, items of 40, 40 and 40 reach 40, then 88, then 136, so the
        // third starts a new row. An item in an empty row never wraps, however wide it is.
        if (!rows.last().isEmpty() && rowWidth + gap + w > area.width()) {
            rows.append(QList<QLayoutItem*>());
            rowWidth = 0;
        }
        rowWidth += (rows.last().isEmpty() ? 0 : gap) + w;
        rows.last().append(item);
    }
    int y = area.y();
    for (const QList<QLayoutItem*>& row : rows) {
        if (row.isEmpty())
            continue;
        int width = 0, height = 0;
        for (QLayoutItem* item : row) {
            width += (width > 0 ? gap : 0) + qMin(wanted(item).width(), area.width());
            height = qMax(height, wanted(item).height());
        }
        int x = area.x();
        // QRect::right() is x + width - 1, hence the + 1: a row of 88 in a width of 100 starts at
        // 12, or at 6 when centred.
        if (alignment() & Qt::AlignRight)
            x = area.right() + 1 - width;
        else if (alignment() & Qt::AlignHCenter)
            x = area.x() + (area.width() - width) / 2;
        for (QLayoutItem* item : row) {
            const QSize s(qMin(wanted(item).width(), area.width()), wanted(item).height());
            if (apply)
                item->setGeometry(QRect(QPoint(x, y + (height - s.height()) / 2), s));
            x += s.width() + gap;
        }
        y += height + gap;
    }
    const QMargins m = contentsMargins();
    // Each row added a trailing gap, so the last one comes off: two rows of 30 with gap 8 give 68.
    // With no rows this would be -gap, which qMax turns into 0.
    return qMax(0, y - gap - area.y()) + m.top() + m.bottom();
}

} // namespace kavro
