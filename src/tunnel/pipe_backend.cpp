#include "tunnel/pipe_backend.h"

#include "core/app_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <algorithm>
#include <qcoro/qcorosignal.h>

namespace kavro {

// A request waiting for its reply: completed with the reply object or a failure.
class PendingRequest : public QObject {
    Q_OBJECT
public:
    std::optional<Json> reply;
    std::optional<BackendException> failure;
    void complete() { emit done(); }
signals:
    void done();
};

namespace {

BackendException unavailable() {
    return BackendException(QStringLiteral("unavailable"),
                            QStringLiteral("KavroVPN service is not running"));
}

BackendException malformed(const QString& cmd, const std::exception& e) {
    return BackendException(
        QStringLiteral("bad_response"),
        QStringLiteral("malformed %1 answer: %2").arg(cmd, QString::fromUtf8(e.what())));
}

// Decodes a reply member, turning any type mismatch into a BackendException.
template <typename F>
auto decode(const QString& cmd, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const ModelDecodeError& e) {
        throw malformed(cmd, e);
    } catch (const Json::exception& e) {
        throw malformed(cmd, e);
    }
}

const Json& objectMember(const Json& result, const char* key) {
    const auto it = result.find(key);
    if (it == result.end() || !it->is_object())
        throw ModelDecodeError(std::string("\"") + key + "\" is not an object");
    return *it;
}

// One-member arguments, built inside the awaiting statement. See CONTRIBUTING.md, "Coroutines".
Json single(const char* key, Json value) {
    Json j = Json::object();
    j[key] = std::move(value);
    return j;
}

std::string dumpLine(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

PipeBackend::PipeBackend(PipeTarget target, std::chrono::milliseconds timeout,
                         std::chrono::milliseconds reconnectDelay,
                         std::chrono::milliseconds retryInterval, QObject* parent)
    : TunnelBackend(parent), _target(std::move(target)), _timeout(timeout),
      _reconnectDelay(reconnectDelay), _retryInterval(retryInterval) {
    _reconnectTimer.setSingleShot(true);
    QObject::connect(&_reconnectTimer, &QTimer::timeout, this, [this] {
        if (_connected)
            return;
        // A failed attempt schedules the next one itself; the user sees the service as away
        // meanwhile, and the log notes each kind of failure once, not every few seconds.
        [](PipeBackend* self) -> QCoro::Task<> {
            const QPointer<PipeBackend> alive(self);
            try {
                co_await self->start();
                if (alive)
                    self->_lastConnectFailure.clear();
            } catch (...) {
                if (alive)
                    self->_noteConnectFailure(std::current_exception());
            }
        }(this);
    });
}

void PipeBackend::_noteConnectFailure(std::exception_ptr failure) {
    QString text = QStringLiteral("unknown");
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
    }
    if (text != _lastConnectFailure)
        AppLog::failure(QStringLiteral("connect"), failure);
    _lastConnectFailure = text;
}

PipeBackend::~PipeBackend() {
    _tearDown();
    _retired.clear(); // joins every worker before the sinks' target goes away
}

QString PipeBackend::_defaultServer() {
    const QString exe = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    const QString native = QDir::toNativeSeparators(exe);
    const QChar sep = QDir::separator();
    const qsizetype cut = native.lastIndexOf(sep);
    const QString dir = cut < 0 ? QStringLiteral(".") : native.left(cut);
#ifdef Q_OS_WIN
    return dir + QStringLiteral("\\kavrovpn-service.exe");
#else
    return dir + QStringLiteral("/kavrovpn-service");
#endif
}

PipeTarget PipeBackend::defaultTarget() {
    PipeTarget target;
#ifdef Q_OS_WIN
    target.pipePath = R"(\\.\pipe\kavrovpn)";
#else
    target.pipePath = "/run/kavrovpn/kavrovpn.sock";
#endif
    target.expectedServer = _defaultServer().toStdString();
    target.trustedUid = 0;
    return target;
}

WorkerSink PipeBackend::_sinkFor(quint64 generation, bool command) {
    // Runs on a worker thread: only posts to the UI thread. The destructor joins every worker,
    // so `this` outlives all posts; Qt drops posts still queued for a deleted object.
    return [this, generation, command](WorkerMessage message) {
        QMetaObject::invokeMethod(
            this,
            [this, generation, command, message = std::move(message)]() mutable {
                if (command)
                    _onCommandMessage(generation, std::move(message));
                else
                    _onEventMessage(generation, std::move(message));
            },
            Qt::QueuedConnection);
    };
}

void PipeBackend::_tearDown() {
    for (auto* worker : {&_commandWorker, &_eventWorker}) {
        if (*worker) {
            (*worker)->stop();
            _retired.push_back(std::move(*worker));
        }
    }
    _requests.reset();
    std::erase_if(_retired, [](const auto& w) { return w->finished(); });
}

QCoro::Task<> PipeBackend::start() {
    if (_attempting) {
        co_await qCoro(this, &PipeBackend::_attemptEnded);
        if (_attemptFailure)
            std::rethrow_exception(_attemptFailure);
        co_return;
    }
    _attempting = true;
    _attemptFailure = nullptr;
    try {
        co_await _connect();
    } catch (...) {
        _attemptFailure = std::current_exception();
    }
    _attempting = false;
    emit _attemptEnded();
    if (_attemptFailure) {
        // The service may be restarting or not installed yet: keep trying, cheaply and quietly.
        if (!_reconnectTimer.isActive())
            _reconnectTimer.start(_retryInterval);
        std::rethrow_exception(_attemptFailure);
    }
    emit availabilityChanged(true);
}

QCoro::Task<> PipeBackend::_connect() {
    _tearDown();
    const quint64 generation = ++_generation;
    _awaitingFirst = true;
    _commandWorker = std::make_unique<PipeWorker>(PipeWorker::Kind::command, _target,
                                                  _sinkFor(generation, true));
    co_await qCoro(this, &PipeBackend::_commandReady);
    if (!_requests) {
        _connected = false;
        throw unavailable();
    }
    _eventWorker =
        std::make_unique<PipeWorker>(PipeWorker::Kind::event, _target, _sinkFor(generation, false));
    _connected = true;
    Json args = Json::object();
    args["client_version"] = kClientVersion;
    const Json result = co_await _call(QStringLiteral("hello"), std::move(args));
    _setState(decode(QStringLiteral("hello"),
                     [&] { return TunnelState::fromJson(objectMember(result, "state")); }));
    // Announced, never assumed: a service without the list offers nothing more.
    _features.clear();
    if (const auto list = result.find("features"); list != result.end() && list->is_array())
        for (const Json& f : *list)
            if (f.is_string())
                _features << QString::fromStdString(f.get<std::string>());
}

namespace {

KillSwitchStatus killSwitchFrom(const Json& result) {
    if (!result.is_object())
        return {};
    return KillSwitchStatus{result.value("enabled", false), result.value("armed", false)};
}

} // namespace

QCoro::Task<KillSwitchStatus> PipeBackend::killSwitch() {
    co_return killSwitchFrom(co_await _call(QStringLiteral("get_killswitch")));
}

QCoro::Task<KillSwitchStatus> PipeBackend::setKillSwitch(bool enabled) {
    Json args = Json::object();
    args["enabled"] = enabled;
    co_return killSwitchFrom(
        co_await _controlCall(QStringLiteral("set_killswitch"), std::move(args)));
}

void PipeBackend::_onCommandMessage(quint64 generation, WorkerMessage message) {
    if (generation != _generation)
        return; // a worker we already stopped
    if (auto* channel = std::get_if<std::shared_ptr<RequestChannel>>(&message)) {
        _requests = *channel;
        _awaitingFirst = false;
        emit _commandReady();
    } else if (auto* line = std::get_if<std::string>(&message)) {
        _onReply(*line);
    } else {
        if (_awaitingFirst) {
            _awaitingFirst = false;
            emit _commandReady(); // with no channel: the attempt failed
        }
        _lost();
    }
}

void PipeBackend::_onEventMessage(quint64 generation, WorkerMessage message) {
    if (generation != _generation)
        return;
    if (auto* line = std::get_if<std::string>(&message))
        _onEvent(*line);
    else if (std::holds_alternative<WorkerEnded>(message))
        _lost();
}

void PipeBackend::_onReply(const std::string& line) {
    const Json reply = Json::parse(line, nullptr, false);
    if (!reply.is_object())
        return;
    const auto id = reply.find("id");
    if (id == reply.end() || !id->is_number_integer())
        return;
    const auto it = _pending.find(id->get<qint64>());
    if (it == _pending.end())
        return; // timed out already, or never ours
    auto pending = it->second;
    _pending.erase(it);
    pending->reply = reply;
    pending->complete();
}

void PipeBackend::_onEvent(const std::string& line) {
    const Json event = Json::parse(line, nullptr, false);
    if (!event.is_object() || !event.contains("event") || !event["event"].is_string())
        return;
    const std::string name = event["event"].get<std::string>();
    const Json data = event.contains("data") ? event["data"] : Json();
    // A malformed payload costs that one event, nothing more.
    try {
        if (name == "state") {
            _setState(TunnelState::fromJson(data));
        } else if (name == "stats") {
            emit stats(TunnelStats::fromJson(data));
        } else if (name == "configs") {
            if (!data.is_array())
                return;
            QList<ConfigMeta> configs;
            const QDateTime now = QDateTime::currentDateTimeUtc();
            for (const Json& item : data)
                configs.push_back(ConfigMeta::fromJson(item, now));
            emit configsChanged(configs);
        } else if (name == "routing") {
            _lastRoutingStatus = RoutingStatus::fromJson(data);
            emit routingStatus(*_lastRoutingStatus);
        }
    } catch (const ModelDecodeError& e) {
        AppLog::error(QStringLiteral("event"), e); // the event is dropped; the next one counts
    } catch (const Json::exception& e) {
        AppLog::error(QStringLiteral("event"), e);
    }
}

void PipeBackend::_lost() {
    if (!_connected && !_requests)
        return; // a failed attempt schedules nothing
    _connected = false;
    _requests.reset();
    _tearDown();
    auto pending = std::exchange(_pending, {});
    for (auto& [id, request] : pending) {
        request->failure =
            BackendException(QStringLiteral("unavailable"), QStringLiteral("connection lost"));
        request->complete();
    }
    _setState(TunnelState{});
    emit availabilityChanged(false);
    _reconnectTimer.start(_reconnectDelay);
}

void PipeBackend::_setState(const TunnelState& state) {
    _state = state;
    emit states(_state);
}

QCoro::Task<Json> PipeBackend::_controlCall(QString cmd, Json args) {
    return _call(std::move(cmd), std::move(args), std::max(_timeout, _controlTimeout));
}

QCoro::Task<Json> PipeBackend::_call(QString cmd, Json args,
                                     std::optional<std::chrono::milliseconds> wait) {
    if (!_requests)
        throw unavailable();
    const qint64 id = _nextId++;
    auto pending = std::make_shared<PendingRequest>();
    _pending[id] = pending;
    Json request = Json::object();
    request["id"] = id;
    request["cmd"] = cmd.toStdString();
    request["args"] = args.is_object() ? std::move(args) : Json::object();
    _requests->send(dumpLine(request));

    const std::chrono::milliseconds limit = wait.value_or(_timeout);
    const auto fired = co_await qCoro(pending.get(), &PendingRequest::done, limit);
    if (!fired) {
        _pending.erase(id);
        throw BackendException(QStringLiteral("timeout"), cmd + QStringLiteral(" timed out"));
    }
    if (pending->failure)
        throw *pending->failure;
    const Json& reply = *pending->reply;
    const auto ok = reply.find("ok");
    if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
        const auto result = reply.find("result");
        co_return result == reply.end() || result->is_null() ? Json::object() : *result;
    }
    const auto errIt = reply.find("error");
    const Json error = errIt != reply.end() && errIt->is_object() ? *errIt : Json::object();
    const auto text = [&](const char* key) -> std::optional<QString> {
        const auto it = error.find(key);
        return it != error.end() && it->is_string() ? std::optional(qstr(it->get<std::string>()))
                                                    : std::nullopt;
    };
    const auto details = error.find("details");
    throw BackendException(
        text("code").value_or(QStringLiteral("internal")), text("message").value_or(QString()),
        details != error.end() && details->is_object() ? std::optional<Json>(*details)
                                                       : std::nullopt);
}

