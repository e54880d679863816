/*
 * Shows short messages that rise and fade in at the bottom centre of a window and later remove
 * themselves. showKToast() finds the window, and that window's ToastHost sends the present toast
 * away before it shows the new one. Each Toast then runs on its own timer and animation until it
 * deletes itself. A single progress value sets both opacity and position, so place() can run at
 * any moment, from an animation step or from a window resize.
 */
#include "ui/accessibility.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "ui/theme.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>

namespace kavro {

using namespace theme;

// Leaves 12 pixels on each side within the limits: a 400 pixel window gives 376, and a 1000 pixel
// one stops at 520. The lower limit wins in very narrow windows, so at 180 the toast is 200 wide
// and overhangs by 10 on each side.
int toastWidthFor(int windowWidth) {
    return qBound(200, windowWidth - 24, 520);
}
int toastLifetimeMs(bool error) {
    return error ? kToastLongMs : kToastShortMs;
}

namespace {

constexpr int kBottomGap = 24;

class Toast : public QWidget {
public:
    Toast(QWidget* window, const QString& message, bool error) : QWidget(window) {
        setObjectName(QStringLiteral("k-toast"));
        setAccessibleName(message);
        // Read out as it appears; errors interrupt.
        a11y::setRole(this, error ? QAccessible::AlertMessage : QAccessible::Notification);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(16, 14, 16, 14);
        row->setSpacing(12);
        row->addWidget(new KIconView(error ? Icon::errorCircle : Icon::checkCircle,
                                     color(error ? kDanger : kOk), 18),
                       0, Qt::AlignTop);
        row->addWidget(makeLabel(message, kBody), 1);
        _fade = new QGraphicsOpacityEffect(this);
        _fade->setOpacity(0);
        setGraphicsEffect(_fade);
        _anim = new QVariantAnimation(this);
        _anim->setDuration(kControlMs);
        _anim->setEasingCurve(QEasingCurve::OutCubic);
        connect(_anim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            _progress = v.toReal();
            _fade->setOpacity(_progress);
            place();
        });
        connect(_anim, &QVariantAnimation::finished, this, [this] {
            if (_leaving)
                deleteLater();
        });
        QTimer::singleShot(toastLifetimeMs(error), this, [this] { leave(); });
    }

    void enter() {
        place();
        show();
        raise();
        _anim->setStartValue(0.0);
        _anim->setEndValue(1.0);
        _anim->start();
    }

    void leave() {
        if (_leaving)
            return;
        _leaving = true;
        // Out of the way at once: the next toast does not wait for this one's fade.
        setObjectName(QStringLiteral("k-toast-leaving"));
        // stop() does not emit finished, so the deletion waits for the fade-out started here.
        // Starting from the current progress avoids a jump: a toast replaced at 0.4 fades from
        // 0.4.
        _anim->stop();
        _anim->setStartValue(_progress);
        _anim->setEndValue(0.0);
        _anim->start();
    }

    // The rise shrinks from 12 pixels to 0 as progress goes from 0 to 1. In an 800 by 600 window,
    // a toast 50 high sits at x 140 and moves from y 538 up to 526.
    void place() {
        QWidget* window = parentWidget();
        const int w = toastWidthFor(window->width());
        const int h = heightForWidth(w) > 0 ? heightForWidth(w) : sizeHint().height();
        const int rise = qRound((1 - _progress) * 12);
        setGeometry((window->width() - w) / 2, window->height() - kBottomGap - h + rise, w, h);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(color(kBorder12), 1));
        p.setBrush(color(kFloating));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    }

private:
    QGraphicsOpacityEffect* _fade;
    QVariantAnimation* _anim;
    qreal _progress = 0;
    bool _leaving = false;
};

// One per window: knows the toast on screen and keeps it placed when the window resizes.
class ToastHost : public QObject {
public:
    explicit ToastHost(QWidget* window) : QObject(window), _window(window) {
        setObjectName(QStringLiteral("k-toast-host"));
        window->installEventFilter(this);
    }

    static ToastHost* of(QWidget* window) {
        // The class has no Q_OBJECT, so the object name is what tells the host from the window's
        // other children.
        if (auto* host = window->findChild<ToastHost*>(QStringLiteral("k-toast-host"),
                                                       Qt::FindDirectChildrenOnly))
            return host;
        return new ToastHost(window);
    }

    void show(const QString& message, bool error) {
        if (_current)
            _current->leave();
        auto* toast = new Toast(_window, message, error);
        _current = toast;
        toast->enter();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == _window && event->type() == QEvent::Resize && _current)
            _current->place();
        return false;
    }

private:
    QWidget* _window;
    // Becomes null when the toast deletes itself, so show() and the resize filter need no notice
    // of it.
    QPointer<Toast> _current;
};

} // namespace

void showKToast(QWidget* context, const QString& message, bool error) {
    QWidget* window = context ? context->window() : nullptr;
    if (!window)
        return;
    ToastHost::of(window)->show(message, error);
}

} // namespace kavro
