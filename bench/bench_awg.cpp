#include "awg/conf.h"
#include "awg/vpn_url.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>

using namespace kavro;

namespace {

const std::string kAwg20 = "[Interface]\n"
                           "PrivateKey = 79s2nxKNqNUzN/UnH2GhaINsiEbcUTHo3GoEn7H65L4=\n"
                           "Address = 10.8.0.2/32, fd00:8::2/128\n"
                           "DNS = 1.1.1.1, 1.0.0.1\n"
                           "MTU = 1280\n"
                           "Jc = 4\nJmin = 40\nJmax = 70\n"
                           "S1 = 15\nS2 = 40\nS3 = 20\nS4 = 12\n"
                           "H1 = 100000-200000\nH2 = 300000-400000\n"
                           "H3 = 500000-600000\nH4 = 700000-800000\n"
                           "I1 = <b 0xc2000000010801020304050607><r 32><t>\n"
                           "\n"
                           "[Peer]\n"
                           "PublicKey = gGD8do9aixUl8lQJcpsWjRXE01T39ivBx+/1bKnYUjo=\n"
                           "PresharedKey = i+GWy0RZu1qh90Qyi3VptmRQvU/ZLEnfiJrg3fS4lJA=\n"
                           "Endpoint = nl1.vpn.example.com:51820\n"
                           "AllowedIPs = 0.0.0.0/0, ::/0\n"
                           "PersistentKeepalive = 25\n"
                           "\n"
                           "[Peer]\n"
                           "PublicKey = xReYpUzeJVzBrw6PpCYc9eLge1ZcFR97P3l/JdqMnyQ=\n"
                           "Endpoint = [2001:db8::10]:443\n"
                           "AllowedIPs = 10.0.0.0/8, 192.168.0.0/16\n";

constexpr std::size_t kHuge = 256 * 1024;

std::string jsonQuoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\n')
            out += "\\n";
        else if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out + "\"";
}

std::string base64url(const std::string& bytes) {
    static const char* kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(acc >> bits) & 0x3F];
        }
    }
    if (bits > 0)
        out += kAlphabet[(acc << (6 - bits)) & 0x3F];
    return out;
}

// An AmneziaVPN share export of about 2 KB of JSON.
std::string typicalJson() {
    const std::string lastConfig = "{\"config\": " + jsonQuoted(kAwg20) +
                                   ", \"hostName\": \"nl1.vpn.example.com\", \"port\": 51820, "
                                   "\"mtu\": \"1280\", \"isThirdPartyConfig\": true, "
                                   "\"client_ip\": \"10.8.0.2\", \"server_pub_key\": "
                                   "\"gGD8do9aixUl8lQJcpsWjRXE01T39ivBx+/1bKnYUjo=\", "
                                   "\"client_priv_key\": "
                                   "\"79s2nxKNqNUzN/UnH2GhaINsiEbcUTHo3GoEn7H65L4=\", "
                                   "\"psk_key\": \"i+GWy0RZu1qh90Qyi3VptmRQvU/ZLEnfiJrg3fS4lJA=\", "
                                   "\"Jc\": \"4\", \"Jmin\": \"40\", \"Jmax\": \"70\", "
                                   "\"S1\": \"15\", \"S2\": \"40\", \"S3\": \"20\", "
                                   "\"S4\": \"12\", \"H1\": \"100000-200000\", "
                                   "\"H2\": \"300000-400000\", \"H3\": \"500000-600000\", "
                                   "\"H4\": \"700000-800000\", "
                                   "\"allowed_ips\": [\"0.0.0.0/0\", \"::/0\"], "
                                   "\"persistent_keep_alive\": \"25\", "
                                   "\"clientId\": \"b3f0c1e2-5d4a-4e8b-9c7f-2a1d6e9b0c34\"}";
    return "{\"containers\": [{\"container\": \"amnezia-awg\", \"awg\": {"
           "\"isThirdPartyConfig\": true, \"port\": \"51820\", \"transport_proto\": "
           "\"udp\", \"last_config\": " +
           jsonQuoted(lastConfig) +
           "}}], \"defaultContainer\": \"amnezia-awg\", \"description\": "
           "\"Netherlands\", \"dns1\": \"1.1.1.1\", \"dns2\": \"1.0.0.1\", "
           "\"hostName\": \"nl1.vpn.example.com\", \"nameOverriddenByUser\": true, "
           "\"apiEndpoint\": \"https://api.vpn.example.com\", \"userCountryCode\": \"NL\"}";
}

// Length header and zlib stream, Base64url.
std::string shareKey(const std::string& json) {
    uLongf size = compressBound(json.size());
    std::string packed(4 + size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data() + 4), &size,
              reinterpret_cast<const Bytef*>(json.data()), json.size(), 9);
    packed.resize(4 + size);
    const auto n = static_cast<std::uint32_t>(json.size());
    packed[0] = static_cast<char>(n >> 24);
    packed[1] = static_cast<char>(n >> 16);
    packed[2] = static_cast<char>(n >> 8);
    packed[3] = static_cast<char>(n);
    return "vpn://" + base64url(packed);
}

void BM_ParseAwg20(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(parseConf(kAwg20));
}
BENCHMARK(BM_ParseAwg20);

void BM_DecodeTypicalKey(benchmark::State& state) {
    const std::string json = typicalJson();
    const std::string key = shareKey(json);
    if (decodeVpnUrl(key) != kAwg20)
        state.SkipWithError("key does not decode to the configuration");
    for (auto _ : state)
        benchmark::DoNotOptimize(decodeVpnUrl(key));
    state.counters["json_bytes"] = static_cast<double>(json.size());
    state.counters["key_chars"] = static_cast<double>(key.size());
}
BENCHMARK(BM_DecodeTypicalKey);

// Parses or fails; either way the time is what is measured.
void runParse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(parseConf(text));
        } catch (const AwgConfError& e) {
            benchmark::DoNotOptimize(e.code);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_HugeLineBlanks(benchmark::State& state) {
    runParse(state, std::string(kHuge, ' '));
}
void BM_HugeLineCommas(benchmark::State& state) {
    runParse(state, std::string(kHuge, ','));
}
void BM_HugeLineAngles(benchmark::State& state) {
    runParse(state, std::string(kHuge, '<'));
}
BENCHMARK(BM_HugeLineBlanks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HugeLineCommas)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HugeLineAngles)->Unit(benchmark::kMicrosecond);

// The same lines as values inside an otherwise valid file.
std::string withInterfaceLine(const std::string& line) {
    std::string text = kAwg20;
    text.insert(text.find("[Peer]"), line + "\n");
    return text;
}
void BM_HugeAddressCommas(benchmark::State& state) {
    runParse(state, withInterfaceLine("Address = " + std::string(kHuge, ',') + "10.9.0.1"));
}
void BM_HugeAddressBlanks(benchmark::State& state) {
    runParse(state, withInterfaceLine("Address = 10.9.0.1" + std::string(kHuge, ' ') + "10.9.0.2"));
}
void BM_HugeI2Angles(benchmark::State& state) {
    runParse(state, withInterfaceLine("I2 = " + std::string(kHuge, '<')));
}
BENCHMARK(BM_HugeAddressCommas)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HugeAddressBlanks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HugeI2Angles)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
