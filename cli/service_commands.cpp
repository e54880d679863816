#include "service_commands.h"

#include "cli_io.h"

#include <QEventLoop>
#include <algorithm>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

namespace kavro::cli {

namespace {

Json eventJson(const char* name, Json data) {
    Json j = Json::object();
    j["event"] = name;
    j["data"] = std::move(data);
    return j;
}

Json configsJson(const QList<ConfigMeta>& configs) {
    Json list = Json::array();
    for (const ConfigMeta& c : configs)
        list.push_back(c.toJson());
    return list;
}

std::string line(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Sends a command and prints the state events that follow until the tunnel settles; 0 when
// it reaches `goal`. Listening starts first: the events may overtake the command's reply.
template <typename Command>
QCoro::Task<int> commandAndFollow(PipeBackend& backend, TunnelPhase goal, Printer out,
                                  Command command) {
    auto result = std::make_shared<std::optional<int>>();
    QObject context;
    QObject::connect(&backend, &TunnelBackend::states, &context, [=](const TunnelState& s) {
        if (*result)
            return;
        out(line(eventJson("state", s.toJson())));
        if (s.phase == goal)
            *result = 0;
        else if (s.phase == TunnelPhase::error || s.phase == TunnelPhase::off)
            *result = kFailed;
    });
    co_await command();
    while (!*result) {
        if (!co_await qCoro(&backend, &TunnelBackend::states, std::chrono::seconds(60)))
            co_return kFailed;
    }
    co_return **result;
}

QCoro::Task<int> watch(PipeBackend& backend, Printer out) {
    QObject::connect(&backend, &TunnelBackend::states, &backend,
                     [out](const TunnelState& s) { out(line(eventJson("state", s.toJson()))); });
    QObject::connect(&backend, &TunnelBackend::stats, &backend,
                     [out](const TunnelStats& s) { out(line(eventJson("stats", s.toJson()))); });
    QObject::connect(
        &backend, &TunnelBackend::configsChanged, &backend,
        [out](const QList<ConfigMeta>& c) { out(line(eventJson("configs", configsJson(c)))); });
    QObject::connect(&backend, &TunnelBackend::routingStatus, &backend,
                     [out](const RoutingStatus& r) {
                         Json j = Json::object();
                         j["code"] = textOrNull(r.code);
                         j["owner"] = textOrNull(r.owner);
                         out(line(eventJson("routing", j)));
                     });
    // Until the connection ends for good (the one reconnect included) or the user stops it.
    while (true) {
        co_await qCoro(&backend, &TunnelBackend::states);
        if (!backend.connected()) {
            co_await QCoro::sleepFor(std::chrono::seconds(3));
            if (!backend.connected())
                co_return kFailed;
        }
    }
}

} // namespace

bool isServiceCommand(const QString& command) {
    static const QStringList commands = {"status",     "list", "import", "connect",
                                         "disconnect", "ping", "watch",  "killswitch"};
    return commands.contains(command);
}

std::optional<QString> serviceCommandMisuse(const QString& command, const QStringList& args) {
    const auto isOption = [](const QString& a) {
        return a.startsWith(QLatin1Char('-')) && a != "-";
    };
    if (command == QLatin1String("import")) {
        QStringList rest = args;
        const qsizetype at = rest.indexOf(QStringLiteral("--name"));
        if (at >= 0) {
            if (at + 1 >= rest.size())
                return QStringLiteral("--name needs a name");
            rest.remove(at, 2);
        }
        if (rest.size() != 1 || isOption(rest.front()))
            return QStringLiteral("import takes one file path, or - for stdin, and --name NAME");
        return std::nullopt;
    }
    if (const auto option = std::find_if(args.begin(), args.end(), isOption); option != args.end())
        return QStringLiteral("%1 has no option %2").arg(command, *option);
    if (command == QLatin1String("ping"))
        return std::nullopt; // any number of ids
    if (command == QLatin1String("killswitch"))
        return args.size() == 1 && QStringList{"on", "off", "status"}.contains(args.front())
                   ? std::nullopt
                   : std::optional(QStringLiteral("killswitch takes on, off or status"));
    if (command == QLatin1String("connect"))
        return args.size() <= 1 ? std::nullopt
                                : std::optional(QStringLiteral("connect takes at most one id"));
    return args.isEmpty() ? std::nullopt
                          : std::optional(QStringLiteral("%1 takes no arguments").arg(command));
}

QCoro::Task<int> runServiceCommand(PipeBackend& backend, QString command, QStringList args,
                                   Printer out, Printer err) {
    try {
        // The service greets a new subscriber with the current state; waiting for it (after the
        // one from "hello") means no event of a command we send can slip past the subscription.
        auto states = std::make_shared<int>(0);
        QObject context;
        QObject::connect(&backend, &TunnelBackend::states, &context, [states] { ++*states; });
        co_await backend.start();
        if (command != QLatin1String("status"))
            while (*states < 2) {
                const auto next =
                    co_await qCoro(&backend, &TunnelBackend::states, std::chrono::seconds(2));
                if (!next)
                    break;
            }
        if (command == QLatin1String("status")) {
            out(line(backend.state().toJson()));
        } else if (command == QLatin1String("list")) {
            out(line(configsJson(co_await backend.list())));
        } else if (command == QLatin1String("import")) {
            std::optional<QString> name;
            const qsizetype at = args.indexOf(QStringLiteral("--name"));
            if (at >= 0 && at + 1 < args.size()) {
                name = args.at(at + 1);
                args.remove(at, 2);
            }
            if (args.size() != 1) {
                err("usage: kavro import FILE|- [--name NAME]");
                co_return kUsage;
            }
            const auto input = readInput(args.front());
            if (!input) {
                err("cannot read " + args.front().toStdString());
                co_return kFailed;
            }
            const QString text = QString::fromUtf8(*input).trimmed();
            out(line((co_await backend.importConf(text, name)).toJson()));
        } else if (command == QLatin1String("connect")) {
            QString id = args.value(0);
            if (id.isEmpty()) {
                const auto configs = co_await backend.list();
                if (configs.isEmpty()) {
                    err("no configurations stored");
                    co_return kFailed;
                }
                id = configs.front().id;
            }
            co_return co_await commandAndFollow(backend, TunnelPhase::on, out,
                                                [&] { return backend.connect(id); });
        } else if (command == QLatin1String("disconnect")) {
            if (backend.state().phase == TunnelPhase::off) {
                out(line(backend.state().toJson()));
                co_return 0;
            }
            co_return co_await commandAndFollow(backend, TunnelPhase::off, out,
                                                [&] { return backend.disconnect(); });
        } else if (command == QLatin1String("ping")) {
            QStringList ids = args;
            if (ids.isEmpty())
                for (const ConfigMeta& c : co_await backend.list())
                    ids << c.id;
            const PingResults pings = co_await backend.ping(ids);
            Json result = Json::object();
            for (const QString& id : ids)
                result[sstr(id)] = pings.value(id) ? Json(*pings.value(id)) : Json(nullptr);
            out(line(result));
        } else if (command == QLatin1String("watch")) {
            co_return co_await watch(backend, out);
        } else if (command == QLatin1String("killswitch")) {
            if (!backend.features().contains(QStringLiteral("killswitch"))) {
                err("unsupported: this tunnel service has no kill switch");
                co_return kFailed;
            }
            // One co_await per statement, no ?: around it (see CONTRIBUTING.md, "Coroutines").
            KillSwitchStatus s;
            if (args.front() == QLatin1String("status"))
                s = co_await backend.killSwitch();
            else
                s = co_await backend.setKillSwitch(args.front() == "on");
            out(line(Json{{"enabled", s.enabled}, {"armed", s.armed}}));
        }
        co_return 0;
    } catch (const BackendException& e) {
        err(e.code.toStdString() + ": " + e.message.toStdString());
        co_return kFailed;
    }
}

} // namespace kavro::cli
