#include "screens/tunnel/apps_list.h"

#include "core/l10n.h"
#include "screens/tunnel/tunnel_controls.h"
#include "screens/tunnel/tunnel_text.h"
#include "ui/controls.h"
#include "ui/focus_ring.h"
#include "ui/theme.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace kavro {

using namespace theme;

namespace {

constexpr int kSwitchSegment = 86;
constexpr int kSwitchHeight = 30;
constexpr int kRowGap = 12;

QString vpnLabel() {
    return QStringLiteral("VPN");
}
QString directLabel() {
    return kavro::tr("Напрямую", "Direct");
}

} // namespace

// ---- model

AppListModel::AppListModel(QObject* parent) : QAbstractListModel(parent) {}

void AppListModel::setRows(const QList<InstalledApp>& rows, const QSet<QString>& direct) {
    beginResetModel();
    _all.clear();
    _all.reserve(rows.size());
    for (const InstalledApp& app : rows) {
        const QString lowerPath = app.path.toLower();
        _all.append(
            {app, direct.contains(lowerPath), app.name.toLower(), lowerPath, appFolder(app.path)});
    }
    _refilter();
    endResetModel();
}

void AppListModel::setSearch(const QString& text) {
    const QString lowered = text.toLower();
    if (lowered == _search)
        return;
    beginResetModel();
    _search = lowered;
    _refilter();
    endResetModel();
}

void AppListModel::_refilter() {
    _shown.clear();
    QList<int> others;
    for (int i = 0; i < _all.size(); ++i) {
        const Row& row = _all[i];
        if (!_search.isEmpty() && !row.lowerName.contains(_search) &&
            !row.lowerPath.contains(_search))
            continue;
        (row.direct ? _shown : others).append(i);
    }
    _shown.append(others);
}

const InstalledApp& AppListModel::app(int row) const {
    return _all[_shown[row]].app;
}

bool AppListModel::isDirect(int row) const {
    return _all[_shown[row]].direct;
}

std::optional<QPixmap> AppListModel::icon(const QString& path, const QString& base64,
                                          qreal dpr) const {
    auto it = _icons.find(path);
    if (it != _icons.end() && it->dpr == dpr && it->source == base64)
        return it->pixmap;
    std::optional<QPixmap> pixmap;
    if (!base64.isEmpty()) {
        // Read as PNG with no guessing, which would load every image plugin Qt has.
        QByteArray png = QByteArray::fromBase64(base64.toLatin1());
        QBuffer data(&png);
        data.open(QIODevice::ReadOnly);
        QImageReader reader(&data, "png");
        reader.setAutoDetectImageFormat(false);
        QImage image;
        if (reader.read(&image)) {
            const int side = qRound(kAppIcon * dpr);
            image = image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            QPixmap decoded = QPixmap::fromImage(image);
            decoded.setDevicePixelRatio(dpr);
            pixmap = decoded;
        }
    }
    _icons.insert(path, {base64, dpr, pixmap});
    return pixmap;
}

int AppListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_shown.size());
}

QVariant AppListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= _shown.size())
        return {};
    const Row& row = _all[_shown[index.row()]];
    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
        return row.app.name;
    case PathRole:
        return row.app.path;
    case FolderRole:
        return row.folder;
    case DirectRole:
        return row.direct;
    case Qt::AccessibleTextRole:
        return row.app.name + QStringLiteral(", ") + row.folder + QStringLiteral(": ") +
               (row.direct ? directLabel() : vpnLabel());
    case Qt::AccessibleDescriptionRole:
        return kavro::tr("Пробел переключает между VPN и «Напрямую»",
                         "Space switches between VPN and Direct");
    default:
        return {};
    }
}

// ---- delegate

AppRowDelegate::AppRowDelegate(OnRoute onRoute, QObject* parent)
    : QStyledItemDelegate(parent), _onRoute(std::move(onRoute)) {}

std::pair<QRectF, QRectF> AppRowDelegate::switchRects(const QRect& row) {
    const qreal top = row.top() + (row.height() - kSwitchHeight) / 2.0;
    const qreal right = row.right() + 1 - 4;
    const QRectF direct(right - kSwitchSegment, top, kSwitchSegment, kSwitchHeight);
    const QRectF vpn(direct.left() - kSwitchSegment, top, kSwitchSegment, kSwitchHeight);
    return {vpn, direct};
}

QSize AppRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return {320, kAppRowHeight};
}

void AppRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option,
                           const QModelIndex& index) const {
    const auto* model = static_cast<const AppListModel*>(index.model());
    const InstalledApp& app = model->app(index.row());
    const bool direct = model->isDirect(index.row());
    const QRect row = option.rect;
    p->save();
    p->setRenderHint(QPainter::Antialiasing);

    // Tile with the icon or the initials.
    const QRectF tile(row.left() + 4, row.top() + (row.height() - kAppTile) / 2.0, kAppTile,
                      kAppTile);
    p->setPen(QPen(color(kBorder8), 1));
    p->setBrush(color(kBorder6));
    p->drawRoundedRect(tile.adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    const qreal dpr = option.widget ? option.widget->devicePixelRatioF() : 1.0;
    if (const std::optional<QPixmap> icon = model->icon(app.path, app.icon, dpr)) {
        const QSizeF size = icon->deviceIndependentSize();
        p->drawPixmap(
            QPointF(tile.center().x() - size.width() / 2, tile.center().y() - size.height() / 2),
            *icon);
    } else {
        p->setFont(theme::font(13, 600));
        p->setPen(color(kText));
        p->drawText(tile, Qt::AlignCenter, appInitials(app.name));
    }

    // Name and folder.
    const auto [vpnRect, directRect] = switchRects(row);
    const qreal left = tile.right() + kRowGap;
    const int width = qMax(10, int(vpnRect.left() - kRowGap - left));
    const QFont nameFont = theme::font(kBodyStrong);
    const QFont folderFont = theme::font(kCaption);
    p->setFont(nameFont);
    p->setPen(color(kText));
    p->drawText(QRectF(left, row.top() + 7, width, 22), Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetrics(nameFont).elidedText(app.name, Qt::ElideRight, width));
    p->setFont(folderFont);
    p->setPen(color(kMuted));
    p->drawText(QRectF(left, row.top() + 29, width, 18), Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetrics(folderFont).elidedText(appFolder(app.path), Qt::ElideMiddle, width));

    // The switch: VPN in the accent tone, Direct in a light tone when selected.
    const QRectF both = vpnRect.united(directRect);
    p->setPen(QPen(color(kBorder8), 1));
    p->setBrush(color(kInputFill));
    p->drawRoundedRect(both.adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    const QRectF selected = (direct ? directRect : vpnRect).adjusted(2, 2, -2, -2);
    p->setPen(Qt::NoPen);
    p->setBrush(direct ? withAlpha(kText, 0xE6) : color(kSegmentFill));
    p->drawRoundedRect(selected, 8, 8);
    if (!direct) {
        p->setPen(QPen(color(kSegmentBorder), 1));
        p->setBrush(Qt::NoBrush);
        p->drawRoundedRect(selected, 8, 8);
    }
    p->setFont(theme::font(13, 600));
    p->setPen(direct ? color(kMuted) : color(kText));
    p->drawText(vpnRect, Qt::AlignCenter, vpnLabel());
    p->setPen(direct ? color(kBackground) : color(kMuted));
    p->drawText(directRect, Qt::AlignCenter, directLabel());

    if (index.row() + 1 < model->rowCount()) {
        p->setPen(QPen(color(kBorder6), 1));
        p->drawLine(QPointF(row.left(), row.bottom() + 0.5),
                    QPointF(row.right(), row.bottom() + 0.5));
    }
    if ((option.state & QStyle::State_HasFocus) && option.widget && option.widget->hasFocus())
        drawFocusRing(*p, QRectF(row), 12);
    p->restore();
}

bool AppRowDelegate::editorEvent(QEvent* event, QAbstractItemModel*,
                                 const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonRelease || !_onRoute)
        return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton)
        return false;
    const auto [vpnRect, directRect] = switchRects(option.rect);
    const QPointF at = mouse->position();
    const QString path = index.data(AppListModel::PathRole).toString();
    // A tap on either segment reports its value, even when it is already selected.
    if (vpnRect.contains(at)) {
        _onRoute(path, false);
        return true;
    }
    if (directRect.contains(at)) {
        _onRoute(path, true);
        return true;
    }
    return false;
}

// ---- view

AppListView::AppListView(AppListModel* model, AppRowDelegate::OnRoute onRoute, QWidget* parent)
    : QListView(parent), _model(model), _onRoute(onRoute) {
    setModel(model);
    setItemDelegate(new AppRowDelegate(std::move(onRoute), this));
    setUniformItemSizes(true);
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBar(new KScrollBar(Qt::Vertical));
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalScrollBar()->setSingleStep(kAppRowHeight / 2);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setMouseTracking(false);
    // A refilter or a switched row keeps the keyboard on the same program.
    connect(model, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        const QModelIndex current = currentIndex();
        _currentPath = current.isValid() ? _model->app(current.row()).path : QString();
    });
    connect(model, &QAbstractItemModel::modelReset, this, [this] {
        fitHeight();
        for (int row = 0; !_currentPath.isEmpty() && row < _model->rowCount(); ++row)
            if (_model->app(row).path == _currentPath)
                setCurrentIndex(_model->index(row));
    });
    fitHeight();
}

void AppListView::fitHeight() {
    setFixedHeight(qMin(kAppListMaxHeight, qMax(1, _model->rowCount()) * kAppRowHeight));
}

void AppListView::keyPressEvent(QKeyEvent* event) {
    const QModelIndex current = currentIndex();
    if (current.isValid() && _onRoute &&
        (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return ||
         event->key() == Qt::Key_Enter)) {
        _onRoute(_model->app(current.row()).path, !_model->isDirect(current.row()));
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

} // namespace kavro
