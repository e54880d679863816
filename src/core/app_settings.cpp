#include "core/app_settings.h"

#include "core/app_log.h"
#include "core/app_paths.h"
#include "core/json.h"

#include <QFile>
#include <QLocale>
#include <QSaveFile>

#include <variant>
#include <vector>

namespace kavro {

namespace {

using Key = AppSettings::Key;

constexpr int kRetryMs = 5000;
constexpr int kMaxRetries = 5; // then the next change tries again

struct WrongType {};

// How a setting is kept in the file.
enum class Form {
    text,       // a string; absent or null keeps the current value
    textOrNull, // a string or null; absent means null
    textIfSet,  // like textOrNull, but left out of the file when unset
    flag,       // a bool; absent or null keeps the current value
};

using Field = std::variant<QString AppSettings::*, std::optional<QString> AppSettings::*,
                           bool AppSettings::*>;

struct SettingDecl {
    Key key;
    const char* name; // its key in settings.json, in the file's order
    Form form;
    Field field;
};

} // namespace

// Every setting, once, in the file's key order.
struct AppSettingsTable {
    static const std::vector<SettingDecl>& decls() {
        static const std::vector<SettingDecl> table{
            {Key::locale, "locale", Form::text, &AppSettings::_locale},
            {Key::selectedConfigId, "selectedConfigId", Form::textOrNull,
             &AppSettings::_selectedConfigId},
            {Key::autoSelect, "autoSelect", Form::flag, &AppSettings::_autoSelect},
            {Key::launchAtStartup, "launchAtStartup", Form::flag, &AppSettings::_launchAtStartup},
            {Key::server, "server", Form::textIfSet, &AppSettings::_server},
        };
        return table;
    }
};

namespace {

std::optional<QString> optionalText(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw WrongType{};
    return qstr(it->get<std::string>());
}

} // namespace

AppSettings* AppSettings::instance() {
    static AppSettings* settings = new AppSettings();
    return settings;
}

AppSettings::AppSettings() {
    _retry.setSingleShot(true);
    _retry.setInterval(kRetryMs);
    connect(&_retry, &QTimer::timeout, this, [this] {
        if (write())
            _retries = 0;
        else if (++_retries < kMaxRetries)
            _retry.start();
    });
}

void AppSettings::resetToDefaults() {
    _locale = QStringLiteral("ru");
    _selectedConfigId.reset();
    _autoSelect = false;
    _launchAtStartup = false;
    _server.reset();
    _unsaved.clear();
}

void AppSettings::load() {
    load(QLocale::system().name());
}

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
        for (const SettingDecl& d : AppSettingsTable::decls()) {
            switch (d.form) {
            case Form::text:
                if (auto v = optionalText(obj, d.name))
                    this->*std::get<QString AppSettings::*>(d.field) = *v;
                break;
            case Form::textOrNull:
            case Form::textIfSet:
                this->*std::get<std::optional<QString> AppSettings::*>(d.field) =
                    optionalText(obj, d.name);
                break;
            case Form::flag: {
                const auto it = obj.find(d.name);
                if (it == obj.end() || it->is_null())
                    break;
                if (!it->is_boolean())
                    throw WrongType{};
                this->*std::get<bool AppSettings::*>(d.field) = it->get<bool>();
                break;
            }
            }
        }
    } catch (const WrongType&) {
        AppLog::error(QStringLiteral("settings"), QStringLiteral("WrongType"),
                      QStringLiteral("the settings or one of them has the wrong type"));
    } catch (const Json::exception& e) {
        AppLog::error(QStringLiteral("settings"), e);
    }
}

QByteArray AppSettings::toJsonText() const {
    Json obj = Json::object();
    for (const SettingDecl& d : AppSettingsTable::decls()) {
        switch (d.form) {
        case Form::text:
            obj[d.name] = sstr(this->*std::get<QString AppSettings::*>(d.field));
            break;
        case Form::textOrNull:
        case Form::textIfSet: {
            const auto& v = this->*std::get<std::optional<QString> AppSettings::*>(d.field);
            if (v)
                obj[d.name] = sstr(*v);
            else if (d.form == Form::textOrNull)
                obj[d.name] = nullptr;
            break;
        }
        case Form::flag:
            obj[d.name] = this->*std::get<bool AppSettings::*>(d.field);
            break;
        }
    }
    return QByteArray::fromStdString(obj.dump(2));
}

// Written to a temporary file and renamed over the old one, so a crash mid-write never leaves
// a truncated settings.json behind.
bool AppSettings::write() {
    QSaveFile file(AppPaths::settingsFile());
    if (file.open(QIODevice::WriteOnly) && file.write(toJsonText()) >= 0 && file.commit())
        return true;
    AppLog::error(QStringLiteral("settings.save"), QStringLiteral("SaveFailed"),
                  file.errorString());
    return false;
}

void AppSettings::_save() {
    _retries = 0;
    if (write())
        _retry.stop();
    else
        _retry.start();
    const QSet<Key> changedKeys = std::exchange(_unsaved, {});
    emit changed();
    for (const SettingDecl& d : AppSettingsTable::decls()) {
        if (changedKeys.contains(d.key))
            emit keyChanged(d.key);
    }
}

template <typename T>
void AppSettings::assign(Key key, T AppSettings::*field, const T& value) {
    if (this->*field == value)
        return;
    this->*field = value;
    _unsaved.insert(key);
}

void AppSettings::setLocale(const QString& value) {
    if (value == _locale)
        return;
    assign(Key::locale, &AppSettings::_locale, value);
    _save();
}

void AppSettings::setSelectedConfigId(const std::optional<QString>& value) {
    if (value == _selectedConfigId)
        return;
    assign(Key::selectedConfigId, &AppSettings::_selectedConfigId, value);
    _save();
}

void AppSettings::setAutoSelectField(bool value) {
    assign(Key::autoSelect, &AppSettings::_autoSelect, value);
}

void AppSettings::setAutoSelect(bool value) {
    setAutoSelectField(value);
    _save();
}

void AppSettings::setLaunchAtStartup(bool value) {
    assign(Key::launchAtStartup, &AppSettings::_launchAtStartup, value);
    _save();
}

} // namespace kavro
