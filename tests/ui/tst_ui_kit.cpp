/*
 * Checks the widget kit in three ways: plain functions are compared with expected values, widgets
 * and painters are drawn into images whose pixels are probed, and controls in a shown window are
 * clicked with a simulated mouse. Host supplies that window, and renderOf supplies the image for
 * painters that need no widget. The interactive controls are expected to report a click to their
 * callback and leave the state to the caller. Several tests also save pictures, and the last one
 * lays out most of the kit together.
 */
#include "ui/controls.h"
#include "ui/glass_panel.h"
#include "ui/kavro_mark.h"
#include "ui/m_button.h"
#include "ui/painters.h"
#include "ui/text.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

using namespace kavro;

namespace {

// Renders are kept next to the build for people to look at; nothing asserts on them.
void saveRender(QWidget* w, const QString& name) {
    // The folder sits beside the executable's own folder, one level up, and mkpath creates it when
    // needed.
    const QString dir = QCoreApplication::applicationDirPath() + "/../renders/";
    QDir().mkpath(dir);
    w->grab().save(dir + name + ".png");
}

// Starts from a fully transparent image, so a pixel's alpha shows how much paint() left there.
QImage renderOf(const std::function<void(QPainter&)>& paint, QSize size) {
    QImage img(size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    paint(p);
    return img;
}

// A shown, exposed host window so clicks and cursors behave as on screen.
struct Host {
    // Must stay declared before column, whose initialiser gives the layout this window as its
    // parent. The window then owns the layout and deletes it.
    QWidget window;
    QVBoxLayout* column = new QVBoxLayout(&window);
    template <typename W>
    W* add(W* w) {
        // The layout makes the window the parent of w, so the caller must not delete it
        // afterwards; the pointer stays good until the Host goes out of scope. Returning w lets a
        // test create, add and keep a widget in one expression.
        column->addWidget(w);
        return w;
    }
    // Called once the widgets are added, so that they have their place in the layout before clicks
    // are aimed at them. The result must be checked, since a window that never appears makes later
    // failures misleading.
    bool show() {
        window.resize(400, 300);
        window.show();
        return QTest::qWaitForWindowExposed(&window);
    }
};

} // namespace

// A failing QVERIFY or QCOMPARE returns from the test function at once. Windows and widgets held
// on the stack are still destroyed then, along with their children.
class TestUiKit : public QObject {
    Q_OBJECT

private slots:
    // The wordmark's suffix comes from the built-in face of Inter Light's capitals: the same
    // pixels as Inter Light itself draws, which the app then never has to map.
    void wordmarkSuffixIsInterLight() {
        // The installed face is the reference for the comparison; without it a substitute font
        // would be drawn and the test would mean nothing.
        if (!QFontDatabase::styles(QStringLiteral("Inter")).contains(QStringLiteral("Light")))
            QSKIP("Inter Light is not installed here (fonts-inter)");
        QVERIFY(registerWordmarkFace());
        KavroWordmark mark(QStringLiteral("VPN"));
        mark.resize(mark.sizeHint());
        QImage built(mark.size(), QImage::Format_ARGB32_Premultiplied);
        built.fill(Qt::black);
        // DrawChildren is passed without DrawWindowBackground, so the black fill stays behind the
        // text. Both images need the same size, format and backdrop for an exact comparison.
        mark.render(&built, QPoint(), QRegion(), QWidget::DrawChildren);

        // The same drawing with the installed face.
        QImage installed(mark.size(), QImage::Format_ARGB32_Premultiplied);
        installed.fill(Qt::black);
        {
            // The inner scope ends the painter before the image is compared.
            QPainter p(&installed);
            p.setRenderHint(QPainter::TextAntialiasing);
            p.setPen(theme::color(theme::kText));
            const QFont bold = theme::font(14, 600, 1.96);
            const QFontMetricsF fm(bold);
            // Centres the line vertically. With height 20, ascent 14 and descent 4 the baseline is
            // 10 + 5 = 15, so the text reaches from 1 to 19.
            const qreal baseline = mark.height() / 2.0 + (fm.ascent() - fm.descent()) / 2;
            p.setFont(bold);
            p.drawText(QPointF(0, baseline), QStringLiteral("KAVRO "));
            p.setFont(theme::font(14, 300, 1.96));
            // The suffix starts where the bold part's advance ends, with the trailing space
            // included, so the gap has the bold font's width.
            p.drawText(QPointF(fm.horizontalAdvance(QStringLiteral("KAVRO ")), baseline),
                       QStringLiteral("VPN"));
        }
        // The two advances are added first and rounded up once. With 60.3 and 30.4 that gives 91,
        // while rounding each part would give 92.
        QCOMPARE(mark.sizeHint().width(),
                 int(std::ceil(QFontMetricsF(theme::font(14, 600, 1.96))
                                   .horizontalAdvance(QStringLiteral("KAVRO ")) +
                               QFontMetricsF(theme::font(14, 300, 1.96))
                                   .horizontalAdvance(QStringLiteral("VPN")))));
        const QStringList families = QFontDatabase::families();
        QVERIFY(families.contains(QStringLiteral("Kavro Wordmark")) ||
                families.contains(QStringLiteral("Kavro Wordmark Light")));
        // Compares every pixel without tolerance, so a shift in baseline, spacing or smoothing
        // fails as well as a wrong letter shape.
        QCOMPARE(built, installed);
    }

