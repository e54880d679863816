#include "store.h"

#include "fs_util.h"

#include <QFile>
#include <QFileInfo>

namespace kavro {

namespace {

constexpr int kFormat = 1;

std::string dumpJson(const Json& j) {
    return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Reads a JSON file; absent when the file does not exist. Throws with a reason when the
// file exists but cannot be understood.
std::optional<Json> readJsonFile(const QString& path) {
    QFile f(path);
    if (!f.exists())
        return std::nullopt;
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot open: " + f.errorString().toStdString());
    QByteArray data = f.readAll();
    Json j = Json::parse(data.constBegin(), data.constEnd(), nullptr, false);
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
    return c;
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

    _routing = RoutingSettings();
    try {
        if (auto j = readJsonFile(routingPath()))
            _routing = RoutingSettings::fromJson(*j);
    } catch (const std::exception& e) {
        setAside(routingPath(), QString::fromUtf8(e.what()));
        _routing = RoutingSettings();
    }
}

const StoredConfig* Store::find(const QString& id) const {
    for (const auto& c : _configs) {
        if (c.meta.id == id)
            return &c;
    }
    return nullptr;
}

const StoredConfig* Store::findByRemoteId(const QString& remoteId) const {
    for (const auto& c : _configs) {
        if (c.meta.remoteId == remoteId)
            return &c;
    }
    return nullptr;
}

Json Store::metaList() const {
    Json a = Json::array();
    for (const auto& c : _configs)
        a.push_back(c.meta.toJson());
    return a;
}

void Store::writeConfigs(const std::vector<StoredConfig>& configs) const {
    Json list = Json::array();
    for (const auto& c : configs) {
        Json item = Json::object();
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

void Store::setRouting(const RoutingSettings& routing) {
    QString error;
    if (!atomicWrite(routingPath(), QByteArray::fromStdString(dumpJson(routing.toJson())), 0600,
                     &error))
        throw StoreError(error.toStdString());
    _routing = routing;
}

} // namespace kavro
