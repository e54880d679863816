/*
 * Keeps the account session on this computer in step with the account server and the tunnel
 * backend. init and signIn set the token and end in sync, whose answer _apply puts into the
 * members and the backend. The operations are coroutines, so others may run at each co_await;
 * sign-out raises _session, and long operations compare it with the value they started with to see
 * whether their session is over. Outside signIn and myIp, a 401 answer leads to _localSignOut.
 * State changes are announced through changed().
 */
#include "account/account_controller.h"

#include "core/app_log.h"
#include "core/app_settings.h"
#include "tunnel/models.h"

#include <QSet>
#include <QSysInfo>

namespace kavro {

AccountController* AccountController::_instance = nullptr;

namespace {

// The error left after a sign-out forced by a 401; one the user asked for leaves no error.
const QString kSessionRevoked = QStringLiteral("session_revoked");

// The code alone: it ends up inside localised texts, and the service's own words are English.
// They go to the error log instead.
QString backendError(const QString& tag, const BackendException& e) {
    if (!e.message.isEmpty())
        AppLog::error(tag, QStringLiteral("BackendException"),
                      e.code + QStringLiteral(": ") + e.message);
    // The prefix tells refusals of the local service from the codes of the account server, which
    // are shown bare.
    return QStringLiteral("backend:") + e.code;
}

// A record with a missing or empty part counts as no key, so createDeviceConfig makes a new one.
std::optional<GeneratedKey> waitingKeyIn(const Json& secrets) {
    auto key = secrets.find(ApiAccountController::kWaitingKeyKey);
    if (key == secrets.end() || !key->is_object())
        return std::nullopt;
    auto id = optText(*key, "key_id");
    auto publicKey = optText(*key, "public_key");
    if (!id || !publicKey || id->isEmpty() || publicKey->isEmpty())
        return std::nullopt;
    return GeneratedKey{*id, *publicKey};
}

QList<QString> idsIn(const Json& secrets) {
    QList<QString> ids;
    auto list = secrets.find(ApiAccountController::kDeviceIdsKey);
    if (list == secrets.end() || !list->is_array())
        return ids;
    // Entries that are not strings are passed over, so one bad entry does not cost the whole list.
    for (const Json& id : *list) {
        if (id.is_string())
            ids.append(qstr(id.get<std::string>()));
    }
    return ids;
}

// Replaces only the id list and keeps the other entries. Contents that are not an object are
// replaced by a new one.
Json withIds(Json secrets, const QList<QString>& ids) {
    Json list = Json::array();
    for (const QString& id : ids)
        list.push_back(sstr(id));
    if (!secrets.is_object())
        secrets = Json::object();
    secrets[ApiAccountController::kDeviceIdsKey] = std::move(list);
    return secrets;
}

Json withToken(Json secrets, const QString& token) {
    if (!secrets.is_object())
        secrets = Json::object();
    secrets[ApiAccountController::kTokenKey] = sstr(token);
    return secrets;
}

// Removes the token and the device ids but leaves a waiting key, which the next creation can still
// use.
Json withoutSession(Json secrets) {
    if (!secrets.is_object())
        return Json::object();
    secrets.erase(ApiAccountController::kTokenKey);
    secrets.erase(ApiAccountController::kDeviceIdsKey);
    return secrets;
}

std::optional<QString> storedToken(const Json& secrets) {
    auto token = secrets.find(ApiAccountController::kTokenKey);
    // An empty token counts as none, so init reports signed out instead of calling the server with
    // it.
    if (token == secrets.end() || !token->is_string() || token->get<std::string>().empty())
        return std::nullopt;
    return qstr(token->get<std::string>());
}

QString sessionToken(const Json& session) {
    auto token = optText(session, "token");
    if (!token || token->isEmpty())
        throw ApiException(QStringLiteral("bad_response"), QStringLiteral("no session token"));
    return *token;
}

// A missing user is no error: the sign-in goes on without one, and sync fills it in if its payload
// has it.
std::optional<UserInfo> sessionUser(const Json& session) {
    auto user = session.find("user");
    if (user == session.end() || !user->is_object())
        return std::nullopt;
    return UserInfo::fromJson(*user);
}

bool hasRemoteId(const ConfigMeta& meta, const QString& remoteId) {
    return meta.remoteId && *meta.remoteId == remoteId;
}

CountryMap countryMapOf(const QList<Json>& list) {
    CountryMap map;
    for (const Json& item : list) {
        auto code = optText(item, "code");
        // One entry without a code rejects the whole answer; countries then returns an empty map.
        if (!code)
            throw ApiException(QStringLiteral("bad_response"), QStringLiteral("code"));
        auto available = item.find("available");
        bool value = false;
        // Absent or null means not available; any other type than a boolean is a bad answer.
        if (available != item.end() && !available->is_null()) {
            if (!available->is_boolean())
                throw ApiException(QStringLiteral("bad_response"), QStringLiteral("available"));
            value = available->get<bool>();
        }
        // A code that comes twice keeps its first place and takes the last value: DE true, FR
        // true, DE false gives DE false, FR true.
        auto same = std::find_if(map.begin(), map.end(),
                                 [&code](const auto& entry) { return entry.first == *code; });
        if (same != map.end())
            same->second = value;
        else
            map.append({*code, value});
    }
    return map;
}

std::optional<IpInfo> ipInfoOf(const Json& answer) {
    auto ip = answer.find("ip");
    // The address is required, while the country is optional and stays unset if it is missing or
    // not a string.
    if (ip == answer.end() || !ip->is_string() || ip->get<std::string>().empty())
        return std::nullopt;
    IpInfo info;
    info.ip = qstr(ip->get<std::string>());
    auto country = answer.find("country");
    if (country != answer.end() && country->is_string())
        info.country = qstr(country->get<std::string>());
    return info;
}

// The configuration created for this computer and its node, from a full sync.
AppConfigInput createdInput(const SyncPayload& payload, const QString& id, const QString& keyId) {
    // Null when the payload lacks this id. The node is looked up only for a config that was found,
    // so the check below covers both.
    const Json* config = payload.config(id);
    const Json* node = nullptr;
    if (config && config->contains("nodeId"))
        node = payload.node((*config)["nodeId"]);
    if (!config || !node)
        throw ApiException(QStringLiteral("bad_response"),
                           QStringLiteral("config or node missing in sync"));
    return AppConfigInput::from(*config, *node, keyId);
}

} // namespace

ApiAccountController::ApiAccountController(TunnelBackend* backend, QString baseUrl,
                                           std::unique_ptr<SecretStore> secrets, SignInFlow* login,
                                           HostName hostName, std::chrono::milliseconds httpTimeout,
                                           QObject* parent)
    : AccountController(parent), _backend(backend), _baseUrl(baseUrl), _httpTimeout(httpTimeout),
      _secrets(secrets ? std::move(secrets) : SecretStore::platform()), _login(login),
      _hostName(std::move(hostName)) {
    // A sign-in flow without a parent becomes a child and is deleted with the controller; one that
    // has a parent stays with its owner.
    if (_login && !_login->parent())
        _login->setParent(this);
    // Without this, "/dashboard" would follow a double slash. Only the parameter is cut: _baseUrl
    // was set before and keeps the text as given.
    while (baseUrl.endsWith(QLatin1Char('/')))
        baseUrl.chop(1);
    _cabinetUrl = baseUrl + QStringLiteral("/dashboard");
}

ApiAccountController::~ApiAccountController() = default;

AccountServer& ApiAccountController::_server() {
    // Made at first use, so the controller can be built without a network module; the exception
    // then comes from the first operation that needs the server.
    if (!_api) {
        const AccountNet* net = accountNet();
        if (!net)
            throw ApiException(QStringLiteral("network"), QStringLiteral("no network module"));
        _api = net->makeServer(_baseUrl, _httpTimeout);
        _api->setParent(this);
    }
    // Set at every call, because the token changes during the server object's life. Otherwise
    // requests after a sign-out or a new sign-in would carry the old one.
    _api->setToken(_token);
    return *_api;
}

SignInFlow& ApiAccountController::_signInFlow() {
    if (!_login) {
        const AccountNet* net = accountNet();
        // A LoginException here, unlike in _server, puts a missing module among the sign-in
        // failures that signIn turns into a code.
        if (!net)
            throw LoginException(QStringLiteral("network"), QStringLiteral("no network module"));
        _login = net->makeSignIn(configuredIssuer());
        _login->setParent(this);
    }
    return *_login;
}

// A coroutine of its own, so that an exception thrown by _server() itself also goes into the task
// handed to logged, not straight into signOut.
QCoro::Task<> ApiAccountController::_deleteSession() {
    co_await _server().deleteSession();
}

QString ApiAccountController::configuredBaseUrl() {
    // The environment points a build at a staging server without rebuilding or editing files.
    QString fromEnv = qEnvironmentVariable("KAVRO_API_BASE").trimmed();
    // A blank variable counts as unset. After the environment comes the server from the settings,
    // then the built-in address.
    if (!fromEnv.isEmpty())
        return fromEnv;
    if (auto server = AppSettings::instance()->server())
        return *server;
    return QStringLiteral(KAVRO_API_BASE);
}

QString ApiAccountController::configuredIssuer() {
    const QString fromEnv = qEnvironmentVariable("KAVRO_OIDC_ISSUER").trimmed();
    return fromEnv.isEmpty() ? QStringLiteral(KAVRO_OIDC_ISSUER) : fromEnv;
}

ApiAccountController::HostName ApiAccountController::systemHostName() {
    return []() -> std::optional<QString> { return QSysInfo::machineHostName(); };
}

QString ApiAccountController::deviceLabelFor(const std::optional<QString>& hostName) {
    QString label = hostName ? hostName->trimmed() : QString();
    // A missing, empty or blank name gets the fixed label, so the server is not sent an empty one.
    if (label.isEmpty())
        return QStringLiteral("KavroVPN");
    return label.left(64);
}

std::optional<QDateTime> ApiAccountController::_date(const Json& value) {
    return parseIsoDate(value);
}

QCoro::Task<> ApiAccountController::init() {
    Json secrets = co_await _secrets->read();
    std::optional<QString> token = storedToken(secrets);
    // Signed out without any request to the server.
    if (!token) {
        _status = AccountStatus::signedOut;
        emit changed();
        co_return;
    }
    _token = token;
    // The stored token is believed before the server has confirmed it. If sync then gets a 401 the
    // session ends; if it only fails to reach the server, the user stays signed in with an error
    // set.
    _status = AccountStatus::signedIn;
    emit changed();
    co_await sync();
}

QCoro::Task<> ApiAccountController::signIn() {
    // A second call during a sign-in returns at once and leaves the first one alone.
    if (_status == AccountStatus::signingIn)
        co_return;
    _error.reset();
    _status = AccountStatus::signingIn;
    emit changed();

    std::optional<QString> failure;
    try {
        QString idToken = co_await _signInFlow().signIn();
        // The session request must carry no Authorization header.
        _token.reset();
        Json session = co_await _server().createSession(deviceLabel(), idToken);
        QString token = sessionToken(session);
        std::optional<UserInfo> user = sessionUser(session);
        // Stored before it becomes the current token: if writing fails, the catch below ends in
        // signedOut with no token set.
        co_await _storeToken(token);
        _token = token;
        // An etag from an earlier session could make the server answer "unchanged", and the new
        // session would get no data.
        _etag.reset();
        _user = user;
        _status = AccountStatus::signedIn;
        emit changed();
    } catch (const LoginException& e) {
        failure = e.code;
    } catch (const ApiException& e) {
        failure = e.code;
    } catch (const std::exception& e) {
        AppLog::error(QStringLiteral("signIn"), e);
        failure = QStringLiteral("unknown");
    }
    if (failure) {
        _error = failure;
        _status = AccountStatus::signedOut;
        emit changed();
        co_return;
    }
    co_await sync();
}

QCoro::Task<> ApiAccountController::sync() {
    // One sync at a time: a call during a running one returns at once and does not wait for its
    // result.
    if (_syncing || !_token)
        co_return;
    _syncing = true;
    emit changed();

    // co_await is not allowed inside a catch block, so the handlers only note the outcome and the
    // sign-out runs after them.
    bool revoked = false;
    std::optional<QString> failure;
    const quint64 session = _session;
    try {
        SyncResult result = co_await _server().sync(_etag);
        // No data means nothing has changed since _etag: members and etag stay as they are.
        if (result.data && _session == session) {
            co_await _apply(*result.data, session);
            // Only now: a payload that failed to apply is fetched in full next time.
            if (_session == session)
                _etag = result.etag;
        }
    } catch (const ApiException& e) {
        if (e.status == 401)
            revoked = true;
        else
            failure = e.code;
    } catch (const BackendException& e) {
        failure = e.code;
    } catch (const std::exception& e) {
        AppLog::error(QStringLiteral("sync"), e);
        failure = QStringLiteral("unknown");
    }
    // Cleared before the session check, since a flag left set would block every later sync.
    _syncing = false;
    if (_session != session) {
        // Signed out meanwhile: the answer, or the 401 and service refusals the sign-out itself
        // caused, belong to a session that is over.
        emit changed();
        co_return;
    }
    // Empty after a success, which also clears the error of an earlier sync.
    _error = failure;
    if (revoked) {
        co_await _localSignOut(kSessionRevoked);
        co_return;
    }
    emit changed();
}

QCoro::Task<> ApiAccountController::_apply(const Json& payload, quint64 session) {
    // Parsed before any member is touched, so a payload that cannot be parsed changes nothing.
    const SyncPayload p = SyncPayload::parse(payload);
    // Between the awaits below the user may sign out; the service is not touched after that.
    auto over = [this, session] { return _session != session; };
    if (p.user)
        _user = p.user;
    // Taken over even when absent, so a subscription that is gone disappears here too; user and
    // slot counts keep their last value instead.
    _subscription = p.subscription;
    if (p.slotsTotal)
        _slotsTotal = *p.slotsTotal;
    if (p.slotsUsed)
        _slotsUsed = *p.slotsUsed;

    const QList<QString> keepList = p.keepIds();
    const QSet<QString> keep(keepList.begin(), keepList.end());

    QList<ConfigMeta> local = co_await _backend->list();
    if (over())
        co_return;
    // Remote ids present on this computer, whatever their source; the refresh loop at the end
    // skips all others.
    QSet<QString> installed;
    for (const ConfigMeta& meta : local) {
        if (meta.remoteId)
            installed.insert(*meta.remoteId);
    }
    for (const ConfigMeta& meta : local) {
        // Removes account configurations the payload no longer keeps. Those from other sources or
        // without a remote id stay.
        if (meta.source == ConfigSource::account && meta.remoteId && !keep.contains(*meta.remoteId))
            co_await _removeLocal(meta.id);
        if (over())
            co_return;
    }

    QList<QString> stored = co_await _deviceIds();
    if (over())
        co_return;
    QList<QString> kept;
    for (const QString& id : stored) {
        if (keep.contains(id))
            kept.append(id);
    }
    // kept is a part of stored, so equal sizes mean equal lists and the write can be left out.
    if (kept.size() != stored.size())
        co_await _writeDeviceIds(kept);

    // Only refreshes: a configuration gets onto this computer through createDeviceConfig alone.
    for (const Json& config : p.configs) {
        QString id = *optText(config, "id");
        if (optText(config, "source") != QStringLiteral("app") ||
            optText(config, "status") != QStringLiteral("active") || !installed.contains(id) ||
            !config.contains("nodeId"))
            continue;
        const Json* node = p.node(config["nodeId"]);
        if (!node)
            continue;
        // Checked before each upsert, because the sign-out may have come during the previous one.
        if (over())
            co_return;
        // A refresh passes no key id; only createDeviceConfig does.
        co_await _backend->upsertAppConfig(
            AppConfigInput::from(config, *node, std::nullopt).toJson());
    }
}

QCoro::Task<bool> ApiAccountController::createDeviceConfig(std::optional<QString> country,
                                                           QString deviceName) {
    if (!_token) {
        _error = QStringLiteral("unauthorized");
        emit changed();
        co_return false;
    }
    _error.reset();

    // A sign-out while this runs ends it: nothing of the signed-out account may land here.
    const quint64 session = _session;
    bool revoked = false;
    std::optional<QString> failure;
    try {
        // A key made for a creation the server refused waits for the next one: the service
        // keeps only a few unused keys per account, so each refusal must not make a new one.
        GeneratedKey key;
        // If the server refuses a creation, for example because no slot is free, its key is found
        // here at the next attempt and genKey is not called again.
        if (std::optional<GeneratedKey> waiting = waitingKeyIn(co_await _secrets->read())) {
            key = *waiting;
        } else {
            key = co_await _backend->genKey();
            // Stored before the server is asked, so the key is not lost if the request fails.
            co_await _keepWaitingKey(key);
        }
        Json created = co_await _server().createConfig(key.publicKey, country, deviceName);
        co_await _keepWaitingKey(std::nullopt); // the server's configuration holds it now
        auto id = optText(created, "id");
        if (!id)
            throw ApiException(QStringLiteral("bad_response"), QStringLiteral("no config id"));
        // Without an etag the answer comes in full, which is needed here: the new configuration
        // and its node are read from it.
        SyncResult full = co_await _server().sync(std::nullopt);
        if (!full.data)
            throw ApiException(QStringLiteral("bad_response"), QStringLiteral("empty sync"));
        // The sign-out has already announced its own state, so this returns without setting an
        // error.
        if (_session != session)
            co_return false;
        SyncPayload payload = SyncPayload::parse(*full.data);
        AppConfigInput input = createdInput(payload, *id, key.keyId);
        // Must come before _apply, which refreshes only configurations that are already installed.
        co_await _backend->upsertAppConfig(input.toJson());

        QList<QString> ids = co_await _deviceIds();
        if (_session != session)
            co_return false;
        // Keeps each id once in the list.
        if (!ids.contains(*id))
            ids.append(*id);
        // Written before _apply, which reads the stored list again and drops the ids the payload
        // does not keep.
        co_await _writeDeviceIds(ids);

        co_await _apply(*full.data, session);
        if (_session != session)
            co_return false;
        // Set last, as in sync: if applying throws, the old etag stays and the next sync is not
        // told that this payload is in place.
        _etag = full.etag;
        emit changed();
        co_return true;
    } catch (const ApiException& e) {
        if (e.status == 401)
            revoked = true;
        else
            failure = e.code;
    } catch (const BackendException& e) {
        failure = backendError(QStringLiteral("createDeviceConfig"), e);
    } catch (const std::exception& e) {
        AppLog::error(QStringLiteral("createDeviceConfig"), e);
        // Carries a shortened form of the exception's text, as the code alone would say nothing;
        // the log gets the exception itself.
        failure = QStringLiteral("unknown:") + shortened(QString::fromUtf8(e.what()));
    }
    if (revoked) {
        co_await _localSignOut(kSessionRevoked);
        co_return false;
    }
    _error = failure;
    emit changed();
    co_return false;
}

QCoro::Task<bool> ApiAccountController::revokeConfig(QString remoteId) {
    _error.reset();

    bool revoked = false;
    std::optional<QString> failure;
    try {
        // The server goes first: if it refuses with anything but not_found, the local
        // configuration and its id stay untouched.
        co_await _server().revokeConfig(remoteId);
    } catch (const ApiException& e) {
        // Unknown to the server means revoked already.
        if (e.status == 401)
            revoked = true;
        else if (e.code != QLatin1String("not_found"))
            failure = e.code;
    }
    if (revoked) {
        co_await _localSignOut(kSessionRevoked);
        co_return false;
    }
    if (failure) {
        _error = failure;
        emit changed();
        co_return false;
    }

    // Every local copy with this remote id goes, without regard to its source.
    QList<ConfigMeta> local = co_await _backend->list();
    for (const ConfigMeta& meta : local) {
        if (hasRemoteId(meta, remoteId))
            co_await _backend->remove(meta.id);
    }
    QList<QString> ids = co_await _deviceIds();
    ids.removeAll(remoteId);
    co_await _writeDeviceIds(ids);

    // Forces a full answer, so the slot counts and the list of configurations reflect the
    // revocation.
    _etag.reset();
    co_await sync();
    // The revocation itself is done by now, so the result is true even if the sync after it
    // failed; that failure is in _error.
    co_return true;
}

QCoro::Task<> ApiAccountController::signOut() {
    // The session ends now, not when the server has answered: a sync in flight may be refused
    // with 401 by the very deletion below, and must not count as a revoked session.
    ++_session;
    // The token is still set here because the deletion needs it to name the session; _localSignOut
    // drops it afterwards.
    if (_token) {
        // Best effort: the local session ends whatever the server says.
        co_await logged(QStringLiteral("signOut.server"), _deleteSession());
    }
    co_await _localSignOut(std::nullopt);
}

QCoro::Task<> ApiAccountController::_localSignOut(std::optional<QString> error) {
    // Raised here as well, since a 401 leads here without signOut. Sessions are compared only for
    // equality, so raising it twice in one sign-out changes nothing.
    ++_session;
    // The members are cleared before the first co_await, so whatever runs during the cleanup finds
    // no token and sync returns at once.
    _token.reset();
    _etag.reset();
    _user.reset();
    _subscription.reset();
    _slotsUsed = 0;
    _slotsTotal = 0;

    // The store and the backend are cleaned in separate try blocks: if one fails, the other is
    // still cleaned and the sign-out completes.
    try {
        Json secrets = co_await _secrets->read();
        co_await _secrets->write(withoutSession(std::move(secrets)));
    } catch (const std::exception& e) {
        AppLog::error(QStringLiteral("signOut.store"), e);
    }

    try {
        QList<ConfigMeta> local = co_await _backend->list();
        for (const ConfigMeta& meta : local) {
            // Only account configurations are removed; those from other sources outlive the
            // session.
            if (meta.source == ConfigSource::account)
                co_await _removeLocal(meta.id);
        }
    } catch (const std::exception& e) {
        AppLog::error(QStringLiteral("signOut.backend"), e);
    }

    _error = std::move(error);
    // Announced after the cleanup, so listeners told of signedOut do not see a removal still under
    // way.
    _status = AccountStatus::signedOut;
    emit changed();
}

QCoro::Task<CountryMap> ApiAccountController::countries() {
    bool revoked = false;
    try {
        QList<Json> list = co_await _server().countries();
        co_return countryMapOf(list);
    } catch (const ApiException& e) {
        // Only a 401 has a further effect. Any other failure sets no error and simply gives an
        // empty map.
        revoked = e.status == 401;
    } catch (const std::exception&) {
    }
    if (revoked)
        co_await _localSignOut(kSessionRevoked);
    co_return CountryMap();
}

QCoro::Task<std::optional<IpInfo>> ApiAccountController::myIp() {
    // Any failure gives no value, and a 401 does not end the session here, unlike in countries.
    try {
        Json answer = co_await _server().myIp();
        co_return ipInfoOf(answer);
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
}

QCoro::Task<> ApiAccountController::_removeLocal(QString configId) {
    try {
        co_await _backend->remove(configId);
    } catch (const BackendException& e) {
        // A configuration that is gone already counts as removed; other refusals go on to the
        // caller.
        if (e.code != QLatin1String("config_not_found"))
            throw;
    }
}

QCoro::Task<QList<QString>> ApiAccountController::_deviceIds() {
    Json secrets = co_await _secrets->read();
    co_return idsIn(secrets);
}

QCoro::Task<> ApiAccountController::_writeDeviceIds(QList<QString> ids) {
    // Read again right before writing, since the store is written as a whole and the other entries
    // must be carried over.
    Json secrets = co_await _secrets->read();
    co_await _secrets->write(withIds(std::move(secrets), ids));
}

// Stores the key as the waiting one, or forgets it when given no value. With nothing to forget it
// returns without writing.
QCoro::Task<> ApiAccountController::_keepWaitingKey(std::optional<GeneratedKey> key) {
    Json secrets = co_await _secrets->read();
    if (!secrets.is_object())
        secrets = Json::object();
    if (key)
        secrets[kWaitingKeyKey] =
            Json{{"key_id", sstr(key->keyId)}, {"public_key", sstr(key->publicKey)}};
    else if (secrets.contains(kWaitingKeyKey))
        secrets.erase(kWaitingKeyKey);
    else
        co_return;
    co_await _secrets->write(std::move(secrets));
}

QCoro::Task<> ApiAccountController::_storeToken(QString token) {
    Json secrets = co_await _secrets->read();
    // Only the token entry changes; a waiting key from before the sign-in stays usable.
    co_await _secrets->write(withToken(std::move(secrets), token));
}

} // namespace kavro
