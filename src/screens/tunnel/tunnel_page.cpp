#include "screens/tunnel/tunnel_page.h"

#include "core/app_log.h"
#include "core/l10n.h"
#include "screens/tunnel/side_panels.h"
#include "screens/tunnel/tunnel_text.h"
#include "tunnel/vpn_controller.h"
#include "ui/dialogs.h"
#include "ui/file_dialog.h"

#include <QPointer>
#include <QVBoxLayout>

namespace kavro {

namespace {

ProgramPicker& programPicker() {
    static ProgramPicker picker;
    return picker;
}

std::optional<QString> systemProgramPicker(QWidget* parent, const QString& title) {
#ifdef Q_OS_WIN
    const QString filter = QStringLiteral("*.exe");
#else
    const QString filter; // programs on Linux carry no extension
#endif
    const QString path = askForExistingFile(parent, title, filter);
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

// The service as the screen reaches it; failing like a stopped service when there is none.
TunnelBackend& backend() {
    VpnController* vpn = VpnController::instance();
    if (!vpn || !vpn->backend())
        throw BackendException(QStringLiteral("unavailable"),
                               QStringLiteral("KavroVPN service is not running"));
    return *vpn->backend();
}

// Removes every entry equal to `path` without regard to letter case.
QStringList withoutPath(QStringList paths, const QString& path) {
    paths.removeIf([&](const QString& p) { return p.compare(path, Qt::CaseInsensitive) == 0; });
    return paths;
}

} // namespace

void DeskTunnelPage::setProgramPicker(ProgramPicker picker) {
    programPicker() = std::move(picker);
}

DeskTunnelPage::DeskTunnelPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("tunnel-page"));
    if (VpnController* vpn = VpnController::instance(); vpn && vpn->backend()) {
        _status = vpn->backend()->lastRoutingStatus();
        // The connection ends with this screen.
        connect(vpn->backend(), &TunnelBackend::routingStatus, this,
                [this](const RoutingStatus& status) {
                    _status = status;
                    _render();
                });
    }
    _build();
    _render();
    _load();
}

DeskTunnelPage::~DeskTunnelPage() = default;

QString DeskTunnelPage::_errorText(const QString& code, const std::optional<QString>& owner) {
    return routingErrorText(code, owner);
}

QCoro::Task<> DeskTunnelPage::_load() {
    QPointer<DeskTunnelPage> self(this);
    try {
        RoutingSettings settings = co_await backend().getRouting();
        if (!self)
            co_return;
        _settings = settings;
        _render();
    } catch (const BackendException& e) {
        if (!self)
            co_return;
        _pageError = e.code;
        _render();
    }
    QList<InstalledApp> installed;
    try {
        installed = co_await WinApps::list();
    } catch (...) {
        installed.clear(); // no list of programs: the direct paths still show
        AppLog::failure(QStringLiteral("tunnel.apps"), std::current_exception());
    }
    if (!self)
        co_return;
    _installed = installed;
    _render();
    if (_settings)
        co_await _describeExtra(_settings->apps);
}

QCoro::Task<> DeskTunnelPage::_describeExtra(QStringList paths) {
    QPointer<DeskTunnelPage> self(this);
    for (const QString& path : paths) {
        if (!self)
            co_return;
        const QString key = path.toLower();
        if (_extras.contains(key))
            continue;
        bool installed = false;
        for (const InstalledApp& app : _installed.value_or(QList<InstalledApp>()))
            installed = installed || app.path.compare(path, Qt::CaseInsensitive) == 0;
        if (installed)
            continue;
        InstalledApp described;
        try {
            described = co_await WinApps::describe(path);
        } catch (...) {
            described = {path, WinApps::exeLabel(path), {}};
            AppLog::failure(QStringLiteral("tunnel.describe"), std::current_exception());
        }
        if (!self)
            co_return;
        _extras.insert(key, described);
        _render();
    }
}

