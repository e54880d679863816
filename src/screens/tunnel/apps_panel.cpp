#include "screens/tunnel/apps_panel.h"

#include "core/l10n.h"
#include "screens/tunnel/apps_list.h"
#include "screens/tunnel/tunnel_controls.h"
#include "screens/tunnel/tunnel_text.h"
#include "ui/box_layout.h"
#include "ui/controls.h"
#include "ui/theme.h"

#include <QLabel>
#include <QSet>

namespace kavro {

namespace {

bool isWindows() {
#ifdef Q_OS_WIN
    return true;
#else
    return false;
#endif
}

} // namespace

QList<InstalledApp> appRows(const QStringList& directApps,
                            const std::optional<QList<InstalledApp>>& installed,
                            const QHash<QString, InstalledApp>& extras) {
    QList<InstalledApp> rows;
    const QList<InstalledApp> listed = installed.value_or(QList<InstalledApp>());
    QSet<QString> listedPaths;
    for (const InstalledApp& app : listed)
        listedPaths.insert(app.path.toLower());
    for (const QString& path : directApps) {
        const QString key = path.toLower();
        if (listedPaths.contains(key))
            continue;
        rows.append(extras.value(key, InstalledApp{path, WinApps::exeLabel(path), {}}));
    }
    rows.append(listed);
    return rows;
}

AppsPanel::AppsPanel(std::function<void()> onAddProgram, OnRoute onRoute, QWidget* parent)
    : GlassPanel(nullptr, parent), _onAddProgram(std::move(onAddProgram)) {
    setObjectName(QStringLiteral("apps-panel"));
    auto* inner = new QWidget;
    QVBoxLayout* c = columnLayout(inner, 10);
    _title = new KOverline;
    _addButton = new KButton(
        {}, [this] { _onAddProgram(); }, KButtonKind::glass);
    _addButton->setObjectName(QStringLiteral("add-program"));
    _addButton->setIcon(Icon::plus);
    _addButton->setCompact(true);
    _addRing = new FocusRing(_addButton, theme::kButtonRadius);
    QHBoxLayout* head = rowLayout(8);
    head->addWidget(_title, 1, Qt::AlignVCenter);
    head->addWidget(_addRing);
    _onlyText = makeLabel({}, theme::kBody, true);
    _onlyText->setObjectName(QStringLiteral("only-mode-text"));
    theme::setTextColor(_onlyText, theme::kSecondary);
    _hint = makeLabel({}, theme::kCaption, true);
    _hint->setObjectName(QStringLiteral("apps-hint"));
    _search = new KSearchField([this](const QString& text) {
        _searchText = text.trimmed();
        _showSearchResult();
    });
    _search->setObjectName(QStringLiteral("app-search"));
    _loading = new KLoading;
    _loading->setObjectName(QStringLiteral("apps-loading"));
    _model = new AppListModel(this);
    _list = new AppListView(_model, std::move(onRoute));
    _list->setObjectName(QStringLiteral("app-list"));
    _empty = makeLabel({}, theme::kBody, true);
    _empty->setObjectName(QStringLiteral("apps-empty"));
    theme::setTextColor(_empty, theme::kMuted);
    c->addLayout(head);
    c->addWidget(_onlyText);
    c->addWidget(_hint);
    c->addWidget(_search);
    c->addWidget(_loading, 0, Qt::AlignHCenter);
    c->addWidget(_list);
    c->addWidget(_empty);
    setChild(inner);
}

void AppsPanel::retranslate() {
    _title->setText(kavro::tr("Программы", "Apps"));
    _addButton->setLabel(isWindows() ? kavro::tr("Добавить .exe", "Add .exe")
                                     : kavro::tr("Добавить программу", "Add program"));
    _onlyText->setText(kavro::tr(
        "В режиме «Только выбранное» на компьютере через VPN идут отмеченные сайты и адреса. "
        "Выбрать отдельные программы можно в режиме «Всё, кроме исключений» — они будут "
        "работать напрямую.",
        "In “Only selected” mode the computer sends only the listed sites and addresses through "
        "the VPN. To pick individual apps, use “Everything except exceptions” — they will "
        "connect directly."));
    _empty->setText(
        isWindows()
            ? kavro::tr("Ничего не найдено. Добавьте программу кнопкой «Добавить .exe».",
                        "Nothing found. Add the app with “Add .exe”.")
            : kavro::tr("Ничего не найдено. Добавьте программу кнопкой «Добавить программу».",
                        "Nothing found. Add the app with “Add program”."));
    _rowsStale = true; // the rows speak the language too
}

void AppsPanel::render(const RoutingSettings& settings,
                       const std::optional<QList<InstalledApp>>& installed,
                       const QHash<QString, InstalledApp>& extras) {
    const bool only = settings.mode == RoutingMode::only;
    const bool loadingApps = !installed.has_value();
    for (QWidget* part : {static_cast<QWidget*>(_addRing), static_cast<QWidget*>(_hint),
                          static_cast<QWidget*>(_search)})
        part->setVisible(!only);
    _onlyText->setVisible(only);
    QSet<QString> direct;
    for (const QString& path : settings.apps)
        direct.insert(path.toLower());
    _hint->setText(directHint(int(direct.size())));

    const int installedCount = installed ? int(installed->size()) : -1;
    if (_rowsStale || _rowsApps != settings.apps || _rowsInstalled != installedCount ||
        _rowsExtras != extras.size()) {
        _rowsStale = false;
        _rowsApps = settings.apps;
        _rowsInstalled = installedCount;
        _rowsExtras = int(extras.size());
        _model->setRows(appRows(settings.apps, installed, extras), direct);
    }
    _search->setHint(
        appSearchHint(loadingApps ? std::nullopt : std::optional<int>(_model->totalRows())));
    _loading->setVisible(!only && loadingApps);
    _listing = !only && !loadingApps;
    if (!_listing) {
        _list->setVisible(false);
        _empty->setVisible(false);
        return;
    }
    _showSearchResult();
}

void AppsPanel::_showSearchResult() {
    _model->setSearch(_searchText);
    if (!_listing)
        return;
    const bool any = _model->rowCount() > 0;
    _list->setVisible(any);
    _empty->setVisible(!any);
}

} // namespace kavro