QCoro::Task<QList<ConfigMeta>> PipeBackend::list() {
    const Json result = co_await _call(QStringLiteral("list"));
    co_return decode(QStringLiteral("list"), [&] {
        const auto it = result.find("configs");
        if (it == result.end() || !it->is_array())
            throw ModelDecodeError("\"configs\" is not an array");
        QList<ConfigMeta> configs;
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (const Json& item : *it)
            configs.push_back(ConfigMeta::fromJson(item, now));
        return configs;
    });
}

QCoro::Task<> PipeBackend::connect(const QString& configId) {
    co_await _controlCall(QStringLiteral("connect"), single("config_id", configId.toStdString()));
}

QCoro::Task<> PipeBackend::disconnect() {
    co_await _controlCall(QStringLiteral("disconnect"));
}

QCoro::Task<PingResults> PipeBackend::ping(const QStringList& configIds) {
    Json ids = Json::array();
    for (const QString& id : configIds)
        ids.push_back(id.toStdString());
    const Json result = co_await _call(QStringLiteral("ping"), single("config_ids", ids));
    co_return decode(QStringLiteral("ping"), [&] {
        PingResults pings;
        const auto it = result.find("results");
        if (it == result.end() || !it->is_array())
            throw ModelDecodeError("\"results\" is not an array");
        for (const Json& item : *it) {
            const std::string id = item.at("config_id").get<std::string>();
            const Json& ms = item.contains("ping_ms") ? item["ping_ms"] : Json();
            if (ms.is_null()) {
                pings.insert(qstr(id), std::nullopt);
            } else if (ms.is_number() && ms.get<double>() >= 0 && ms.get<double>() < 2e9) {
                pings.insert(qstr(id), static_cast<int>(ms.get<double>()));
            } else {
                throw ModelDecodeError("\"ping_ms\" is not a number");
            }
        }
        return pings;
    });
}

