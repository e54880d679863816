#include "desktop/qr_decode.h"
#include "support/qr_desktops.h"

#include <QtTest>
#include <cstring>
#include <functional>

using namespace kavro;
using namespace kavro::test;

namespace {

using Build = std::function<Desktop()>;

const std::string kKey = "vpn://AAAA1nicTY7NCoJAFIVfZZi1i_FnJHQXFUIQBmGrFsPMDQ3MaZxqEfnuXYuo7T3n"
                         "fPf7s4dIVtxJfLGhGVAfB7a-sample";
const std::string kConf =
    "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
    "Address = 10.8.0.2/32\n\n[Peer]\nPublicKey = "
    "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = 203.0.113.7:51820\n";
const std::string kShort = "vpn://kavro-half";
const std::string kThird = "vpn://kavro-third";

// Two 1280 × 720 monitors side by side, a scaled-down pair of screens.
Desktop twoMonitors() {
    return makeDesktop(2560, 720);
}

Build with(std::function<void(Desktop&)> draw, Build base = twoMonitors) {
    return [=] {
        Desktop desktop = base();
        draw(desktop);
        return desktop;
    };
}

Build sized(int width, int height) {
    return [=] { return makeDesktop(width, height); };
}

// What the fast decoder answers, through both of its entries.
std::optional<std::string> fastAnswer(const Desktop& desktop) {
    const auto direct = decodeQrFromBgra(desktop.width, desktop.height, desktop.pixels.data());
    ScreenShot job{desktop.width, desktop.height, allocatePixels(desktop.pixels.size())};
    std::memcpy(job.pixels.get(), desktop.pixels.data(), desktop.pixels.size());
    const auto worker = _run(std::move(job));
    if (direct != worker)
        return "decodeQrFromBgra and _run disagree";
    return direct;
}

QString shown(const std::optional<std::string>& text) {
    return text ? QString::fromStdString(*text) : QStringLiteral("<none>");
}

} // namespace

Q_DECLARE_METATYPE(Build)

