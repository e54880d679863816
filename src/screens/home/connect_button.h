#pragma once

#include "tunnel/models.h"

#include <QAbstractButton>
#include <functional>

class QVariantAnimation;

namespace kavro {

// The large round connect button. The widget is the enlarged hit square (diameter + 48) with
// the disc in its centre; every phase activates it, the caller's onTap decides what happens.
class ConnectButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kCycleMs = 2400;
    static constexpr int kHitMargin = 48;

    ConnectButton(TunnelPhase phase, std::function<void()> onTap, int size,
                  QWidget* parent = nullptr);

    static QString semanticLabel(TunnelPhase phase);

    void setPhase(TunnelPhase phase);
    TunnelPhase phase() const { return _phase; }
    void setDiameter(int size);
    int diameter() const { return _size; }
    void setOnTap(std::function<void()> onTap) { _onTap = std::move(onTap); }

    // 0–1 through the fill cycle; fixed at 0.5 when animations are reduced.
    qreal animationValue() const;
    bool isAnimating() const;
    bool focusRingShown() const { return hasFocus() && _keyboardFocus; }
    // Re-reads the language and the motion preference.
    void refresh();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    bool hitButton(const QPoint& pos) const override;
    void changeEvent(QEvent* e) override;

private:
    void _sync();
    void _paintContent(QPainter& p, const QRectF& disc);

    TunnelPhase _phase;
    std::function<void()> _onTap;
    int _size;
    bool _keyboardFocus = false;
    QVariantAnimation* _cycle;
};

} // namespace kavro
