#include "screens/configs/config_details.h"

#include "account/account_controller.h"
#include "core/app_settings.h"
#include "core/l10n.h"
#include "screens/common/format.h"
#include "screens/configs/config_card.h"
#include "screens/configs/config_issues.h"
#include "screens/configs/config_text.h"
#include "screens/configs/detail_row.h"
#include "tunnel/vpn_controller.h"
#include "ui/box_layout.h"
#include "ui/controls.h"
#include "ui/elided_label.h"
#include "ui/flow_layout.h"
#include "ui/k_text_field.h"
#include "ui/mobile.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

namespace kavro {

using namespace theme;

namespace {

std::optional<ConfigMeta> configById(const QString& id) {
    for (const ConfigMeta& c : VpnController::instance()->configs())
        if (c.id == id)
            return c;
    return std::nullopt;
}

} // namespace

QCoro::Task<> showConfigDetails(QWidget* context, QString configId) {
    const KDialogBuilder build = [configId](KDialogHandle handle) {
        return new ConfigDetails(configId, handle);
    };
    if (isPhone(context->window()->width()))
        co_await showKSheet(context, build);
    else
        co_await showKDialog(context, build, 520);
}

ConfigDetails::ConfigDetails(QString configId, KDialogHandle handle, QWidget* parent)
    : QWidget(parent), _id(std::move(configId)), _handle(handle), _body(new QWidget(this)),
      _flag(new FlagCircle), _nameBlock(new QWidget), _name(makeElidedLabel({}, kSectionTitle)),
      _version(new KBadge), _connected(new KBadge({}, KBadgeTone::ok)),
      _pencil(new KIconButton(Icon::edit, [this] { startEditing(); })), _editBlock(new QWidget),
      _field(new KTextField({}, kConfigNameLimit)),
      _save(new KButton(
          {}, [this] { _rename(); }, KButtonKind::primary)),
      _cancel(new KIconButton(Icon::close, [this] { cancelEditing(); })),
      _warning(makeLabel({}, kBody)), _server(new DetailRow), _country(new DetailRow),
      _protocol(new DetailRow), _term(new DetailRow), _source(new DetailRow),
      _address(new DetailRow), _response(new DetailRow), _errorLabel(makeLabel({}, kBody)),
      _checkButton(new KButton(
          {}, [this] { _check(); }, KButtonKind::glass)),
      _deleteButton(new KButton(
          {}, [this] { _delete(); }, KButtonKind::dangerText)),
      _closeButton(new KButton(
          {}, [this] { _handle.close(); }, KButtonKind::ghost)) {
    setObjectName(QStringLiteral("config-details"));
    _name->setObjectName(QStringLiteral("details-name"));
    _field->setObjectName(QStringLiteral("details-rename-field"));
    _save->setObjectName(QStringLiteral("details-save"));
    _pencil->setObjectName(QStringLiteral("details-rename"));
    _cancel->setObjectName(QStringLiteral("details-cancel-rename"));
    _checkButton->setObjectName(QStringLiteral("details-check"));
    _deleteButton->setObjectName(QStringLiteral("details-delete"));
    _closeButton->setObjectName(QStringLiteral("details-close"));
    _response->setObjectName(QStringLiteral("details-response"));
    _errorLabel->setObjectName(QStringLiteral("details-error"));
    _save->setCompact(true);
    _checkButton->setIcon(Icon::timer);
    _deleteButton->setIcon(Icon::trash);
    _deleteButton->setMinimumHeight(44);
    _field->setOnSubmit([this] { _rename(); });
    setTextColor(_warning, kWarning);
    setTextColor(_errorLabel, kDanger);

    auto* badges = rowLayout(8);
    badges->addWidget(_version);
    badges->addWidget(_connected);
    badges->addStretch(1);
    auto* nameColumn = new QVBoxLayout(_nameBlock);
    nameColumn->setContentsMargins(0, 0, 0, 0);
    nameColumn->setSpacing(6);
    nameColumn->addWidget(_name);
    nameColumn->addLayout(badges);
    auto* edit = rowLayout(8);
    _editBlock->setLayout(edit);
    edit->addWidget(_field, 1);
    edit->addWidget(_save);
    edit->addWidget(_cancel);

    auto* header = rowLayout(14);
    header->addWidget(_flag, 0, Qt::AlignTop);
    header->addWidget(_nameBlock, 1);
    header->addWidget(_editBlock, 1);
    header->addWidget(_pencil, 0, Qt::AlignTop);

    auto* buttons = new FlowLayout(nullptr, 8);
    buttons->setAlignment(Qt::AlignRight);
    buttons->addWidget(_checkButton);
    buttons->addWidget(_deleteButton);
    buttons->addWidget(_closeButton);

    auto* column = new QVBoxLayout(_body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addLayout(header);
    column->addWidget(_warning);
    auto* rows = new QVBoxLayout;
    rows->setSpacing(0);
    for (DetailRow* r : {_server, _country, _protocol, _term, _source, _address, _response})
        rows->addWidget(r);
    column->addLayout(rows);
    column->addWidget(_errorLabel);
    column->addSpacing(4);
    column->addLayout(buttons);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(_body);

    connect(VpnController::instance(), &VpnController::changed, this, &ConfigDetails::_render);
    connect(AppSettings::instance(), &AppSettings::changed, this, &ConfigDetails::_render);
    _render();
}

void ConfigDetails::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::LanguageChange)
        _render();
}

