#pragma once

#include "screens/common/focus_carry.h"
#include "tunnel/backend.h"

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

// The settings section: language, launch at sign-in, the kill switch (when the service offers
// one), the donation card, the thanks and the About panel. It edits the settings and calls the
// desktop integration; the kill switch is the service's setting, read from and written to it.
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
    // Absent while the service offers no kill switch (or has not said yet).
    KToggle* killSwitchToggle() const { return _block; }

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
    QCoro::Task<> _loadKillSwitch();
    QCoro::Task<> _toggleKillSwitch(bool value);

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
    std::optional<KillSwitchStatus> _killSwitch; // the service's, while it offers one
    bool _killSwitchBusy = false;
    bool _killSwitchFailed = false;
    KToggle* _block = nullptr;
};

} // namespace kavro
