#include "tunnel/models.h"

#include <cmath>
#include <limits>

namespace kavro {

namespace {

[[noreturn]] void fail(const char* key, const char* expected) {
    throw ModelDecodeError(std::string("member \"") + key + "\" must be " + expected);
}

const Json& requireObject(const Json& j, const char* what) {
    if (!j.is_object())
        throw ModelDecodeError(std::string(what) + " must be a JSON object");
    return j;
}

// Absent or null gives nothing; text gives the text; anything else is a malformed answer.
std::optional<QString> optText(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        fail(key, "text or null");
    return qstr(it->get<std::string>());
}

// A member that must be text when present (null is not accepted).
std::optional<QString> strictText(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end())
        return std::nullopt;
    if (!it->is_string())
        fail(key, "text");
    return qstr(it->get<std::string>());
}

// The integer part of a JSON number, clamped to the 64-bit range.
qint64 integerPart(const Json& v, const char* key) {
    if (v.is_number_integer() && !v.is_number_unsigned())
        return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())
                   ? std::numeric_limits<qint64>::max()
                   : static_cast<qint64>(u);
    }
    if (v.is_number_float()) {
        double d = std::trunc(v.get<double>());
        if (std::isnan(d))
            return 0;
        // 2^63 is exactly representable; anything at or beyond it saturates.
        if (d >= 9223372036854775808.0)
            return std::numeric_limits<qint64>::max();
        if (d <= -9223372036854775808.0)
            return std::numeric_limits<qint64>::min();
        return static_cast<qint64>(d);
    }
    fail(key, "a number");
}

qint64 number(const Json& j, const char* key) {
    auto it = j.find(key);
    return it == j.end() ? 0 : integerPart(*it, key);
}

std::optional<qint64> optNumber(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return std::nullopt;
    return integerPart(*it, key);
}

QStringList textList(const Json& j, const char* key) {
    QStringList out;
    auto it = j.find(key);
    if (it == j.end())
        return out;
    if (!it->is_array())
        fail(key, "an array of text");
    for (const auto& e : *it) {
        if (!e.is_string())
            fail(key, "an array of text");
        out.append(qstr(e.get<std::string>()));
    }
    return out;
}

std::optional<QDateTime> dateMember(const Json& j, const char* key) {
    auto it = j.find(key);
    return it == j.end() ? std::nullopt : parseIsoDate(*it);
}

Json textArray(const QStringList& list) {
    Json a = Json::array();
    for (const auto& s : list)
        a.push_back(sstr(s));
    return a;
}

} // namespace

QString isoUtc(const QDateTime& t) {
    return t.toUTC().toString(Qt::ISODateWithMs);
}

std::optional<QDateTime> parseIsoDate(const Json& value) {
    if (!value.is_string())
        return std::nullopt;
    QDateTime t = QDateTime::fromString(qstr(value.get<std::string>()), Qt::ISODateWithMs);
    if (!t.isValid())
        return std::nullopt;
    return t.toUTC();
}

QString phaseName(TunnelPhase phase) {
    switch (phase) {
    case TunnelPhase::off:
        return QStringLiteral("off");
    case TunnelPhase::connecting:
        return QStringLiteral("connecting");
    case TunnelPhase::on:
        return QStringLiteral("on");
    case TunnelPhase::disconnecting:
        return QStringLiteral("disconnecting");
    case TunnelPhase::error:
        return QStringLiteral("error");
    }
    return QStringLiteral("off");
}

TunnelPhase phaseFromName(const QString& name) {
    for (auto p : {TunnelPhase::off, TunnelPhase::connecting, TunnelPhase::on,
                   TunnelPhase::disconnecting, TunnelPhase::error}) {
        if (phaseName(p) == name)
            return p;
    }
    return TunnelPhase::off;
}

TunnelError TunnelError::fromJson(const Json& j) {
    requireObject(j, "TunnelError");
    TunnelError e;
    if (auto code = strictText(j, "code"))
        e.code = *code;
    if (auto message = strictText(j, "message"))
        e.message = *message;
    return e;
}

Json TunnelError::toJson() const {
    Json j = Json::object();
    j["code"] = sstr(code);
    j["message"] = sstr(message);
    return j;
}

TunnelState TunnelState::fromJson(const Json& j) {
    requireObject(j, "TunnelState");
    TunnelState s;
    if (auto name = strictText(j, "state"))
        s.phase = phaseFromName(*name);
    s.configId = optText(j, "config_id");
    s.since = dateMember(j, "since");
    auto err = j.find("error");
    if (err != j.end() && err->is_object())
        s.error = TunnelError::fromJson(*err);
    s.blocked = j.value("blocked", Json(false)).is_boolean() && j.value("blocked", false);
    return s;
}

Json TunnelState::toJson() const {
    Json j = Json::object();
    j["state"] = sstr(phaseName(phase));
    j["config_id"] = textOrNull(configId);
    j["since"] = dateOrNull(since);
    j["error"] = error ? error->toJson() : Json(nullptr);
    if (blocked)
        j["blocked"] = true; // only services with a kill switch say it
    return j;
}

TunnelStats TunnelStats::fromJson(const Json& j) {
    requireObject(j, "TunnelStats");
    TunnelStats s;
    s.rxBps = number(j, "rx_bps");
    s.txBps = number(j, "tx_bps");
    s.rxBytes = number(j, "rx_bytes");
    s.txBytes = number(j, "tx_bytes");
    s.pingMs = optNumber(j, "ping_ms");
    s.handshakeAt = dateMember(j, "handshake_at");
    return s;
}

