#include "ui/dialogs.h"

#include "core/l10n.h"
#include "ui/controls.h"
#include "ui/glass_panel.h"
#include "ui/mobile.h"
#include "ui/theme.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <chrono>
#include <qcoro/qcorosignal.h>

namespace kavro {

using namespace theme;

void KDialogHandle::close(std::optional<QVariant> value) const {
    if (_overlay)
        _overlay->finish(std::move(value));
}

QWidget* KDialogHandle::overlay() const {
    return _overlay.data();
}

// ---- DialogOverlay ----

DialogOverlay::DialogOverlay(QWidget* window, Placement placement, int maxWidth)
    : QWidget(window), _placement(placement), _maxWidth(maxWidth), _panel(new GlassPanel),
      _scroll(new QScrollArea), _anim(new QVariantAnimation(this)),
      _outcome(std::make_shared<DialogOutcome>()) {
    setObjectName(QStringLiteral("k-dialog-barrier"));
    setAccessibleName(kavro::tr(QStringLiteral("Закрыть"), QStringLiteral("Dismiss")));
    // The overlay takes focus only so that Escape reaches it.
    setFocusPolicy(Qt::StrongFocus);
    _panel->setParent(this);
    _panel->setObjectName(QStringLiteral("k-dialog-panel"));
    _panel->setPadding(kDialogPadding);
    _panel->setRadius(kDialogRadius);
    _panel->setColor(color(kDialogFill));
    _panel->setBorderColor(color(kBorder12));
    _panel->setBlur(true);
    _panel->setShadow(true);
    if (placement == Placement::bottomSheet) {
        // The sheet runs past the bottom edge so only its top corners are rounded.
        _panel->setPadding(QMargins(kDialogPadding, kDialogPadding, kDialogPadding,
                                    kDialogPadding + kDialogRadius));
    }
    themeScrollArea(_scroll);
    _scroll->setWidgetResizable(true);
    _panel->setChild(_scroll);

    _anim->setDuration(kDialogMs);
    _anim->setEasingCurve(QEasingCurve::OutCubic);
    connect(_anim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        _progress = v.toReal();
        if (_fade)
            _fade->setOpacity(_progress);
        relayout();
        update();
    });
    connect(_anim, &QVariantAnimation::finished, this, [this] {
        if (_outcome->done) {
            deleteLater();
            return;
        }
        // Effects cost a render pass per frame; the settled panel draws directly.
        _panel->setGraphicsEffect(nullptr);
        _fade = nullptr;
    });
    window->installEventFilter(this);
    setGeometry(window->rect());
    _opener = QApplication::focusWidget();
    // Whatever moves focus behind an open modal (a screen reader, a click that slipped past, a
    // widget taking focus by itself) brings it back inside.
    connect(qApp, &QApplication::focusChanged, this,
            [this](QWidget*, QWidget* now) { keepFocus(now); });
}

DialogOverlay::~DialogOverlay() {
    // Focus moves while the widgets go; this overlay no longer has a say in it.
    disconnect(qApp, &QApplication::focusChanged, this, nullptr);
    // A window closing under the dialog still ends its await, without a value.
    if (!_outcome->done) {
        _outcome->done = true;
        emit _outcome->finished();
    }
}

QWidget* DialogOverlay::panel() const {
    return _panel;
}

void DialogOverlay::setContent(QWidget* content) {
    if (content) {
        content->setAutoFillBackground(false);
        // Content that grows or shrinks (a line shown, a text changed) resizes the panel.
        content->installEventFilter(this);
    }
    _scroll->setWidget(content);
    relayout();
}

void DialogOverlay::open() {
    _fade = new QGraphicsOpacityEffect(_panel);
    _fade->setOpacity(0);
    _panel->setGraphicsEffect(_fade);
    show();
    raise();
    setFocus(Qt::OtherFocusReason);
    _anim->setStartValue(0.0);
    _anim->setEndValue(1.0);
    _anim->start();
}

void DialogOverlay::finish(std::optional<QVariant> value) {
    if (_outcome->done)
        return;
    _outcome->done = true;
    _outcome->value = std::move(value);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Back to the control that opened the dialog, while the panel fades out.
    if (hasFocus() || isAncestorOf(QApplication::focusWidget())) {
        if (_opener && _opener->isVisible() && _opener->isEnabled())
            _opener->setFocus(Qt::OtherFocusReason);
        else
            clearFocus();
    }
    emit _outcome->finished();
    if (!isVisible()) {
        deleteLater();
        return;
    }
    if (!_fade) {
        _fade = new QGraphicsOpacityEffect(_panel);
        _panel->setGraphicsEffect(_fade);
    }
    _anim->stop();
    _anim->setStartValue(_progress);
    _anim->setEndValue(0.0);
    _anim->start();
}