void ConfigDetails::startEditing() {
    const std::optional<ConfigMeta> config = configById(_id);
    _field->setText(config ? config->name : QString());
    _editing = true;
    _error.reset();
    _render();
    _field->setFocus(Qt::OtherFocusReason);
    _field->lineEdit()->selectAll();
}

void ConfigDetails::cancelEditing() {
    _editing = false;
    _render();
}

QString ConfigDetails::_responseText() const {
    if (_checking)
        return kavro::tr(QStringLiteral("Проверяем…"), QStringLiteral("Checking…"));
    if (!_checked)
        return QStringLiteral("—");
    if (!_checkResult)
        return kavro::tr(QStringLiteral("нет ответа"), QStringLiteral("no response"));
    return pingText(*_checkResult);
}

void ConfigDetails::_render() {
    const std::optional<ConfigMeta> config = configById(_id);
    _present = config.has_value();
    _body->setVisible(_present);
    if (!config) {
        // Removed elsewhere meanwhile: only a blank space remains until the user closes.
        setFixedHeight(80);
        return;
    }
    setMinimumHeight(0);
    setMaximumHeight(QWIDGETSIZE_MAX);
    const ConfigMeta& c = *config;
    const TunnelState& state = VpnController::instance()->state();
    const bool connected = state.configId == c.id && state.phase == TunnelPhase::on;

    _flag->setLabel(flagLabel(c));
    _name->setText(c.name);
    _version->setLabel(versionLabel(c.version));
    _connected->setLabel(kavro::tr(QStringLiteral("Подключено"), QStringLiteral("Connected")));
    _connected->setVisible(connected);
    _nameBlock->setVisible(!_editing);
    _pencil->setVisible(!_editing);
    _editBlock->setVisible(_editing);
    _pencil->setTooltip(kavro::tr(QStringLiteral("Переименовать"), QStringLiteral("Rename")));
    _cancel->setTooltip(kavro::tr(QStringLiteral("Отмена"), QStringLiteral("Cancel")));
    _field->setHint(kavro::tr(QStringLiteral("Название"), QStringLiteral("Name")));
    _save->setLabel(kavro::tr(QStringLiteral("Сохранить"), QStringLiteral("Save")));
    _save->setBusy(_busy);

    const std::optional<QString> warning = expiringText(c);
    _warning->setVisible(warning.has_value());
    _warning->setText(warning.value_or(QString()));

    QString country = QStringLiteral("—");
    if (c.country && !c.country->isEmpty()) {
        country = countryName(*c.country);
        if (c.city && !c.city->isEmpty())
            country += QStringLiteral(", ") + *c.city;
    }
    _server->set(kavro::tr(QStringLiteral("Сервер"), QStringLiteral("Server")), c.endpoint);
    _country->set(kavro::tr(QStringLiteral("Страна"), QStringLiteral("Country")), country);
    _protocol->set(kavro::tr(QStringLiteral("Протокол"), QStringLiteral("Protocol")),
                   versionLabel(c.version));
    _term->set(kavro::tr(QStringLiteral("Срок"), QStringLiteral("Term")), termText(c));
    _source->set(
        kavro::tr(QStringLiteral("Источник"), QStringLiteral("Source")),
        c.source == ConfigSource::account
            ? kavro::tr(QStringLiteral("Аккаунт Kavro ID"), QStringLiteral("Kavro ID account"))
            : kavro::tr(QStringLiteral("Импорт"), QStringLiteral("Imported")));
    _address->set(kavro::tr(QStringLiteral("Адрес в сети"), QStringLiteral("Network address")),
                  c.address.isEmpty() ? QStringLiteral("—") : c.address);
    _response->set(kavro::tr(QStringLiteral("Отклик сервера"), QStringLiteral("Server response")),
                   _responseText());

    _errorLabel->setVisible(_error.has_value());
    _errorLabel->setText(_error.value_or(QString()));
    _checkButton->setLabel(kavro::tr(QStringLiteral("Проверить"), QStringLiteral("Check")));
    _checkButton->setBusy(_checking);
    _deleteButton->setLabel(kavro::tr(QStringLiteral("Удалить"), QStringLiteral("Delete")));
    _deleteButton->setOnPressed(_busy ? std::function<void()>() : [this] { _delete(); });
    _closeButton->setLabel(kavro::tr(QStringLiteral("Закрыть"), QStringLiteral("Close")));
}

