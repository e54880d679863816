#include "screens/configs/import_panel.h"

#include "screens/configs/config_text.h"

#include "account/account_controller.h"
#include "core/app_log.h"
#include "core/app_settings.h"
#include "core/l10n.h"
#include "screens/configs/drop_zone.h"
#include "screens/configs/import_dialogs.h"
#include "screens/configs/import_steps.h"
#include "tunnel/vpn_controller.h"
#include "ui/controls.h"
#include "ui/file_dialog.h"
#include "ui/flow_layout.h"
#include "ui/glass_panel.h"
#include "ui/m_button.h"
#include "ui/mobile.h"
#include "ui/painters.h"

#include <QClipboard>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace kavro {

using namespace theme;

namespace {

FileChooser& fileChooser() {
    static FileChooser chooser;
    return chooser;
}

QrScanner& qrScanner() {
    static QrScanner scanner;
    return scanner;
}

QCoro::Task<std::optional<QString>> systemFileChooser(QWidget* parent, QString title) {
    // Single selection, one extension; the platform's own dialog where it has one.
    const QString path = askForExistingFile(parent, title,
                                            kavro::tr(QStringLiteral("Конфигурация (*.conf)"),
                                                      QStringLiteral("Configuration (*.conf)")));
    if (path.isEmpty())
        co_return std::nullopt;
    co_return path;
}

// Nothing shows an action's unexpected failure: it ends the action, and the app log keeps it.
QCoro::Task<> quietly(QCoro::Task<> task) {
    return logged(QStringLiteral("import"), std::move(task));
}

AccountStatus accountStatus() {
    const AccountController* account = AccountController::instance();
    return account ? account->status() : AccountStatus::unknown;
}

} // namespace

void setFileChooser(FileChooser chooser) {
    fileChooser() = std::move(chooser);
}

void setQrScanner(QrScanner scanner) {
    qrScanner() = std::move(scanner);
}

// ---- ImportPanel ----

ImportPanel::ImportPanel(bool firstRun, IssueHandler onIssue, QWidget* parent)
    : QWidget(parent), _firstRun(firstRun), _onIssue(std::move(onIssue)),
      _outer(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("import-panel"));
    _outer->setContentsMargins(0, 0, 0, 0);
    if (AccountController* account = AccountController::instance())
        connect(account, &AccountController::changed, this, &ImportPanel::_render);
    connect(AppSettings::instance(), &AppSettings::changed, this, &ImportPanel::_render);
    _render();
}

QAbstractButton* ImportPanel::button(const QString& tag) const {
    for (const ActionButton& b : _buttons)
        if (b.tag == tag)
            return b.button;
    return nullptr;
}

void ImportPanel::setDragHover(bool hover) {
    _dragHover = hover;
    if (_dropZone)
        _dropZone->setHover(hover);
}

void ImportPanel::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    _render();
}

void ImportPanel::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    _render();
}

void ImportPanel::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::LanguageChange)
        _build(_layout);
}

ImportPanel::Layout ImportPanel::_wantedLayout() const {
    if (_firstRun)
        return Layout::firstRun;
    return isPhone(window()->width()) ? Layout::phone : Layout::desktop;
}

void ImportPanel::_issue(std::optional<ConfigIssue> issue) {
    if (auto handler = _onIssue)
        handler(std::move(issue));
}

void ImportPanel::_issue(const QString& ru, const QString& en) {
    _issue(ConfigIssue{kavro::tr(ru, en), false});
}

void ImportPanel::_render() {
    const Layout wanted = _wantedLayout();
    if (wanted != _layout)
        _build(wanted);
    else
        _retranslate();
    _refreshButtons();
}

ImportPanel::ActionButton ImportPanel::_action(QAbstractButton* button, const QString& tag,
                                               std::function<void()> run,
                                               const QString& objectName) {
    button->setObjectName(objectName);
    return {button, tag, std::move(run)};
}

