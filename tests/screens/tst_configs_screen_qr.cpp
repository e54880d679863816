#include "core/app_paths.h"
#include "core/app_settings.h"
#include "desktop/screen_capture.h"
#include "screens/configs/configs_page.h"
#include "screens/configs/detail_row.h"
#include "support/vpn_key.h"
#include "tst_configs_rig.h"
#include "tst_home_rig.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

using namespace kavro;
using test::HomeRig;
using test::run;

namespace {

// One wide X screen standing for two 1600 × 1000 monitors side by side.
constexpr int kWidth = 3200, kHeight = 1000;
// Where the other program puts its window: on the second monitor.
constexpr int kShownX = 2100, kShownY = 300;

// Whether the X screen shows white where the picture's quiet zone should be.
bool shownAt(int x, int y) {
    const std::optional<ScreenShot> shot = captureScreen();
    if (!shot || shot->width <= x || shot->height <= y)
        return false;
    const std::uint8_t* p = shot->pixels.get() + (std::size_t(y) * shot->width + x) * 4;
    return p[0] == 0xff && p[1] == 0xff && p[2] == 0xff;
}

} // namespace

// A QR code shown by another program on the second monitor of a real X server is imported
// from the Configs screen with one click and one confirmation, and lands in the real service.
class TestConfigsScreenQr : public QObject {
    Q_OBJECT
    QTemporaryDir _data;
    QProcess _xvfb;

private slots:
    void initTestCase() {
        AppPaths::initAt(_data.path());
        test::applyTheme();
        AppSettings::instance()->setLocale(QStringLiteral("en"));
        for (const char* tool : {"Xvfb", "qrencode", "display"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(tool)));
        // A server that keeps running when its last client leaves, as a desktop's does.
        _xvfb.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0",
                                             QStringLiteral("%1x%2x24").arg(kWidth).arg(kHeight),
                                             "-nolisten", "tcp", "-noreset"});
        QVERIFY(_xvfb.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(_xvfb.canReadLine(), 15000);
        qputenv("DISPLAY", ":" + _xvfb.readLine().trimmed());
        qunsetenv("WAYLAND_DISPLAY");
    }

    void cleanupTestCase() {
        _xvfb.terminate();
        _xvfb.waitForFinished(5000);
    }

    void importsACodeShownByAnotherProgram() {
        HomeRig rig;
        QVERIFY(rig.start());
        QTemporaryDir dir;
        const QByteArray key = test::vpnKey(test::confBytes(QStringLiteral("127.0.0.9"), 2));
        const QString png = dir.filePath(QStringLiteral("key.png"));
        QCOMPARE(QProcess::execute(QStringLiteral("qrencode"),
                                   {"-s", "4", "-m", "4", "-o", png, QString::fromLatin1(key)}),
                 0);
        QProcess viewer;
        viewer.start(QStringLiteral("display"),
                     {"-geometry", QStringLiteral("+%1+%2").arg(kShownX).arg(kShownY), png});
        QVERIFY(viewer.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(shownAt(kShownX + 6, kShownY + 6), 15000);

        ConfigsPage page;
        page.resize(1280, 800);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        test::clickNamed(&page, "import-qr");
        QWidget* preview = test::openDialog(&page, "preview-dialog");
        QVERIFY(preview);
        QStringList rows;
        for (DetailRow* row : preview->findChildren<DetailRow*>())
            rows << row->label() + "=" + row->value();
        QVERIFY2(rows.contains(QStringLiteral("Server=127.0.0.9:51820")),
                 qPrintable(rows.join(';')));
        test::clickNamed(preview, "preview-add");
        QTRY_COMPARE_WITH_TIMEOUT(run(rig.backend.list()).size(), qsizetype(1), 10000);
        QCOMPARE(run(rig.backend.list()).front().endpoint, QStringLiteral("127.0.0.9:51820"));
        QTRY_COMPARE(page.cards().size(), 1);

        viewer.terminate();
        viewer.waitForFinished(5000);
    }
};

QTEST_MAIN(TestConfigsScreenQr)
#include "tst_configs_screen_qr.moc"
