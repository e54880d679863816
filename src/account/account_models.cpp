/*
 * Turns the account server's JSON into checked values, and those into the argument for the tunnel
 * service. SyncPayload::parse reads a whole answer and throws "bad_response" at the first member
 * of the wrong type it checks, so a caller gets a complete payload or none. AppConfigInput::from
 * then merges one of its raw config objects with a node, and toJson writes the result under the
 * service's snake_case names. Typed reads go through member(), which makes null and absent the
 * same.
 */
#include "account/account_models.h"

#include "net/account_errors.h"
#include "tunnel/models.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavro {

namespace {

[[noreturn]] void malformed(const QString& what) {
    throw ApiException(QStringLiteral("bad_response"), what);
}

// A member that is absent or null counts as absent.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    // The pointer refers into `object`, so it holds only while that object lives and is not
    // changed.
    return &*it;
}

// Returns a copy, so a temporary may be passed as the fallback. The value's type is not checked.
Json memberOr(const Json& object, const char* key, const Json& fallback) {
    const Json* value = member(object, key);
    return value ? *value : fallback;
}

Json defaultObfuscation() {
    Json o = Json::object();
    o["quic"] = Json::object();
    o["dns"] = Json::object();
    return o;
}

// Only the members this app reads are checked; the rest is the server's business.
void checkConfig(const Json& c) {
    // Called only for the throw on a wrong type. AppConfigInput::from reads most of these members
    // later, so checking them here keeps it from failing on a config once parse has accepted it.
    for (const char* key : {"deviceName", "serverCountry", "serverCity", "address", "presharedKey",
                            "expiresAt", "source", "status"})
        (void)optText(c, key);
}

void checkSubscriptionExtras(const Json& s) {
    (void)optNumber(s, "deviceLimit");
    (void)optNumber(s, "devicesActive");
    if (const Json* renew = member(s, "autoRenew"); renew && !renew->is_boolean())
        malformed(QStringLiteral("autoRenew"));
}

// A missing list gives an empty result and a value that is not an array throws, but an element
// that is not an object is skipped without an error.
QList<Json> objectsOf(const Json& payload, const char* key) {
    QList<Json> out;
    const Json* list = member(payload, key);
    if (!list)
        return out;
    if (!list->is_array())
        malformed(QString::fromLatin1(key));
    for (const Json& item : *list) {
        if (item.is_object())
            out.append(item);
    }
    return out;
}

} // namespace

std::optional<QString> optText(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        malformed(QString::fromLatin1(key));
    return qstr(value->get<std::string>());
}

std::optional<double> optNumber(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_number())
        malformed(QString::fromLatin1(key));
    return value->get<double>();
}

int truncatedInt(double value) {
    // NaN has to be caught first: clamp would pass it through and the cast would be undefined.
    // Otherwise 2.9 gives 2, -2.9 gives -2 and 1e12 gives 2147483647.
    if (std::isnan(value))
        return 0;
    // Clamped first: converting an out-of-range double to int is undefined.
    constexpr double lo = std::numeric_limits<int>::min();
    constexpr double hi = std::numeric_limits<int>::max();
    return static_cast<int>(std::trunc(std::clamp(value, lo, hi)));
}

QString shortened(const QString& text) {
    QString line = text.section(QLatin1Char('\n'), 0, 0);
    if (line.endsWith(QLatin1Char('\r')))
        line.chop(1);
    // A line of exactly 140 stays whole; one of 141 becomes 140 plus the ellipsis.
    if (line.size() > 140)
        return line.left(140) + QStringLiteral("…");
    return line;
}

UserInfo UserInfo::fromJson(const Json& j) {
    UserInfo user;
    auto id = optText(j, "id");
    if (!id)
        malformed(QStringLiteral("user.id"));
    user.id = *id;
    user.email = optText(j, "email");
    user.displayName = optText(j, "displayName");
    return user;
}

SubscriptionInfo SubscriptionInfo::fromJson(const Json& j) {
    SubscriptionInfo s;
    s.status = optText(j, "status").value_or(QStringLiteral("pending"));
    s.planTitle = optText(j, "planTitle").value_or(QString());
    // A missing count reads as 0, so an active subscription without "daysLeft" counts as expiring
    // soon.
    s.daysLeft = truncatedInt(optNumber(j, "daysLeft").value_or(0));
    if (auto expires = optText(j, "expiresAt")) {
        // Kept in the zone it was sent in: the expiry day is shown as the server wrote it.
        QDateTime t = QDateTime::fromString(*expires, Qt::ISODateWithMs);
        // Text that does not parse as a date leaves the expiry empty instead of rejecting the
        // payload.
        if (t.isValid())
            s.expiresAt = t;
    }
    // These values are not kept, yet a wrong type among them still rejects the whole payload.
    checkSubscriptionExtras(j);
    return s;
}

