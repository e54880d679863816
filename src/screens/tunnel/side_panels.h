#pragma once

#include "tunnel/models.h"
#include "ui/glass_panel.h"

#include <QList>
#include <QStringList>
#include <functional>
#include <optional>

class QLabel;

namespace kavro {

class CheckResult;
class FlowLayout;
class KButton;
class KOverline;
class KTextField;
class KToggle;
class RuleChip;

// The sites that go around the tunnel (mode "except") or through it (mode "only"): the rule
// input with its Add button, the service's complaint about a rule, and one chip per rule.
class SitesPanel : public GlassPanel {
    Q_OBJECT
public:
    SitesPanel(std::function<void()> onAdd, std::function<void(const QString& rule)> onRemove,
               std::function<void()> onEdited, QWidget* parent = nullptr);

    void retranslate();
    void render(RoutingMode mode, const QStringList& rules, const std::optional<QString>& error);
    QString typedRule() const;
    void clearTypedRule();
    // The control Tab reaches after the last chip.
    void setNextInTabOrder(QWidget* next) { _next = next; }
    QList<RuleChip*> chips() const { return _chips; }

private:
    void _renderChips(const QStringList& rules);

    std::function<void(const QString&)> _onRemove;
    QStringList _shownRules;
    QWidget* _next = nullptr;
    KOverline* _title = nullptr;
    QLabel* _explain = nullptr;
    KTextField* _input = nullptr;
    KButton* _addButton = nullptr;
    QLabel* _error = nullptr;
    QWidget* _chipsHolder = nullptr;
    FlowLayout* _chipsFlow = nullptr;
    QList<RuleChip*> _chips;
};

// Ready-made sets of direct destinations; today the home network.
class PresetsPanel : public GlassPanel {
    Q_OBJECT
public:
    explicit PresetsPanel(std::function<void(bool on)> onLan, QWidget* parent = nullptr);

    void retranslate();
    void render(const QStringList& sets);
    KToggle* lanToggle() const { return _lanToggle; }

private:
    KOverline* _title = nullptr;
    QLabel* _lanTitle = nullptr;
    QLabel* _lanNote = nullptr;
    KToggle* _lanToggle = nullptr;
};

// Asks the service how one site or address will open and shows its answer.
class CheckPanel : public GlassPanel {
    Q_OBJECT
public:
    explicit CheckPanel(std::function<void(const QString& typed)> onCheck,
                        QWidget* parent = nullptr);

    void retranslate();
    // The verdict is shown for `target` when both are set.
    void render(bool checking, const std::optional<RoutingVerdict>& verdict,
                const std::optional<QString>& target);

private:
    KOverline* _title = nullptr;
    KTextField* _input = nullptr;
    KButton* _button = nullptr;
    CheckResult* _result = nullptr;
};

} // namespace kavro
