#pragma once

#include "desktop/installed_apps.h"

#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>

namespace kavro {

// A program the routing screen can send around the tunnel.
struct InstalledApp {
    QString path;
    QString name;
    QString icon; // Base64 of a PNG picture, or empty

    bool operator==(const InstalledApp&) const = default;
};

// The installed programs of this computer (the Start Menu's on Windows, the XDG desktop
// entries' on Linux). Every call works on a worker thread, never on the UI thread.
class WinApps {
public:
    // The installed programs sorted by name, named in the UI language. The first call scans;
    // every later call in the same language answers the same list (a call made while the scan
    // runs waits for it); a call in another language scans again.
    static QCoro::Task<QList<InstalledApp>> list();
    // One executable that is not among them: its name from exeLabel and its icon.
    static QCoro::Task<InstalledApp> describe(const QString& path);

    static QString exeLabel(const QString& path);
    // The Qt form of a found program: its icon pixels become a Base64 PNG.
    static InstalledApp fromFound(const FoundApp& app);
};

} // namespace kavro
