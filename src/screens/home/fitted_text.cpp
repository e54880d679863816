#include "screens/home/fitted_text.h"

#include "ui/text.h"

#include <QPainter>

namespace kavro {

QFont fittedFont(const QString& text, QFont font, qreal width) {
    const qreal natural = tabularTextWidth(text, font);
    if (natural > width && natural > 0 && width > 0)
        font.setPixelSize(qMax(1, int(font.pixelSize() * width / natural)));
    return font;
}

void drawFittedText(QPainter& p, const QRectF& rect, int alignFlags, const QString& text,
                    const QFont& font) {
    drawTabularText(p, rect, alignFlags, text, fittedFont(text, font, rect.width()));
}

} // namespace kavro
