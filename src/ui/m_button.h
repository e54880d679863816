#pragma once

#include "ui/icons.h"

#include <QAbstractButton>
#include <functional>
#include <optional>

namespace kavro {

class SpinnerClock;

// The phone-sized button: full tap area, enabled only with an action and while not busy.
class MButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit MButton(const QString& label = {}, std::function<void()> action = {},
                     std::optional<Icon> icon = std::nullopt, QWidget* parent = nullptr);
    void setLabel(const QString& label);
    QString label() const { return text(); }
    void setAction(std::function<void()> action);
    void setIcon(std::optional<Icon> icon);
    void setPrimary(bool primary);
    bool isPrimary() const { return _primary; }
    void setGhost(bool ghost);
    bool isGhost() const { return _ghost; }
    void setBusy(bool busy);
    bool isBusy() const { return _busy; }
    bool isActive() const { return _action && !_busy; }
    qreal drawOpacity() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void refresh();
    std::function<void()> _action;
    std::optional<Icon> _icon;
    bool _primary = false;
    bool _ghost = false;
    bool _busy = false;
    SpinnerClock* _spinner;
};

} // namespace kavro
