/*
 * Checks the text formatters and the speed chart painter of the home screen. Formatting is table
 * driven: a row holds a callable and its expected Russian and English text, and the callable runs
 * once under each locale set in the shared settings. The chart is tested by its coordinate
 * arithmetic, by reading pixels from an off-screen image, and by the rule deciding when a repaint
 * is due. Sample times are relative to one fixed instant, so results don't depend on the clock.
 */
#include "core/app_paths.h"
#include "core/app_settings.h"
#include "screens/common/format.h"
#include "screens/home/speed_chart_painter.h"
#include "ui/theme.h"

#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QtTest>

using namespace kavro;
using namespace std::chrono_literals;

namespace {

using Format = std::function<QString()>;

const QDateTime kT = QDateTime(QDate(2025, 3, 1), QTime(12, 0), Qt::UTC);

// A negative offset gives a sample newer than kT: at(-1000, 1, 1) lies one second after it.
SpeedPoint at(qint64 msBeforeNewest, qint64 rx, qint64 tx) {
    return SpeedPoint{kT.addMSecs(-msBeforeNewest), rx, tx};
}

// The black fill is needed because a new QImage holds uninitialised pixels, and the colour checks
// assume a black background.
QImage render(const SpeedChartPainter& painter, QSize size) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    QPainter p(&image);
    painter.paint(p, QSizeF(size));
    return image;
}

// Both series colours are light pinks; the grid and the background are grey or black.
bool isSeries(QRgb pixel) {
    return qRed(pixel) > 150 && qGreen(pixel) > 50;
}

// The tolerance absorbs blending and rounding, yet still tells the grid from the background: for a
// wanted 15, black differs by 15 and fails.
bool near(QRgb pixel, QRgb want) {
    return std::abs(qRed(pixel) - qRed(want)) < 10 && std::abs(qGreen(pixel) - qGreen(want)) < 10 &&
           std::abs(qBlue(pixel) - qBlue(want)) < 10;
}

} // namespace

// Both types travel through QVariant or QFETCH in the data tables, which needs them declared as
// metatypes at global scope.
Q_DECLARE_METATYPE(Format)
Q_DECLARE_METATYPE(SpeedPoint)

class TestHomeFormat : public QObject {
    Q_OBJECT
    QTemporaryDir _home;

private slots:
    void initTestCase() {
        AppPaths::initAt(_home.path());
        AppSettings::instance()->resetToDefaults();
    }

