#pragma once

#include "desktop/win_apps.h"
#include "tunnel/models.h"
#include "ui/glass_panel.h"

#include <QHash>
#include <QList>
#include <functional>
#include <optional>

class QLabel;

namespace kavro {

class AppListModel;
class AppListView;
class KButton;
class KLoading;
class KOverline;
class KSearchField;

// The rows of the apps list: first the direct paths no installed program has (described, or
// named after the file until described), then every installed program in its order.
QList<InstalledApp> appRows(const QStringList& directApps,
                            const std::optional<QList<InstalledApp>>& installed,
                            const QHash<QString, InstalledApp>& extras);

// The "Apps" panel: which programs go around the tunnel, with a search over them and a button
// that adds a program by its file. In "only" mode it just says that programs cannot be picked.
class AppsPanel : public GlassPanel {
    Q_OBJECT
public:
    using OnRoute = std::function<void(const QString& path, bool direct)>;
    AppsPanel(std::function<void()> onAddProgram, OnRoute onRoute, QWidget* parent = nullptr);

    void retranslate();
    // `installed` is none while the programs are being listed; `extras` by lower-cased path.
    void render(const RoutingSettings& settings,
                const std::optional<QList<InstalledApp>>& installed,
                const QHash<QString, InstalledApp>& extras);

private:
    void _showSearchResult();

    std::function<void()> _onAddProgram;
    bool _listing = false; // rows are shown (mode "except" with the programs listed)
    QString _searchText;
    // What the rows were last built from.
    std::optional<QStringList> _rowsApps;
    int _rowsInstalled = -1;
    int _rowsExtras = -1;
    bool _rowsStale = true;

    KOverline* _title = nullptr;
    KButton* _addButton = nullptr;
    QWidget* _addRing = nullptr; // the button in its focus ring
    QLabel* _hint = nullptr;
    KSearchField* _search = nullptr;
    KLoading* _loading = nullptr;
    AppListModel* _model = nullptr;
    AppListView* _list = nullptr;
    QLabel* _empty = nullptr;
    QLabel* _onlyText = nullptr;
};

} // namespace kavro
