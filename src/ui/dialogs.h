#pragma once

#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QScrollArea;
class QVariantAnimation;
class QGraphicsOpacityEffect;

namespace kavro {

class DialogOverlay;
class GlassPanel;

// Given to a dialog's builder: closes the dialog, optionally with a value.
class KDialogHandle {
public:
    KDialogHandle() = default;
    explicit KDialogHandle(DialogOverlay* overlay) : _overlay(overlay) {}
    void close(std::optional<QVariant> value = std::nullopt) const;
    bool isOpen() const { return !_overlay.isNull(); }
    QWidget* overlay() const;

private:
    QPointer<DialogOverlay> _overlay;
};

using KDialogBuilder = std::function<QWidget*(KDialogHandle)>;

// A modal glass dialog over the context's window. Resolves with the value the content closed
// it with, or nothing when dismissed (barrier click, Escape, window gone).
QCoro::Task<std::optional<QVariant>> showKDialog(QWidget* context, KDialogBuilder builder,
                                                 int width = 560);
// The phone variant: a modal sheet sliding up from the bottom edge, same dismissal rules.
QCoro::Task<std::optional<QVariant>> showKSheet(QWidget* context, KDialogBuilder builder);
// A destructive yes/no question; true only when the confirming button was pressed.
QCoro::Task<bool> showKConfirm(QWidget* context, QString confirmLabel, QString message,
                               QString title);

// A short floating message near the bottom of the context's window; a new toast replaces the
// one shown. Lives 3 s, or 6 s for an error.
void showKToast(QWidget* context, const QString& message, bool error = false);
// Toast width for a window width: width − 24 clamped to 200–520.
int toastWidthFor(int windowWidth);

// Lifetime of a toast in milliseconds.
int toastLifetimeMs(bool error);

// How a dialog ended. It outlives the overlay, so a dialog destroyed with its window still
// reports (queued signals to a destroyed sender are dropped).
class DialogOutcome : public QObject {
    Q_OBJECT
public:
    bool done = false;
    std::optional<QVariant> value;
signals:
    void finished();
};

// The dialog overlay: a barrier over the whole window with the panel (or sheet) on it.
// Object names: the overlay is "k-dialog-barrier", its panel "k-dialog-panel".
class DialogOverlay : public QWidget {
    Q_OBJECT
public:
    enum class Placement { centre, bottomSheet };

    DialogOverlay(QWidget* window, Placement placement, int maxWidth);
    ~DialogOverlay() override;

    void setContent(QWidget* content);
    void open();
    void finish(std::optional<QVariant> value);
    std::shared_ptr<DialogOutcome> outcome() const { return _outcome; }
    QWidget* panel() const;
    QScrollArea* scrollArea() const { return _scroll; }

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    QRect panelRect() const;
    void relayout();
    bool isTopmost() const;
    QList<QWidget*> tabChain() const;
    void keepFocus(QWidget* now);

    Placement _placement;
    int _maxWidth;
    GlassPanel* _panel;
    QScrollArea* _scroll;
    QVariantAnimation* _anim;
    QGraphicsOpacityEffect* _fade = nullptr;
    std::shared_ptr<DialogOutcome> _outcome;
    // Where focus was when the dialog opened; it goes back there when the dialog closes.
    QPointer<QWidget> _opener;
    bool _pressOnBarrier = false;
    qreal _progress = 0;
};

} // namespace kavro