void ImportPanel::_build(Layout layout) {
    _buttons.clear();
    _title = _dropTitle = _dropHint = nullptr;
    _dropZone = nullptr;
    if (_content) {
        _content->hide();
        _content->deleteLater();
    }
    _layout = layout;
    switch (layout) {
    case Layout::firstRun:
        _content = _buildFirstRun();
        break;
    case Layout::phone:
        _content = _buildPhone();
        break;
    default:
        _content = _buildDesktop();
        break;
    }
    _outer->addWidget(_content);
    _retranslate();
    _refreshButtons();
}

QWidget* ImportPanel::_buildFirstRun() {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    const bool signedIn = accountStatus() == AccountStatus::signedIn;
    auto* account = new MButton;
    account->setPrimary(true);
    account->setIcon(Icon::login);
    _buttons << _action(account, QStringLiteral("id"),
                        signedIn ? std::function<void()>([this] { quietly(_kavroId()); })
                                 : std::function<void()>([this] { quietly(_signInOnly()); }),
                        QStringLiteral("first-signin"));
    auto* file = new MButton({}, {}, Icon::upload);
    _buttons << _action(
        file, QStringLiteral("file"), [this] { quietly(_pick()); }, QStringLiteral("first-file"));
    auto* key = new MButton({}, {}, Icon::paste);
    _buttons << _action(
        key, QStringLiteral("paste"), [this] { quietly(_paste()); }, QStringLiteral("first-key"));
    for (QWidget* b :
         {static_cast<QWidget*>(account), static_cast<QWidget*>(file), static_cast<QWidget*>(key)})
        column->addWidget(b);
    return body;
}

QWidget* ImportPanel::_buildPhone() {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    _title = makeLabel({}, kSectionTitle);
    column->addWidget(_title);
    auto* file = new MButton({}, {}, Icon::upload);
    _buttons << _action(
        file, QStringLiteral("file"), [this] { quietly(_pick()); }, QStringLiteral("import-file"));
    auto* paste = new MButton({}, {}, Icon::paste);
    _buttons << _action(
        paste, QStringLiteral("paste"), [this] { quietly(_paste()); },
        QStringLiteral("import-paste"));
    auto* id = new MButton({}, {}, Icon::plus);
    id->setPrimary(true);
    _buttons << _action(
        id, QStringLiteral("id"), [this] { quietly(_kavroId()); },
        QStringLiteral("import-kavro-id"));
    for (QWidget* b :
         {static_cast<QWidget*>(file), static_cast<QWidget*>(paste), static_cast<QWidget*>(id)})
        column->addWidget(b);
    auto* panel = new GlassPanel(body);
    panel->setPadding(panelPadding(true));
    panel->setColor(phoneGlassFill(true));
    return panel;
}

QWidget* ImportPanel::_buildDesktop() {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    _title = makeLabel({}, kSectionTitle);
    column->addWidget(_title);

    _dropZone = new DropZone(this);
    _dropZone->setHover(_dragHover);
    auto* zone = new QVBoxLayout(_dropZone);
    zone->setContentsMargins(20, 24, 20, 20);
    zone->setSpacing(8);
    zone->addWidget(new KIconView(Icon::arrowDown, color(kPink), 28), 0, Qt::AlignHCenter);
    _dropTitle = makeLabel({}, kBodyStrong);
    _dropHint = makeLabel({}, kCaption);
    for (QLabel* l : {_dropTitle, _dropHint}) {
        l->setAlignment(Qt::AlignHCenter);
        zone->addWidget(l);
    }
    zone->addSpacing(6);
    auto* row = new FlowLayout(nullptr, 8);
    row->setAlignment(Qt::AlignHCenter);
    const auto glass = [&](Icon icon, const QString& tag, std::function<void()> run,
                           const QString& name) {
        auto* b = new KButton({}, {}, KButtonKind::glass);
        b->setCompact(true);
        b->setIcon(icon);
        row->addWidget(b);
        _buttons << _action(b, tag, std::move(run), name);
    };
    glass(
        Icon::upload, QStringLiteral("file"), [this] { quietly(_pick()); },
        QStringLiteral("import-file"));
    glass(
        Icon::paste, QStringLiteral("paste"), [this] { quietly(_paste()); },
        QStringLiteral("import-paste"));
    glass(
        Icon::qr, QStringLiteral("qr"), [this] { quietly(_qr()); }, QStringLiteral("import-qr"));
    zone->addLayout(row);
    column->addWidget(_dropZone);

    auto* id = new KButton({}, {}, KButtonKind::primary);
    id->setIcon(Icon::plus);
    _buttons << _action(
        id, QStringLiteral("id"), [this] { quietly(_kavroId()); },
        QStringLiteral("import-kavro-id"));
    column->addWidget(id);
    auto* panel = new GlassPanel(body);
    panel->setPadding(panelPadding(false));
    return panel;
}

