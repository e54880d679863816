#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Value types of WireGuard / AmneziaWG configurations. All text is UTF-8.
namespace kavro {

enum class AwgConfErrorCode {
    syntax,
    missingKey,
    invalidValue,
    unknownKey,
    unsupportedVersion,
    badVpnUrl
};

// The snake_case tag of a code ("missing_key", ...).
const char* tagOf(AwgConfErrorCode code);

class AwgConfError : public std::exception {
public:
    AwgConfError(AwgConfErrorCode code, std::string message, std::optional<std::string> key = {},
                 std::optional<int> line = {});

    AwgConfErrorCode code;
    std::string message;
    std::optional<std::string> key;
    std::optional<int> line;

    // "AwgConfError(missing_key, PublicKey, line 7): PublicKey is required in [Peer]"
    std::string toString() const;
    const char* what() const noexcept override { return _text.c_str(); }

private:
    std::string _text;
};

enum class AwgVersion { wg, v10, v15, v20, v31 };

// "wg", "1.0", "1.5", "2.0", "3.1"
const char* tagOf(AwgVersion version);

using AwgParamValue = std::variant<std::int64_t, std::string, bool>;

struct AwgParams {
    std::optional<std::int64_t> jc, jmin, jmax, s1, s2, s3, s4;
    std::optional<std::string> h1, h2, h3, h4;
    std::optional<std::string> i1, i2, i3, i4, i5;
    std::optional<std::string> headerprotectionkey;
    std::optional<bool> randomtrailers;

    // The 18 lower-case keys in canonical order.
    static const std::vector<std::string>& keys();

    // Missing keys and values of the wrong kind give absent fields.
    static AwgParams fromMap(const std::map<std::string, AwgParamValue>& map);

    // The value under a lower-case key; absent for unknown keys and absent fields.
    std::optional<AwgParamValue> operator[](const std::string& key) const;

    bool operator==(const AwgParams&) const = default;
    std::size_t hash() const;
};

struct AwgInterface {
    std::optional<std::string> privateKey;
    std::vector<std::string> addresses;
    std::vector<std::string> dns;
    std::optional<int> mtu;
    std::optional<int> listenPort;
    AwgParams params;

    bool operator==(const AwgInterface&) const = default;
    std::size_t hash() const;
};

struct AwgPeer {
    std::string publicKey;
    std::optional<std::string> presharedKey;
    std::optional<std::string> endpoint;
    std::vector<std::string> allowedIps;
    std::optional<int> persistentKeepalive;

    bool operator==(const AwgPeer&) const = default;
    std::size_t hash() const;
};

struct AwgConf {
    AwgInterface interface;
    std::vector<AwgPeer> peers;
    AwgVersion version = AwgVersion::wg;

    bool operator==(const AwgConf&) const = default;
    std::size_t hash() const;
};

} // namespace kavro