namespace {
int contentHeight(QWidget* content, int width) {
    if (!content)
        return 0;
    if (content->hasHeightForWidth())
        return qMax(content->heightForWidth(width), content->minimumHeight());
    return std::max({content->sizeHint().height(), content->minimumSizeHint().height(),
                     content->minimumHeight()});
}
} // namespace

QRect DialogOverlay::panelRect() const {
    const int winW = width(), winH = height();
    const int maxH = int(winH * kDialogMaxHeight);
    QWidget* content = _scroll->widget();
    if (_placement == Placement::bottomSheet) {
        const int w = winW;
        const int inner = w - 2 * kDialogPadding;
        const int contentH = contentHeight(content, inner);
        const int h = qMin(contentH + 2 * kDialogPadding, maxH) + kDialogRadius;
        const int slide = qRound((1 - _progress) * h);
        return {0, winH - h + kDialogRadius + slide, w, h};
    }
    const int w = qMax(0, qMin(_maxWidth, winW - 2 * kDialogSideMargin));
    const int inner = w - 2 * kDialogPadding;
    const int contentH = contentHeight(content, inner);
    const int h = qMin(contentH + 2 * kDialogPadding, maxH);
    // Entry and exit scale the panel from 0.97 about its centre.
    const qreal s = 0.97 + 0.03 * _progress;
    const int sw = qRound(w * s), sh = qRound(h * s);
    return {(winW - sw) / 2, (winH - sh) / 2, sw, sh};
}

void DialogOverlay::relayout() {
    _panel->setGeometry(panelRect());
}

bool DialogOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        relayout();
    } else if (watched == _scroll->widget() && event->type() == QEvent::LayoutRequest) {
        QMetaObject::invokeMethod(this, &DialogOverlay::relayout, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

bool DialogOverlay::isTopmost() const {
    // Siblings are listed bottom to top; a dialog opened from this one lies above it.
    const QObjectList& siblings = parentWidget()->children();
    for (auto it = siblings.crbegin(); it != siblings.crend(); ++it) {
        auto* overlay = qobject_cast<DialogOverlay*>(*it);
        if (overlay && overlay->isVisible() && !overlay->_outcome->done)
            return overlay == this;
    }
    return false;
}

QList<QWidget*> DialogOverlay::tabChain() const {
    // The window's own tab order, restricted to the dialog.
    QList<QWidget*> chain{const_cast<DialogOverlay*>(this)};
    for (QWidget* w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain()) {
        if (isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus &&
            w->isVisible() && w->isEnabled() && !w->focusProxy())
            chain << w;
    }
    return chain;
}

bool DialogOverlay::focusNextPrevChild(bool next) {
    if (_outcome->done)
        return QWidget::focusNextPrevChild(next);
    const QList<QWidget*> chain = tabChain();
    if (chain.size() < 2)
        return true; // nothing else inside: focus stays
    // The barrier itself only holds focus until the first Tab.
    const qsizetype n = chain.size() - 1;
    const qsizetype at = chain.indexOf(QApplication::focusWidget()); // -1 or 0: not on a control
    qsizetype i = at <= 0 ? (next ? 0 : n - 1) : (at - 1 + (next ? 1 : n - 1)) % n;
    QWidget* target = chain[i + 1];
    target->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    if (_scroll->isAncestorOf(target))
        _scroll->ensureWidgetVisible(target);
    return true;
}

void DialogOverlay::keepFocus(QWidget* now) {
    if (!now || _outcome->done || now == this || isAncestorOf(now) || now->window() != window() ||
        !isTopmost())
        return;
    setFocus(Qt::OtherFocusReason);
}

void DialogOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setOpacity(_progress);
    p.fillRect(rect(), color(kBarrier));
}

void DialogOverlay::mousePressEvent(QMouseEvent* e) {
    _pressOnBarrier = !_panel->geometry().contains(e->position().toPoint());
    e->accept();
}

void DialogOverlay::mouseReleaseEvent(QMouseEvent* e) {
    const bool onBarrier = !_panel->geometry().contains(e->position().toPoint());
    if (_pressOnBarrier && onBarrier && e->button() == Qt::LeftButton)
        finish(std::nullopt);
    _pressOnBarrier = false;
    e->accept();
}

void DialogOverlay::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        finish(std::nullopt);
        return;
    }
    QWidget::keyPressEvent(e);
}

// ---- showKDialog / showKSheet ----