void ImportPanel::_retranslate() {
    const auto t = [](const char* ru, const char* en) {
        return kavro::tr(QString::fromUtf8(ru), QString::fromUtf8(en));
    };
    if (_title)
        _title->setText(t("Добавить конфигурацию", "Add a configuration"));
    if (_dropTitle) {
        _dropTitle->setText(t("Перетащите файл .conf сюда", "Drop a .conf file here"));
        _dropHint->setText(t("или выберите другой способ ниже", "or pick another way below"));
        _dropZone->setAccessibleName(_dropTitle->text());
    }
    const bool signedIn = accountStatus() == AccountStatus::signedIn;
    for (const ActionButton& b : _buttons) {
        QString label;
        if (b.tag == QLatin1String("file"))
            label = _layout == Layout::firstRun ? t("Импортировать файл", "Import a file")
                                                : t("Выбрать файл", "Choose file");
        else if (b.tag == QLatin1String("paste"))
            label = _layout == Layout::firstRun ? t("Вставить ключ", "Paste a key")
                                                : t("Вставить ключ vpn://", "Paste vpn:// key");
        else if (b.tag == QLatin1String("qr"))
            label = t("QR с экрана", "QR from screen");
        else if (_layout == Layout::firstRun && !signedIn)
            label = t("Войти через Kavro ID", "Sign in with Kavro ID");
        else if (_layout == Layout::firstRun)
            label = t("Создать конфиг через Kavro ID", "New config with Kavro ID");
        else
            label = t("Новый конфиг через Kavro ID", "New config with Kavro ID");
        if (auto* k = qobject_cast<KButton*>(b.button))
            k->setLabel(label);
        else if (auto* m = qobject_cast<MButton*>(b.button))
            m->setLabel(label);
    }
    // The first-run account button changes its action with the sign-in state.
    if (_layout == Layout::firstRun) {
        for (ActionButton& b : _buttons)
            if (b.tag == QLatin1String("id"))
                b.run = signedIn ? std::function<void()>([this] { quietly(_kavroId()); })
                                 : std::function<void()>([this] { quietly(_signInOnly()); });
    }
}

void ImportPanel::_refreshButtons() {
    for (const ActionButton& b : _buttons) {
        const bool busy = _busy == b.tag;
        const std::function<void()> run = _busy ? std::function<void()>() : b.run;
        if (auto* k = qobject_cast<KButton*>(b.button)) {
            k->setOnPressed(run);
            k->setBusy(busy);
        } else if (auto* m = qobject_cast<MButton*>(b.button)) {
            m->setAction(run);
            m->setBusy(busy);
        }
    }
}

// ---- The actions ----

