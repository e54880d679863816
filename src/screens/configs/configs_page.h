#pragma once

#include "screens/configs/config_issues.h"

#include <QHash>
#include <QWidget>
#include <optional>

class QBoxLayout;
class QVBoxLayout;

namespace kavro {

class AdaptivePage;
class ConfigCard;
class ImportPanel;
class KEmptyState;
class KNotice;
class KButton;

// The Configs section: every stored configuration as a card, and the panel that adds new ones.
class ConfigsPage : public QWidget {
    Q_OBJECT
public:
    explicit ConfigsPage(QWidget* parent = nullptr);

    const std::optional<ConfigIssue>& issue() const { return _issue; }
    void setIssue(std::optional<ConfigIssue> issue);
    ImportPanel* importPanel() const { return _import; }
    KNotice* notice() const { return _notice; }
    KEmptyState* emptyState() const { return _empty; }
    // The cards in the controller's order.
    QList<ConfigCard*> cards() const;
    ConfigCard* card(const QString& configId) const { return _cards.value(configId); }
    // Whether the side panel stands beside the list (wide layout).
    bool sideBeside() const;
    AdaptivePage* frame() const { return _frame; }

protected:
    void changeEvent(QEvent* e) override;

private:
    void _render();
    void _renderList();

    std::optional<ConfigIssue> _issue;
    AdaptivePage* _frame;
    QWidget* _columns;
    QBoxLayout* _box;
    QWidget* _list;
    QVBoxLayout* _listColumn;
    KEmptyState* _empty;
    QWidget* _side;
    KNotice* _notice;
    KButton* _openAccount;
    ImportPanel* _import;
    QString _locale;
    QStringList _order;
    QHash<QString, ConfigCard*> _cards;
};

} // namespace kavro