    // Rows store a callable rather than finished text because the result depends on the locale,
    // which is set only when the row runs.
    void formats_data() {
        QTest::addColumn<Format>("format");
        QTest::addColumn<QString>("ru");
        QTest::addColumn<QString>("en");
        auto row = [](const char* name, Format f, const char* ru, const char* en) {
            QTest::newRow(name) << f << QString::fromUtf8(ru) << QString::fromUtf8(en);
        };
        row(
            "duration zero", [] { return formatDuration(0ms); }, "00:00:00", "00:00:00");
        row(
            "duration negative", [] { return formatDuration(-5s); }, "00:00:00", "00:00:00");
        // 3723 s is 1 h 2 min 3 s; the extra 999 ms are cut off, not rounded up.
        row(
            "duration 1:02:03", [] { return formatDuration(3723s + 999ms); }, "01:02:03",
            "01:02:03");
        row(
            "duration 100 h", [] { return formatDuration(100h); }, "100:00:00", "100:00:00");
        row(
            "volume 1.5 GB", [] { return formatVolume(1'500'000'000); }, "1,50 ГБ", "1.50 GB");
        row(
            "volume 1000 MB", [] { return formatVolume(1'000'000'000); }, "1,00 ГБ", "1.00 GB");
        // The number of decimals is chosen before rounding: 99.96 MB still gets one and becomes
        // 100.0, while 150 MB gets none.
        row(
            "volume rounds up", [] { return formatVolume(99'960'000); }, "100,0 МБ", "100.0 MB");
        row(
            "volume 150 MB", [] { return formatVolume(150'000'000); }, "150 МБ", "150 MB");
        row(
            "volume 0", [] { return formatVolume(0); }, "0,0 МБ", "0.0 MB");
        row(
            "speed 0.1 MB/s", [] { return formatSpeed(100'000); }, "0,1 МБ/с", "0.1 MB/s");
        // One byte below the switch to MB/s, so the value stays in KB/s and rounds to 100.
        row(
            "speed 99999", [] { return formatSpeed(99'999); }, "100 КБ/с", "100 KB/s");
        row(
            "speed 0", [] { return formatSpeed(0); }, "0 КБ/с", "0 KB/s");
        row(
            "speed 12.3 MB/s", [] { return formatSpeed(12'345'678); }, "12,3 МБ/с", "12.3 MB/s");
        row(
            "ping none", [] { return formatPing(std::nullopt); }, "—", "—");
        row(
            "ping 42", [] { return formatPing(42); }, "42 мс", "42 ms");
        row(
            "version wg", [] { return versionLabel("wg"); }, "WireGuard", "WireGuard");
        row(
            "version 1.5", [] { return versionLabel("1.5"); }, "AWG 1.5", "AWG 1.5");
        row(
            "version empty", [] { return versionLabel(""); }, "AWG ", "AWG ");
        row(
            "num 2 digits", [] { return _num(2, 3.14159); }, "3,14", "3.14");
        // Slightly above 2.5, so the expected 3 doesn't depend on how exact halves are rounded.
        row(
            "num 0 digits", [] { return _num(0, 2.5001); }, "3", "3");
    }
    void formats() {
        QFETCH(Format, format);
        QFETCH(QString, ru);
        QFETCH(QString, en);
        AppSettings::instance()->setLocale("ru");
        QCOMPARE(format(), ru);
        AppSettings::instance()->setLocale("en");
        QCOMPARE(format(), en);
    }

    void mapping() {
        const SpeedChartPainter p(
            QList<SpeedPoint>{at(300'000, 0, 0), at(150'000, 1000, 0), at(0, 0, 2000)});
        // The peak is the largest value of either series plus 15 % headroom: 2000 × 1.15 = 2300.
        QCOMPARE(p.peak(), 2300.0);
        QCOMPARE(p.xOf(kT, 600), 600.0);
        QCOMPARE(p.xOf(kT.addMSecs(-300'000), 600), 0.0);
        // The window spans 300 s, so a sample 150 s old lands at (300 - 150) / 300 × 600 = 300.
        QCOMPARE(p.xOf(kT.addMSecs(-150'000), 600), 300.0);
        // Older than the window: left of the plot.
        QCOMPARE(p.xOf(kT.addMSecs(-330'000), 600), -60.0);
        QCOMPARE(p.yOf(0, 120), 120.0);
        QCOMPARE(p.yOf(2300, 120), 0.0);
        QCOMPARE(p.yOf(1150, 120), 60.0);
    }

    // All-zero speeds: the peak floor is 1.15 and both lines lie on the bottom edge.
    void zeroSamplesLieOnTheBottom() {
        const SpeedChartPainter p(QList<SpeedPoint>{at(300'000, 0, 0), at(0, 0, 0)});
        QCOMPARE(p.peak(), 1.15);
        const QImage image = render(p, QSize(300, 120));
        int onBottom = 0;
        // 280 columns are scanned, leaving out the ends; needing more than 270 tolerates a few
        // misses.
        for (int x = 10; x < 290; ++x)
            onBottom += isSeries(image.pixel(x, 119)) ? 1 : 0;
        QVERIFY2(onBottom > 270, qPrintable(QString::number(onBottom)));
        for (int x = 10; x < 290; ++x)
            QVERIFY(!isSeries(image.pixel(x, 60)));
    }

    // The download line is drawn over the upload one where they meet; both reach their peaks.
    void seriesPixels() {
        // Peak 1150 over height 115 makes a pixel worth 10 units, so 500 lands at y = 65. At x =
        // 450 download passes y = 65 and upload y = 90, both clear of the grid line.
        const SpeedChartPainter p(
            QList<SpeedPoint>{at(300'000, 1000, 1000), at(150'000, 1000, 500), at(0, 0, 0)});
        const QImage image = render(p, QSize(600, 115));
        // Peak 1150 → 1000 lands at y = 15; the first half is shared, download on top.
        QVERIFY(near(image.pixel(100, 15), theme::kPink));
        // Upload alone falls from 15 to 65 over the first half: at x=150, y=40.
        QVERIFY(near(image.pixel(150, 40), theme::kBlush));
        // The grid line at h/3 is faint white, nothing else crosses there.
        QVERIFY(near(image.pixel(450, 38), qRgb(15, 15, 15)) ||
                near(image.pixel(450, 39), qRgb(15, 15, 15)));
    }

    // With a single sample even the grid is left out, so the image must equal the plain black
    // fill.
    void nothingBelowTwoSamples() {
        const QImage image =
            render(SpeedChartPainter(QList<SpeedPoint>{at(0, 5, 5)}), QSize(100, 50));
        QImage black(image.size(), image.format());
        black.fill(Qt::black);
        QCOMPARE(image, black);
    }

    // Only the sample count and the newest time matter; changed values under the same times don't
    // trigger a repaint.
    void shouldRepaint_data() {
        QTest::addColumn<QList<SpeedPoint>>("before");
        QTest::addColumn<QList<SpeedPoint>>("after");
        QTest::addColumn<bool>("repaint");
        const QList<SpeedPoint> two{at(1000, 1, 1), at(0, 2, 2)};
        QTest::newRow("same") << two << two << false;
        QTest::newRow("same count and newest, other values")
            << two << QList<SpeedPoint>{at(1000, 9, 9), at(0, 9, 9)} << false;
        QTest::newRow("sample added") << two << (two + QList{at(-1000, 1, 1)}) << true;
        // The count stays at two, so the newest time moving on by one second must be enough.
        QTest::newRow("window moved")
            << two << QList<SpeedPoint>{at(0, 2, 2), at(-1000, 3, 3)} << true;
        QTest::newRow("both empty") << QList<SpeedPoint>{} << QList<SpeedPoint>{} << false;
        QTest::newRow("emptied") << two << QList<SpeedPoint>{} << true;
    }
    void shouldRepaint() {
        QFETCH(QList<SpeedPoint>, before);
        QFETCH(QList<SpeedPoint>, after);
        QFETCH(bool, repaint);
        // The new painter is asked, with the old one as argument.
        QCOMPARE(SpeedChartPainter(after).shouldRepaint(SpeedChartPainter(before)), repaint);
    }
};

QTEST_MAIN(TestHomeFormat)
#include "tst_home_format.moc"
