#pragma once

#include <QObject>

namespace kavro {

// The app's sections, in sidebar order.
enum class NavSection { home, tunnel, configs, account, settings };

inline constexpr NavSection kAllSections[] = {NavSection::home, NavSection::tunnel,
                                              NavSection::configs, NavSection::account,
                                              NavSection::settings};

// Which section is current. Not persisted: every start opens Home.
class AppNav : public QObject {
    Q_OBJECT
public:
    static AppNav* instance();

    NavSection current() const { return _current; }
    // Switches and notifies only when `section` differs from the current one.
    void go(NavSection section);

signals:
    void changed();

private:
    NavSection _current = NavSection::home;
};

} // namespace kavro
