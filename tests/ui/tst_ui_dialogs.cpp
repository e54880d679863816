/*
 * Drives toasts, confirm dialogs, free-form dialogs and sheets in a real shown window, much as a
 * user would. Each test opens one on a window, finds its parts by object name (k-toast,
 * k-dialog-barrier, k-dialog-panel), and then clicks, presses a key, waits or deletes the window.
 * The dialog calls return a task, which is passed to kavro::test::run only after that input,
 * because the answer does not exist before it. The lookups therefore rely on the dialog being
 * built before its task is run.
 */
#include "support/coro.h"
#include "ui/controls.h"
#include "ui/dialogs.h"

#include <QDir>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

using namespace kavro;

namespace {

// Hidden toasts are skipped, so one that has been replaced but not yet destroyed does not count.
QList<QWidget*> visibleToasts(QWidget* window) {
    QList<QWidget*> out;
    for (QWidget* w : window->findChildren<QWidget*>(QStringLiteral("k-toast")))
        if (w->isVisible())
            out << w;
    return out;
}

// Shows the widget at once but leaves the wait to exposed(), whose result the test body hands to
// QVERIFY; a constructor could not report it.
struct Window {
    QWidget widget;
    explicit Window(QSize size) {
        widget.resize(size);
        widget.show();
    }
    bool exposed() { return QTest::qWaitForWindowExposed(&widget); }
};

// mkpath also succeeds when the folder exists. The result of save() is dropped, so a failed write
// does not fail the test.
void saveRender(QWidget* w, const QString& name) {
    const QString dir = QCoreApplication::applicationDirPath() + "/../renders/";
    QDir().mkpath(dir);
    w->grab().save(dir + name + ".png");
}

} // namespace

// QtTest runs each private slot as a test. A slot ending in _data fills a table, and the slot it
// is named after runs once per row, reading the columns with QFETCH.
class TestUiDialogs : public QObject {
    Q_OBJECT

private slots:
    void toastWidthFollowsTheWindow_data() {
        QTest::addColumn<int>("windowWidth");
        QTest::addColumn<int>("toastWidth");
        // The widths fit window width minus 24, held between 200 and 520: 150 gives 126 and is
        // raised to 200, 400 gives 376, and 2000 gives 1976 and is cut to 520. The first toast is
        // wider than its window.
        QTest::newRow("150") << 150 << 200;
        QTest::newRow("400") << 400 << 376;
        QTest::newRow("2000") << 2000 << 520;
    }
    void toastWidthFollowsTheWindow() {
        QFETCH(int, windowWidth);
        QFETCH(int, toastWidth);
        Window win(QSize(windowWidth, 400));
        QVERIFY(win.exposed());
        showKToast(&win.widget, QStringLiteral("Saved"));
        const auto toasts = visibleToasts(&win.widget);
        QCOMPARE(toasts.size(), 1);
        QCOMPARE(toasts[0]->width(), toastWidth);
        // Centred, near the bottom.
        const QRect g = toasts[0]->geometry();
        // QRect::right() is left + width - 1, hence the extra 1. For the 400 row, left 12 and
        // right 387 leave 12 on both sides. For the 150 row both gaps are -25. One pixel is
        // allowed for odd remainders.
        QVERIFY(qAbs(g.left() - (windowWidth - 1 - g.right())) <= 1);
        QVERIFY(g.bottom() < 400 && g.bottom() > 400 - 60);
        // One row only, since all rows would write the same file name.
        if (windowWidth == 400)
            saveRender(&win.widget, "toast");
    }

