#pragma once

#include "desktop/win_apps.h"

#include <QAbstractListModel>
#include <QHash>
#include <QListView>
#include <QPixmap>
#include <QSet>
#include <QStyledItemDelegate>
#include <functional>
#include <optional>

// The apps panel's list: a model of every row, filtered and sorted without touching widgets,
// and a delegate that paints the rows the view shows.
namespace kavro {

inline constexpr int kAppRowHeight = 54;
inline constexpr int kAppListMaxHeight = 486;
inline constexpr int kAppTile = 34;
inline constexpr int kAppIcon = 24;

class AppListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { PathRole = Qt::UserRole + 1, NameRole, FolderRole, DirectRole };

    explicit AppListModel(QObject* parent = nullptr);

    // All rows in their order and the lower-cased paths that connect directly.
    void setRows(const QList<InstalledApp>& rows, const QSet<QString>& direct);
    // Keeps the rows whose lower-cased name or path contains the lower-cased text.
    void setSearch(const QString& text);
    int totalRows() const { return int(_all.size()); }
    const InstalledApp& app(int row) const;
    bool isDirect(int row) const;
    // The icon at 24 px for a path, decoded the first time it is asked for with this picture
    // and pixel ratio; none when the program has no icon or its picture cannot be read.
    std::optional<QPixmap> icon(const QString& path, const QString& base64, qreal dpr) const;
    int decodedIcons() const { return int(_icons.size()); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    struct Row {
        InstalledApp app;
        bool direct = false;
        QString lowerName;
        QString lowerPath;
        QString folder;
    };
    void _refilter();

    QList<Row> _all;
    QList<int> _shown; // indexes into _all: filtered, direct rows first
    QString _search;
    struct DecodedIcon {
        QString source; // the base64 picture it was decoded from
        qreal dpr = 1;
        std::optional<QPixmap> pixmap;
    };
    // By path; a row may first come without its picture and get one later.
    mutable QHash<QString, DecodedIcon> _icons;
};

// Paints one row: icon tile or initials, name and folder, and the VPN / Direct switch.
class AppRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using OnRoute = std::function<void(const QString& path, bool direct)>;
    AppRowDelegate(OnRoute onRoute, QObject* parent = nullptr);

    void paint(QPainter* p, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

    // The two segments of a row's switch: VPN, then Direct.
    static std::pair<QRectF, QRectF> switchRects(const QRect& row);

private:
    OnRoute _onRoute;
};

// The scrolling list itself, at most 486 high. Space or Return switches the current row.
class AppListView : public QListView {
    Q_OBJECT
public:
    AppListView(AppListModel* model, AppRowDelegate::OnRoute onRoute, QWidget* parent = nullptr);
    AppListModel* appModel() const { return _model; }
    void fitHeight(); // as tall as the rows, at most 486

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    AppListModel* _model;
    AppRowDelegate::OnRoute _onRoute;
    QString _currentPath;
};

} // namespace kavro
