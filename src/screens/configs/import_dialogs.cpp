#include "screens/configs/import_dialogs.h"

#include "account/account_controller.h"
#include "core/l10n.h"
#include "screens/common/format.h"
#include "screens/configs/config_text.h"
#include "screens/configs/detail_row.h"
#include "ui/controls.h"
#include "ui/flow_layout.h"
#include "ui/k_chip.h"
#include "ui/k_text_field.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QVariantMap>

namespace kavro {

using namespace theme;

namespace {

HostNameSource& hostNameSource() {
    static HostNameSource source;
    return source;
}

QVBoxLayout* dialogColumn(QWidget* owner) {
    auto* column = new QVBoxLayout(owner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    return column;
}

QHBoxLayout* buttonRow(KButton* cancel, KButton* confirm) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 4, 0, 0);
    row->setSpacing(8);
    row->addStretch(1);
    row->addWidget(cancel);
    row->addWidget(confirm);
    return row;
}

QString joinedOrDash(const std::vector<std::string>& items) {
    QStringList parts;
    for (const std::string& item : items)
        parts << QString::fromStdString(item);
    return parts.isEmpty() ? QStringLiteral("—") : parts.join(QStringLiteral(", "));
}

} // namespace

void setHostNameSource(HostNameSource source) {
    hostNameSource() = std::move(source);
}

std::optional<QString> currentHostName() {
    if (hostNameSource())
        return hostNameSource()();
    return ApiAccountController::systemHostName()();
}

// ---- PreviewDialog ----

PreviewDialog::PreviewDialog(const AwgConf& conf, KDialogHandle handle, QWidget* parent)
    : QWidget(parent), _handle(handle),
      _name(new KTextField(
          kavro::tr(QStringLiteral("Название (необязательно)"), QStringLiteral("Name (optional)")),
          kConfigNameLimit)),
      _cancel(new KButton(
          kavro::tr(QStringLiteral("Отмена"), QStringLiteral("Cancel")),
          [this] { _handle.close(); }, KButtonKind::ghost)),
      _add(new KButton(kavro::tr(QStringLiteral("Добавить"), QStringLiteral("Add")),
                       [this] { _handle.close(QVariant(_name->text().trimmed())); })) {
    setObjectName(QStringLiteral("preview-dialog"));
    _name->setObjectName(QStringLiteral("preview-name"));
    _add->setObjectName(QStringLiteral("preview-add"));
    _cancel->setObjectName(QStringLiteral("preview-cancel"));
    _name->setOnSubmit([this] { _add->click(); });

    const QString server = conf.peers.empty() || !conf.peers.front().endpoint
                               ? QStringLiteral("—")
                               : QString::fromStdString(*conf.peers.front().endpoint);
    QVBoxLayout* column = dialogColumn(this);
    column->addWidget(makeLabel(kavro::tr(QStringLiteral("Добавить эту конфигурацию?"),
                                          QStringLiteral("Add this configuration?")),
                                kSectionTitle));
    auto* rows = new QVBoxLayout;
    rows->setSpacing(0);
    rows->addWidget(new DetailRow(kavro::tr(QStringLiteral("Протокол"), QStringLiteral("Protocol")),
                                  versionLabel(QString::fromLatin1(tagOf(conf.version)))));
    rows->addWidget(
        new DetailRow(kavro::tr(QStringLiteral("Сервер"), QStringLiteral("Server")), server));
    rows->addWidget(
        new DetailRow(kavro::tr(QStringLiteral("Адрес в сети"), QStringLiteral("Network address")),
                      joinedOrDash(conf.interface.addresses)));
    column->addLayout(rows);
    column->addWidget(_name);
    column->addLayout(buttonRow(_cancel, _add));
    setFocusProxy(_name);
}

// ---- NewConfigDialog ----

NewConfigDialog::NewConfigDialog(const CountryMap& countries, KDialogHandle handle, QWidget* parent)
    : QWidget(parent), _handle(handle),
      _name(
          new KTextField(kavro::tr(QStringLiteral("Имя устройства"), QStringLiteral("Device name")),
                         kConfigNameLimit)),
      _create(new KButton(kavro::tr(QStringLiteral("Создать"), QStringLiteral("Create")),
                          [this] { _submit(); })) {
    setObjectName(QStringLiteral("new-config-dialog"));
    _name->setObjectName(QStringLiteral("new-config-name"));
    _create->setObjectName(QStringLiteral("new-config-create"));
    const std::optional<QString> host = currentHostName();
    _name->setText(host && !host->trimmed().isEmpty()
                       ? *host
                       : kavro::tr(QStringLiteral("Мой компьютер"), QStringLiteral("My computer")));
    _name->setOnSubmit([this] { _submit(); });

    auto* chipRow = new FlowLayout(nullptr, 8);
    const auto addChip = [&](const QString& code, const QString& label) {
        auto* chip = new KChoiceChip(label, false, [this, code] {
            select(code.isEmpty() ? std::nullopt : std::optional<QString>(code));
        });
        chip->setObjectName(QStringLiteral("country-") + code);
        chipRow->addWidget(chip);
        _chips << chip;
        _codes << code;
    };
    addChip(QString(), kavro::tr(QStringLiteral("Любая"), QStringLiteral("Any")));
    for (const auto& [code, available] : countries)
        if (available)
            addChip(code, countryName(code));

    auto* cancel = new KButton(
        kavro::tr(QStringLiteral("Отмена"), QStringLiteral("Cancel")), [this] { _handle.close(); },
        KButtonKind::ghost);
    cancel->setObjectName(QStringLiteral("new-config-cancel"));
    QLabel* note =
        makeLabel(kavro::tr(QStringLiteral("Устройство займёт одно место в вашем тарифе."),
                            QStringLiteral("The device will take one slot of your plan.")),
                  kCaption);

    QVBoxLayout* column = dialogColumn(this);
    column->addWidget(makeLabel(kavro::tr(QStringLiteral("Новый конфиг для этого компьютера"),
                                          QStringLiteral("New config for this computer")),
                                kSectionTitle));
    column->addWidget(makeLabel(
        kavro::tr(QStringLiteral("Страна сервера"), QStringLiteral("Server country")), kCaption));
    column->addLayout(chipRow);
    column->addWidget(makeLabel(
        kavro::tr(QStringLiteral("Имя устройства"), QStringLiteral("Device name")), kCaption));
    column->addWidget(_name);
    column->addWidget(note);
    column->addLayout(buttonRow(cancel, _create));
    select(std::nullopt);
}

void NewConfigDialog::select(std::optional<QString> code) {
    _selected = std::move(code);
    const QString current = _selected.value_or(QString());
    for (int i = 0; i < _chips.size(); ++i)
        _chips[i]->setSelected(_codes[i] == current);
}

void NewConfigDialog::_submit() {
    const QString name = _name->text().trimmed();
    if (name.isEmpty())
        return;
    QVariantMap result;
    if (_selected)
        result.insert(QStringLiteral("country"), *_selected);
    result.insert(QStringLiteral("name"), name);
    _handle.close(QVariant(result));
}

std::optional<NewConfigChoice> NewConfigDialog::choiceFrom(const std::optional<QVariant>& value) {
    if (!value)
        return std::nullopt;
    const QVariantMap map = value->toMap();
    NewConfigChoice choice;
    if (map.contains(QStringLiteral("country")))
        choice.country = map.value(QStringLiteral("country")).toString();
    choice.name = map.value(QStringLiteral("name")).toString();
    return choice;
}

} // namespace kavro
