#pragma once

#include "tunnel/backend.h"
#include "tunnel/pipe_transport.h"

#include <QTimer>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kavro {

class PendingRequest;

// The one client of the tunnel service: numbers and times requests, matches replies, turns
// service errors into BackendException, republishes events, and keeps reconnecting after a loss
// (first after `reconnectDelay`, then every `retryInterval`) until the service answers again.
// Runs on the UI thread and never blocks: all pipe I/O happens in the two workers.
class PipeBackend : public TunnelBackend {
    Q_OBJECT
public:
    static constexpr const char* kClientVersion = "1.0.0";

    explicit PipeBackend(PipeTarget target = defaultTarget(),
                         std::chrono::milliseconds timeout = std::chrono::seconds(30),
                         std::chrono::milliseconds reconnectDelay = std::chrono::seconds(2),
                         std::chrono::milliseconds retryInterval = std::chrono::seconds(5),
                         QObject* parent = nullptr);
    // How long a change to the tunnel may wait for its answer (at least the usual limit): the
    // service may hold it while an administrator's password is asked for (two minutes at most).
    void setControlTimeout(std::chrono::milliseconds wait) { _controlTimeout = wait; }
    ~PipeBackend() override;

    // The fixed service address and the service executable beside the app. Deliberately not
    // configurable: a user-writable knob would let any local program pose as the service.
    static PipeTarget defaultTarget();
    static QString _defaultServer();

    QCoro::Task<> start() override;
    TunnelState state() const override { return _state; }
    std::optional<RoutingStatus> lastRoutingStatus() const override { return _lastRoutingStatus; }
    bool connected() const { return _connected; }

    QCoro::Task<QList<ConfigMeta>> list() override;
    QCoro::Task<> connect(const QString& configId) override;
    QCoro::Task<> disconnect() override;
    QCoro::Task<PingResults> ping(const QStringList& configIds) override;
    QCoro::Task<ConfigMeta> importConf(const QString& text,
                                       const std::optional<QString>& name) override;
    QCoro::Task<> remove(const QString& configId) override;
    QCoro::Task<ConfigMeta> rename(const QString& configId, const QString& name) override;
    QCoro::Task<GeneratedKey> genKey() override;
    QCoro::Task<ConfigMeta> upsertAppConfig(const Json& input) override;
    QCoro::Task<RoutingSettings> getRouting() override;
    QCoro::Task<Json> setRouting(const RoutingSettings& settings) override;
    QCoro::Task<RoutingVerdict> explain(const QString& host) override;
    QStringList features() const override { return _features; }
    QCoro::Task<KillSwitchStatus> killSwitch() override;
    QCoro::Task<KillSwitchStatus> setKillSwitch(bool enabled) override;

    // One request and its result object; public for the command-line client.
    QCoro::Task<Json> _call(QString cmd, Json args = Json::object(),
                            std::optional<std::chrono::milliseconds> wait = std::nullopt);
    // Changes to the machine's tunnel: the service may first ask an administrator for a
    // password on this desktop, which takes longer than any other answer.
    QCoro::Task<Json> _controlCall(QString cmd, Json args = Json::object());
    std::chrono::milliseconds _controlTimeout = std::chrono::seconds(130);

signals:
    void _attemptEnded();
    void _commandReady();

private:
    QCoro::Task<> _connect();
    void _tearDown();
    void _onCommandMessage(quint64 generation, WorkerMessage message);
    void _onEventMessage(quint64 generation, WorkerMessage message);
    void _onReply(const std::string& line);
    void _onEvent(const std::string& line);
    void _lost();
    void _setState(const TunnelState& state);
    WorkerSink _sinkFor(quint64 generation, bool command);

    PipeTarget _target;
    std::chrono::milliseconds _timeout;
    std::chrono::milliseconds _reconnectDelay;
    std::chrono::milliseconds _retryInterval;
    TunnelState _state;
    QStringList _features;
    bool _connected = false;
    qint64 _nextId = 1;
    std::map<qint64, std::shared_ptr<PendingRequest>> _pending;
    std::shared_ptr<RequestChannel> _requests;
    std::unique_ptr<PipeWorker> _commandWorker;
    std::unique_ptr<PipeWorker> _eventWorker;
    std::vector<std::unique_ptr<PipeWorker>> _retired; // stopped, joined when done
    quint64 _generation = 0;
    bool _awaitingFirst = false;
    bool _attempting = false;
    std::exception_ptr _attemptFailure;
    QString _lastConnectFailure; // noted in the app log once
    void _noteConnectFailure(std::exception_ptr failure);
    std::optional<RoutingStatus> _lastRoutingStatus;
    QTimer _reconnectTimer;
};

} // namespace kavro
