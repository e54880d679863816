/*
 * Stands in for the desktop's tray and window, so that a test can read back what the app asked for
 * and in which order. Each override passes through record(), which notes the call and then throws
 * if the test listed it. The listeners handed in are not kept, so no event comes from here.
 */
#pragma once

#include "desktop/tray_platform.h"

#include <QStringList>
#include <stdexcept>

namespace kavro::test {

// The desktop's tray and window as the app sees them: every call is recorded, and any call
// named in `failing` throws, as a broken desktop would.
class RecordingTray : public TrayPlatform {
public:
    QStringList calls;
    // Holds the recorded labels, not method names: "allowClose" fails only setPreventClose(false).
    QStringList failing;
    QString toolTip;
    QList<TrayMenuEntry> menu;
    int menuUpdates = 0;

    void setPreventClose(bool prevent) override { record(prevent ? "preventClose" : "allowClose"); }
    void addWindowListener(TrayListener*) override { record("windowListener"); }
    void showWindow() override { record("show"); }
    void focusWindow() override { record("focus"); }
    void hideWindow() override { record("hide"); }
    void destroyWindow() override { record("destroyWindow"); }
    void addTrayListener(TrayListener*) override { record("trayListener"); }
    void setTrayIcon() override { record("icon"); }
    void setToolTip(const QString& text) override {
        // Recording comes first, so a call made to fail leaves the earlier text in place;
        // setContextMenu does the same for the menu and its count.
        record("toolTip");
        toolTip = text;
    }
    void setContextMenu(const QList<TrayMenuEntry>& entries) override {
        record("menu");
        menu = entries;
        ++menuUpdates;
    }
    void popUpContextMenu() override { record("popUp"); }
    void destroyTray() override { record("destroyTray"); }

    // The pointer leads into `menu` and holds only until the next setContextMenu; null when no
    // entry has the key.
    const TrayMenuEntry* entry(const QString& key) const {
        for (const TrayMenuEntry& e : menu)
            if (e.key == key)
                return &e;
        return nullptr;
    }

private:
    void record(const QString& call) {
        calls << call;
        if (failing.contains(call))
            throw std::runtime_error(call.toStdString());
    }
};

} // namespace kavro::test
