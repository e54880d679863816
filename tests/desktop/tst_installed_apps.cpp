/*
 * Builds a small fake system of programs, desktop entries and icons in a temporary folder and
 * checks which applications are found in it, under which names and with which icons. The scan is
 * tested first with explicit search paths, then through the cached list, which takes its paths
 * from the environment and its language from the settings. Between the two, icons are followed
 * from raw pixels to base64 PNG. The tests share the folder, which is filled once before them, so
 * an entry added later stays visible to the tests after it.
 */
#include "core/app_paths.h"
#include "core/app_settings.h"
#include "desktop/installed_apps.h"
#include "desktop/win_apps.h"
#include "screens/tst_tunnel_rig.h"

#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

using namespace kavro;
using namespace kavro::test;

namespace {

QStringList names(const std::vector<FoundApp>& apps) {
    QStringList out;
    for (const FoundApp& app : apps)
        out << QString::fromStdString(app.name);
    return out;
}

QStringList names(const QList<InstalledApp>& apps) {
    QStringList out;
    for (const InstalledApp& app : apps)
        out << app.name;
    return out;
}

// The result points into the given vector and is valid only while that vector lives and is not
// changed. Null means no such name, so callers compare the whole list of names before they
// dereference it.
const FoundApp* byName(const std::vector<FoundApp>& apps, const QString& name) {
    for (const FoundApp& app : apps)
        if (QString::fromStdString(app.name) == name)
            return &app;
    return nullptr;
}

// The trailing action group has a Name and Exec of its own. A parser that reads past the end of
// the main group would pick those up in place of the keys under test.
QByteArray entry(const QByteArray& keys) {
    return "# a comment\n[Desktop Entry]\nType=Application\n" + keys +
           "\n[Desktop Action New]\nName=Not this one\nExec=/bin/false\n";
}

} // namespace

class TestInstalledApps : public QObject {
    Q_OBJECT
    // Not named after the test: "install" in every path would hide every program.
    QTemporaryDir _dir{QDir::tempPath() + QStringLiteral("/kavro-apps-XXXXXX")};
    XdgScan _where;

