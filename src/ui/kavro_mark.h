#pragma once

#include "ui/controls.h"

#include <QPainterPath>
#include <QWidget>

class QPainter;

namespace kavro {

// Drawing tiers of the brand mark by its shortest side in logical pixels.
bool markIsTiny(qreal side);        // < 24: plain crimson, thick lines
bool markIsLarge(qreal side);       // > 32: thinnest outline and arch
bool markHasGlow(qreal side);       // >= 48: soft glow behind the keyhole
qreal markOutlineWidth(qreal side); // shield outline, in grid units (of 100)
qreal markArchWidth(qreal side);    // arch stroke, in emblem units
QPainterPath markShieldPath();      // the shield on the 100-unit grid

// Paints the mark into the square of side `side` at `topLeft`.
void paintKavroMark(QPainter& p, const QPointF& topLeft, qreal side, KVessel vessel = KVessel::vpn);

class KavroMark : public QWidget {
    Q_OBJECT
public:
    explicit KavroMark(int size = 48, KVessel vessel = KVessel::vpn, QWidget* parent = nullptr);
    void setMarkSize(int size);
    int markSize() const { return _size; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int _size;
    KVessel _vessel;
};

// "KAVRO" in weight 600 followed by the suffix in weight 300, letter spaced.
class KavroWordmark : public QWidget {
    Q_OBJECT
public:
    explicit KavroWordmark(const QString& suffix = QStringLiteral("VPN"),
                           QWidget* parent = nullptr);
    void setSuffix(const QString& suffix);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString _suffix;
};

} // namespace kavro
