#pragma once

#include "screens/common/focus_carry.h"
#include <QString>

#include <QWidget>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QHBoxLayout;

namespace kavro {

class AdaptivePage;
class KSegmented;
class KToggle;

// The settings section: language, launch at sign-in, the donation card, the thanks and the
// About panel. It edits the settings and calls the desktop integration.
class SettingsPage : public QWidget {
    Q_OBJECT
public:
    // Registers or removes launch at sign-in; fails when the system refuses.
    using StartupSetter = std::function<QCoro::Task<>(bool)>;

    explicit SettingsPage(QWidget* parent = nullptr, StartupSetter setStartup = {});

    bool busy() const { return _busy; }
    QWidget* view() const { return _view; }
    // The line of the last failed launch-at-sign-in change, in the current language.
    std::optional<QString> errorText() const;
    KSegmented* language() const { return _language; }
    KToggle* startupToggle() const { return _startup; }

    // The launch row's caption and the service log's location on this system.
    static QString startupLabel();
    static QString serviceLogLocation();

protected:
    void resizeEvent(QResizeEvent* e) override;
    void changeEvent(QEvent* e) override;

private:
    void _render();
    QWidget* _preferences(bool phone);
    QWidget* _about();
    QCoro::Task<> _toggleStartup(bool value);

    StartupSetter _setStartup;
    bool _busy = false;
    bool _failed = false; // the last launch-at-sign-in change was refused
    bool _phone = false;
    AdaptivePage* _frame;
    QHBoxLayout* _holder;
    QWidget* _view = nullptr;
    FocusCarry _focus{this};
    KSegmented* _language = nullptr;
    KToggle* _startup = nullptr;
};

} // namespace kavro
