#pragma once

#include <QFont>
#include <QRectF>
#include <QString>

class QPainter;

namespace kavro {

// One line of tabular-figure text, its font shrunk just enough to fit the rectangle's width.
QFont fittedFont(const QString& text, QFont font, qreal width);
void drawFittedText(QPainter& p, const QRectF& rect, int alignFlags, const QString& text,
                    const QFont& font);

} // namespace kavro
