#pragma once

#include "driver.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QTimer>
#include <optional>
#include <random>

namespace kavro {

struct DriverEntry;

// A scripted stand-in for a tunnel: each phase takes a fixed step, traffic figures are
// invented (only the ping is measured), and tests can order failures.
class SimDriver : public TunnelDriver, public DriverTestHooks {
    Q_OBJECT
public:
    SimDriver(Background& background, int stepMs, int statsMs, QObject* parent = nullptr);

    static DriverEntry entry();

    QString name() const override { return QStringLiteral("sim"); }
    // Simulated program exclusions always "work", unless it is told to act as a driver
    // without them.
    bool excludesApps() const override { return _excludesApps; }
    void setExcludesApps(bool excludes) { _excludesApps = excludes; }
    DriverTestHooks* testHooks() override { return this; }

    void failNextConnect(const TunnelError& error) override;
    bool failNow(const TunnelError& error) override;

protected:
    void bringUp(const TunnelTarget& target) override;
    void bringDown() override;

private:
    void stepDone();
    void emitStats();

    QTimer _step;
    QTimer _statsTimer;
    bool _goingUp = false; // what the running step ends in
    std::optional<TunnelError> _failNext;
    bool _excludesApps = true;

    qint64 _rxBytes = 0;
    qint64 _txBytes = 0;
    QDateTime _handshakeAt;
    std::mt19937 _rng{std::random_device{}()};
};

} // namespace kavro
