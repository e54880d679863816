#include "screens/tunnel/side_panels.h"

#include "core/l10n.h"
#include "screens/tunnel/tunnel_controls.h"
#include "ui/box_layout.h"
#include "ui/controls.h"
#include "ui/flow_layout.h"
#include "ui/k_text_field.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLabel>

namespace kavro {

SitesPanel::SitesPanel(std::function<void()> onAdd,
                       std::function<void(const QString& rule)> onRemove,
                       std::function<void()> onEdited, QWidget* parent)
    : GlassPanel(nullptr, parent), _onRemove(std::move(onRemove)) {
    setObjectName(QStringLiteral("rules-panel"));
    auto* inner = new QWidget;
    QVBoxLayout* r = columnLayout(inner, 8);
    _title = new KOverline;
    _explain = makeLabel({}, theme::kCaption, true);
    _input = new KTextField;
    _input->setObjectName(QStringLiteral("rule-input"));
    _input->setOnSubmit(onAdd);
    _input->setOnChanged([edited = std::move(onEdited)](const QString&) { edited(); });
    _addButton = new KButton({}, std::move(onAdd), KButtonKind::glass);
    _addButton->setObjectName(QStringLiteral("add-rule"));
    QHBoxLayout* input = rowLayout(8);
    input->addWidget(_input, 1);
    input->addWidget(new FocusRing(_addButton, theme::kButtonRadius));
    _error = makeLabel({}, theme::kCaption, true);
    _error->setObjectName(QStringLiteral("rule-error"));
    theme::setTextColor(_error, theme::kDanger);
    _chipsHolder = new QWidget;
    _chipsFlow = new FlowLayout(_chipsHolder, 8);
    r->addWidget(_title);
    r->addWidget(_explain);
    r->addSpacing(4);
    r->addLayout(input);
    r->addWidget(_error);
    r->addWidget(_chipsHolder);
    setChild(inner);
}

void SitesPanel::retranslate() {
    _explain->setText(kavro::tr(
        "Сайт, все его поддомены (например, *.example.ru) или IP-адрес и подсеть.",
        "A site, all its subdomains (for example, *.example.com) or an IP address and subnet."));
    _input->setHint(kavro::tr("example.ru или *.example.ru", "example.com or *.example.com"));
    _addButton->setLabel(kavro::tr("Добавить", "Add"));
    _shownRules = {QStringLiteral("\n")}; // chips carry texts of the language too
}

QString SitesPanel::typedRule() const {
    return _input->text();
}

void SitesPanel::clearTypedRule() {
    _input->setText(QString());
}

void SitesPanel::render(RoutingMode mode, const QStringList& rules,
                        const std::optional<QString>& error) {
    _title->setText(mode == RoutingMode::only
                        ? kavro::tr("Сайты через VPN", "Sites through the VPN")
                        : kavro::tr("Сайты напрямую", "Sites direct"));
    _error->setVisible(error.has_value());
    _error->setText(error.value_or(QString()));
    if (rules != _shownRules)
        _renderChips(rules);
}

void SitesPanel::_renderChips(const QStringList& rules) {
    _shownRules = rules;
    const bool hadFocus = _chipsHolder->isAncestorOf(QApplication::focusWidget());
    // A chip may be the sender of the click that led here: it goes once the event is done.
    for (RuleChip* chip : std::as_const(_chips)) {
        _chipsFlow->removeWidget(chip);
        chip->hide();
        chip->deleteLater();
    }
    _chips.clear();
    for (const QString& rule : rules) {
        auto* chip = new RuleChip(rule, [this, rule] { _onRemove(rule); });
        _chips.append(chip);
        _chipsFlow->addWidget(chip);
        chip->show(); // at once, not on the next turn of the loop: Tab must find it now
    }
    _chipsHolder->setVisible(!_chips.isEmpty());
    // Tab goes through the chips where they stand: after the Add button, before what follows.
    QWidget* previous = _addButton;
    for (RuleChip* chip : std::as_const(_chips)) {
        QWidget::setTabOrder(previous, chip->cross());
        previous = chip->cross();
    }
    if (_next)
        QWidget::setTabOrder(previous, _next);
    // The removed chip held the focus: the rule input takes it rather than the window.
    if (hadFocus)
        _input->setFocus(Qt::OtherFocusReason);
}

PresetsPanel::PresetsPanel(std::function<void(bool on)> onLan, QWidget* parent)
    : GlassPanel(nullptr, parent) {
    setObjectName(QStringLiteral("presets-panel"));
    auto* inner = new QWidget;
    QVBoxLayout* pr = columnLayout(inner, 8);
    _title = new KOverline;
    _lanTitle = makeLabel({}, theme::kBodyStrong, true);
    _lanNote = makeLabel({}, theme::kCaption, true);
    _lanToggle = new KToggle(false, std::move(onLan));
    _lanToggle->setObjectName(QStringLiteral("lan-toggle"));
    auto* lanTexts = new QWidget;
    QVBoxLayout* lt = columnLayout(lanTexts, 2);
    lt->addWidget(_lanTitle);
    lt->addWidget(_lanNote);
    QHBoxLayout* lan = rowLayout(12);
    lan->addWidget(lanTexts, 1);
    lan->addWidget(new FocusRing(_lanToggle, 12), 0, Qt::AlignVCenter);
    pr->addWidget(_title);
    pr->addLayout(lan);
    setChild(inner);
}

void PresetsPanel::retranslate() {
    _title->setText(kavro::tr("Готовые наборы", "Presets"));
    _lanTitle->setText(kavro::tr("Домашняя сеть напрямую", "Home network direct"));
    _lanNote->setText(kavro::tr("Принтер, NAS, телевизор", "Printer, NAS, TV"));
    _lanToggle->setAccessibleName(kavro::tr("Домашняя сеть напрямую", "Home network direct"));
}

void PresetsPanel::render(const QStringList& sets) {
    _lanToggle->setValue(sets.contains(QStringLiteral("lan")));
}

CheckPanel::CheckPanel(std::function<void(const QString& typed)> onCheck, QWidget* parent)
    : GlassPanel(nullptr, parent) {
    setObjectName(QStringLiteral("check-panel"));
    auto* inner = new QWidget;
    QVBoxLayout* c = columnLayout(inner, 10);
    _title = new KOverline;
    _input = new KTextField;
    _input->setObjectName(QStringLiteral("check-input"));
    _input->setOnSubmit([this, onCheck] { onCheck(_input->text()); });
    _button = new KButton(
        {}, [this, onCheck] { onCheck(_input->text()); }, KButtonKind::glass);
    _button->setObjectName(QStringLiteral("check-button"));
    QHBoxLayout* input = rowLayout(8);
    input->addWidget(_input, 1);
    input->addWidget(new FocusRing(_button, theme::kButtonRadius));
    _result = new CheckResult;
    _result->setObjectName(QStringLiteral("check-result"));
    c->addWidget(_title);
    c->addLayout(input);
    c->addWidget(_result);
    setChild(inner);
}

void CheckPanel::retranslate() {
    _title->setText(kavro::tr("Проверить, как откроется сайт", "Check how a site will open"));
    _input->setHint(kavro::tr("Адрес сайта или IP", "Site address or IP"));
    _button->setLabel(kavro::tr("Проверить", "Check"));
}

void CheckPanel::render(bool checking, const std::optional<RoutingVerdict>& verdict,
                        const std::optional<QString>& target) {
    _button->setBusy(checking);
    const bool answered = verdict && target;
    _result->setVisible(answered);
    if (answered)
        _result->setVerdict(*target, *verdict);
}

} // namespace kavro
