#include "store.h"

#include "fs_util.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstdio>

namespace kavro {

namespace {

constexpr int kFormat = 2;
// An account's texts are bounded well below this even after JSON escaping; anything larger was
// not written by this service.
constexpr qint64 kMaxAccountFile = 16 * 1024 * 1024;
// The shared file of older versions held every account's configurations.
constexpr qint64 kMaxSharedFile = 64 * 1024 * 1024;

// Reads a JSON file; absent when the file does not exist. Throws with a reason when the
// file exists but cannot be understood.
std::optional<Json> readJsonFile(const QString& path, qint64 maxSize) {
    QString error;
    std::optional<QByteArray> data = readPrivateFile(path, maxSize, &error);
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

StoredConfig configFromJson(const Json& j, std::optional<AccountId> owner) {
    if (!j.is_object() || !j.contains("meta") || !j.contains("text") || !j["text"].is_string())
        throw std::runtime_error("a stored configuration lacks \"meta\" or \"text\"");
    StoredConfig c;
    c.meta = ConfigMeta::fromJson(j["meta"]);
    c.text = qstr(j["text"].get<std::string>());
    c.extra = j.value("extra", Json::object());
    if (owner) {
        c.owner = *owner;
    } else {
        // The shared file named each configuration's owner; none means root's.
        const Json named = j.value("owner", Json(0));
        if (!named.is_number_unsigned())
            throw std::runtime_error("a stored configuration has a malformed \"owner\"");
        c.owner = named.get<AccountId>();
    }
    return c;
}

Json configToJson(const StoredConfig& c) {
    Json item = Json::object();
    item["meta"] = c.meta.toJson();
    item["text"] = sstr(c.text);
    item["extra"] = c.extra.is_null() ? Json::object() : c.extra;
    return item;
}

std::optional<AccountId> uidFromText(const QString& text) {
    bool ok = false;
    const uint uid = text.toUInt(&ok);
    if (!ok || text.isEmpty() || !text.front().isDigit())
        return std::nullopt;
    return static_cast<AccountId>(uid);
}

// {"users": {"<uid>": settings}}; a file from before owners were recorded is root's settings.
std::map<AccountId, RoutingSettings> routingFromJson(const Json& j) {
    std::map<AccountId, RoutingSettings> result;
    auto users = j.find("users");
    if (users == j.end()) {
        result[0] = RoutingSettings::fromJson(j);
        return result;
    }
    if (!users->is_object())
        throw std::runtime_error("\"users\" is not an object");
    for (const auto& [key, value] : users->items()) {
        const auto uid = uidFromText(QString::fromStdString(key));
        if (!uid)
            throw std::runtime_error("a routing owner is not a number");
        result[*uid] = RoutingSettings::fromJson(value);
    }
    return result;
}

std::size_t textSize(const std::vector<StoredConfig>& configs) {
    std::size_t n = 0;
    for (const auto& c : configs)
        n += static_cast<std::size_t>(c.text.size());
    return n;
}

} // namespace

Store::Store(QString dir) : _dir(std::move(dir)) {}

QString Store::accountPath(AccountId owner) const {
    return _dir + QStringLiteral("/accounts/%1.json").arg(owner);
}

void Store::load() {
    _accounts.clear();
    const QString folder = _dir + QStringLiteral("/accounts");
    QString error;
    if (!ensureSafeDir(folder, 0700, &error))
        throw StoreError(error.toStdString());
    const QStringList names = QDir(folder).entryList({QStringLiteral("*.json")}, QDir::Files);
    for (const QString& name : names) {
        const auto owner = uidFromText(name.chopped(5));
        if (!owner)
            continue;
        const QString path = accountPath(*owner);
        try {
            const std::optional<Json> j = readJsonFile(path, kMaxAccountFile);
            if (!j)
                continue;
            Account account;
            const Json login = j->value("login", Json(*owner));
            account.login = login.is_number_unsigned() ? login.get<AccountId>() : *owner;
            const auto list = j->find("configs");
            if (list == j->end() || !list->is_array())
                throw std::runtime_error("no \"configs\" array");
            for (const auto& item : *list)
                account.configs.push_back(configFromJson(item, *owner));
            if (const auto routing = j->find("routing"); routing != j->end())
                account.routing = RoutingSettings::fromJson(*routing);
            _accounts[*owner] = std::move(account);
        } catch (const std::exception& e) {
            // Only this account's data is set aside; everyone else's stays.
            setAside(path, QString::fromUtf8(e.what()));
        }
    }
    migrateShared();
}

void Store::migrateShared() {
    const QString configsPath = _dir + QStringLiteral("/configs.json");
    const QString routingPath = _dir + QStringLiteral("/routing.json");
    std::map<AccountId, Account> found;
    bool any = false;
    try {
        if (auto j = readJsonFile(configsPath, kMaxSharedFile)) {
            any = true;
            auto list = j->find("configs");
            if (list == j->end() || !list->is_array())
                throw std::runtime_error("no \"configs\" array");
            std::vector<StoredConfig> loaded;
            for (const auto& item : *list)
                loaded.push_back(configFromJson(item, std::nullopt));
            for (auto& c : loaded)
                found[c.owner].configs.push_back(std::move(c));
        }
    } catch (const std::exception& e) {
        setAside(configsPath, QString::fromUtf8(e.what()));
    }
    try {
        if (auto j = readJsonFile(routingPath, kMaxSharedFile)) {
            any = true;
            for (auto& [uid, settings] : routingFromJson(*j))
                found[uid].routing = std::move(settings);
        }
    } catch (const std::exception& e) {
        setAside(routingPath, QString::fromUtf8(e.what()));
    }
    if (!any)
        return;
    bool written = true;
    for (auto& [owner, account] : found) {
        if (_accounts.contains(owner))
            continue; // written by this version already: newer than the shared copy
        account.login = owner;
        try {
            write(owner, account);
        } catch (const StoreError& e) {
            written = false;
            std::fprintf(stderr, "kavrovpn-service: cannot move account %u to its own file: %s\n",
                         owner, e.what());
        }
        _accounts[owner] = std::move(account);
    }
    // Kept until every account has its own file, so the next start can try again.
    if (written) {
        QFile::remove(configsPath);
        QFile::remove(routingPath);
    }
    std::fflush(stderr);
}

const std::vector<StoredConfig>& Store::configsOf(AccountId owner) const {
    static const std::vector<StoredConfig> none;
    const auto it = _accounts.find(owner);
    return it == _accounts.end() ? none : it->second.configs;
}

const StoredConfig* Store::find(const QString& id) const {
    for (const auto& [owner, account] : _accounts) {
        for (const auto& c : account.configs) {
            if (c.meta.id == id)
                return &c;
        }
    }
    return nullptr;
}

const StoredConfig* Store::findByRemoteId(const QString& remoteId, AccountId owner) const {
    for (const auto& c : configsOf(owner)) {
        if (c.meta.remoteId == remoteId)
            return &c;
    }
    return nullptr;
}

Json Store::metaList(AccountId owner) const {
    Json a = Json::array();
    for (const auto& c : configsOf(owner))
        a.push_back(c.meta.toJson());
    return a;
}

int Store::countOwnedBy(AccountId owner) const {
    return static_cast<int>(configsOf(owner).size());
}

std::size_t Store::textOf(AccountId owner) const {
    return textSize(configsOf(owner));
}

std::size_t Store::textOfLogin(AccountId login) const {
    std::size_t n = 0;
    for (const auto& [owner, account] : _accounts) {
        if (account.login == login)
            n += textSize(account.configs);
    }
    return n;
}

std::size_t Store::textOfAllButRoot() const {
    std::size_t n = 0;
    for (const auto& [owner, account] : _accounts) {
        if (owner != 0)
            n += textSize(account.configs);
    }
    return n;
}

void Store::write(AccountId owner, Account& account) const {
    account.encoded.resize(account.configs.size());
    std::size_t size = 64;
    for (std::size_t i = 0; i < account.configs.size(); ++i) {
        if (!account.encoded[i])
            account.encoded[i] = std::make_shared<const std::string>(
                configToJson(account.configs[i])
                    .dump(-1, ' ', false, Json::error_handler_t::replace));
        size += account.encoded[i]->size() + 1;
    }
    const std::string routing =
        account.routing
            ? account.routing->toJson().dump(-1, ' ', false, Json::error_handler_t::replace)
            : std::string();
    std::string text;
    text.reserve(size + routing.size());
    text += "{\"format\":" + std::to_string(kFormat) +
            ",\"login\":" + std::to_string(account.login) + ",\"configs\":[";
    for (std::size_t i = 0; i < account.encoded.size(); ++i) {
        if (i > 0)
            text += ',';
        text += *account.encoded[i];
    }
    text += ']';
    if (!routing.empty())
        text += ",\"routing\":" + routing;
    text += '}';
    QString error;
    // Configuration texts hold private keys: owner-only. Compact: the file is read by us only.
    if (!atomicWrite(accountPath(owner),
                     QByteArrayView(text.data(), static_cast<qsizetype>(text.size())), 0600,
                     &error))
        throw StoreError(error.toStdString());
}

void Store::put(const StoredConfig& config, AccountId login) {
    const auto it = _accounts.find(config.owner);
    Account next = it == _accounts.end() ? Account{login, {}, {}, {}} : it->second;
    next.encoded.resize(next.configs.size());
    auto same = std::find_if(next.configs.begin(), next.configs.end(),
                             [&](const StoredConfig& c) { return c.meta.id == config.meta.id; });
    if (same != next.configs.end()) {
        *same = config;
        next.encoded[static_cast<std::size_t>(same - next.configs.begin())].reset();
    } else {
        next.configs.push_back(config);
        next.encoded.emplace_back();
    }
    write(config.owner, next);
    _accounts[config.owner] = std::move(next);
}

void Store::remove(const QString& id) {
    const StoredConfig* c = find(id);
    if (!c)
        return;
    const AccountId owner = c->owner;
    Account next = _accounts.at(owner);
    next.encoded.resize(next.configs.size());
    for (std::size_t i = next.configs.size(); i-- > 0;) {
        if (next.configs[i].meta.id == id) {
            next.configs.erase(next.configs.begin() + static_cast<std::ptrdiff_t>(i));
            next.encoded.erase(next.encoded.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    write(owner, next);
    _accounts[owner] = std::move(next);
}

RoutingSettings Store::routing(AccountId owner) const {
    const auto it = _accounts.find(owner);
    return it == _accounts.end() || !it->second.routing ? RoutingSettings() : *it->second.routing;
}

void Store::setRouting(AccountId owner, const RoutingSettings& routing, AccountId login) {
    const auto it = _accounts.find(owner);
    Account next = it == _accounts.end() ? Account{login, {}, {}, {}} : it->second;
    next.routing = routing;
    write(owner, next);
    _accounts[owner] = std::move(next);
}

} // namespace kavro