    // A single word gives its first two characters, and several words give the first character of
    // each of the first two, so a third word is ignored. The result is upper-cased, and a name
    // with nothing but spaces gives a question mark.
    void avatarInitials_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("initials");
        QTest::newRow("only spaces") << "   "
                                     << "?";
        QTest::newRow("empty") << ""
                               << "?";
        QTest::newRow("one word") << "anna"
                                  << "AN";
        QTest::newRow("three words") << "anna maria smith"
                                     << "AM";
        QTest::newRow("one letter") << "a"
                                    << "A";
        // Leading blanks and a run of mixed spaces and tabs must not produce empty words, which
        // would take the place of a real initial.
        QTest::newRow("padded, tabs") << "  ivan \t  petrov "
                                      << "IP";
        QTest::newRow("cyrillic") << QString::fromUtf8("мария") << QString::fromUtf8("МА");
        // e + combining acute is one user-perceived character, never split.
        QTest::newRow("combining mark")
            << QString::fromUtf8("e\u0301lan") << QString::fromUtf8("E\u0301L");
        // Two emoji joined by U+200D form one user-perceived character. It is kept whole as the
        // first initial, and D from the second word follows.
        QTest::newRow("emoji sequence") << QString::fromUtf8("\U0001F469\u200D\U0001F4BB dev")
                                        << QString::fromUtf8("\U0001F469\u200D\U0001F4BBD");
    }
    void avatarInitials() {
        QFETCH(QString, name);
        QFETCH(QString, initials);
        QCOMPARE(KAvatar::initials(name), initials);
    }