QCoro::Task<> ConfigDetails::_rename() {
    const QString name = _field->text().trimmed();
    if (name.isEmpty() || _busy)
        co_return;
    QPointer<ConfigDetails> self(this);
    const QString id = _id;
    _busy = true;
    _render();
    try {
        co_await VpnController::instance()->rename(id, name);
        if (self) {
            self->_editing = false;
            self->_error.reset(); // an earlier failure is over
        }
    } catch (const BackendException& e) {
        if (self)
            self->_error = renameFailureText(e.code);
    }
    if (self) {
        self->_busy = false;
        self->_render();
    }
}

QCoro::Task<> ConfigDetails::_check() {
    if (_checking)
        co_return;
    QPointer<ConfigDetails> self(this);
    const QString id = _id;
    _checking = true;
    _render();
    try {
        const PingResults results =
            co_await VpnController::instance()->backend()->ping(QStringList(id));
        if (self) {
            self->_checkResult = results.value(id, std::nullopt);
            self->_checked = true;
        }
    } catch (const BackendException&) {
        if (self)
            self->_checked = true; // the previous result stays
    }
    if (self) {
        self->_checking = false;
        self->_render();
    }
}

QCoro::Task<> ConfigDetails::_delete() {
    const std::optional<ConfigMeta> config = configById(_id);
    if (!config || _busy)
        co_return;
    QPointer<ConfigDetails> self(this);
    const bool account = config->source == ConfigSource::account;
    const QString message =
        account ? kavro::tr(QStringLiteral("Конфигурация будет отозвана: устройство отключится, "
                                           "место в тарифе освободится"),
                            QStringLiteral("The config will be revoked: the device will be "
                                           "disconnected and the slot in your plan will be freed"))
                : kavro::tr(QStringLiteral("Конфиг будет удалён с этого компьютера. Вернуть его "
                                           "можно, только добавив заново."),
                            QStringLiteral("The config will be removed from this computer. You "
                                           "can only get it back by adding it again."));
    const QString title = kavro::tr(QStringLiteral("Удалить «%1»?"), QStringLiteral("Delete “%1”?"))
                              .arg(config->name);
    const QString confirmLabel = kavro::tr(QStringLiteral("Удалить"), QStringLiteral("Delete"));
    const bool confirmed = co_await showKConfirm(this, confirmLabel, message, title);
    if (!confirmed || !self)
        co_return;

    _busy = true;
    _render();
    const QString id = _id;
    VpnController* vpn = VpnController::instance();
    try {
        const TunnelState state = vpn->state();
        const bool running = state.phase == TunnelPhase::on ||
                             state.phase == TunnelPhase::connecting ||
                             state.phase == TunnelPhase::disconnecting;
        if (state.configId == id && running)
            co_await vpn->disconnect();
        if (!account || !config->remoteId) {
            co_await vpn->remove(id);
        } else {
            AccountController* controller = AccountController::instance();
            bool revoked = false;
            if (controller)
                revoked = co_await controller->revokeConfig(*config->remoteId);
            if (!revoked) {
                if (self) {
                    const bool network =
                        controller &&
                        controller->error() == std::optional<QString>(QStringLiteral("network"));
                    self->_busy = false;
                    self->_error =
                        network
                            ? kavro::tr(QStringLiteral("Нет связи с сервером. Проверьте интернет "
                                                       "и повторите"),
                                        QStringLiteral("No connection to the server. Check your "
                                                       "internet and try again"))
                            : kavro::tr(QStringLiteral("Не удалось отозвать конфигурацию. "
                                                       "Повторите попытку"),
                                        QStringLiteral("Could not revoke the config. Please try "
                                                       "again"));
                    self->_render();
                }
                co_return;
            }
            co_await vpn->reload();
        }
        if (self)
            self->_handle.close();
    } catch (const BackendException&) {
        if (self) {
            self->_busy = false;
            self->_error = kavro::tr(QStringLiteral("Не удалось удалить. Повторите попытку"),
                                     QStringLiteral("Could not delete. Please try again"));
            self->_render();
        }
    }
}

} // namespace kavro
