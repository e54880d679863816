#pragma once

#include "desktop/win_apps.h"
#include "tunnel/models.h"

#include <QHash>
#include <QList>
#include <QWidget>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QBoxLayout;
class QLabel;
class QVBoxLayout;

namespace kavro {

class AppsPanel;
class CheckPanel;
class KLoading;
class KNotice;
class KPage;
class ModeCard;
class PresetsPanel;
class SitesPanel;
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
    void _render();
    void _renderTexts();
    void _arrange();

    // State.
    std::optional<RoutingSettings> _settings;
    std::optional<QList<InstalledApp>> _installed;
    QHash<QString, InstalledApp> _extras; // by lower-cased path
    std::optional<QString> _pageError;
    std::optional<QString> _ruleError;
    std::optional<RoutingStatus> _status;
    std::optional<RoutingVerdict> _verdict;
    std::optional<QString> _checkTarget;
    bool _checking = false;
    int _pendingSaves = 0;

    // How the parts are laid out and in which language they were last written.
    bool _wide = false;
    bool _phone = false;
    bool _arranged = false;
    std::optional<RoutingMode> _arrangedMode;
    QString _shownLocale;

    // Parts, built once. Tests find them by their object names.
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
    QVBoxLayout* _allLayout = nullptr;
    QWidget* _allHolder = nullptr;
    QWidget* _columns = nullptr;
    QBoxLayout* _columnsBox = nullptr;
    AppsPanel* _appsPanel = nullptr;
    QWidget* _side = nullptr;
    QVBoxLayout* _sideLayout = nullptr;
    SitesPanel* _sitesPanel = nullptr;
    PresetsPanel* _presetsPanel = nullptr;
    CheckPanel* _checkPanel = nullptr;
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
