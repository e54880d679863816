#pragma once

#include <QObject>
#include <QString>
#include <optional>

namespace kavro {

// The user's settings, kept in settings.json; every change is saved at once and announced.
class AppSettings : public QObject {
    Q_OBJECT
public:
    static AppSettings* instance();

    // Reads settings.json; never notifies and never writes. `systemLocale` is the OS locale
    // name, used only on the first run (no file yet).
    void load(const QString& systemLocale);
    void load();

    QString locale() const { return _locale; }
    bool isEn() const { return _locale == QLatin1String("en"); }
    std::optional<QString> selectedConfigId() const { return _selectedConfigId; }
    bool autoSelect() const { return _autoSelect; }
    bool launchAtStartup() const { return _launchAtStartup; }
    std::optional<QString> server() const { return _server; }

    void setLocale(const QString& value);                          // only when it differs
    void setSelectedConfigId(const std::optional<QString>& value); // only when it differs
    void setAutoSelect(bool value);                                // always saves
    void setLaunchAtStartup(bool value);                           // always saves
    void setAutoSelectField(bool value) { _autoSelect = value; }   // callers then _save()

    // Writes settings.json whole (failures ignored) and notifies either way.
    void _save();

    // Back to the built-in defaults without touching the file (tests, fresh profiles).
    void resetToDefaults();

    QByteArray toJsonText() const;

signals:
    void changed();

private:
    QString _locale = QStringLiteral("ru");
    std::optional<QString> _selectedConfigId;
    bool _autoSelect = false;
    bool _launchAtStartup = false;
    std::optional<QString> _server;
};

} // namespace kavro
