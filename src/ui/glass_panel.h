#pragma once

#include <QImage>
#include <QWidget>
#include <optional>

class QVBoxLayout;

namespace kavro {

class Halo;

// Gaussian blur of an image (three box passes per direction approximate the Gaussian).
QImage glassBlur(const QImage& image, qreal sigma);

// A rounded glass panel holding one child: tinted fill, hairline border, a top sheen, an
// optional blurred backdrop (grabbed once per geometry change) and an optional drop shadow.
class GlassPanel : public QWidget {
    Q_OBJECT
public:
    explicit GlassPanel(QWidget* child = nullptr, QWidget* parent = nullptr);

    // Replaces (and deletes) the previous child; the panel takes ownership.
    void setChild(QWidget* child);
    QWidget* child() const { return _child; }
    QVBoxLayout* contentLayout() const { return _layout; }

    void setPadding(int padding);
    void setPadding(const QMargins& padding);
    QMargins padding() const;
    void setRadius(qreal radius);
    qreal radius() const { return _radius; }
    void setBlur(bool blur);
    bool blur() const { return _blur; }
    void setShadow(bool shadow);
    bool shadow() const { return _shadow; }
    void setColor(std::optional<QColor> fill);
    QColor color() const;
    void setBorderColor(std::optional<QColor> border);
    QColor borderColor() const;

    // Grabs and blurs the backdrop again (it is otherwise kept until the panel moves or resizes).
    void refreshBackdrop();
    bool hasBackdrop() const { return !_backdrop.isNull(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void moveEvent(QMoveEvent*) override;
    void showEvent(QShowEvent*) override;

private:
    void scheduleBackdrop();
    void captureBackdrop();

    QVBoxLayout* _layout;
    QWidget* _child = nullptr;
    qreal _radius = 24;
    bool _blur = false;
    bool _shadow = false;
    std::optional<QColor> _fill;
    std::optional<QColor> _border;
    QImage _backdrop;
    bool _backdropPending = false;
    Halo* _halo = nullptr;
};

} // namespace kavro