namespace {

QCoro::Task<std::optional<QVariant>> runOverlay(QWidget* context, KDialogBuilder builder,
                                                DialogOverlay::Placement placement, int width) {
    QWidget* window = context ? context->window() : nullptr;
    if (!window)
        co_return std::nullopt;
    auto* overlay = new DialogOverlay(window, placement, width);
    const auto outcome = overlay->outcome();
    overlay->setContent(builder ? builder(KDialogHandle(overlay)) : nullptr);
    overlay->open();
    if (!outcome->done) {
        // The overlay reports also when destroyed, so this always resumes.
        const auto signalled =
            co_await qCoro(outcome.get(), &DialogOutcome::finished, std::chrono::milliseconds(-1));
        Q_UNUSED(signalled);
    }
    co_return outcome->value;
}

// Buttons in a row aligned to the end, or stacked (still aligned to the end) when the row
// does not fit.
class EndButtonBar : public QWidget {
public:
    explicit EndButtonBar(QList<QWidget*> buttons) : _buttons(std::move(buttons)) {
        for (QWidget* b : _buttons)
            b->setParent(this);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override {
        if (fitsRow(w))
            return rowHeight();
        int h = 0;
        for (QWidget* b : _buttons)
            h += b->sizeHint().height();
        return h + kGap * (int(_buttons.size()) - 1);
    }
    QSize sizeHint() const override { return {rowWidth(), rowHeight()}; }
    QSize minimumSizeHint() const override { return {0, rowHeight()}; }

protected:
    void resizeEvent(QResizeEvent*) override {
        const int w = width();
        if (fitsRow(w)) {
            int x = w;
            for (int i = int(_buttons.size()) - 1; i >= 0; --i) {
                const QSize s = _buttons[i]->sizeHint();
                x -= s.width();
                _buttons[i]->setGeometry(x, 0, s.width(), s.height());
                x -= kGap;
            }
            return;
        }
        int y = 0;
        for (QWidget* b : _buttons) {
            const QSize s = b->sizeHint();
            const int bw = qMin(s.width(), w);
            b->setGeometry(w - bw, y, bw, s.height());
            y += s.height() + kGap;
        }
    }

private:
    static constexpr int kGap = 8;
    int rowWidth() const {
        int w = 0;
        for (QWidget* b : _buttons)
            w += b->sizeHint().width();
        return w + kGap * (int(_buttons.size()) - 1);
    }
    int rowHeight() const {
        int h = 0;
        for (QWidget* b : _buttons)
            h = qMax(h, b->sizeHint().height());
        return h;
    }
    bool fitsRow(int w) const { return rowWidth() <= w; }
    QList<QWidget*> _buttons;
};

QWidget* confirmContent(KDialogHandle handle, const QString& confirmLabel, const QString& message,
                        const QString& title) {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* head = new QHBoxLayout;
    head->setSpacing(12);
    head->addWidget(new KIconView(Icon::warning, color(kDanger), 22), 0, Qt::AlignVCenter);
    head->addWidget(makeLabel(title, kSectionTitle), 1);
    column->addLayout(head);
    column->addSpacing(12);
    QLabel* body = makeLabel(message, kBody);
    setTextColor(body, color(kSecondary));
    column->addWidget(body);
    column->addSpacing(24);

    auto* cancel = new KButton(
        kavro::tr(QStringLiteral("Отмена"), QStringLiteral("Cancel")),
        [handle] { handle.close(QVariant(false)); }, KButtonKind::ghost);
    cancel->setObjectName(QStringLiteral("k-confirm-cancel"));
    auto* confirm = new KButton(
        confirmLabel, [handle] { handle.close(QVariant(true)); }, KButtonKind::danger);
    confirm->setObjectName(QStringLiteral("k-confirm-ok"));
    column->addWidget(new EndButtonBar({cancel, confirm}));
    return content;
}

} // namespace

QCoro::Task<std::optional<QVariant>> showKDialog(QWidget* context, KDialogBuilder builder,
                                                 int width) {
    return runOverlay(context, std::move(builder), DialogOverlay::Placement::centre, width);
}

QCoro::Task<std::optional<QVariant>> showKSheet(QWidget* context, KDialogBuilder builder) {
    return runOverlay(context, std::move(builder), DialogOverlay::Placement::bottomSheet, 0);
}

QCoro::Task<bool> showKConfirm(QWidget* context, QString confirmLabel, QString message,
                               QString title) {
    // See CONTRIBUTING.md, "Coroutines".
    const KDialogBuilder builder = [confirmLabel, message, title](KDialogHandle handle) {
        return confirmContent(handle, confirmLabel, message, title);
    };
    const std::optional<QVariant> result = co_await showKDialog(context, builder);
    co_return result.has_value() && result->toBool();
}

} // namespace kavro
