#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

namespace kavro {

// The kit's own vector glyphs, drawn on a 24-unit grid scaled to the target rectangle, so the
// app never depends on a system icon theme.
enum class Icon {
    shield,
    route,
    dns,
    person,
    gear,
    search,
    document,
    errorCircle,
    infoCircle,
    checkCircle,
    warning,
    lightning,
    chevronDown,
    chevronRight,
    plus,
    openInNew,
    login,
    logout,
    sync,
    close,
    copy,
    edit,
    trash,
    qr,
    upload,
    paste,
    more,
    power,
    globe,
    apps,
    key,
    check,
    arrowDown,
    arrowUp,
    timer,
    folder,
    heart,
};

void paintIcon(QPainter& p, Icon icon, const QRectF& rect, const QColor& color);
// A pixmap-backed icon for the tray and menus (size in logical pixels).
QIcon iconFor(Icon icon, const QColor& color, int size = 20);

} // namespace kavro