    QString at(const QString& rel) const { return _dir.filePath(rel); }
    void user(const QString& file, const QByteArray& keys) {
        writeText(at("user/applications/" + file), entry(keys));
    }
    void sys(const QString& file, const QByteArray& keys) {
        writeText(at("sys/applications/" + file), entry(keys));
    }

private slots:
    void skipPattern_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("skipped");
        QTest::newRow("uninstaller name") << "Uninstall Foo" << true;
        QTest::newRow("unins000") << "C:\\Foo\\unins000.exe" << true;
        QTest::newRow("setup") << "C:\\Foo\\Setup.exe" << true;
        QTest::newRow("install folder") << "C:\\Installer Tools\\tool.exe" << true;
        QTest::newRow("help folder") << "C:\\Foo\\Help\\viewer.exe" << true;
        QTest::newRow("updater") << "C:\\Foo\\updater.exe" << true;
        QTest::newRow("update.exe") << "C:\\Foo\\Update.EXE" << true;
        // "Update" counts in the file name but not in a folder, unlike "install" and "help" in the
        // cases above.
        QTest::newRow("update elsewhere") << "C:\\Updates\\app.exe" << false;
        QTest::newRow("crash reporter") << "CrashReporter" << true;
        QTest::newRow("readme") << "ReadMe" << true;
        QTest::newRow("elevate") << "elevate.exe" << true;
        QTest::newRow("plain") << "/usr/bin/firefox" << false;
    }
    void skipPattern() {
        QFETCH(QString, text);
        QFETCH(bool, skipped);
        QCOMPARE(skipApp(text.toStdString()), skipped);
    }

    void exeLabels_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("label");
        QTest::newRow("upper .EXE") << "/x/App.EXE"
                                    << "App";
        QTest::newRow("backslashes") << "C:\\Games\\Steam\\steam.exe"
                                     << "steam";
        QTest::newRow("bare name") << "tool"
                                   << "tool";
        // Only a trailing .exe is cut, in either case of letters; one in the middle belongs to the
        // name.
        QTest::newRow("exe inside") << "/x/my.exe.tool"
                                    << "my.exe.tool";
        QTest::newRow("only .exe") << ".exe"
                                   << "";
    }
    void exeLabels() {
        QFETCH(QString, path);
        QFETCH(QString, label);
        QCOMPARE(WinApps::exeLabel(path), label);
    }

    // Qt Test runs this before the first test, wherever it is declared among the slots.
    void initTestCase() {
        AppPaths::initAt(at("profile"));
        for (const char* p : {"bin/firefox", "bin/gimp", "bin/vlc", "opt/App/run",
                              "bin/setup-wizard", "Installers/tool", "bin/game"})
            makeProgram(at(p));
        writeText(at("bin/not-executable"), "data");
        _where.dataHome = at("user").toStdString();
        _where.dataDirs = {at("sys").toStdString(), at("missing").toStdString()};
        // The first folder does not exist, so finding a program by its bare name has to go on to
        // the next one. The missing data folder above likewise must not stop the scan.
        _where.path = (at("nowhere") + ":" + at("bin")).toStdString();
        _where.language = "ru";
        _where.iconSize = 48;

        // The field code %u is an argument placeholder and must not end up in the program's path.
        sys("firefox.desktop", "Name=Firefox\nName[ru]=Файрфокс\nExec=firefox %u\nIcon=firefox");
        sys("gimp.desktop", "Name=GIMP\nExec=\"" + at("bin/gimp").toUtf8() +
                                "\" %F\nIcon=" + at("pictures/gimp.png").toUtf8());
        // The language is plain "ru", yet the name marked ru_RU has to be taken. In Exec the
        // program is vlc: env and its assignment come before it and are passed over.
        sys("vlc.desktop", "Name=VLC\nName[ru_RU]=Проигрыватель VLC\nExec=env LANG=C vlc --x\n"
                           "Icon=vlc");
        // From here to the installers entry, each one must be left out for a reason of its own:
        // its flags, its type, a program that cannot be resolved or run, or a match with the skip
        // pattern.
        sys("hidden.desktop", "Name=Hidden\nExec=game\nHidden=true");
        sys("nodisplay.desktop", "Name=Background\nExec=game\nNoDisplay=true");
        writeText(at("sys/applications/link.desktop"),
                  "[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.com\n");
        sys("missing.desktop", "Name=Gone\nExec=no-such-program");
        sys("relative.desktop", "Name=Relative\nExec=./bin/game");
        sys("noexec.desktop", "Name=Data\nExec=not-executable");
        // The name is harmless here and the program's file name gives it away; in the next entry
        // it is the other way round.
        sys("setup.desktop", "Name=Wizard\nExec=setup-wizard");
        sys("uninstall.desktop", "Name=Uninstall Game\nExec=game");
        sys("installers.desktop", "Name=Tool\nExec=" + at("Installers/tool").toUtf8());
        // An entry in a subfolder gets an id with the slash turned into a dash, here
        // vendor-app.desktop. The user's hidden file of that id therefore removes this one,
        // although the program exists.
        sys("vendor/app.desktop", "Name=Vendor App\nExec=" + at("opt/App/run").toUtf8());
        sys("game.desktop", "Name=Game (system)\nExec=game\nIcon=no-such-icon");
        // Another id, but the same program as game.desktop, so only one of them may be listed. The
        // user's entry is the one that stays.
        sys("game2.desktop", "Name=another Game\nExec=" + at("bin/game").toUtf8());
        // The user's entries of the same ids win over the system's.
        user("game.desktop", "Name=game (mine)\nExec=game");
        user("vendor-app.desktop", "Name=Vendor App\nExec=vlc\nHidden=true");
        // At a wanted size of 48 the 256 icon must win over the 32 one. The colours tell them
        // apart: red means the larger was scaled down, green would mean the smaller was used.
        makeIcon(at("sys/icons/hicolor/256x256/apps/firefox.png"), 256, Qt::red);
        makeIcon(at("sys/icons/hicolor/32x32/apps/firefox.png"), 32, Qt::green);
        makeIcon(at("sys/icons/hicolor/16x16/apps/vlc.png"), 16, Qt::blue);
        makeIcon(at("pictures/gimp.png"), 64, Qt::yellow);
    }

    void scansTheDesktopEntries() {
        const std::vector<FoundApp> apps = scanDesktopEntries(_where);
        // Sorted by name in lower case; the program named by two entries appears once.
        QCOMPARE(names(apps),
                 QStringList({"game (mine)", "GIMP", "Проигрыватель VLC", "Файрфокс"}));
        QCOMPARE(QString::fromStdString(byName(apps, "Файрфокс")->path), at("bin/firefox"));
        QCOMPARE(QString::fromStdString(byName(apps, "GIMP")->path), at("bin/gimp"));
        QCOMPARE(QString::fromStdString(byName(apps, "Проигрыватель VLC")->path), at("bin/vlc"));
        // The user's entry names no icon, and none is borrowed from the system entry it replaces.
        QVERIFY(byName(apps, "game (mine)")->icon.empty());

        // The theme's nearest size at least as big, scaled down; the entry's own path as it is.
        const IconPixels& firefox = byName(apps, "Файрфокс")->icon;
        QCOMPARE(firefox.width, 48);
        QCOMPARE(firefox.height, 48);
        QCOMPARE(firefox.bgra[0], 0);   // blue
        QCOMPARE(firefox.bgra[2], 255); // red
        QCOMPARE(firefox.bgra[3], 255);
        QCOMPARE(byName(apps, "GIMP")->icon.width, 48);
        QCOMPARE(byName(apps, "Проигрыватель VLC")->icon.width, 16); // only a smaller one

        // With no name for "en" the plain Name key is used, and "firefox" then sorts before "game
        // (mine)".
        XdgScan english = _where;
        english.language = "en";
        QCOMPARE(names(scanDesktopEntries(english)).front(), "Firefox");
    }

    void iconsBecomePng() {
        FoundApp app{"/x/a", "a", {}};
        app.icon.width = 2;
        app.icon.height = 1;
        // Four bytes a pixel in the order blue, green, red, alpha: an opaque blue one, then a
        // half-clear red one.
        app.icon.bgra = {255, 0, 0, 255, 0, 0, 255, 128};
        const InstalledApp qt = WinApps::fromFound(app);
        QImage image;
        QVERIFY(image.loadFromData(QByteArray::fromBase64(qt.icon.toLatin1()), "PNG"));
        QCOMPARE(image.size(), QSize(2, 1));
        QCOMPARE(image.pixelColor(0, 0), QColor(0, 0, 255, 255));
        QCOMPARE(image.pixelColor(1, 0), QColor(255, 0, 0, 128));
        QVERIFY(WinApps::fromFound({"/x/b", "b", {}}).icon.isEmpty());

        // Every pixel of an odd-sized picture comes back as it was, clear ones too.
        FoundApp ramp{"/x/c", "c", {}};
        ramp.icon.width = 7;
        ramp.icon.height = 5;
        // Alpha is often lower than the colours: pixel 1 is blue 7, green 250, red 37, alpha 7.
        // Pixel 6 has blue 42 with alpha 0. Premultiplying on the way would lose such colours, so
        // this shows that they are stored straight.
        for (int i = 0; i < 7 * 5; ++i)
            for (int c : {i * 7, 255 - i * 5, (i * 37) % 256, i % 6 == 0 ? 0 : i * 7})
                ramp.icon.bgra.push_back(std::uint8_t(c));
        QVERIFY(image.loadFromData(QByteArray::fromBase64(WinApps::fromFound(ramp).icon.toLatin1()),
                                   "PNG"));
        image = image.convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(image.size(), QSize(7, 5));
        for (int i = 0; i < 7 * 5; ++i) {
            const std::uint8_t* p = ramp.icon.bgra.data() + i * 4;
            // Pixels run row by row, so number 9 is at column 2, row 1. qRgba takes red first,
            // hence the reversed indices.
            QCOMPARE(image.pixel(i % 7, i / 7), qRgba(p[2], p[1], p[0], p[3]));
        }
    }

    // The list is scanned once per language, on a worker.
    void listIsScannedOncePerLanguage() {
        AppSettings::instance()->setLocale("ru");
        // The list gets no XdgScan from the test, so the same folders are handed over through the
        // environment, before the first call.
        qputenv("XDG_DATA_HOME", at("user").toUtf8());
        qputenv("XDG_DATA_DIRS", at("sys").toUtf8());
        qputenv("PATH", at("bin").toUtf8());
        const QList<InstalledApp> first = run(WinApps::list());
        QCOMPARE(first.size(), 4);
        sys("later.desktop", "Name=Installed later\nExec=game");
        makeProgram(at("bin/later"));
        QCOMPARE(run(WinApps::list()), first);
        QVERIFY(names(first).contains("Файрфокс"));
        // Names follow a language switch.
        AppSettings::instance()->setLocale("en");
        const QStringList english = names(run(WinApps::list()));
        QVERIFY(english.contains("Firefox"));
        QVERIFY(!english.contains("Файрфокс"));
        AppSettings::instance()->setLocale("ru");
        QVERIFY(names(run(WinApps::list())).contains("Файрфокс"));
        const InstalledApp tool = run(WinApps::describe(at("bin/firefox")));
        // A program described by its path is named after its file, not after the desktop entry
        // that launches it.
        QCOMPARE(tool.name, "firefox");
        QVERIFY(!tool.icon.isEmpty()); // the theme's icon of its name
    }
};

QTEST_MAIN(TestInstalledApps)
#include "tst_installed_apps.moc"
