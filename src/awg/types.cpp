#include "awg/types.h"

#include <functional>

namespace kavro {

namespace {

void combine(std::size_t& seed, std::size_t h) {
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <typename T>
void combine(std::size_t& seed, const std::optional<T>& value) {
    combine(seed, value.has_value() ? 1U : 0U);
    if (value)
        combine(seed, std::hash<T>{}(*value));
}

void combine(std::size_t& seed, const std::vector<std::string>& list) {
    combine(seed, list.size());
    for (const auto& s : list)
        combine(seed, std::hash<std::string>{}(s));
}

std::string formatError(AwgConfErrorCode code, const std::string& message,
                        const std::optional<std::string>& key, const std::optional<int>& line) {
    std::string text = "AwgConfError(";
    text += tagOf(code);
    if (key) {
        text += ", ";
        text += *key;
    }
    if (line) {
        text += ", line ";
        text += std::to_string(*line);
    }
    text += "): ";
    text += message;
    return text;
}

template <typename T>
std::optional<T> valueAs(const std::map<std::string, AwgParamValue>& map, const char* key) {
    auto it = map.find(key);
    if (it == map.end())
        return std::nullopt;
    if (const T* v = std::get_if<T>(&it->second))
        return *v;
    return std::nullopt;
}

template <typename T>
std::optional<AwgParamValue> asValue(const std::optional<T>& field) {
    if (!field)
        return std::nullopt;
    return AwgParamValue(*field);
}

} // namespace

const char* tagOf(AwgConfErrorCode code) {
    switch (code) {
    case AwgConfErrorCode::syntax:
        return "syntax";
    case AwgConfErrorCode::missingKey:
        return "missing_key";
    case AwgConfErrorCode::invalidValue:
        return "invalid_value";
    case AwgConfErrorCode::unknownKey:
        return "unknown_key";
    case AwgConfErrorCode::unsupportedVersion:
        return "unsupported_version";
    case AwgConfErrorCode::badVpnUrl:
        return "bad_vpn_url";
    }
    return "syntax";
}

AwgConfError::AwgConfError(AwgConfErrorCode code, std::string message,
                           std::optional<std::string> key, std::optional<int> line)
    : code(code), message(std::move(message)), key(std::move(key)), line(line),
      _text(formatError(this->code, this->message, this->key, this->line)) {}

std::string AwgConfError::toString() const {
    return formatError(code, message, key, line);
}

const char* tagOf(AwgVersion version) {
    switch (version) {
    case AwgVersion::wg:
        return "wg";
    case AwgVersion::v10:
        return "1.0";
    case AwgVersion::v15:
        return "1.5";
    case AwgVersion::v20:
        return "2.0";
    case AwgVersion::v31:
        return "3.1";
    }
    return "wg";
}

const std::vector<std::string>& AwgParams::keys() {
    static const std::vector<std::string> kKeys = {"jc",
                                                   "jmin",
                                                   "jmax",
                                                   "s1",
                                                   "s2",
                                                   "s3",
                                                   "s4",
                                                   "h1",
                                                   "h2",
                                                   "h3",
                                                   "h4",
                                                   "i1",
                                                   "i2",
                                                   "i3",
                                                   "i4",
                                                   "i5",
                                                   "headerprotectionkey",
                                                   "randomtrailers"};
    return kKeys;
}

AwgParams AwgParams::fromMap(const std::map<std::string, AwgParamValue>& map) {
    AwgParams p;
    p.jc = valueAs<std::int64_t>(map, "jc");
    p.jmin = valueAs<std::int64_t>(map, "jmin");
    p.jmax = valueAs<std::int64_t>(map, "jmax");
    p.s1 = valueAs<std::int64_t>(map, "s1");
    p.s2 = valueAs<std::int64_t>(map, "s2");
    p.s3 = valueAs<std::int64_t>(map, "s3");
    p.s4 = valueAs<std::int64_t>(map, "s4");
    p.h1 = valueAs<std::string>(map, "h1");
    p.h2 = valueAs<std::string>(map, "h2");
    p.h3 = valueAs<std::string>(map, "h3");
    p.h4 = valueAs<std::string>(map, "h4");
    p.i1 = valueAs<std::string>(map, "i1");
    p.i2 = valueAs<std::string>(map, "i2");
    p.i3 = valueAs<std::string>(map, "i3");
    p.i4 = valueAs<std::string>(map, "i4");
    p.i5 = valueAs<std::string>(map, "i5");
    p.headerprotectionkey = valueAs<std::string>(map, "headerprotectionkey");
    p.randomtrailers = valueAs<bool>(map, "randomtrailers");
    return p;
}

std::optional<AwgParamValue> AwgParams::operator[](const std::string& key) const {
    if (key == "jc")
        return asValue(jc);
    if (key == "jmin")
        return asValue(jmin);
    if (key == "jmax")
        return asValue(jmax);
    if (key == "s1")
        return asValue(s1);
    if (key == "s2")
        return asValue(s2);
    if (key == "s3")
        return asValue(s3);
    if (key == "s4")
        return asValue(s4);
    if (key == "h1")
        return asValue(h1);
    if (key == "h2")
        return asValue(h2);
    if (key == "h3")
        return asValue(h3);
    if (key == "h4")
        return asValue(h4);
    if (key == "i1")
        return asValue(i1);
    if (key == "i2")
        return asValue(i2);
    if (key == "i3")
        return asValue(i3);
    if (key == "i4")
        return asValue(i4);
    if (key == "i5")
        return asValue(i5);
    if (key == "headerprotectionkey")
        return asValue(headerprotectionkey);
    if (key == "randomtrailers")
        return asValue(randomtrailers);
    return std::nullopt;
}

std::size_t AwgParams::hash() const {
    std::size_t seed = 0;
    for (const auto& key : keys()) {
        const auto value = (*this)[key];
        combine(seed, value.has_value() ? 1U : 0U);
        if (value)
            combine(seed, std::hash<AwgParamValue>{}(*value));
    }
    return seed;
}

std::size_t AwgInterface::hash() const {
    std::size_t seed = 0;
    combine(seed, privateKey);
    combine(seed, addresses);
    combine(seed, dns);
    combine(seed, mtu);
    combine(seed, listenPort);
    combine(seed, params.hash());
    return seed;
}

std::size_t AwgPeer::hash() const {
    std::size_t seed = 0;
    combine(seed, std::hash<std::string>{}(publicKey));
    combine(seed, presharedKey);
    combine(seed, endpoint);
    combine(seed, allowedIps);
    combine(seed, persistentKeepalive);
    return seed;
}

std::size_t AwgConf::hash() const {
    std::size_t seed = 0;
    combine(seed, interface.hash());
    combine(seed, peers.size());
    for (const auto& peer : peers)
        combine(seed, peer.hash());
    combine(seed, static_cast<std::size_t>(version));
    return seed;
}

} // namespace kavro