    void avatarColourIsStableAndCaseBlind_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("index");
        // Pinned: an account must keep its colours across versions and machines.
        QTest::newRow("anna") << "anna" << 3;
        // The same index as the lower-case spelling above: case must be dropped before the index
        // is worked out.
        QTest::newRow("Anna") << "Anna" << 3;
        QTest::newRow("kavro") << "kavro" << 2;
        QTest::newRow("cyrillic") << QString::fromUtf8("Маша") << 0;
    }
    void avatarColourIsStableAndCaseBlind() {
        QFETCH(QString, key);
        QFETCH(int, index);
        QCOMPARE(KAvatar::colorIndex(key), index);
    }

    void avatarSeedChoosesTheColours() {
        // Same name, different seeds with different colour pairs: the pictures differ; the
        // same seed with another name keeps the background colour at the edge.
        KAvatar a(QStringLiteral("Anna"), QStringLiteral("kavro"));
        KAvatar b(QStringLiteral("Anna"), QStringLiteral("anna"));
        KAvatar c(QStringLiteral("Boris"), QStringLiteral("kavro"));
        const QImage ia = a.grab().toImage(), ib = b.grab().toImage(), ic = c.grab().toImage();
        const QPoint edge(8, 8);
        QVERIFY(ia.pixel(edge) != ib.pixel(edge));
        QCOMPARE(ia.pixel(edge), ic.pixel(edge));
    }

    void buttonWithoutActionIsInert() {
        Host host;
        auto* b = host.add(new KButton(QStringLiteral("Go")));
        // There is no callback to count here, so the spy watches Qt's own clicked signal and
        // proves that the click was stopped before it.
        QSignalSpy clicked(b, &QAbstractButton::clicked);
        QVERIFY(host.show());
        QCOMPARE(b->drawOpacity(), 0.45);
        QCOMPARE(b->cursor().shape(), Qt::ArrowCursor);
        QTest::mouseClick(b, Qt::LeftButton);
        QCOMPARE(clicked.count(), 0);
        // With no position given, the pointer goes to the middle of the button, which still must
        // not light up.
        QTest::mouseMove(b);
        QVERIFY(!b->isHovered());
        saveRender(b, "kbutton_disabled");
    }

    void busyButtonIsOpaqueAndIgnoresClicks() {
        Host host;
        int calls = 0;
        auto* b = host.add(new KButton(QStringLiteral("Go"), [&] { ++calls; }));
        b->setBusy(true);
        QVERIFY(host.show());
        // Busy blocks clicks without fading the button, unlike a missing action, which draws it at
        // 0.45.
        QCOMPARE(b->drawOpacity(), 1.0);
        QCOMPARE(b->cursor().shape(), Qt::ArrowCursor);
        QTest::mouseClick(b, Qt::LeftButton);
        QCOMPARE(calls, 0);
        saveRender(b, "kbutton_busy");
    }

    void enabledButtonCallsItsAction() {
        Host host;
        int calls = 0;
        auto* b = host.add(new KButton(QStringLiteral("Go"), [&] { ++calls; }));
        QVERIFY(host.show());
        QCOMPARE(b->drawOpacity(), 1.0);
        QCOMPARE(b->cursor().shape(), Qt::PointingHandCursor);
        QTest::mouseClick(b, Qt::LeftButton);
        QCOMPARE(calls, 1);
        // Taking the action away disables it again (animated to 0.45).
        b->setOnPressed({});
        // The click follows at once, while the fade may still be running: the button must be inert
        // from the moment the action is removed. Only the opacity check below has to wait.
        QTest::mouseClick(b, Qt::LeftButton);
        QCOMPARE(calls, 1);
        QTRY_COMPARE(b->drawOpacity(), 0.45);
    }

    void buttonActionMayDeleteTheButton() {
        Host host;
        QPointer<KButton> b = host.add(new KButton(QStringLiteral("Go")));
        // The button is destroyed in the middle of its own mouse handling, so whatever runs after
        // the action must not touch the button's members.
        b->setOnPressed([&] { delete b.data(); });
        QVERIFY(host.show());
        QTest::mouseClick(b, Qt::LeftButton);
        QVERIFY(b.isNull());
    }

    void toggleReportsTheNegatedValue_data() {
        QTest::addColumn<bool>("value");
        QTest::addColumn<bool>("busy");
        // A list rather than a flag, so that it also fixes the number of calls: one entry means
        // exactly one report, and the empty list means none.
        QTest::addColumn<QList<bool>>("reported");
        QTest::newRow("off") << false << false << QList<bool>{true};
        QTest::newRow("on") << true << false << QList<bool>{false};
        QTest::newRow("busy") << true << true << QList<bool>{};
    }
    void toggleReportsTheNegatedValue() {
        QFETCH(bool, value);
        QFETCH(bool, busy);
        QFETCH(QList<bool>, reported);
        Host host;
        QList<bool> seen;
        auto* t = host.add(new KToggle(
            value, [&](bool v) { seen << v; }, busy));
        QVERIFY(host.show());
        QTest::mouseClick(t, Qt::LeftButton);
        QCOMPARE(seen, reported);
        // The caller owns the state: the toggle itself never flips.
        QCOMPARE(t->value(), value);
        QCOMPARE(t->isChecked(), value);
        QCOMPARE(t->cursor().shape(), busy ? Qt::ArrowCursor : Qt::PointingHandCursor);
    }

    void busyToggleShowsSpinnerInsteadOfKnob() {
        // Both toggles are on, so the knob would be in the same place and only the busy state
        // differs. They are never shown, as grab() also draws hidden widgets.
        KToggle idle(true), busy(true, {}, true);
        const QImage a = idle.grab().toImage(), b = busy.grab().toImage();
        // The knob's centre is solid white when idle; the spinner ring leaves it hollow.
        const QPoint knob(44 - 3 - 8, 12);
        QCOMPARE(QColor(a.pixel(knob)), QColor(Qt::white));
        QVERIFY(QColor(b.pixel(knob)) != QColor(Qt::white));
        saveRender(&idle, "ktoggle_on");
        saveRender(&busy, "ktoggle_busy");
    }

    void segmentedWithUnknownValueSelectsNothing() {
        const KOptions langs{{"ru", "RU"}, {"en", "EN"}};
        KSegmented unknown(langs, QStringLiteral("de")), none(langs, QString()),
            ru(langs, QStringLiteral("ru"));
        QCOMPARE(unknown.selectedIndex(), -1);
        QCOMPARE(ru.selectedIndex(), 0);
        const QImage iu = unknown.grab().toImage();
        QCOMPARE(iu, none.grab().toImage());
        // Without this comparison the test would also pass if no selection were ever drawn.
        QVERIFY(iu != ru.grab().toImage());
        saveRender(&ru, "ksegmented_ru");
    }

    void segmentClickReportsItsValue() {
        Host host;
        QStringList seen;
        auto* s = host.add(new KSegmented({{"ru", "RU"}, {"en", "EN"}}, QStringLiteral("ru"),
                                          [&](const QString& v) { seen << v; }));
        QVERIFY(host.show());
        QTest::mouseClick(s, Qt::LeftButton, {}, s->segmentRect(1).center().toPoint());
        // The first click reports en but changes nothing, so ru is still the current value here.
        // Its click is reported too: choosing the selected segment is not filtered out.
        QTest::mouseClick(s, Qt::LeftButton, {}, s->segmentRect(0).center().toPoint());
        QCOMPARE(seen, (QStringList{"en", "ru"}));
        QCOMPARE(s->value(), QStringLiteral("ru"));
    }

    void noticeIconFollowsTheTone_data() {
        QTest::addColumn<KBadgeTone>("tone");
        QTest::addColumn<Icon>("icon");
        QTest::newRow("danger") << KBadgeTone::danger << Icon::errorCircle;
        QTest::newRow("warning") << KBadgeTone::warning << Icon::infoCircle;
        QTest::newRow("neutral") << KBadgeTone::neutral << Icon::infoCircle;
    }
    void noticeIconFollowsTheTone() {
        QFETCH(KBadgeTone, tone);
        QFETCH(Icon, icon);
        KNotice n(QStringLiteral("Message"), tone);
        QCOMPARE(n.icon(), icon);
        auto* view = n.findChild<KIconView*>();
        QVERIFY(view);
        // The icon is checked twice, as the notice states it and as the child view holds it,
        // because the two could drift apart.
        QCOMPARE(view->icon(), icon);
        QCOMPARE(view->color(), toneColors(tone).notice);
    }

    // The icon stands on the message's first line, with or without an action beside it, for a
    // one-line and a wrapped message.
    void noticeIconOnTheFirstLine_data() {
        QTest::addColumn<bool>("withAction");
        QTest::addColumn<QString>("message");
        const QString longText =
            QString("A longer message that wraps onto more lines. ").repeated(4);
        QTest::newRow("plain") << false << "Message";
        QTest::newRow("action") << true << "Message";
        QTest::newRow("action, wrapped") << true << longText;
    }
    void noticeIconOnTheFirstLine() {
        QFETCH(bool, withAction);
        QFETCH(QString, message);
        KNotice n(message, KBadgeTone::danger,
                  withAction ? new KButton(QStringLiteral("Open account"), [] {}) : nullptr);
        // heightForWidth() returns -1 when the height does not depend on the width; the size hint
        // is used in that case.
        n.resize(420, n.heightForWidth(420) > 0 ? n.heightForWidth(420) : n.sizeHint().height());
        n.show();
        QVERIFY(QTest::qWaitForWindowExposed(&n));
        auto* icon = n.findChild<KIconView*>();
        auto* label = n.findChild<QLabel*>();
        const QFontMetrics fm(label->font());
        const int iconCentre = icon->mapTo(&n, icon->rect().center()).y();
        // Taken from the label's top plus half a line, not from the label's centre, which moves
        // down as the text wraps. A label at y 12 with an 18 pixel line gives 21, so the icon's
        // centre may be at 20 to 22.
        const int lineCentre = label->mapTo(&n, QPoint(0, 0)).y() + fm.height() / 2;
        QVERIFY2(qAbs(iconCentre - lineCentre) <= 1,
                 qPrintable(QString("icon %1, first line %2").arg(iconCentre).arg(lineCentre)));
        // A wrapped label taller than the button is let off by the second condition, so the shared
        // centre is required only while the label is no taller than the button.
        if (withAction) // the text block and the button share a centre line
            QVERIFY(qAbs(label->mapTo(&n, label->rect().center()).y() -
                         n.action()->geometry().center().y()) <= 1 ||
                    label->height() > n.action()->height());
    }

    // The strings in each pair have equal length and the same colon, so only the shapes of the
    // digits could make their widths differ.
    void tabularDigitsShareOneWidth() {
        const QFont f = theme::font(theme::kFigure);
        QCOMPARE(tabularTextWidth("1111", f), tabularTextWidth("8888", f));
        QCOMPARE(tabularTextWidth("12:01", f), tabularTextWidth("58:48", f));
    }

    // The outline gets thicker as the mark gets smaller: 3 at 40 and 48, 4 at 24 and 32, 5 at 20.
    // Only the smallest row is plain, and only the largest has the glow.
    void markTiers_data() {
        QTest::addColumn<qreal>("side");
        QTest::addColumn<qreal>("outline");
        QTest::addColumn<bool>("plain");
        QTest::addColumn<bool>("glow");
        QTest::newRow("20") << 20.0 << 5.0 << true << false;
        QTest::newRow("24") << 24.0 << 4.0 << false << false;
        QTest::newRow("32") << 32.0 << 4.0 << false << false;
        QTest::newRow("40") << 40.0 << 3.0 << false << false;
        QTest::newRow("48") << 48.0 << 3.0 << false << true;
    }
    void markTiers() {
        QFETCH(qreal, side);
        QFETCH(qreal, outline);
        QFETCH(bool, plain);
        QFETCH(bool, glow);
        QCOMPARE(markOutlineWidth(side), outline);
        QCOMPARE(markHasGlow(side), glow);
        QCOMPARE(markIsTiny(side), plain);
        // Plain marks contain no colour but crimson (at any alpha); gradient marks do.
        const int s = int(side);
        const QImage img = renderOf(
                               [&](QPainter& p) {
                                   paintKavroMark(p, {0, 0}, side);
                               },
                               QSize(s, s))
                               .convertToFormat(QImage::Format_ARGB32);
        bool otherHue = false;
        for (int y = 0; y < s; ++y)
            for (int x = 0; x < s; ++x) {
                const QColor c = QColor::fromRgba(img.pixel(x, y));
                // Soft edge pixels are skipped, because premultiplied storage rounds their colour.
                // A channel of 220 at alpha 10 is stored as 9 and comes back as about 230, which
                // would look like another hue.
                if (c.alpha() < 250)
                    continue;
                otherHue |= c.rgb() != QColor(theme::kCrimson).rgb();
            }
        // Works in both directions: a plain mark fails on a single foreign pixel, and a gradient
        // mark fails if it has none.
        QCOMPARE(otherHue, !plain);
    }

    void markGlowLightsAroundTheKeyhole() {
        // Just outside the arch at the keyhole's height, only the glow can leave colour.
        auto alphaNearKeyhole = [](qreal side) {
            const QImage img = renderOf(
                [&](QPainter& p) {
                    paintKavroMark(p, {0, 0}, side);
                },
                QSize(int(side), int(side)));
            // The coordinates are given in a box of 100 units and scaled by side / 100. At side 48
            // the point is x 24, y 25.2, and the step below moves it down by 3.5, so the probe
            // rounds to pixel (24, 29). At side 47 it is (24, 28).
            const qreal x = (22 + 0.56 * 50) * side / 100, y = (17.8 + 0.56 * 62) * side / 100;
            const QPointF probe(x, y + 0.56 * 13 * side / 100); // below the keyhole, inside arch
            return qAlpha(img.pixel(probe.toPoint()));
        };
        // The two sides differ by one pixel and are probed at nearly the same place, so a jump of
        // more than 10 in alpha comes from the glow being switched on.
        QVERIFY(alphaNearKeyhole(48) > alphaNearKeyhole(47) + 10);
    }

    void dashRingPhaseWraps() {
        for (int i = 0; i < 48; ++i) {
            QCOMPARE(dashOpacity(i, 1.25), dashOpacity(i, 0.25));
            // A phase counts whole turns, so -0.75 is the same as 0.25. A remainder that keeps the
            // sign would leave it negative and fail here.
            QCOMPARE(dashOpacity(i, -0.75), dashOpacity(i, 0.25));
        }
        // The arc at the phase is the brightest; the one just behind it the faintest.
        QCOMPARE(dashOpacity(12, 0.25), 1.0);
        QVERIFY(dashOpacity(11, 0.25) < 0.2);
        auto ring = [](qreal phase) {
            return renderOf([&](QPainter& p) { paintDashRing(p, QRectF(0, 0, 96, 96), phase); },
                            QSize(96, 96));
        };
        // The drawn rings must agree as well as the opacities. These phases are exact in binary,
        // so wrapping 1.25 gives exactly 0.25 and the images can be compared without tolerance.
        QCOMPARE(ring(1.25), ring(0.25));
        QVERIFY(ring(0.5) != ring(0.25));
    }

    // The fraction is limited to 0 to 1 and the clip grows upwards from the bottom edge. In a box
    // 100 high, 0.5 gives height 50 from y 50, 2 counts as 1 and fills the box, and -0.5 leaves an
    // empty strip at y 100.
    void bottomFillClamps_data() {
        QTest::addColumn<qreal>("fraction");
        QTest::addColumn<QRectF>("clip");
        QTest::newRow("-0.5") << -0.5 << QRectF(0, 100, 80, 0);
        QTest::newRow("0") << 0.0 << QRectF(0, 100, 80, 0);
        QTest::newRow("0.5") << 0.5 << QRectF(0, 50, 80, 50);
        QTest::newRow("1") << 1.0 << QRectF(0, 0, 80, 100);
        QTest::newRow("2") << 2.0 << QRectF(0, 0, 80, 100);
    }
    void bottomFillClamps() {
        QFETCH(qreal, fraction);
        QFETCH(QRectF, clip);
        QCOMPARE(bottomFillRect(QSizeF(80, 100), fraction), clip);
        // The widget shows its child only inside the clip.
        auto* child = new QWidget;
        // A plain widget does not paint its palette's background by itself; with this it becomes a
        // solid red block that shows where the clip ends.
        child->setAutoFillBackground(true);
        QPalette pal;
        pal.setColor(QPalette::Window, Qt::red);
        child->setPalette(pal);
        QWidget host;
        host.resize(80, 100);
        auto* fill = new BottomFill(child, &host);
        fill->resize(80, 100);
        fill->setFraction(fraction);
        QImage img(80, 100, QImage::Format_ARGB32);
        img.fill(Qt::black);
        host.render(&img);
        // One probe is near the top and one near the bottom. At 0.5 the clip starts at y 50, so
        // row 2 stays clear while row 97 is red; at 0 both stay clear.
        const bool topRed = img.pixelColor(40, 2) == Qt::red;
        const bool bottomRed = img.pixelColor(40, 97) == Qt::red;
        QCOMPARE(topRed, clip.top() <= 2);
        QCOMPARE(bottomRed, clip.height() > 0);
    }

    void glassBlurKeepsTheMeanAndSoftensEdges() {
        QImage img(64, 64, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::black);
        // The temporary painter ends with this statement, so the image is finished before the blur
        // reads it. Columns 0 to 31 are white and 32 to 63 black.
        QPainter(&img).fillRect(0, 0, 32, 64, Qt::white);
        const QImage out = glassBlur(img, 4);
        // Far from the edge the colours stay; at the edge they meet half-way.
        QCOMPARE(qRed(out.pixel(2, 32)), 255);
        QCOMPARE(qRed(out.pixel(61, 32)), 0);
        // Columns 31 and 32 mirror each other across the edge, so their values should add up to
        // 255, for example 140 and 115. The margin of 20 leaves room for rounding.
        QVERIFY(qAbs(qRed(out.pixel(31, 32)) + qRed(out.pixel(32, 32)) - 255) < 20);
        // The fourth column on each side must already have changed, which rules out a blur that
        // touches only the pixels next to the edge.
        QVERIFY(qRed(out.pixel(28, 32)) < 255 && qRed(out.pixel(35, 32)) > 0);
    }

    void phoneButtonEnablingAndHeights() {
        Host host;
        // Shared by the primary and the busy button. It must still be 0 after the inert and busy
        // clicks, so the 1 at the end can only come from the primary button.
        int calls = 0;
        auto* primary = host.add(new MButton(QStringLiteral("Sign in"), [&] { ++calls; }));
        primary->setPrimary(true);
        auto* inert = host.add(new MButton(QStringLiteral("Sync")));
        auto* busy = host.add(new MButton(QStringLiteral("Sync"), [&] { ++calls; }));
        busy->setBusy(true);
        QVERIFY(host.show());
        QCOMPARE(primary->height(), 54);
        QCOMPARE(inert->height(), 48);
        QCOMPARE(inert->drawOpacity(), 0.45);
        QCOMPARE(busy->drawOpacity(), 1.0);
        QTest::mouseClick(inert, Qt::LeftButton);
        QTest::mouseClick(busy, Qt::LeftButton);
        QCOMPARE(calls, 0);
        QTest::mouseClick(primary, Qt::LeftButton);
        QCOMPARE(calls, 1);
    }

    void saveRenders() {
        ObsidianBackground bg;
        bg.resize(720, 480);
        auto* column = new QVBoxLayout;
        // Gets its layout before anything is added, so each widget put into the column gets
        // content as its parent. Once setChild() has taken content below, the whole tree hangs
        // from the background on the stack.
        auto* content = new QWidget;
        content->setLayout(column);
        column->setContentsMargins(24, 24, 24, 24);
        column->setSpacing(12);
        column->addWidget(new KOverline(QStringLiteral("Overline")));
        auto* buttons = new QHBoxLayout;
        const std::pair<KButtonKind, const char*> kinds[] = {{KButtonKind::primary, "Connect"},
                                                             {KButtonKind::glass, "Glass"},
                                                             {KButtonKind::ghost, "Ghost"},
                                                             {KButtonKind::danger, "Delete"}};
        for (const auto& [kind, label] : kinds) {
            // The empty action is there for the look: a button without any action would be drawn
            // faded as disabled.
            auto* b = new KButton(
                QString::fromLatin1(label), [] {}, kind);
            b->setIcon(Icon::shield);
            buttons->addWidget(b);
        }
        buttons->addWidget(new KIconButton(
            Icon::gear, [] {}, QStringLiteral("Settings")));
        column->addLayout(buttons);
        auto* row = new QHBoxLayout;
        row->addWidget(new KToggle(true));
        row->addWidget(new KToggle(false));
        for (auto tone : {KBadgeTone::neutral, KBadgeTone::accent, KBadgeTone::ok,
                          KBadgeTone::warning, KBadgeTone::danger})
            row->addWidget(new KBadge(QStringLiteral("Badge"), tone));
        row->addWidget(new KSegmented({{"ru", "RU"}, {"en", "EN"}}, QStringLiteral("en")));
        row->addWidget(new KAvatar(QStringLiteral("Anna Smith")));
        row->addWidget(new KIconTile);
        row->addWidget(new KavroMark(48));
        column->addLayout(row);
        column->addWidget(new KSearchField({}, QStringLiteral("Search")));
        column->addWidget(new KProgressBar(0.6));
        column->addWidget(new KNotice(QStringLiteral("Something needs attention."),
                                      KBadgeTone::warning,
                                      new KButton(
                                          QStringLiteral("Fix"), [] {}, KButtonKind::glass)));
        auto* panel = new GlassPanel(new KEmptyState(QStringLiteral("Nothing here"),
                                                     QStringLiteral("Add a configuration.")));
        panel->setShadow(true);
        column->addWidget(panel);
        bg.setChild(content);
        bg.show();
        // The picture is taken only after the window is on screen, when the layouts have given the
        // widgets their final sizes.
        QVERIFY(QTest::qWaitForWindowExposed(&bg));
        saveRender(&bg, "kit");

        // This widget is never shown; grab() lays it out and draws it all the same.
        QWidget marks;
        auto* markRow = new QHBoxLayout(&marks);
        // These sizes cover the tiers tested above: plain at 20, the thinner outlines at 32 and
        // 40, and the glow from 48.
        for (int s : {20, 32, 40, 48, 96})
            markRow->addWidget(new KavroMark(s));
        markRow->addWidget(new KavroWordmark(QStringLiteral("VPN")));
        auto* ring = new DashRing;
        ring->setFixedSize(96, 96);
        // Puts the brightest dash a quarter of the way round the ring.
        ring->setPhase(0.25);
        markRow->addWidget(ring);
        QPalette pal;
        pal.setColor(QPalette::Window, QColor(theme::kBackground));
        marks.setPalette(pal);
        // Needed for the palette colour to be painted, so the marks are seen on the theme's
        // background.
        marks.setAutoFillBackground(true);
        saveRender(&marks, "marks");
        // saveRender drops the result of save(), so the presence of the file is checked here.
        QVERIFY(QFile::exists(QCoreApplication::applicationDirPath() + "/../renders/kit.png"));
    }
};

QTEST_MAIN(TestUiKit)
#include "tst_ui_kit.moc"
