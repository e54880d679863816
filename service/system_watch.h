#pragma once

#include <QObject>
#include <QTimer>

struct mnl_socket;
class QSocketNotifier;

namespace kavro {

// Changes of links, addresses, routes and policy rules, as the kernel announces them, made by
// anyone but the routing socket `ownPort` (our own changes need no answer). Announced once,
// after things have been quiet for `settleMs`: a new lease or a cable plugged in brings a
// burst of them.
class RouteWatch : public QObject {
    Q_OBJECT
public:
    explicit RouteWatch(unsigned ownPort, int settleMs = 300, QObject* parent = nullptr);
    ~RouteWatch() override;
    RouteWatch(const RouteWatch&) = delete;
    RouteWatch& operator=(const RouteWatch&) = delete;

    bool listening() const { return _nl != nullptr; }

signals:
    void changed();

private:
    void drain();

    mnl_socket* _nl = nullptr;
    QSocketNotifier* _notifier = nullptr;
    unsigned _ownPort = 0;
    QTimer _settle;
};

// logind's PrepareForSleep on the system bus, only from the bus name's real owner: resumed()
// once the machine is awake again.
class SleepWatch : public QObject {
    Q_OBJECT
public:
    explicit SleepWatch(QObject* parent = nullptr);

signals:
    void resumed();

private slots:
    void onPrepareForSleep(bool sleeping);
};

} // namespace kavro
