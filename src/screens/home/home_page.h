#pragma once

#include "account/account_models.h"
#include "screens/configs/config_issues.h"
#include "tunnel/models.h"

#include <QPointer>
#include <QWidget>
#include <array>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

class QTimer;
class QLabel;

namespace kavro {

class ConnectButton;
class HomeStatus;
class ConfigPicker;
class NoConfigsCard;
class MetricsRow;
class SpeedChart;
class SideColumn;
class KPage;
class KNotice;
class HomeColumns;

// Waits before the three attempts of the public-address lookup.
using IpRetryDelays = std::array<std::chrono::milliseconds, 3>;
inline constexpr IpRetryDelays kIpRetryDelays{
    std::chrono::milliseconds(0), std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)};

// The home section: connect button, status, picker, metrics, chart and the side panels. It
// reads the controllers' instances and holds only its own view state.
class HomePage : public QWidget {
    Q_OBJECT
public:
    enum class Layout { none, desktop, phone, firstRun };

    explicit HomePage(QWidget* parent = nullptr, IpRetryDelays ipDelays = kIpRetryDelays);
    ~HomePage() override;

    bool pickerOpen() const { return _pickerOpen; }
    const std::optional<IpInfo>& ipInfo() const { return _ipInfo; }
    bool ipLoading() const { return _ipLoading; }
    int ipGeneration() const { return _ipGeneration; }
    const std::optional<ConfigIssue>& importIssue() const { return _importIssue; }
    // What the first-run import reported (none clears it).
    void setImportIssue(std::optional<ConfigIssue> issue);

    Layout layoutMode() const { return _layout; }
    ConnectButton* connectButton() const { return _button; }
    HomeStatus* status() const { return _status; }
    ConfigPicker* picker() const { return _picker; }
    NoConfigsCard* noConfigsCard() const { return _noConfigs; }
    MetricsRow* metrics() const { return _metrics; }
    SpeedChart* chart() const { return _chart; }
    SideColumn* sideColumn() const { return _side; }
    // Phone first-run view only.
    class ImportPanel* importPanel() const {
        return _importPanel;
    }
    // Desktop only: whether the side column stands beside the centre column.
    bool sideBeside() const;

protected:
    void resizeEvent(QResizeEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void changeEvent(QEvent* e) override;

private:
    Layout _wantedLayout() const;
    void _onChange();
    QCoro::Task<> _loadIp();
    void _togglePicker();
    void _changeConfig();
    void _tick();
    void _render();
    void _build(Layout layout);
    QWidget* _buildDesktop();
    QWidget* _buildPhone();
    QWidget* _buildFirstRun();
    void _forgetParts();

    IpRetryDelays _ipDelays;
    bool _pickerOpen = false;
    std::optional<IpInfo> _ipInfo;
    bool _ipLoading = false;
    int _ipGeneration = 0;
    TunnelPhase _lastPhase;
    AccountStatus _lastStatus;
    std::optional<ConfigIssue> _importIssue;
    QTimer* _refresh;

    Layout _layout = Layout::none;
    QString _renderedLocale;
    QWidget* _root = nullptr;
    KPage* _page = nullptr;
    HomeColumns* _columns = nullptr;
    ConnectButton* _button = nullptr;
    HomeStatus* _status = nullptr;
    ConfigPicker* _picker = nullptr;
    NoConfigsCard* _noConfigs = nullptr;
    MetricsRow* _metrics = nullptr;
    SpeedChart* _chart = nullptr;
    SideColumn* _side = nullptr;
    // First-run view.
    QLabel* _firstTitle = nullptr;
    QLabel* _firstSubtitle = nullptr;
    KNotice* _issueNotice = nullptr;
    class ImportPanel* _importPanel = nullptr;
    class KButton* _buyLink = nullptr;
};

} // namespace kavro