QCoro::Task<bool> DeskTunnelPage::_save(RoutingSettings next) {
    QPointer<DeskTunnelPage> self(this);
    _settings = next;
    _pageError.reset();
    ++_pendingSaves;
    _render();
    std::optional<BackendException> failure;
    try {
        co_await backend().setRouting(next);
        RoutingSettings answered = co_await backend().getRouting();
        if (!self)
            co_return true;
        --_pendingSaves;
        _settings = answered;
        _render();
        if (_checkTarget)
            _runCheck(*_checkTarget); // the result box follows the new settings
        co_return true;
    } catch (const BackendException& e) {
        failure = e;
    }
    std::optional<RoutingSettings> current;
    try {
        current = co_await backend().getRouting();
    } catch (const BackendException&) {
        current.reset(); // the changed settings stay on screen
    }
    if (!self)
        co_return false;
    --_pendingSaves;
    if (current)
        _settings = current;
    const std::optional<Json>& details = failure->details;
    if (details && details->is_object() && details->contains("rule") &&
        (*details)["rule"].is_string())
        _ruleError =
            rejectedRuleText(QString::fromStdString((*details)["rule"].get<std::string>()));
    else
        _pageError = failure->code;
    _render();
    co_return false;
}

QCoro::Task<> DeskTunnelPage::_addRule() {
    QPointer<DeskTunnelPage> self(this);
    const QString rule = _sitesPanel->typedRule().trimmed();
    if (rule.isEmpty() || !_settings)
        co_return;
    _ruleError.reset();
    QStringList rules = _settings->rules;
    rules.append(ruleForService(rule));
    const bool saved = co_await _save(_settings->copyWith({}, {}, rules));
    if (saved && self)
        _sitesPanel->clearTypedRule();
}

void DeskTunnelPage::_removeRule(const QString& rule) {
    if (!_settings)
        return;
    QStringList rules = _settings->rules;
    rules.removeOne(rule);
    _save(_settings->copyWith({}, {}, rules));
}

void DeskTunnelPage::_toggleLan(bool on) {
    if (!_settings)
        return;
    QStringList sets = _settings->sets;
    sets.removeOne(QStringLiteral("lan"));
    if (on)
        sets.append(QStringLiteral("lan"));
    _save(_settings->copyWith({}, {}, {}, sets));
}

void DeskTunnelPage::_toggleApp(const QString& path, bool direct) {
    if (!_settings)
        return;
    QStringList apps = withoutPath(_settings->apps, path);
    if (direct)
        apps.append(path);
    _save(_settings->copyWith({}, apps));
}

QCoro::Task<> DeskTunnelPage::_addExe() {
    QPointer<DeskTunnelPage> self(this);
    const QString title =
        kavro::tr("Программа, которая будет работать напрямую", "App that will connect directly");
    const ProgramPicker pick = programPicker() ? programPicker() : systemProgramPicker;
    const std::optional<QString> path = pick(this, title);
    if (!self || !path || path->isEmpty() || !_settings)
        co_return;
    const QStringList added{*path};
    co_await _describeExtra(added);
    if (self)
        _toggleApp(*path, true);
}

QCoro::Task<> DeskTunnelPage::_runCheck(QString text) {
    QPointer<DeskTunnelPage> self(this);
    const QString host = text.trimmed();
    if (host.isEmpty())
        co_return;
    _checking = true;
    _render();
    try {
        RoutingVerdict verdict = co_await backend().explain(ruleForService(host));
        if (!self)
            co_return;
        _verdict = verdict;
        _checkTarget = host;
    } catch (const BackendException& e) {
        if (!self)
            co_return;
        _verdict.reset();
        _checkTarget.reset();
        _snack(e.code == QLatin1String("bad_args")
                   ? kavro::tr("Не похоже на адрес сайта или IP", "Not a site address or IP")
                   : _errorText(e.code));
    }
    _checking = false;
    _render();
}

void DeskTunnelPage::_snack(const QString& text) {
    showKToast(this, text, true);
}

// ---- the shell's entry

TunnelPage::TunnelPage(QWidget* parent) : QWidget(parent), _desk(new DeskTunnelPage) {
    setObjectName(QStringLiteral("tunnel-section"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_desk);
}

} // namespace kavro