class TestScreenQr : public QObject {
    Q_OBJECT

private slots:
    // Every desktop gets the same answer from the fast decoder as from the obvious pipeline,
    // and that answer is the expected one (any of several when several codes are visible; an
    // empty list means no code; "*" leaves the answer to the obvious pipeline).
    void sameAnswersAsTheObviousPipeline_data() {
        QTest::addColumn<Build>("build");
        QTest::addColumn<QStringList>("expected");
        const QString key = QString::fromStdString(kKey), conf = QString::fromStdString(kConf);
        const QString half = QString::fromStdString(kShort), third = QString::fromStdString(kThird);

        QTest::newRow("code at full size on the second monitor")
            << with([](Desktop& d) { drawQr(d, kKey, 1700, 120, 4); }) << QStringList{key};
        QTest::newRow("configuration text in colour") << with([](Desktop& d) {
            drawQr(d, kConf, 300, 60, 3, QrLook::plain, 0x102060, 0xf0e8a0);
        }) << QStringList{conf};
        // A 1024 × 768 monitor left of a 1280 × 1024 primary one: the picture starts at the
        // left monitor's edge, with black below it where no monitor is.
        QTest::newRow("code on a monitor left of the primary one")
            << with(
                   [](Desktop& d) {
                       d.fill(0, 768, 1024, 256, 0x000000);
                       drawQr(d, kKey, 150, 200, 4);
                   },
                   sized(2304, 1024))
            << QStringList{key};
        QTest::newRow("code readable only at half size")
            << with([](Desktop& d) { drawQr(d, kShort, 600, 120, 6, QrLook::halfSizeOnly); })
            << QStringList{half};
        QTest::newRow("code readable only at a third")
            << with([](Desktop& d) { drawQr(d, kThird, 900, 90, 9, QrLook::thirdSizeOnly); })
            << QStringList{third};
        QTest::newRow("full size wins over half size") << with([](Desktop& d) {
            drawQr(d, kShort, 200, 120, 6, QrLook::halfSizeOnly);
            drawQr(d, kKey, 1800, 200, 4);
        }) << QStringList{key};
        QTest::newRow("half size wins over a third") << with([](Desktop& d) {
            drawQr(d, kThird, 100, 90, 9, QrLook::thirdSizeOnly);
            drawQr(d, kShort, 1600, 120, 6, QrLook::halfSizeOnly);
        }) << QStringList{half};
        QTest::newRow("two codes at full size") << with([](Desktop& d) {
            drawQr(d, kKey, 200, 100, 4);
            drawQr(d, kConf, 1500, 60, 3);
        }) << QStringList{key, conf};
        QTest::newRow("no code") << Build(twoMonitors) << QStringList{};
        QTest::newRow("noise") << with([](Desktop& d) { addNoise(d, 0, 0, d.width, d.height, 7); })
                               << QStringList{};
        QTest::newRow("code among noise") << with([](Desktop& d) {
            addNoise(d, 0, 0, d.width, d.height, 9);
            drawQr(d, kKey, 1000, 150, 5);
        }) << QStringList{key};
        QTest::newRow("surrounding spaces kept")
            << with([](Desktop& d) { drawQr(d, "  vpn://kavro  ", 400, 200, 5); })
            << QStringList{"  vpn://kavro  "};
        // Sizes that do not divide evenly shrink by fractional areas.
        QTest::newRow("odd-sized desktop, textured code")
            << with([](Desktop& d) { drawQr(d, kShort, 301, 97, 6, QrLook::halfSizeOnly); },
                    sized(1367, 767))
            << QStringList{"*"};
        QTest::newRow("odd-sized desktop, code at half size")
            << with([](Desktop& d) { drawQr(d, kShort, 500, 200, 6, QrLook::halfSizeOnly); },
                    sized(1366, 768))
            << QStringList{half};
        // No attempt below 120 pixels: 200 wide is tried at full size only, 240 also at half;
        // 359 wide stops before a third (119), 360 reaches it.
        QTest::newRow("200 wide: full size only")
            << with([](Desktop& d) { drawQr(d, kShort, 40, 100, 4, QrLook::halfSizeOnly); },
                    sized(200, 400))
            << QStringList{};
        QTest::newRow("240 wide: half size tried")
            << with([](Desktop& d) { drawQr(d, kShort, 40, 100, 4, QrLook::halfSizeOnly); },
                    sized(240, 400))
            << QStringList{half};
        QTest::newRow("359 wide: no third")
            << with([](Desktop& d) { drawQr(d, kThird, 45, 60, 9, QrLook::thirdSizeOnly); },
                    sized(359, 400))
            << QStringList{};
        QTest::newRow("360 wide: a third tried")
            << with([](Desktop& d) { drawQr(d, kThird, 45, 60, 9, QrLook::thirdSizeOnly); },
                    sized(360, 400))
            << QStringList{third};
    }

    void sameAnswersAsTheObviousPipeline() {
        QFETCH(Build, build);
        QFETCH(QStringList, expected);
        const Desktop desktop = build();
        const auto naive =
            naiveDecodeQrFromBgra(desktop.width, desktop.height, desktop.pixels.data());
        QCOMPARE(shown(fastAnswer(desktop)), shown(naive));
        if (expected == QStringList{"*"})
            return;
        if (expected.isEmpty())
            QVERIFY2(!naive, qPrintable(shown(naive)));
        else
            QVERIFY2(naive && expected.contains(QString::fromStdString(*naive)),
                     qPrintable(shown(naive)));
    }

    // A capture whose size says nothing can be read is no code, not a crash.
    void emptyPictureIsNoCode() {
        QCOMPARE(decodeQrFromBgra(0, 100, nullptr), std::nullopt);
        QCOMPARE(_run(ScreenShot{}), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestScreenQr)
#include "tst_screen_qr.moc"
