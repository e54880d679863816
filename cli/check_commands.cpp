#include "check_commands.h"

#include "awg/conf.h"
#include "awg/scripts.h"
#include "awg/vpn_url.h"
#include "cli_io.h"
#include "core/json.h"

#include <QFile>

namespace kavro::cli {

namespace {

bool startsWithVpnPrefix(const std::string& s) {
    return s.size() >= 6 && QByteArray::fromStdString(s.substr(0, 6)).toLower() == "vpn://";
}

Json failure(const std::string& code, const std::optional<std::string>& key,
             const std::optional<int>& line, const std::string& message) {
    Json out = Json::object();
    out["ok"] = false;
    out["code"] = code;
    out["key"] = key ? Json(*key) : Json(nullptr);
    out["line"] = line ? Json(*line) : Json(nullptr);
    out["message"] = message;
    return out;
}

// The same order as the import flow: decode a key, refuse script hooks, then parse. The text is
// parsed as it stands, so reported line numbers are the file's own.
Json check(const std::string& input) {
    std::string text = input;
    try {
        if (startsWithVpnPrefix(trimmedUtf8(input)))
            text = decodeVpnUrl(input);
        if (const auto hook = findScriptHook(text))
            return failure("scripts_forbidden", hook->key, hook->line,
                           "PostUp/PreUp/PostDown/PreDown commands are not accepted");
        const AwgConf conf = parseConf(text);
        Json out = Json::object();
        out["ok"] = true;
        out["version"] = tagOf(conf.version);
        const auto& endpoint = conf.peers.front().endpoint;
        out["endpoint"] = endpoint ? Json(*endpoint) : Json(nullptr);
        out["addresses"] = conf.interface.addresses;
        out["peers"] = conf.peers.size();
        return out;
    } catch (const AwgConfError& e) {
        return failure(tagOf(e.code), e.key, e.line, e.message);
    }
}

} // namespace

int runCheck(const QStringList& args) {
    if (args.size() != 1)
        return usageError(QStringLiteral("check takes one argument: a file path, or - for stdin"));
    const std::optional<QByteArray> input = readInput(args.front());
    if (!input)
        return failWith(QStringLiteral("cannot read %1").arg(args.front()));
    const Json result = check(input->toStdString());
    printLine(result.dump());
    return result["ok"].get<bool>() ? 0 : 1;
}

int runDecode(const QStringList& args) {
    if (args.size() != 1)
        return usageError(
            QStringLiteral("decode takes one argument: a vpn:// key, or - for stdin"));
    std::string key = args.front().toStdString();
    if (args.front() == QLatin1String("-")) {
        const std::optional<QByteArray> input = readInput(args.front());
        if (!input)
            return failWith(QStringLiteral("cannot read stdin"));
        key = input->toStdString();
    }
    try {
        std::string text = decodeVpnUrl(key);
        if (!text.empty() && text.back() != '\n')
            text += '\n';
        printRaw(text);
        return 0;
    } catch (const AwgConfError& e) {
        return failWith(QString::fromUtf8(e.what()));
    }
}

} // namespace kavro::cli
