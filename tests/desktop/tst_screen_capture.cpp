#include "desktop/screen_capture.h"
#include "desktop/screen_qr.h"
#include "support/coro.h"
#include "support/qr_desktops.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>
#include <memory>
#include <xcb/xcb.h>

using namespace kavro;
using namespace kavro::test;

namespace {

// Two 1600 × 1000 monitors side by side, as one wide screen (Xvfb cannot place two heads).
constexpr int kWidth = 3200, kHeight = 1000;
const std::string kKey = "vpn://AAAA1nicTY7NCoJAFIVfZZi1i_FnJHQXFUIQBmGrFsPMDQ3MaZxqEfnuXYuo7T3n";

struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// Another X client showing a picture in a window of its own at a given place; the server
// repaints it from a pixmap, so nothing depends on when it is drawn.
class ShownPicture {
public:
    ShownPicture(const Desktop& picture, int x, int y) : _x(nullptr) {
        _x.reset(xcb_connect(nullptr, nullptr));
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(_x.get())).data;
        const auto w = std::uint16_t(picture.width), h = std::uint16_t(picture.height);
        const xcb_pixmap_t pixmap = xcb_generate_id(_x.get());
        xcb_create_pixmap(_x.get(), screen->root_depth, pixmap, screen->root, w, h);
        const xcb_gcontext_t gc = xcb_generate_id(_x.get());
        xcb_create_gc(_x.get(), gc, pixmap, 0, nullptr);
        // In bands, each well under the core protocol's request size limit.
        for (int row = 0; row < picture.height; row += 32) {
            const int rows = std::min(32, picture.height - row);
            xcb_put_image(_x.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, w, std::uint16_t(rows),
                          0, std::int16_t(row), 0, screen->root_depth,
                          std::uint32_t(picture.width * rows * 4),
                          picture.pixels.data() + std::size_t(row) * picture.width * 4);
        }
        _window = xcb_generate_id(_x.get());
        const std::uint32_t values[] = {pixmap, 1};
        xcb_create_window(_x.get(), XCB_COPY_FROM_PARENT, _window, screen->root, std::int16_t(x),
                          std::int16_t(y), w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT,
                          values);
        xcb_map_window(_x.get(), _window);
        sync();
    }
    ~ShownPicture() {
        xcb_destroy_window(_x.get(), _window);
        sync();
    }

private:
    void sync() {
        std::free(xcb_get_input_focus_reply(_x.get(), xcb_get_input_focus(_x.get()), nullptr));
    }

    std::unique_ptr<xcb_connection_t, Disconnect> _x;
    xcb_window_t _window = 0;
};

// Blue, green, red of one captured pixel, as 0xRRGGBB.
std::uint32_t rgbAt(const ScreenShot& shot, int x, int y) {
    const std::uint8_t* p = shot.pixels.get() + (std::size_t(y) * shot.width + x) * 4;
    return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

// A picture with four colour patches, 100 × 100 each, in a row.
Desktop patches() {
    Desktop picture = makeDesktop(400, 100);
    picture.fill(0, 0, 100, 100, 0xff0000);
    picture.fill(100, 0, 100, 100, 0x00ff00);
    picture.fill(200, 0, 100, 100, 0x0000ff);
    picture.fill(300, 0, 100, 100, 0x123456);
    return picture;
}

} // namespace

Q_DECLARE_METATYPE(X11Transfer)

class TestScreenCapture : public QObject {
    Q_OBJECT
    QProcess _xvfb;

private slots:
    void initTestCase() {
        const QString xvfb = QStandardPaths::findExecutable("Xvfb");
        if (xvfb.isEmpty())
            QSKIP("Xvfb is not installed: the X11 capture needs an X server to photograph");
        // The server picks a free display number and writes it on its standard output. It
        // must not reset when its last client leaves, as a desktop's server never does.
        _xvfb.start(xvfb, {"-displayfd", "1", "-screen", "0",
                           QString("%1x%2x24").arg(kWidth).arg(kHeight), "-nolisten", "tcp", "-br",
                           "-noreset"});
        QVERIFY(_xvfb.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(_xvfb.canReadLine(), 15000);
        const QByteArray display = _xvfb.readLine().trimmed();
        QVERIFY(!display.isEmpty());
        qputenv("DISPLAY", ":" + display);
        qunsetenv("WAYLAND_DISPLAY");
    }

    void cleanupTestCase() {
        _xvfb.terminate();
        _xvfb.waitForFinished(5000);
    }

    // The whole root window arrives, pixels where the screen shows them, either way.
    void capturesTheWholeScreen_data() {
        QTest::addColumn<X11Transfer>("transfer");
        QTest::newRow("shared memory") << X11Transfer::sharedMemoryWhereOffered;
        QTest::newRow("plain request") << X11Transfer::plainRequest;
    }
    void capturesTheWholeScreen() {
        QFETCH(X11Transfer, transfer);
        ShownPicture shown(patches(), 2100, 600);
        const std::optional<ScreenShot> shot = captureX11Root(transfer);
        QVERIFY(shot);
        QCOMPARE(shot->width, kWidth);
        QCOMPARE(shot->height, kHeight);
        QCOMPARE(rgbAt(*shot, 2150, 650), 0xff0000u);
        QCOMPARE(rgbAt(*shot, 2250, 650), 0x00ff00u);
        QCOMPARE(rgbAt(*shot, 2350, 699), 0x0000ffu);
        QCOMPARE(rgbAt(*shot, 2400, 600), 0x123456u);
        QCOMPARE(rgbAt(*shot, 2099, 650), 0x000000u);
        QCOMPARE(rgbAt(*shot, 2499, 700), 0x000000u);
        QCOMPARE(rgbAt(*shot, 0, 0), 0x000000u);
    }

    void findsACodeOnTheSecondMonitor() {
        Desktop picture = makeDesktop(500, 400);
        drawQr(picture, kKey, 60, 20, 4);
        ShownPicture shown(picture, 2300, 400);
        const ScreenQrResult result = run(scanScreenQr());
        QCOMPARE(result.text, QString::fromStdString(kKey));
        QCOMPARE(result.reason, std::nullopt);
    }

    void nothingOnScreenIsNotFound() {
        ShownPicture shown(patches(), 100, 100);
        const ScreenQrResult result = run(scanScreenQr());
        QCOMPARE(result.text, std::nullopt);
        QCOMPARE(result.reason, QStringLiteral("not_found"));
    }

    // Without an X server, or in a Wayland session whose X server sees only its own clients,
    // there is no desktop to photograph.
    void noX11DesktopIsUnsupported_data() {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("no display") << QByteArray("DISPLAY") << QByteArray();
        QTest::newRow("Wayland session")
            << QByteArray("WAYLAND_DISPLAY") << QByteArray("wayland-0");
    }
    void noX11DesktopIsUnsupported() {
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, value);
        const QByteArray saved = qgetenv(variable);
        if (value.isEmpty())
            qunsetenv(variable);
        else
            qputenv(variable, value);
        const ScreenQrResult result = run(scanScreenQr());
        const bool hadValue = !saved.isEmpty();
        if (hadValue)
            qputenv(variable, saved);
        else
            qunsetenv(variable);
        QCOMPARE(result.text, std::nullopt);
        QCOMPARE(result.reason, QStringLiteral("unsupported"));
    }
};

QTEST_GUILESS_MAIN(TestScreenCapture)
#include "tst_screen_capture.moc"
