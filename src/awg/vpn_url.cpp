#include "awg/vpn_url.h"

#include "awg/text.h"
#include "awg/types.h"

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <optional>

namespace kavro {

namespace {

// A real share key inflates to a few kilobytes; a larger declared size is not our format.
constexpr std::uint32_t kMaxInflated = 4 * 1024 * 1024;
// nlohmann's parser recurses per nesting level; deeper input is refused before parsing.
constexpr int kMaxJsonDepth = 512;
constexpr std::size_t kInflateChunk = 16 * 1024;

[[noreturn]] void fail(const char* message) {
    throw AwgConfError(AwgConfErrorCode::badVpnUrl, message);
}

int b64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

std::string b64urlDecode(std::string_view input) {
    std::string chars;
    chars.reserve(input.size());
    for (std::size_t i = 0; i < input.size();) {
        if (std::size_t n = text::spaceAt(input, i)) {
            i += n;
            continue;
        }
        const char c = input[i++];
        if (c == '=')
            continue;
        chars += c == '+' ? '-' : c == '/' ? '_' : c;
    }
    if (chars.size() % 4 == 1)
        fail("vpn:// is not valid base64url");
    std::string out;
    out.reserve(chars.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : chars) {
        const int v = b64Value(c);
        if (v < 0)
            fail("vpn:// is not valid base64url");
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// Inflates a zlib stream of exactly `expected` bytes; absent when the stream is broken or its
// size differs. Output never grows past `expected`, whatever the stream would expand to.
std::optional<std::string> inflateExact(std::string_view data, std::uint32_t expected) {
    z_stream zs{};
    if (inflateInit2(&zs, 15) != Z_OK)
        return std::nullopt;
    std::string out;
    std::string chunk(kInflateChunk, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    bool ok = true;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
        zs.avail_out = static_cast<uInt>(chunk.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            ok = false; // broken stream, or Z_BUF_ERROR: input ended before the stream did
            break;
        }
        const std::size_t produced = chunk.size() - zs.avail_out;
        if (out.size() + produced > expected) {
            ok = false;
            break;
        }
        out.append(chunk.data(), produced);
    }
    inflateEnd(&zs);
    if (!ok || out.size() != expected)
        return std::nullopt;
    return out;
}

std::string unpack(std::string bytes) {
    if (bytes.size() <= 4)
        return bytes;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::uint32_t length = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                 (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
    if (length > kMaxInflated)
        return bytes;
    if (auto inflated = inflateExact(std::string_view(bytes).substr(4), length))
        return std::move(*inflated);
    return bytes;
}

bool tooDeep(std::string_view json) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

std::optional<nlohmann::json> parseJson(std::string_view s) {
    if (tooDeep(s))
        return std::nullopt;
    try {
        auto value = nlohmann::json::parse(s, nullptr, false);
        if (value.is_discarded())
            return std::nullopt;
        return value;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> confFromAmneziaJson(const nlohmann::json& root) {
    if (!root.is_object())
        return std::nullopt;
    const auto containers = root.find("containers");
    if (containers == root.end() || !containers->is_array())
        return std::nullopt;
    for (const char* protocol : {"awg", "wireguard"}) {
        for (const auto& container : *containers) {
            if (!container.is_object())
                continue;
            const auto proto = container.find(protocol);
            if (proto == container.end() || !proto->is_object())
                continue;
            const auto last = proto->find("last_config");
            if (last == proto->end())
                continue;
            std::optional<nlohmann::json> decoded;
            const nlohmann::json* config = &*last;
            if (last->is_string()) {
                decoded = parseJson(last->get_ref<const std::string&>());
                if (!decoded)
                    continue;
                config = &*decoded;
            }
            if (!config->is_object())
                continue;
            const auto text = config->find("config");
            if (text == config->end() || !text->is_string())
                continue;
            const auto& conf = text->get_ref<const std::string&>();
            if (text::containsIgnoreCase(conf, "[interface]"))
                return conf;
        }
    }
    return std::nullopt;
}

} // namespace

std::string decodeVpnUrl(std::string_view key) {
    std::string_view body = text::trim(key);
    if (text::startsWithIgnoreCase(body, "vpn://"))
        body.remove_prefix(6);
    if (body.empty())
        fail("Empty vpn:// string");

    std::string payload = text::sanitizeUtf8(unpack(b64urlDecode(body)));
    if (payload.rfind("\xEF\xBB\xBF", 0) == 0)
        payload.erase(0, 3);

    const std::string_view start = text::trimStart(payload);
    if (start.empty() || start.front() != '{') {
        if (text::startsWithIgnoreCase(start, "[interface]"))
            return payload;
        fail("vpn:// payload is neither a config nor AmneziaVPN JSON");
    }
    const auto json = parseJson(payload);
    if (!json)
        fail("vpn:// contains broken JSON");
    if (auto conf = confFromAmneziaJson(*json))
        return std::move(*conf);
    fail("vpn:// has no AmneziaWG/WireGuard config inside");
}

} // namespace kavro
