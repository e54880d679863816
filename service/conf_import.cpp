#include "conf_import.h"

#include "awg/conf.h"
#include "awg/scripts.h"
#include "awg/vpn_url.h"
#include "command_error.h"
#include "text_rules.h"

#include <QUuid>

namespace kavro {

namespace {

Json errorDetails(const AwgConfError& e) {
    Json d = Json::object();
    if (e.key)
        d["key"] = *e.key;
    if (e.line)
        d["line"] = *e.line;
    return d;
}

AwgConf parseChecked(const QString& text) {
    // A driver reads these texts line by line: nothing may hide a line break or a control.
    if (auto line = forbiddenCharLine(text, true))
        throw CommandError("invalid_config", "the config contains a control character",
                           Json{{"line", *line}});
    AwgConf conf;
    try {
        conf = parseConf(text.toStdString());
    } catch (const AwgConfError& e) {
        if (e.code == AwgConfErrorCode::unsupportedVersion)
            throw CommandError("unsupported_version", e.message, errorDetails(e));
        throw CommandError("invalid_config", e.message, errorDetails(e));
    }
    for (const auto& dns : conf.interface.dns) {
        if (!isAddress(qstr(dns)))
            throw CommandError("invalid_config", "a DNS entry is not an address: " + dns,
                               Json{{"key", "DNS"}});
    }
    return conf;
}

[[noreturn]] void badArgs(const std::string& message, Json details = Json::object()) {
    throw CommandError("bad_args", message, std::move(details));
}

// A value spliced into configuration text must stay on its line and must not be cut short
// by a comment; otherwise a server-supplied field could add lines of its own.
QString lineValue(const Json& value, const char* member) {
    if (!value.is_string())
        badArgs(std::string("\"") + member + "\" must be text");
    QString text = qstr(value.get<std::string>()).trimmed();
    if (text.contains(QLatin1Char('#')) || forbiddenCharLine(text, false))
        badArgs(std::string("\"") + member + "\" contains a character not allowed in a config");
    return text;
}

QString paramDisplayName(const std::string& key) {
    if (key == "headerprotectionkey")
        return QStringLiteral("HeaderProtectionKey");
    if (key == "randomtrailers")
        return QStringLiteral("RandomTrailers");
    QString name = qstr(key);
    name[0] = name[0].toUpper();
    return name;
}

QString paramLines(const Json& params) {
    if (params.is_null())
        return {};
    if (!params.is_object())
        badArgs("\"node.params\" must be an object");
    const auto& known = AwgParams::keys();
    QString out;
    for (const auto& [key, value] : params.items()) {
        std::string lower = QString::fromStdString(key).toLower().toStdString();
        if (std::find(known.begin(), known.end(), lower) == known.end())
            badArgs("unknown obfuscation parameter " + key, Json{{"param", key}});
        QString text;
        if (value.is_null())
            continue;
        if (value.is_boolean())
            text = value.get<bool>() ? QStringLiteral("on") : QStringLiteral("off");
        else if (value.is_number_integer())
            text = QString::number(value.get<std::int64_t>());
        else if (value.is_string())
            text = lineValue(value, key.c_str());
        else
            badArgs("obfuscation parameter " + key + " must be a number, text or boolean",
                    Json{{"param", key}});
        out += paramDisplayName(lower) + QStringLiteral(" = ") + text + QLatin1Char('\n');
    }
    return out;
}

} // namespace

ConfIdentity identityOf(const AwgConf& conf) {
    ConfIdentity id;
    if (conf.interface.privateKey && !conf.interface.privateKey->empty()) {
        id.self = "key:" + *conf.interface.privateKey;
    } else {
        id.self = "addr:";
        for (const auto& a : conf.interface.addresses)
            id.self += a + ",";
    }
    for (const auto& p : conf.peers)
        id.peers.insert(p.publicKey);
    return id;
}

void checkListenPort(const AwgConf& conf, bool ownedByRoot) {
    const std::optional<int>& port = conf.interface.listenPort;
    if (!ownedByRoot && port && *port > 0 && *port < 1024)
        throw CommandError("invalid_config",
                           "ListenPort below 1024 is allowed in root's configurations only",
                           Json{{"key", "ListenPort"}});
}

CheckedConf checkConfText(const QString& input) {
    QString text = input.trimmed();
    if (text.startsWith(QLatin1String("vpn://"), Qt::CaseInsensitive)) {
        try {
            text = QString::fromStdString(decodeVpnUrl(text.toStdString()));
        } catch (const AwgConfError& e) {
            throw CommandError("invalid_config", e.message, errorDetails(e));
        }
    }
    if (auto hook = findScriptHook(text.toStdString()))
        throw CommandError("scripts_forbidden",
                           "the config runs PostUp/PreUp/PostDown/PreDown scripts, which are not "
                           "accepted",
                           Json{{"key", hook->key}, {"line", hook->line}});
    return CheckedConf{text, parseChecked(text)};
}

void describeConf(const AwgConf& conf, ConfigMeta& meta) {
    meta.endpoint = conf.peers.empty() || !conf.peers.front().endpoint
                        ? QString()
                        : qstr(*conf.peers.front().endpoint);
    meta.version = QString::fromLatin1(tagOf(conf.version));
    meta.address =
        conf.interface.addresses.empty() ? QString() : qstr(conf.interface.addresses.front());
    meta.fullTunnel = false;
    for (const auto& p : conf.peers) {
        for (const auto& net : p.allowedIps) {
            if (net == "0.0.0.0/0" || net == "::/0")
                meta.fullTunnel = true;
        }
    }
}

QString newConfigId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

CheckedConf buildAppConfig(const Json& input, const QString& privateKey, int maxDnsEntries) {
    auto node = input.find("node");
    if (node == input.end() || !node->is_object())
        badArgs("\"node\" must be an object");
    QString address = input.contains("address") && !input["address"].is_null()
                          ? lineValue(input["address"], "address")
                          : QString();
    QString psk;
    if (input.contains("preshared_key") && !input["preshared_key"].is_null())
        psk = lineValue(input["preshared_key"], "preshared_key");
    QString endpoint = lineValue(node->value("endpoint", Json()), "node.endpoint");
    QString publicKey = lineValue(node->value("public_key", Json()), "node.public_key");

    QStringList dns;
    Json dnsList = node->value("dns", Json::array());
    if (!dnsList.is_null()) {
        if (!dnsList.is_array() || dnsList.size() > static_cast<std::size_t>(maxDnsEntries))
            badArgs("\"node.dns\" must be an array of at most " + std::to_string(maxDnsEntries) +
                    " addresses");
        for (const auto& d : dnsList) {
            dns.append(lineValue(d, "node.dns"));
            if (!isAddress(dns.back()))
                badArgs("\"node.dns\" holds something that is not an address",
                        Json{{"dns", sstr(dns.back())}});
        }
    }
    Json mtu = node->value("mtu", Json());
    if (!mtu.is_null() && !mtu.is_number_integer())
        badArgs("\"node.mtu\" must be an integer or null");

    QString text = QStringLiteral("[Interface]\nPrivateKey = ") + privateKey + QLatin1Char('\n');
    text += QStringLiteral("Address = ") + address + QLatin1Char('\n');
    if (!dns.isEmpty())
        text += QStringLiteral("DNS = ") + dns.join(QStringLiteral(", ")) + QLatin1Char('\n');
    if (!mtu.is_null())
        text +=
            QStringLiteral("MTU = ") + QString::number(mtu.get<std::int64_t>()) + QLatin1Char('\n');
    text += paramLines(node->value("params", Json::object()));
    text += QStringLiteral("\n[Peer]\nPublicKey = ") + publicKey + QLatin1Char('\n');
    if (!psk.isEmpty())
        text += QStringLiteral("PresharedKey = ") + psk + QLatin1Char('\n');
    text += QStringLiteral("Endpoint = ") + endpoint + QLatin1Char('\n');
    text += QStringLiteral("AllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25\n");
    return CheckedConf{text, parseChecked(text)};
}

} // namespace kavro