Json TunnelStats::toJson() const {
    Json j = Json::object();
    j["rx_bps"] = rxBps;
    j["tx_bps"] = txBps;
    j["rx_bytes"] = rxBytes;
    j["tx_bytes"] = txBytes;
    j["ping_ms"] = pingMs ? Json(*pingMs) : Json(nullptr);
    j["handshake_at"] = dateOrNull(handshakeAt);
    return j;
}

ConfigMeta ConfigMeta::fromJson(const Json& j, const QDateTime& now) {
    requireObject(j, "ConfigMeta");
    ConfigMeta m;
    auto id = strictText(j, "id");
    if (!id)
        fail("id", "present");
    m.id = *id;
    m.name = optText(j, "name").value_or(QString());
    if (auto source = strictText(j, "source"))
        m.source =
            *source == QLatin1String("account") ? ConfigSource::account : ConfigSource::imported;
    m.remoteId = optText(j, "remote_id");
    m.country = optText(j, "country");
    m.city = optText(j, "city");
    m.endpoint = optText(j, "endpoint").value_or(QString());
    m.version = optText(j, "version").value_or(QStringLiteral("wg"));
    m.address = optText(j, "address").value_or(QString());
    auto full = j.find("full_tunnel");
    if (full != j.end() && !full->is_null()) {
        if (!full->is_boolean())
            fail("full_tunnel", "a boolean or null");
        m.fullTunnel = full->get<bool>();
    }
    m.expiresAt = dateMember(j, "expires_at");
    m.createdAt = dateMember(j, "created_at").value_or(now.toUTC());
    return m;
}

Json ConfigMeta::toJson() const {
    Json j = Json::object();
    j["id"] = sstr(id);
    j["name"] = sstr(name);
    j["source"] = source == ConfigSource::account ? "account" : "imported";
    j["remote_id"] = textOrNull(remoteId);
    j["country"] = textOrNull(country);
    j["city"] = textOrNull(city);
    j["endpoint"] = sstr(endpoint);
    j["version"] = sstr(version);
    j["address"] = sstr(address);
    j["full_tunnel"] = fullTunnel;
    j["expires_at"] = dateOrNull(expiresAt);
    j["created_at"] = sstr(isoUtc(createdAt));
    return j;
}

std::optional<int> ConfigMeta::daysLeft(const QDateTime& now) const {
    if (!expiresAt)
        return std::nullopt;
    qint64 secs = now.secsTo(*expiresAt);
    if (secs <= 0)
        return 0;
    qint64 hours = secs / 3600;
    return static_cast<int>((hours + 23) / 24);
}

QString routingModeName(RoutingMode mode) {
    switch (mode) {
    case RoutingMode::all:
        return QStringLiteral("all");
    case RoutingMode::except:
        return QStringLiteral("except");
    case RoutingMode::only:
        return QStringLiteral("only");
    }
    return QStringLiteral("except");
}

RoutingSettings RoutingSettings::fromJson(const Json& j) {
    requireObject(j, "RoutingSettings");
    RoutingSettings r;
    if (auto mode = strictText(j, "mode")) {
        for (auto m : {RoutingMode::all, RoutingMode::except, RoutingMode::only}) {
            if (routingModeName(m) == *mode)
                r.mode = m;
        }
    }
    r.apps = textList(j, "apps");
    r.rules = textList(j, "rules");
    r.sets = textList(j, "sets");
    return r;
}

Json RoutingSettings::toJson() const {
    Json j = Json::object();
    j["mode"] = sstr(routingModeName(mode));
    j["apps"] = textArray(apps);
    j["rules"] = textArray(rules);
    j["sets"] = textArray(sets);
    return j;
}

RoutingSettings RoutingSettings::copyWith(std::optional<RoutingMode> newMode,
                                          std::optional<QStringList> newApps,
                                          std::optional<QStringList> newRules,
                                          std::optional<QStringList> newSets) const {
    RoutingSettings r = *this;
    if (newMode)
        r.mode = *newMode;
    if (newApps)
        r.apps = *newApps;
    if (newRules)
        r.rules = *newRules;
    if (newSets)
        r.sets = *newSets;
    return r;
}

RoutingStatus RoutingStatus::fromJson(const Json& j) {
    requireObject(j, "RoutingStatus");
    RoutingStatus s;
    auto err = j.find("error");
    if (err == j.end() || err->is_null())
        return s;
    if (!err->is_object())
        fail("error", "an object or null");
    s.code = optText(*err, "code");
    auto details = err->find("details");
    if (details != err->end() && !details->is_null()) {
        if (!details->is_object())
            fail("details", "an object");
        s.owner = optText(*details, "owner");
    }
    return s;
}

RoutingVerdict RoutingVerdict::fromJson(const Json& j) {
    requireObject(j, "RoutingVerdict");
    RoutingVerdict v;
    auto via = j.find("via");
    v.viaTunnel = !(via != j.end() && via->is_string() && via->get<std::string>() == "direct");
    v.rule = optText(j, "rule");
    return v;
}

Json textOrNull(const std::optional<QString>& v) {
    return v ? Json(sstr(*v)) : Json(nullptr);
}

Json dateOrNull(const std::optional<QDateTime>& v) {
    return v ? Json(sstr(isoUtc(*v))) : Json(nullptr);
}

} // namespace kavro