    void newToastReplacesTheShownOne() {
        Window win(QSize(600, 400));
        QVERIFY(win.exposed());
        auto* child = new QWidget(&win.widget); // any widget of the window finds its host
        showKToast(child, QStringLiteral("First"));
        // value(0) gives null for an empty list, so a missing toast fails the check below instead
        // of reading out of range. The QPointer turns null when the toast is destroyed.
        QPointer<QWidget> first = visibleToasts(&win.widget).value(0);
        QVERIFY(first);
        showKToast(child, QStringLiteral("Second"), true);
        // The first leaves at once: it is no longer the window's toast and soon gone.
        const auto now = visibleToasts(&win.widget);
        QCOMPARE(now.size(), 1);
        QPointer<QWidget> second = now[0];
        QVERIFY(second != first);
        QCOMPARE(second->accessibleName(), QStringLiteral("Second"));
        // One second is less than a toast's own 3 seconds, so running out of time cannot explain
        // the first one's end.
        QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), 1000);
        // It does not come back while the second is shown.
        QTest::qWait(400);
        QCOMPARE(visibleToasts(&win.widget), QList<QWidget*>{second.data()});
    }

    void toastLeavesByItself() {
        Window win(QSize(600, 400));
        QVERIFY(win.exposed());
        showKToast(&win.widget, QStringLiteral("Saved"));
        QPointer<QWidget> toast = visibleToasts(&win.widget).value(0);
        QVERIFY(toast);
        QTest::qWait(2500);
        QVERIFY(toast); // still there before its 3 seconds
        QTRY_VERIFY_WITH_TIMEOUT(toast.isNull(), 2000);
    }

    void confirmDismissedByTheBarrierIsFalse() {
        Window win(QSize(800, 600));
        QVERIFY(win.exposed());
        auto task = showKConfirm(&win.widget, QStringLiteral("Delete"),
                                 QStringLiteral("This cannot be undone."),
                                 QStringLiteral("Delete configuration?"));
        auto* barrier = win.widget.findChild<QWidget*>(QStringLiteral("k-dialog-barrier"));
        QVERIFY(barrier);
        QCOMPARE(barrier->geometry(), win.widget.rect());
        // The point (4, 4) is in the window's corner, clear of the centred panel, so the barrier
        // itself gets the click.
        QTest::mouseClick(barrier, Qt::LeftButton, {}, QPoint(4, 4));
        QCOMPARE(kavro::test::run(std::move(task)), false);
        // Retried, because the barrier may outlive the answer for a moment.
        QTRY_VERIFY(!win.widget.findChild<QWidget*>(QStringLiteral("k-dialog-barrier")));
    }

    void confirmAnswers_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("answer");
        QTest::newRow("confirm") << "k-confirm-ok" << true;
        QTest::newRow("cancel") << "k-confirm-cancel" << false;
    }
    void confirmAnswers() {
        QFETCH(QString, button);
        QFETCH(bool, answer);
        Window win(QSize(800, 600));
        QVERIFY(win.exposed());
        auto task = showKConfirm(&win.widget, QStringLiteral("Delete"),
                                 QStringLiteral("This cannot be undone."),
                                 QStringLiteral("Delete configuration?"));
        QTest::qWait(300); // let the entry settle and the layout run
        auto* panel = win.widget.findChild<QWidget*>(QStringLiteral("k-dialog-panel"));
        QVERIFY(panel);
        QTRY_COMPARE(panel->width(), 560); // once the entry transition has settled
        auto* b = panel->findChild<KButton*>(button);
        QVERIFY(b);
        QVERIFY(b->isVisible());
        if (answer)
            saveRender(&win.widget, "confirm");
        // A click on the panel itself is not a barrier click.
        QTest::mouseClick(panel, Qt::LeftButton, {}, QPoint(panel->width() / 2, 10));
        QVERIFY(win.widget.findChild<QWidget*>(QStringLiteral("k-dialog-barrier")));
        QTest::mouseClick(b, Qt::LeftButton);
        QCOMPARE(kavro::test::run(std::move(task)), answer);
    }

    void confirmButtonsStackWhenNarrow() {
        Window win(QSize(300, 600));
        QVERIFY(win.exposed());
        auto task = showKConfirm(&win.widget, QStringLiteral("Delete this configuration forever"),
                                 QStringLiteral("Sure?"), QStringLiteral("Delete?"));
        QTest::qWait(300);
        auto* panel = win.widget.findChild<QWidget*>(QStringLiteral("k-dialog-panel"));
        QVERIFY(panel);
        // The 560 pixels seen in the 800 wide window do not fit here, so the panel takes 300 - 32
        // = 268.
        QTRY_COMPARE(panel->width(), 300 - 32);
        auto* cancel = panel->findChild<KButton*>(QStringLiteral("k-confirm-cancel"));
        auto* ok = panel->findChild<KButton*>(QStringLiteral("k-confirm-ok"));
        QVERIFY(ok->y() > cancel->y());
        // Both end-aligned.
        QCOMPARE(ok->geometry().right(), cancel->geometry().right());
        // Escape goes straight to the barrier and must count as a refusal, just like a click on
        // it.
        QTest::keyClick(win.widget.findChild<QWidget*>(QStringLiteral("k-dialog-barrier")),
                        Qt::Key_Escape);
        QCOMPARE(kavro::test::run(std::move(task)), false);
    }

    void tallDialogIsLimitedAndScrolls() {
        Window win(QSize(800, 600));
        QVERIFY(win.exposed());
        auto task = showKDialog(
            &win.widget,
            [](KDialogHandle handle) {
                auto* content = new QWidget;
                content->setFixedHeight(2000);
                // The handle is captured by value because the button uses it long after this
                // builder has returned.
                auto* done = new KButton(QStringLiteral("Done"), [handle] { handle.close(42); });
                done->setObjectName(QStringLiteral("done"));
                done->setParent(content);
                return content;
            },
            480);
        QTest::qWait(300);
        auto* panel = win.widget.findChild<QWidget*>(QStringLiteral("k-dialog-panel"));
        QVERIFY(panel);
        QTRY_COMPARE(panel->width(), 480);
        // 600 * 0.88 is 528, so the two checks together accept a height of 527 or 528, far below
        // the content's 2000.
        QVERIFY(panel->height() <= qRound(600 * 0.88));
        QVERIFY(panel->height() >= qRound(600 * 0.88) - 1);
        auto* scroll = panel->findChild<QScrollArea*>();
        QVERIFY(scroll->verticalScrollBar()->maximum() > 0);
        QTest::mouseClick(panel->findChild<KButton*>(QStringLiteral("done")), Qt::LeftButton);
        // The optional tells a dialog closed with a value from one that ended without any.
        const std::optional<QVariant> result = kavro::test::run(std::move(task));
        QVERIFY(result.has_value());
        QCOMPARE(result->toInt(), 42);
    }

    void dialogOnAClosedWindowEndsWithoutValue() {
        // On the heap, because the test destroys the window while its sheet is still open.
        auto* win = new QWidget;
        win->resize(400, 400);
        win->show();
        QVERIFY(QTest::qWaitForWindowExposed(win));
        auto task = showKSheet(win, [](KDialogHandle) { return new QWidget; });
        delete win;
        // The task has to finish although its window is gone, and it yields an empty optional
        // rather than a default value.
        QVERIFY(!kavro::test::run(std::move(task)).has_value());
    }
};

// The generated moc file is included below because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_MAIN(TestUiDialogs)
#include "tst_ui_dialogs.moc"
