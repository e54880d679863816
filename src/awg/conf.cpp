#include "awg/conf.h"

#include "awg/params.h"
#include "awg/text.h"

#include <algorithm>
#include <array>

namespace kavro {

namespace {

using Code = AwgConfErrorCode;

constexpr std::size_t kQuotedLineMax = 40;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

constexpr std::array<std::string_view, 11> kAwg3Keys = {"contentpaddingaddition",
                                                        "rekeyaftertime",
                                                        "rekeytimeout",
                                                        "rejectaftertime",
                                                        "keepalivetimeout",
                                                        "maxhandshakeattempts",
                                                        "disablecookies",
                                                        "j1",
                                                        "j2",
                                                        "j3",
                                                        "itime"};

template <std::size_t N>
bool isOneOf(const std::array<std::string_view, N>& list, std::string_view key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

bool isParamKey(std::string_view key) {
    const auto& keys = AwgParams::keys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool isIntegerParam(std::string_view key) {
    return key == "jc" || key == "jmin" || key == "jmax" || key == "s1" || key == "s2" ||
           key == "s3" || key == "s4";
}

std::string displayName(const std::string& key) {
    if (key == "headerprotectionkey")
        return "HeaderProtectionKey";
    if (key == "randomtrailers")
        return "RandomTrailers";
    std::string name = key;
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

AwgConfError bad(const std::string& key, int line, std::string message) {
    return AwgConfError(Code::invalidValue, std::move(message), key, line);
}

bool isHexOrSeparator(char c) {
    return text::isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
           c == '.';
}

// "^[0-9a-fA-F:.]+(?:/\d{1,3})?$"
bool isCidr(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && isHexOrSeparator(s[i]))
        ++i;
    if (i == 0)
        return false;
    if (i == s.size())
        return true;
    if (s[i] != '/')
        return false;
    const std::string_view prefix = s.substr(i + 1);
    return prefix.size() <= 3 && text::isDigits(prefix);
}

// "^(\[[0-9a-fA-F:.]+\]|[^\s:\[\]]+):(\d{1,5})$" with the port in 1..65535.
bool isEndpoint(std::string_view s) {
    std::size_t i = 0;
    if (!s.empty() && s[0] == '[') {
        i = 1;
        while (i < s.size() && isHexOrSeparator(s[i]))
            ++i;
        if (i == 1 || i >= s.size() || s[i] != ']')
            return false;
        ++i;
    } else {
        while (i < s.size() && s[i] != ':' && s[i] != '[' && s[i] != ']') {
            if (text::spaceAt(s, i) != 0)
                return false;
            ++i;
        }
        if (i == 0)
            return false;
    }
    if (i >= s.size() || s[i] != ':')
        return false;
    const std::string_view port = s.substr(i + 1);
    if (port.size() > 5 || !text::isDigits(port))
        return false;
    const std::int64_t n = text::parseDigits(port);
    return n >= 1 && n <= 65535;
}

std::optional<bool> awgBool(std::string_view s) {
    if (text::equalsIgnoreCase(s, "on") || text::equalsIgnoreCase(s, "true") || s == "1")
        return true;
    if (text::equalsIgnoreCase(s, "off") || text::equalsIgnoreCase(s, "false") || s == "0")
        return false;
    return std::nullopt;
}

std::optional<std::int64_t> numberIn(std::string_view s, std::int64_t lo, std::int64_t hi) {
    if (!text::isDigits(s))
        return std::nullopt;
    const std::int64_t n = text::parseDigits(s);
    if (n < lo || n > hi)
        return std::nullopt;
    return n;
}

std::string quotedLine(std::string_view line) {
    if (text::codePointCount(line) <= kQuotedLineMax)
        return std::string(line);
    return std::string(text::firstCodePoints(line, kQuotedLineMax)) + "\xE2\x80\xA6";
}

struct PeerDraft {
    int line = 0;
    std::optional<std::string> publicKey;
    std::optional<std::string> presharedKey;
    std::optional<std::string> endpoint;
    std::vector<std::string> allowedIps;
    std::optional<int> persistentKeepalive;
};

class ConfParser {
public:
    AwgConf parse(std::string_view input) {
        if (input.substr(0, kBom.size()) == kBom)
            input.remove_prefix(kBom.size());
        int lineNo = 0;
        for (std::string_view raw : text::splitLines(input)) {
            ++lineNo;
            readLine(raw, lineNo);
        }
        return finish();
    }

private:
    enum class Section { none, interface, peer };

    void readLine(std::string_view raw, int lineNo) {
        const std::string_view line = text::trim(raw.substr(0, raw.find('#')));
        if (line.empty())
            return;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']' &&
            line.substr(1, line.size() - 2).find(']') == std::string_view::npos) {
            openSection(text::trim(line.substr(1, line.size() - 2)), lineNo);
            return;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0)
            throw AwgConfError(Code::syntax,
                               "Expected \"Key = Value\": \"" + quotedLine(line) + "\"",
                               std::nullopt, lineNo);
        if (_section == Section::none)
            throw AwgConfError(Code::syntax, "Key outside of a section", std::nullopt, lineNo);
        const std::string key(text::trim(line.substr(0, eq)));
        const std::string_view value = text::trim(line.substr(eq + 1));
        if (_section == Section::interface)
            readInterfaceKey(key, value, lineNo);
        else
            readPeerKey(key, value, lineNo);
    }

    void openSection(std::string_view name, int lineNo) {
        if (text::equalsIgnoreCase(name, "interface")) {
            if (_interfaceLine)
                throw AwgConfError(Code::syntax, "Duplicate [Interface] section", std::nullopt,
                                   lineNo);
            _interfaceLine = lineNo;
            _section = Section::interface;
        } else if (text::equalsIgnoreCase(name, "peer")) {
            _peers.push_back(PeerDraft{lineNo, {}, {}, {}, {}, {}});
            _section = Section::peer;
        } else {
            throw AwgConfError(Code::syntax, "Unknown section [" + std::string(name) + "]",
                               std::nullopt, lineNo);
        }
    }

    void readInterfaceKey(const std::string& key, std::string_view value, int lineNo) {
        const std::string lower = text::toLowerKey(key);
        if (isOneOf(kAwg3Keys, lower)) {
            if (!value.empty())
                throw AwgConfError(Code::unsupportedVersion,
                                   key + " belongs to AmneziaWG 3, which is not supported", key,
                                   lineNo);
            return;
        }
        if (lower == "privatekey") {
            if (!text::isWgKey(value))
                throw bad("PrivateKey", lineNo, "PrivateKey must be a base64 key of 32 bytes");
            _privateKey = std::string(value);
        } else if (lower == "address") {
            for (auto& entry : text::splitList(value)) {
                if (!isCidr(entry))
                    throw bad("Address", lineNo, "Bad address \"" + entry + "\"");
                _addresses.push_back(std::move(entry));
            }
        } else if (lower == "dns") {
            for (auto& entry : text::splitList(value))
                _dns.push_back(std::move(entry));
        } else if (lower == "mtu") {
            const auto n = numberIn(value, 576, 9000);
            if (!n)
                throw bad("MTU", lineNo, "MTU must be an integer 576..9000");
            _mtu = static_cast<int>(*n);
        } else if (lower == "listenport") {
            const auto n = numberIn(value, 1, 65535);
            if (!n)
                throw bad("ListenPort", lineNo, "ListenPort must be 1..65535");
            _listenPort = static_cast<int>(*n);
        } else if (isParamKey(lower)) {
            readParam(lower, value, lineNo);
        } else {
            throw AwgConfError(Code::unknownKey, "Unknown key " + key + " in [Interface]", key,
                               lineNo);
        }
    }

    void readParam(const std::string& lower, std::string_view value, int lineNo) {
        if (value.empty())
            return;
        const std::string name = displayName(lower);
        _paramLines[name] = lineNo;
        if (isIntegerParam(lower)) {
            if (!text::isDigits(value))
                throw bad(name, lineNo,
                          name + " must be an integer, got \"" + std::string(value) + "\"");
            _params[lower] = text::parseDigits(value);
        } else if (lower == "headerprotectionkey") {
            if (!text::isWgKey(value))
                throw bad(name, lineNo, "HeaderProtectionKey must be a base64 key of 32 bytes");
            _params[lower] = std::string(value);
        } else if (lower == "randomtrailers") {
            const auto flag = awgBool(value);
            if (!flag)
                throw bad(name, lineNo, "RandomTrailers must be on or off");
            _params[lower] = *flag;
        } else {
            _params[lower] = std::string(value);
        }
    }

    void readPeerKey(const std::string& key, std::string_view value, int lineNo) {
        PeerDraft& peer = _peers.back();
        const std::string lower = text::toLowerKey(key);
        if (lower == "publickey") {
            if (!text::isWgKey(value))
                throw bad("PublicKey", lineNo, "PublicKey must be a base64 key of 32 bytes");
            peer.publicKey = std::string(value);
        } else if (lower == "presharedkey") {
            if (!text::isWgKey(value))
                throw bad("PresharedKey", lineNo, "PresharedKey must be a base64 key of 32 bytes");
            peer.presharedKey = std::string(value);
        } else if (lower == "endpoint") {
            if (!isEndpoint(value))
                throw bad("Endpoint", lineNo, "Endpoint must be host:port (IPv6 in brackets)");
            peer.endpoint = std::string(value);
        } else if (lower == "allowedips") {
            for (auto& entry : text::splitList(value)) {
                if (!isCidr(entry))
                    throw bad("AllowedIPs", lineNo, "Bad network \"" + entry + "\"");
                peer.allowedIps.push_back(std::move(entry));
            }
        } else if (lower == "persistentkeepalive") {
            const auto n = text::equalsIgnoreCase(value, "off") ? std::optional<std::int64_t>(0)
                                                                : numberIn(value, 0, 65535);
            if (!n)
                throw bad("PersistentKeepalive", lineNo,
                          "PersistentKeepalive must be 0..65535 or off");
            peer.persistentKeepalive = static_cast<int>(*n);
        } else {
            throw AwgConfError(Code::unknownKey, "Unknown key " + key + " in [Peer]", key, lineNo);
        }
    }

    AwgConf finish() {
        if (!_interfaceLine)
            throw AwgConfError(Code::missingKey, "No [Interface] section", "Interface");
        if (_addresses.empty())
            throw AwgConfError(Code::missingKey, "Address is required in [Interface]", "Address",
                               *_interfaceLine);
        if (_peers.empty())
            throw AwgConfError(Code::missingKey, "At least one [Peer] is required", "Peer");
        for (const auto& peer : _peers) {
            if (!peer.publicKey || peer.publicKey->empty())
                throw AwgConfError(Code::missingKey, "PublicKey is required in [Peer]", "PublicKey",
                                   peer.line);
        }

        AwgParams params = AwgParams::fromMap(_params);
        const auto issues = validateAwgParams(params);
        if (!issues.empty()) {
            const auto& first = issues.front();
            const auto line = _paramLines.find(first.key);
            throw AwgConfError(Code::invalidValue, first.message, first.key,
                               line != _paramLines.end() ? std::optional(line->second)
                                                         : std::nullopt);
        }

        AwgConf conf;
        conf.interface = AwgInterface{
            std::move(_privateKey), std::move(_addresses), std::move(_dns), _mtu, _listenPort,
            std::move(params)};
        conf.peers.reserve(_peers.size());
        for (auto& draft : _peers) {
            conf.peers.push_back(AwgPeer{std::move(*draft.publicKey), std::move(draft.presharedKey),
                                         std::move(draft.endpoint), std::move(draft.allowedIps),
                                         draft.persistentKeepalive});
        }
        conf.version = detectAwgVersion(conf.interface.params);
        return conf;
    }

    Section _section = Section::none;
    std::optional<int> _interfaceLine;
    std::optional<std::string> _privateKey;
    std::vector<std::string> _addresses;
    std::vector<std::string> _dns;
    std::optional<int> _mtu;
    std::optional<int> _listenPort;
    std::map<std::string, AwgParamValue> _params;
    std::map<std::string, int> _paramLines;
    std::vector<PeerDraft> _peers;
};

} // namespace

AwgConf parseConf(std::string_view text) {
    return ConfParser().parse(text);
}

AwgVersion detectAwgVersion(const AwgParams& p) {
    if (p.headerprotectionkey || p.randomtrailers)
        return AwgVersion::v31;
    bool any = false;
    for (const auto& key : AwgParams::keys())
        any = any || p[key].has_value();
    if (!any)
        return AwgVersion::wg;
    if (p.s3 || p.s4)
        return AwgVersion::v20;
    for (const auto* h : {&p.h1, &p.h2, &p.h3, &p.h4}) {
        if (*h && (*h)->find('-') != std::string::npos)
            return AwgVersion::v20;
    }
    if (!p.i1 && !p.i2 && !p.i3 && !p.i4 && !p.i5)
        return AwgVersion::v10;
    return AwgVersion::v15;
}

} // namespace kavro
