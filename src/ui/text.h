#pragma once

#include <QFont>
#include <QRectF>
#include <QString>

class QPainter;

namespace kavro {

// Tabular figures without OpenType features: every digit sits in a cell as wide as the
// font's widest digit, so changing numbers do not jitter. Other characters keep their width.
void drawTabularText(QPainter& p, const QRectF& rect, int alignFlags, const QString& text,
                     const QFont& font);
qreal tabularTextWidth(const QString& text, const QFont& font);

} // namespace kavro
