#pragma once

#include "desktop/win_apps.h"
#include "tunnel/models.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QBoxLayout;
class QLabel;
class QVBoxLayout;

namespace kavro {

class AppListModel;
class AppListView;
class CheckResult;
class FlowLayout;
class GlassPanel;
class KButton;
class KLoading;
class KNotice;
class KOverline;
class KPage;
class KSearchField;
class KTextField;
class KToggle;
class ModeCard;
class RuleChip;
class TunnelBackend;

// The system's file-open dialog, asked for one program; nothing when cancelled.
using ProgramPicker = std::function<std::optional<QString>(QWidget* parent, const QString& title)>;

// What goes through the tunnel: the three modes, the sites and programs that go around it (or
// through it), and how one site will open. Every change is sent to the tunnel service at once.
class DeskTunnelPage : public QWidget {
    Q_OBJECT
public:
    explicit DeskTunnelPage(QWidget* parent = nullptr);
    ~DeskTunnelPage() override;

    // Replaces the file dialog (tests); an empty function restores the system's.
    static void setProgramPicker(ProgramPicker picker);

    const std::optional<RoutingSettings>& settings() const { return _settings; }
    const std::optional<QList<InstalledApp>>& installedApps() const { return _installed; }
    const QHash<QString, InstalledApp>& describedExtras() const { return _extras; }
    const std::optional<QString>& pageError() const { return _pageError; }
    const std::optional<QString>& ruleError() const { return _ruleError; }
    const std::optional<RoutingStatus>& routingStatus() const { return _status; }
    const std::optional<RoutingVerdict>& verdict() const { return _verdict; }
    const std::optional<QString>& checkTarget() const { return _checkTarget; }
    bool checking() const { return _checking; }
    bool wide() const { return _wide; }
    // Saves still waiting for the service.
    int pendingSaves() const { return _pendingSaves; }

    // The parts, for tests and the benchmark.
    QList<ModeCard*> modeCards() const { return _modeCards; }
    KLoading* loading() const { return _loading; }
    KNotice* loadNotice() const { return _loadNotice; }
    KNotice* pageNotice() const { return _pageNotice; }
    KNotice* statusNotice() const { return _statusNotice; }
    QLabel* allText() const { return _allText; }
    GlassPanel* appsPanel() const { return _appsPanel; }
    QWidget* sideColumn() const { return _side; }
    KTextField* ruleInput() const { return _ruleInput; }
    KButton* addRuleButton() const { return _addRuleButton; }
    QLabel* ruleErrorLabel() const { return _ruleErrorLabel; }
    QList<RuleChip*> ruleChips() const { return _chips; }
    GlassPanel* presetsPanel() const { return _presets; }
    KToggle* lanToggle() const { return _lanToggle; }
    KButton* addExeButton() const { return _addExeButton; }
    QLabel* appsHint() const { return _appsHint; }
    KSearchField* appSearch() const { return _search; }
    AppListView* appList() const { return _list; }
    AppListModel* appModel() const { return _model; }
    QLabel* appsEmpty() const { return _appsEmpty; }
    KLoading* appsLoading() const { return _appsLoading; }
    QLabel* onlyModeText() const { return _onlyText; }
    GlassPanel* checkPanel() const { return _checkPanel; }
    KTextField* checkInput() const { return _checkInput; }
    KButton* checkButton() const { return _checkButton; }
    CheckResult* checkResult() const { return _result; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QCoro::Task<> _load();
    QCoro::Task<> _describeExtra(QStringList paths);
    QCoro::Task<bool> _save(RoutingSettings next);
    QCoro::Task<> _addRule();
    void _removeRule(const QString& rule);
    void _toggleLan(bool on);
    void _toggleApp(const QString& path, bool direct);
    QCoro::Task<> _addExe();
    QCoro::Task<> _runCheck(QString text);
    void _snack(const QString& text);
    static QString _errorText(const QString& code, const std::optional<QString>& owner = {});

    // Building once, then bringing every part up to date from the state.
    void _build();
    QWidget* _buildModes();
    QWidget* _buildSide();
    GlassPanel* _buildAppsPanel();
    GlassPanel* _buildCheckPanel();
    void _render();
    void _renderTexts();
    void _renderChips();
    void _renderApps();
    void _arrange();
    void _showSearchResult();
    QList<InstalledApp> _appRows() const;

    // State.
    std::optional<RoutingSettings> _settings;
    std::optional<QList<InstalledApp>> _installed;
    QHash<QString, InstalledApp> _extras; // by lower-cased path
    QString _searchText;
    std::optional<QString> _pageError;
    std::optional<QString> _ruleError;
    std::optional<RoutingStatus> _status;
    std::optional<RoutingVerdict> _verdict;
    std::optional<QString> _checkTarget;
    bool _checking = false;
    int _pendingSaves = 0;

    // Widgets, built once.
    bool _wide = false;
    bool _phone = false;
    bool _arranged = false;
    std::optional<RoutingMode> _arrangedMode;
    // What the apps list was last filled from.
    std::optional<QStringList> _rowsApps;
    int _rowsInstalled = -1;
    int _rowsExtras = -1;
    QString _rowsLocale;
    QStringList _shownRules;
    QString _shownLocale;
    KPage* _frame = nullptr;
    QWidget* _body = nullptr;
    KLoading* _loading = nullptr;
    KNotice* _loadNotice = nullptr;
    QWidget* _content = nullptr;
    QBoxLayout* _modesBox = nullptr;
    QList<ModeCard*> _modeCards;
    KNotice* _pageNotice = nullptr;
    KNotice* _statusNotice = nullptr;
    QLabel* _allText = nullptr;
    QWidget* _allHolder = nullptr;
    QVBoxLayout* _allLayout = nullptr;
    QWidget* _columns = nullptr;
    QBoxLayout* _columnsBox = nullptr;
    // Apps panel.
    GlassPanel* _appsPanel = nullptr;
    KOverline* _appsTitle = nullptr;
    KButton* _addExeButton = nullptr;
    QLabel* _appsHint = nullptr;
    KSearchField* _search = nullptr;
    KLoading* _appsLoading = nullptr;
    AppListModel* _model = nullptr;
    AppListView* _list = nullptr;
    QLabel* _appsEmpty = nullptr;
    QLabel* _onlyText = nullptr;
    // Side column.
    QWidget* _side = nullptr;
    QVBoxLayout* _sideLayout = nullptr;
    KOverline* _rulesTitle = nullptr;
    QLabel* _rulesExplain = nullptr;
    KTextField* _ruleInput = nullptr;
    KButton* _addRuleButton = nullptr;
    QLabel* _ruleErrorLabel = nullptr;
    QWidget* _chipsHolder = nullptr;
    FlowLayout* _chipsFlow = nullptr;
    QList<RuleChip*> _chips;
    GlassPanel* _presets = nullptr;
    KOverline* _presetsTitle = nullptr;
    QLabel* _lanTitle = nullptr;
    QLabel* _lanNote = nullptr;
    KToggle* _lanToggle = nullptr;
    // Check panel.
    GlassPanel* _checkPanel = nullptr;
    KOverline* _checkTitle = nullptr;
    KTextField* _checkInput = nullptr;
    KButton* _checkButton = nullptr;
    CheckResult* _result = nullptr;
};

// The shell's entry for the Tunnel section.
class TunnelPage : public QWidget {
    Q_OBJECT
public:
    explicit TunnelPage(QWidget* parent = nullptr);
    DeskTunnelPage* desk() const { return _desk; }

private:
    DeskTunnelPage* _desk;
};

} // namespace kavro
