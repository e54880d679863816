#include "screens/configs/detail_row.h"

#include "ui/text.h"

#include <QPainter>

namespace kavro {

using namespace theme;

DetailRow::DetailRow(const QString& label, const QString& value, QWidget* parent)
    : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(36);
    set(label, value);
}

void DetailRow::set(const QString& label, const QString& value) {
    if (label == _label && value == _value)
        return;
    _label = label;
    _value = value;
    setAccessibleName(label + QStringLiteral(": ") + value);
    update();
}

QSize DetailRow::sizeHint() const {
    return {320, 36};
}

void DetailRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QFont labelFont = theme::font(kBody);
    const QFont valueFont = theme::font(15, 500);
    const QFontMetricsF lm(labelFont), vm(valueFont);
    const qreal labelW = qMin<qreal>(lm.horizontalAdvance(_label), width() * 0.45);
    p.setFont(labelFont);
    p.setPen(color(kSecondary));
    p.drawText(QRectF(0, 0, labelW, height()), Qt::AlignLeft | Qt::AlignVCenter,
               lm.elidedText(_label, Qt::ElideRight, labelW));
    const qreal valueW = qMax<qreal>(0, width() - labelW - 16);
    const QString value = vm.elidedText(_value, Qt::ElideMiddle, valueW);
    p.setPen(color(kText));
    drawTabularText(p, QRectF(width() - valueW, 0, valueW, height()),
                    Qt::AlignRight | Qt::AlignVCenter, value, valueFont);
    p.setPen(color(kBorder6));
    p.drawLine(QPointF(0, height() - 0.5), QPointF(width(), height() - 0.5));
}

} // namespace kavro