template <typename... Params, typename... Args>
QCoro::Task<> ImportPanel::_guard(const char* tag, QCoro::Task<> (ImportPanel::*action)(Params...),
                                  Args... args) {
    if (_busy)
        co_return;
    QPointer<ImportPanel> self(this);
    _issue(std::nullopt);
    if (!self)
        co_return;
    _busy = QString::fromLatin1(tag);
    _render();
    std::exception_ptr failure;
    try {
        co_await (this->*action)(args...);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        self->_busy.reset();
        self->_render();
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> ImportPanel::_pick() {
    co_await _guard("file", &ImportPanel::_pickBody);
}

QCoro::Task<> ImportPanel::_pickBody() {
    QPointer<ImportPanel> self(this);
    const FileChooser chooser = fileChooser() ? fileChooser() : systemFileChooser;
    const QString title =
        kavro::tr(QStringLiteral("Выберите файл .conf"), QStringLiteral("Choose a .conf file"));
    const std::optional<QString> path = co_await chooser(this, title);
    if (!path || path->isEmpty() || !self)
        co_return;
    const QString fileName = QFileInfo(*path).fileName();
    co_await _readPath(*path, fileName);
}

QCoro::Task<> ImportPanel::_drop(QList<QUrl> urls) {
    setDragHover(false);
    if (urls.isEmpty() || !urls.front().isLocalFile())
        co_return;
    const QString path = urls.front().toLocalFile();
    co_await _guard("drop", &ImportPanel::_readPath, path, QFileInfo(path).fileName());
}

QCoro::Task<> ImportPanel::_readPath(QString path, QString fileName) {
    const std::variant<QString, ConfigIssue> read = readConfigFile(path, fileName);
    if (const auto* problem = std::get_if<ConfigIssue>(&read)) {
        _issue(*problem);
        co_return;
    }
    co_await _fromFile(fileName, std::get<QString>(read));
}

QCoro::Task<> ImportPanel::_fromFile(QString fileName, QString text) {
    co_await _import(text, nameFromFileName(fileName), false);
}

QCoro::Task<> ImportPanel::_import(QString text, std::optional<QString> name, bool preview) {
    const std::variant<AwgConf, ConfigIssue> checked = checkedConfig(text);
    if (const auto* problem = std::get_if<ConfigIssue>(&checked)) {
        _issue(*problem);
        co_return;
    }
    const AwgConf conf = std::get<AwgConf>(checked);

    // The panel may leave the screen while the preview is open (the window changes layout):
    // a confirmed import still goes ahead, and its outcome is told on the window instead.
    QPointer<ImportPanel> self(this);
    QPointer<QWidget> window = this->window();
    if (preview) {
        // See CONTRIBUTING.md, "Coroutines".
        const KDialogBuilder builder = [conf](KDialogHandle handle) {
            return new PreviewDialog(conf, handle);
        };
        const std::optional<QVariant> result = co_await showKDialog(this, builder, 480);
        if (!result)
            co_return;
        const QString typed = result->toString();
        if (!typed.isEmpty())
            name = typed;
    }

    VpnController* vpn = VpnController::instance();
    try {
        const QString trimmed = text.trimmed();
        const ConfigMeta stored = co_await vpn->import(trimmed, name);
        vpn->refreshPings();
        if (QWidget* where = self ? static_cast<QWidget*>(self) : window.data())
            showKToast(where, kavro::tr(QStringLiteral("Конфигурация «%1» добавлена"),
                                        QStringLiteral("Config “%1” added"))
                                  .arg(stored.name));
    } catch (const BackendException& e) {
        if (self)
            self->_issue(issueFromBackend(e));
        else if (window)
            showKToast(window, issueFromBackend(e).message, true);
    }
}

QCoro::Task<> ImportPanel::_paste() {
    co_await _guard("paste", &ImportPanel::_pasteBody);
}

QCoro::Task<> ImportPanel::_pasteBody() {
    const std::variant<QString, ConfigIssue> pasted =
        pastedConfig(QGuiApplication::clipboard()->text());
    if (const auto* problem = std::get_if<ConfigIssue>(&pasted)) {
        _issue(*problem);
        co_return;
    }
    co_await _import(std::get<QString>(pasted), std::nullopt, true);
}

QCoro::Task<> ImportPanel::_qr() {
    co_await _guard("qr", &ImportPanel::_qrBody);
}

QCoro::Task<> ImportPanel::_qrBody() {
    QPointer<ImportPanel> self(this);
    const QrScanner scanner = qrScanner() ? qrScanner() : scanScreenQr;
    const ScreenQrResult result = co_await scanner();
    if (!self)
        co_return;
    if (!result.text) {
        if (result.reason == std::optional<QString>(QStringLiteral("unsupported")))
#ifdef Q_OS_WIN
            _issue(QStringLiteral("Снимок экрана доступен только в Windows"),
                   QStringLiteral("Screen capture is only available on Windows"));
#else
            _issue(QStringLiteral("Снимок экрана работает только в сеансе X11"),
                   QStringLiteral("Screen capture needs an X11 session"));
#endif
        else
            _issue(QStringLiteral("QR-код на экране не найден. Откройте его целиком в видимой "
                                  "части экрана и повторите"),
                   QStringLiteral("No QR code found on screen. Show it fully in the visible "
                                  "area and try again"));
        co_return;
    }
    const QString text = result.text->trimmed();
    if (!looksLikeConfig(text)) {
        _issue(QStringLiteral("QR-код найден, но это не конфигурация VPN"),
               QStringLiteral("A QR code was found, but it is not a VPN config"));
        co_return;
    }
    co_await _import(text, std::nullopt, true);
}

QCoro::Task<> ImportPanel::_signInOnly() {
    co_await _guard("id", &ImportPanel::_signInBody);
}

QCoro::Task<> ImportPanel::_signInBody() {
    QPointer<ImportPanel> self(this);
    AccountController* account = AccountController::instance();
    if (!account)
        co_return;
    co_await account->signIn();
    const std::optional<QString> error = account->error();
    if (self && account->status() != AccountStatus::signedIn && error &&
        *error != QLatin1String("cancelled"))
        self->_issue(issueFromAccount(*error));
}

QCoro::Task<> ImportPanel::_kavroId() {
    co_await _guard("id", &ImportPanel::_kavroIdBody);
}

QCoro::Task<> ImportPanel::_kavroIdBody() {
    QPointer<ImportPanel> self(this);
    AccountController* account = AccountController::instance();
    if (!account)
        co_return;
    if (account->status() != AccountStatus::signedIn) {
        co_await account->signIn();
        if (account->status() != AccountStatus::signedIn) {
            if (self)
                self->_issue(
                    issueFromAccount(account->error().value_or(QStringLiteral("unknown"))));
            co_return;
        }
    }
    CountryMap countries;
    try {
        countries = co_await account->countries();
    } catch (...) {
        countries.clear(); // only "any country" is offered then
    }
    if (!self)
        co_return;
    // See CONTRIBUTING.md, "Coroutines".
    const KDialogBuilder builder = [countries](KDialogHandle handle) {
        return new NewConfigDialog(countries, handle);
    };
    const std::optional<QVariant> answer = co_await showKDialog(this, builder, 480);
    const std::optional<NewConfigChoice> choice = NewConfigDialog::choiceFrom(answer);
    if (!choice || !self)
        co_return;
    const bool created = co_await account->createDeviceConfig(choice->country, choice->name);
    VpnController* vpn = VpnController::instance();
    co_await vpn->reload();
    if (created) {
        vpn->refreshPings();
        if (self)
            showKToast(self, kavro::tr(QStringLiteral("Конфигурация «%1» создана"),
                                       QStringLiteral("Config “%1” created"))
                                 .arg(choice->name));
    } else if (self) {
        self->_issue(issueFromAccount(account->error().value_or(QStringLiteral("unknown"))));
    }
}

} // namespace kavro
