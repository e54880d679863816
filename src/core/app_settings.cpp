#include "core/app_settings.h"

#include "core/app_log.h"
#include "core/app_paths.h"
#include "core/json.h"

#include <QFile>
#include <QLocale>
#include <QSaveFile>

namespace kavro {

AppSettings* AppSettings::instance() {
    static AppSettings* settings = new AppSettings();
    return settings;
}

void AppSettings::resetToDefaults() {
    _locale = QStringLiteral("ru");
    _selectedConfigId.reset();
    _autoSelect = false;
    _launchAtStartup = false;
    _server.reset();
}

void AppSettings::load() {
    load(QLocale::system().name());
}

namespace {

struct WrongType {};

std::optional<QString> optionalText(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw WrongType{};
    return qstr(it->get<std::string>());
}

} // namespace

void AppSettings::load(const QString& systemLocale) {
    QFile file(AppPaths::settingsFile());
    if (!file.exists()) {
        _locale = systemLocale.toLower().startsWith(QLatin1String("ru")) ? QStringLiteral("ru")
                                                                         : QStringLiteral("en");
        return;
    }
    // A damaged file stops loading where it breaks: what was read stays, the rest keeps defaults.
    try {
        if (!file.open(QIODevice::ReadOnly))
            return;
        const Json obj = Json::parse(file.readAll().toStdString());
        if (!obj.is_object())
            throw WrongType{};
        if (auto v = optionalText(obj, "locale"))
            _locale = *v;
        _selectedConfigId = optionalText(obj, "selectedConfigId");
        for (auto [key, field] : {std::pair{"autoSelect", &_autoSelect},
                                  std::pair{"launchAtStartup", &_launchAtStartup}}) {
            const auto it = obj.find(key);
            if (it == obj.end() || it->is_null())
                continue;
            if (!it->is_boolean())
                throw WrongType{};
            *field = it->get<bool>();
        }
        _server = optionalText(obj, "server");
    } catch (const WrongType&) {
        // What was read before it stays; the rest keeps its default.
        AppLog::error(QStringLiteral("settings"), QStringLiteral("WrongType"),
                      QStringLiteral("the settings or one of them has the wrong type"));
    } catch (const Json::exception& e) {
        AppLog::error(QStringLiteral("settings"), e);
    }
}

QByteArray AppSettings::toJsonText() const {
    Json obj = Json::object();
    obj["locale"] = sstr(_locale);
    obj["selectedConfigId"] = _selectedConfigId ? Json(sstr(*_selectedConfigId)) : Json(nullptr);
    obj["autoSelect"] = _autoSelect;
    obj["launchAtStartup"] = _launchAtStartup;
    if (_server)
        obj["server"] = sstr(*_server);
    return QByteArray::fromStdString(obj.dump(2));
}

void AppSettings::_save() {
    // Written to a temporary file and renamed over the old one, so a crash mid-write
    // never leaves a truncated settings.json behind.
    QSaveFile file(AppPaths::settingsFile());
    if (file.open(QIODevice::WriteOnly)) {
        file.write(toJsonText());
        file.commit();
    }
    emit changed();
}

void AppSettings::setLocale(const QString& value) {
    if (value == _locale)
        return;
    _locale = value;
    _save();
}

void AppSettings::setSelectedConfigId(const std::optional<QString>& value) {
    if (value == _selectedConfigId)
        return;
    _selectedConfigId = value;
    _save();
}

void AppSettings::setAutoSelect(bool value) {
    _autoSelect = value;
    _save();
}

void AppSettings::setLaunchAtStartup(bool value) {
    _launchAtStartup = value;
    _save();
}

} // namespace kavro
