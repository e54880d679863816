#include "screens/configs/config_issues.h"

#include "awg/scripts.h"
#include "core/l10n.h"

#include <QStringList>
#include <cmath>

namespace kavro {

namespace {

ConfigIssue _corrupted(const std::optional<QString>& key, std::optional<long long> line) {
    QStringList parts;
    if (line)
        parts << kavro::tr(QStringLiteral("строка %1"), QStringLiteral("line %1")).arg(*line);
    if (key && !key->isEmpty())
        parts << kavro::tr(QStringLiteral("ключ %1"), QStringLiteral("key %1")).arg(*key);
    if (parts.isEmpty())
        return {kavro::tr("Файл повреждён или не похож на конфигурацию WireGuard/AmneziaWG",
                          "The file is damaged or is not a WireGuard/AmneziaWG config")};
    return {kavro::tr("Файл повреждён", "The file is damaged") + QStringLiteral(": ") +
            parts.join(QStringLiteral(", "))};
}

ConfigIssue _unsupported() {
    return {kavro::tr("В конфиге параметры AmneziaWG 3, которые приложение пока не поддерживает",
                      "The config uses AmneziaWG 3 parameters the app does not support yet")};
}

ConfigIssue _noSub() {
    return {kavro::tr("Нет активной подписки — оформите её на сайте, и конфигурации появятся здесь",
                      "No active subscription — get one on the website and your configs will "
                      "appear here"),
            true};
}

ConfigIssue _slots() {
    return {kavro::tr("Все устройства тарифа заняты — освободите в кабинете или смените тариф",
                      "All devices of your plan are in use — free one up in the account or "
                      "change plan"),
            true};
}

// The text form of a JSON member; absent when missing.
std::optional<QString> textOf(const Json& details, const char* key) {
    const auto it = details.find(key);
    if (it == details.end())
        return std::nullopt;
    if (it->is_string())
        return qstr(it->get<std::string>());
    return qstr(it->dump());
}

std::optional<long long> lineOf(const Json& details) {
    const auto it = details.find("line");
    if (it == details.end())
        return std::nullopt;
    if (it->is_number_integer())
        return it->get<long long>();
    if (it->is_number_float()) {
        const double v = it->get<double>();
        if (std::isfinite(v) && std::abs(v) < 9e18)
            return static_cast<long long>(v);
        return std::nullopt;
    }
    if (it->is_string()) {
        bool ok = false;
        const long long v = qstr(it->get<std::string>()).toLongLong(&ok, 10);
        return ok ? std::optional(v) : std::nullopt;
    }
    return std::nullopt;
}

} // namespace

ConfigIssue scriptsIssue() {
    return {kavro::tr("В конфиге есть команды PostUp/PreUp — из соображений безопасности такие "
                      "файлы не принимаются",
                      "The config contains PostUp/PreUp commands — files like this are rejected "
                      "for security reasons")};
}

ConfigIssue issueFromParse(const AwgConfError& error) {
    switch (error.code) {
    case AwgConfErrorCode::unsupportedVersion:
        return _unsupported();
    case AwgConfErrorCode::badVpnUrl:
        return {kavro::tr("Ключ vpn:// повреждён или не распознан",
                          "The vpn:// key is damaged or not recognised")};
    default:
        return _corrupted(error.key ? std::optional(qstr(*error.key)) : std::nullopt,
                          error.line ? std::optional<long long>(*error.line) : std::nullopt);
    }
}

ConfigIssue issueFromBackend(const BackendException& exception) {
    const Json details =
        exception.details && exception.details->is_object() ? *exception.details : Json::object();
    const QString& code = exception.code;
    const std::optional<QString> reason = textOf(details, "reason");
    if (code == QLatin1String("invalid_config"))
        return reason == QLatin1String("scripts_forbidden")
                   ? scriptsIssue()
                   : _corrupted(textOf(details, "key"), lineOf(details));
    if (code == QLatin1String("scripts_forbidden"))
        return scriptsIssue();
    if (code == QLatin1String("unsupported_version"))
        return _unsupported();
    if (code == QLatin1String("duplicate"))
        return {kavro::tr("Этот конфиг уже добавлен", "This config is already added")};
    if (code == QLatin1String("slots_exhausted") || code == QLatin1String("config_limit_reached"))
        return _slots();
    if (code == QLatin1String("no_active_subscription") ||
        code == QLatin1String("subscription_inactive"))
        return _noSub();
    if (code == QLatin1String("unavailable"))
        return {kavro::tr("Служба KavroVPN не запущена. Перезапустите приложение",
                          "The KavroVPN service is not running. Restart the app")};
    // Refusals that another attempt cannot change say what to do instead.
    if (code == QLatin1String("too_many_configs") || code == QLatin1String("storage_full"))
        return {kavro::tr("Конфигураций слишком много. Удалите ненужные и добавьте снова",
                          "There are too many configs. Delete the ones you no longer need and "
                          "add it again")};
    if (code == QLatin1String("invalid_name"))
        return {invalidNameText()};
    return {kavro::tr("Не удалось добавить конфигурацию. Повторите попытку",
                      "Could not add the config. Please try again")};
}

QString invalidNameText() {
    return kavro::tr("Название не подходит: до 64 символов, без служебных знаков",
                     "This name cannot be used: up to 64 characters, no control characters");
}

QString renameFailureText(const QString& code) {
    if (code == QLatin1String("invalid_name"))
        return invalidNameText();
    return kavro::tr("Не удалось переименовать. Повторите попытку",
                     "Could not rename. Please try again");
}

std::optional<ConfigIssue> issueFromAccount(const QString& code) {
    if (code == QLatin1String("cancelled"))
        return std::nullopt;
    if (code == QLatin1String("slots_exhausted") || code == QLatin1String("config_limit_reached"))
        return _slots();
    if (code == QLatin1String("no_active_subscription") ||
        code == QLatin1String("subscription_inactive"))
        return _noSub();
    if (code == QLatin1String("network"))
        return ConfigIssue{kavro::tr("Нет связи с сервером. Проверьте интернет и повторите",
                                     "No connection to the server. Check your internet and try "
                                     "again")};
    return ConfigIssue{
        kavro::tr(QStringLiteral("Не удалось создать конфигурацию. Повторите попытку "
                                 "(код: %1)"),
                  QStringLiteral("Could not create the config. Please try again "
                                 "(code: %1)"))
            .arg(code)};
}

bool hasScripts(QStringView text) {
    return findScriptHook(text.toUtf8().toStdString()).has_value();
}

} // namespace kavro
