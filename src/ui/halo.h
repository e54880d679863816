#pragma once

#include <QImage>
#include <QWidget>
#include <functional>

namespace kavro {

// A soft glow or shadow around a widget. A widget cannot paint outside its own rectangle, so
// the halo is a mouse-transparent sibling stacked just under its owner, grown by `spread` on
// every side and following the owner's geometry and visibility. The blurred shape is cached
// and rebuilt only when the owner's size or the shape changes.
class Halo : public QWidget {
    Q_OBJECT
public:
    struct Shape {
        QColor color;
        qreal radius = 0; // corner radius of the owner's shape
        qreal blur = 0;   // blur radius
        QPointF offset;   // shadow offset
        qreal opacity = 1;
        bool operator==(const Shape&) const = default;
    };
    Halo(QWidget* owner, int spread);
    void setShape(const Shape& shape);
    void setOpacity(qreal opacity);

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow();
    void attach();
    QWidget* _owner;
    int _spread;
    Shape _shape;
    QImage _cache;
    QSize _cacheSize;
    Shape _cacheShape;
};

} // namespace kavro