QCoro::Task<ConfigMeta> PipeBackend::importConf(const QString& text,
                                                const std::optional<QString>& name) {
    Json args = Json::object();
    args["text"] = text.toStdString();
    if (name)
        args["name"] = name->toStdString();
    const Json result = co_await _call(QStringLiteral("import_conf"), std::move(args));
    co_return decode(QStringLiteral("import_conf"),
                     [&] { return ConfigMeta::fromJson(objectMember(result, "config")); });
}

QCoro::Task<> PipeBackend::remove(const QString& configId) {
    co_await _call(QStringLiteral("remove"), single("config_id", configId.toStdString()));
}

QCoro::Task<ConfigMeta> PipeBackend::rename(const QString& configId, const QString& name) {
    Json args = Json::object();
    args["config_id"] = configId.toStdString();
    args["name"] = name.toStdString();
    const Json result = co_await _call(QStringLiteral("rename"), std::move(args));
    co_return decode(QStringLiteral("rename"),
                     [&] { return ConfigMeta::fromJson(objectMember(result, "config")); });
}

QCoro::Task<GeneratedKey> PipeBackend::genKey() {
    const Json result = co_await _call(QStringLiteral("genkey"));
    co_return decode(QStringLiteral("genkey"), [&] {
        return GeneratedKey{qstr(result.at("key_id").get<std::string>()),
                            qstr(result.at("public_key").get<std::string>())};
    });
}

QCoro::Task<ConfigMeta> PipeBackend::upsertAppConfig(const Json& input) {
    const Json result = co_await _call(QStringLiteral("upsert_app_config"), input);
    co_return decode(QStringLiteral("upsert_app_config"),
                     [&] { return ConfigMeta::fromJson(objectMember(result, "config")); });
}

QCoro::Task<RoutingSettings> PipeBackend::getRouting() {
    const Json result = co_await _call(QStringLiteral("get_routing"));
    co_return decode(QStringLiteral("get_routing"),
                     [&] { return RoutingSettings::fromJson(result); });
}

QCoro::Task<Json> PipeBackend::setRouting(const RoutingSettings& settings) {
    co_return co_await _controlCall(QStringLiteral("set_routing"), settings.toJson());
}

QCoro::Task<RoutingVerdict> PipeBackend::explain(const QString& host) {
    const Json result =
        co_await _call(QStringLiteral("explain"), single("host", host.toStdString()));
    co_return decode(QStringLiteral("explain"), [&] { return RoutingVerdict::fromJson(result); });
}

} // namespace kavro

#include "pipe_backend.moc"
