#include "store.h"

#include "fs_util.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace kavro {

namespace {

constexpr int kFormat = 1;
constexpr qint64 kMaxFile = 64 * 1024 * 1024;

std::string dumpJson(const Json& j) {
    return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Reads a JSON file; absent when the file does not exist. Throws with a reason when the
// file exists but cannot be understood.
std::optional<Json> readJsonFile(const QString& path) {
    QString error;
    std::optional<QByteArray> data = readPrivateFile(path, kMaxFile, &error);
    if (!data) {
        if (error.isEmpty())
            return std::nullopt;
        throw std::runtime_error(error.toStdString());
    }
    Json j = Json::parse(data->constBegin(), data->constEnd(), nullptr, false);
    if (j.is_discarded())
        throw std::runtime_error("not valid JSON");
    if (!j.is_object())
        throw std::runtime_error("not a JSON object");
    return j;
}

StoredConfig configFromJson(const Json& j) {
    if (!j.is_object() || !j.contains("meta") || !j.contains("text") || !j["text"].is_string())
        throw std::runtime_error("a stored configuration lacks \"meta\" or \"text\"");
    StoredConfig c;
    c.meta = ConfigMeta::fromJson(j["meta"]);
    c.text = qstr(j["text"].get<std::string>());
    c.extra = j.value("extra", Json::object());
    const Json owner = j.value("owner", Json(0));
    if (!owner.is_number_unsigned())
        throw std::runtime_error("a stored configuration has a malformed \"owner\"");
    c.owner = owner.get<uid_t>();
    return c;
}

// {"users": {"<uid>": settings}}; a file from before owners were recorded is root's settings.
std::map<uid_t, RoutingSettings> routingFromJson(const Json& j) {
    std::map<uid_t, RoutingSettings> result;
    auto users = j.find("users");
    if (users == j.end()) {
        result[0] = RoutingSettings::fromJson(j);
        return result;
    }
    if (!users->is_object())
        throw std::runtime_error("\"users\" is not an object");
    for (const auto& [key, value] : users->items()) {
        bool ok = false;
        const uint uid = QString::fromStdString(key).toUInt(&ok);
        if (!ok)
            throw std::runtime_error("a routing owner is not a number");
        result[static_cast<uid_t>(uid)] = RoutingSettings::fromJson(value);
    }
    return result;
}

} // namespace

Store::Store(QString dir) : _dir(std::move(dir)) {}

QString Store::configsPath() const {
    return _dir + QStringLiteral("/configs.json");
}
QString Store::routingPath() const {
    return _dir + QStringLiteral("/routing.json");
}

void Store::load() {
    _configs.clear();
    try {
        if (auto j = readJsonFile(configsPath())) {
            auto list = j->find("configs");
            if (list == j->end() || !list->is_array())
                throw std::runtime_error("no \"configs\" array");
            std::vector<StoredConfig> loaded;
            for (const auto& item : *list)
                loaded.push_back(configFromJson(item));
            _configs = std::move(loaded);
        }
    } catch (const std::exception& e) {
        setAside(configsPath(), QString::fromUtf8(e.what()));
        _configs.clear();
    }

    _routing.clear();
    try {
        if (auto j = readJsonFile(routingPath()))
            _routing = routingFromJson(*j);
    } catch (const std::exception& e) {
        setAside(routingPath(), QString::fromUtf8(e.what()));
        _routing.clear();
    }
}

const StoredConfig* Store::find(const QString& id) const {
    for (const auto& c : _configs) {
        if (c.meta.id == id)
            return &c;
    }
    return nullptr;
}

const StoredConfig* Store::findByRemoteId(const QString& remoteId, uid_t owner) const {
    for (const auto& c : _configs) {
        if (c.owner == owner && c.meta.remoteId == remoteId)
            return &c;
    }
    return nullptr;
}

Json Store::metaList(uid_t owner) const {
    Json a = Json::array();
    for (const auto& c : _configs) {
        if (c.owner == owner)
            a.push_back(c.meta.toJson());
    }
    return a;
}

int Store::countOwnedBy(uid_t owner) const {
    return static_cast<int>(std::count_if(_configs.begin(), _configs.end(),
                                          [&](const auto& c) { return c.owner == owner; }));
}

void Store::writeConfigs(const std::vector<StoredConfig>& configs) const {
    Json list = Json::array();
    for (const auto& c : configs) {
        Json item = Json::object();
        item["owner"] = c.owner;
        item["meta"] = c.meta.toJson();
        item["text"] = sstr(c.text);
        item["extra"] = c.extra.is_null() ? Json::object() : c.extra;
        list.push_back(std::move(item));
    }
    Json root = Json::object();
    root["format"] = kFormat;
    root["configs"] = std::move(list);
    QString error;
    // Configuration texts hold private keys: owner-only.
    if (!atomicWrite(configsPath(), QByteArray::fromStdString(dumpJson(root)), 0600, &error))
        throw StoreError(error.toStdString());
}

void Store::put(const StoredConfig& config) {
    auto next = _configs;
    bool replaced = false;
    for (auto& c : next) {
        if (c.meta.id == config.meta.id) {
            c = config;
            replaced = true;
        }
    }
    if (!replaced)
        next.push_back(config);
    writeConfigs(next);
    _configs = std::move(next);
}

void Store::remove(const QString& id) {
    auto next = _configs;
    std::erase_if(next, [&](const StoredConfig& c) { return c.meta.id == id; });
    writeConfigs(next);
    _configs = std::move(next);
}

RoutingSettings Store::routing(uid_t owner) const {
    auto it = _routing.find(owner);
    return it == _routing.end() ? RoutingSettings() : it->second;
}

void Store::setRouting(uid_t owner, const RoutingSettings& routing) {
    auto next = _routing;
    next[owner] = routing;
    Json users = Json::object();
    for (const auto& [uid, settings] : next)
        users[std::to_string(uid)] = settings.toJson();
    Json root = Json::object();
    root["users"] = std::move(users);
    QString error;
    if (!atomicWrite(routingPath(), QByteArray::fromStdString(dumpJson(root)), 0600, &error))
        throw StoreError(error.toStdString());
    _routing = std::move(next);
}

} // namespace kavro