AppConfigInput AppConfigInput::from(const Json& config, const Json& node,
                                    std::optional<QString> keyId) {
    AppConfigInput in;
    in.keyId = std::move(keyId);
    in.remoteId = optText(config, "id").value_or(QString());
    in.name = optText(config, "deviceName").value_or(QStringLiteral("KavroVPN"));
    in.country = optText(config, "serverCountry");
    // The node fills in only for an absent or null member; an empty text in the config is kept as
    // it is.
    if (!in.country)
        in.country = optText(node, "country");
    in.city = optText(config, "serverCity");
    if (!in.city)
        in.city = optText(node, "city");
    in.address = optText(config, "address").value_or(QString());
    in.presharedKey = optText(config, "presharedKey");
    if (auto expires = optText(config, "expiresAt"))
        in.expiresAt = parseIsoDate(Json(sstr(*expires)));

    // Values are copied from the node unchecked. A missing endpoint, key or MTU becomes null,
    // while missing "dns" and "params" become an empty array and an empty object.
    in.node = Json::object();
    in.node["endpoint"] = memberOr(node, "endpoint", Json());
    in.node["public_key"] = memberOr(node, "publicKey", Json());
    in.node["dns"] = memberOr(node, "dns", Json::array());
    in.node["mtu"] = memberOr(node, "mtu", Json());
    in.node["params"] = memberOr(node, "params", Json::object());
    in.obfuscation = memberOr(node, "obfuscation", defaultObfuscation());
    return in;
}

Json AppConfigInput::toJson() const {
    Json j = Json::object();
    if (keyId)
        j["key_id"] = sstr(*keyId);
    j["remote_id"] = sstr(remoteId);
    j["name"] = sstr(name);
    j["country"] = textOrNull(country);
    j["city"] = textOrNull(city);
    j["address"] = sstr(address);
    j["preshared_key"] = textOrNull(presharedKey);
    j["expires_at"] = dateOrNull(expiresAt);
    j["node"] = node;
    j["obfuscation"] = obfuscation;
    return j;
}

SyncPayload SyncPayload::parse(const Json& j) {
    if (!j.is_object())
        malformed(QStringLiteral("sync"));
    SyncPayload p;
    // A "user" or "subscription" that is not an object is treated as absent; only wrong members
    // inside one throw.
    if (const Json* user = member(j, "user"); user && user->is_object())
        p.user = UserInfo::fromJson(*user);
    if (const Json* sub = member(j, "subscription"); sub && sub->is_object())
        p.subscription = SubscriptionInfo::fromJson(*sub);
    if (auto total = optNumber(j, "slotsTotal"))
        p.slotsTotal = truncatedInt(*total);
    if (auto used = optNumber(j, "slotsUsed"))
        p.slotsUsed = truncatedInt(*used);
    p.nodes = objectsOf(j, "nodes");
    for (const Json& n : p.nodes) {
        (void)optText(n, "country");
        (void)optText(n, "city");
    }
    p.configs = objectsOf(j, "configs");
    for (const Json& c : p.configs) {
        // keepIds() dereferences the id without a check and relies on this one.
        if (!optText(c, "id"))
            malformed(QStringLiteral("configs.id"));
        checkConfig(c);
    }
    return p;
}

// Ids are compared as JSON values, so the number 7 does not match the text "7". The first match
// wins, and the pointer is valid only while `nodes` is unchanged.
const Json* SyncPayload::node(const Json& id) const {
    for (const Json& n : nodes) {
        auto it = n.find("id");
        if (it != n.end() && *it == id)
            return &n;
    }
    return nullptr;
}

const Json* SyncPayload::config(const QString& id) const {
    for (const Json& c : configs) {
        if (optText(c, "id") == id)
            return &c;
    }
    return nullptr;
}

QList<QString> SyncPayload::keepIds() const {
    QList<QString> ids;
    for (const Json& c : configs) {
        // A config without a status is kept too, since an empty optional differs from "revoked".
        if (optText(c, "status") != QStringLiteral("revoked"))
            ids.append(*optText(c, "id"));
    }
    return ids;
}

} // namespace kavro
