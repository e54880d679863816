#pragma once

#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <array>

class QVBoxLayout;

namespace kavro {

// The dark backdrop behind every screen: a radial gradient plus two blurred glows and a thin
// wave, painted where exposed; only the two glows are kept, as small blurred pictures.
class ObsidianBackground : public QWidget {
    Q_OBJECT
public:
    explicit ObsidianBackground(QWidget* child = nullptr, QWidget* parent = nullptr);
    // Replaces (and deletes) the previous child; it fills the whole background.
    void setChild(QWidget* child);
    QWidget* child() const { return _child; }
    static QImage render(const QSize& size);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QVBoxLayout* _layout;
    QWidget* _child = nullptr;
    std::array<QImage, 2> _discs; // the two glows, made at the first paint
};

// Dashed rounded outline of a drop zone, brighter while a file is dragged over it. The widget
// is transparent to the mouse; place it over the zone (or use paintDashedBorder).
class DashedBorder : public QWidget {
    Q_OBJECT
public:
    explicit DashedBorder(QWidget* parent = nullptr);
    void setActive(bool active);
    bool isActive() const { return _active; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool _active = false;
};
void paintDashedBorder(QPainter& p, const QRectF& zone, bool active);

// Opacity of arc i of the 48 on the ring for a phase (only its fractional part matters).
qreal dashOpacity(int index, qreal phase);
void paintDashRing(QPainter& p, const QRectF& area, qreal phase);

// The ring of 48 short arcs turning while connecting; the caller advances the phase.
class DashRing : public QWidget {
    Q_OBJECT
public:
    explicit DashRing(QWidget* parent = nullptr);
    void setPhase(qreal phase);
    qreal phase() const { return _phase; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    qreal _phase = 0;
};

// The lower part of an area that a fill level covers (fraction clamped to 0–1).
QRectF bottomFillRect(const QSizeF& size, qreal fraction);

// Shows its child only up to a fill level from the bottom (a clip over the child's painting).
class BottomFill : public QWidget {
    Q_OBJECT
public:
    explicit BottomFill(QWidget* child = nullptr, QWidget* parent = nullptr);
    void setChild(QWidget* child);
    QWidget* child() const { return _child; }
    void setFraction(qreal fraction);
    qreal fraction() const { return _fraction; }
    QRectF clipRect() const { return bottomFillRect(size(), _fraction); }

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    void applyMask();
    QWidget* _child = nullptr;
    qreal _fraction = 1;
};

} // namespace kavro
