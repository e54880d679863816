#include "screens/configs/drop_zone.h"

#include "core/app_log.h"
#include "screens/configs/import_panel.h"
#include "ui/painters.h"
#include "ui/theme.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QPainter>

namespace kavro {

using namespace theme;

DropZone::DropZone(ImportPanel* panel, QWidget* parent) : QWidget(parent), _panel(panel) {
    setObjectName(QStringLiteral("drop-zone"));
    setAcceptDrops(true);
}

void DropZone::setHover(bool hover) {
    if (hover == _hover)
        return;
    _hover = hover;
    update();
}

void DropZone::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(kCrimson, _hover ? 46 : 14));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 18, 18);
    paintDashedBorder(p, rect(), _hover);
}

namespace {
bool carriesFiles(const QMimeData* data) {
    if (!data || !data->hasUrls())
        return false;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            return true;
    return false;
}
} // namespace

void DropZone::dragEnterEvent(QDragEnterEvent* e) {
    if (!carriesFiles(e->mimeData()))
        return;
    e->acceptProposedAction();
    if (_panel)
        _panel->setDragHover(true);
}

void DropZone::dragMoveEvent(QDragMoveEvent* e) {
    if (carriesFiles(e->mimeData()))
        e->acceptProposedAction();
}

void DropZone::dragLeaveEvent(QDragLeaveEvent*) {
    if (_panel)
        _panel->setDragHover(false);
}

void DropZone::dropEvent(QDropEvent* e) {
    e->acceptProposedAction();
    if (_panel)
        logged(QStringLiteral("import"), _panel->_drop(e->mimeData()->urls()));
}

} // namespace kavro
