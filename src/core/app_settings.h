#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <initializer_list>
#include <optional>

namespace kavro {

// The user's settings, kept in settings.json; every change is saved at once and announced.
// Each setting is declared once (settingDecls in the source), and loading, saving and change
// tracking all read that declaration.
class AppSettings : public QObject {
    Q_OBJECT
public:
    enum class Key { locale, selectedConfigId, autoSelect, launchAtStartup, server };
    Q_ENUM(Key)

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
    void setAutoSelectField(bool value);                           // callers then _save()

    // Writes settings.json whole and notifies either way; a failed write is logged and tried
    // again a little later, so a passing problem (a full disk) loses nothing.
    void _save();

    // How long after a failed write it is tried again (tests shorten it).
    void setRetryDelay(int ms) { _retry.setInterval(ms); }

    // Back to the built-in defaults without touching the file (tests, fresh profiles).
    void resetToDefaults();

    QByteArray toJsonText() const;

    // Calls `f` in `context` whenever one of `keys` changes value.
    template <typename F>
    static QMetaObject::Connection onChange(std::initializer_list<Key> keys, const QObject* context,
                                            F f) {
        return connect(instance(), &AppSettings::keyChanged, context,
                       [wanted = QSet<Key>(keys), f](Key key) {
                           if (wanted.contains(key))
                               f();
                       });
    }

signals:
    // After every save, whatever changed (also when nothing did).
    void changed();
    // After a save, once for each setting whose value changed.
    void keyChanged(kavro::AppSettings::Key key);

private:
    friend struct AppSettingsTable;
    AppSettings();
    template <typename T>
    void assign(Key key, T AppSettings::*field, const T& value);
    bool write();

    QString _locale = QStringLiteral("ru");
    std::optional<QString> _selectedConfigId;
    bool _autoSelect = false;
    bool _launchAtStartup = false;
    std::optional<QString> _server;

    QSet<Key> _unsaved; // changed since the last save
    QTimer _retry;
    int _retries = 0;
};

} // namespace kavro
