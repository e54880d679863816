#include "ui/text.h"

#include <QFontMetricsF>
#include <QPainter>

namespace kavro {

namespace {
qreal digitCell(const QFontMetricsF& fm) {
    qreal widest = 0;
    for (char c = '0'; c <= '9'; ++c)
        widest = qMax(widest, fm.horizontalAdvance(QChar(c)));
    return widest;
}
} // namespace

qreal tabularTextWidth(const QString& text, const QFont& font) {
    const QFontMetricsF fm(font);
    const qreal cell = digitCell(fm);
    qreal width = 0;
    QString run;
    for (const QChar c : text) {
        if (c.isDigit()) {
            width += fm.horizontalAdvance(run) + cell;
            run.clear();
        } else {
            run += c;
        }
    }
    return width + fm.horizontalAdvance(run);
}

void drawTabularText(QPainter& p, const QRectF& rect, int alignFlags, const QString& text,
                     const QFont& font) {
    const QFontMetricsF fm(font);
    const qreal cell = digitCell(fm);
    const qreal width = tabularTextWidth(text, font);
    qreal x = rect.left();
    if (alignFlags & Qt::AlignRight)
        x = rect.right() - width;
    else if (alignFlags & Qt::AlignHCenter)
        x = rect.left() + (rect.width() - width) / 2;
    qreal baseline = rect.top() + fm.ascent();
    if (alignFlags & Qt::AlignBottom)
        baseline = rect.bottom() - fm.descent();
    else if (alignFlags & Qt::AlignVCenter)
        baseline = rect.top() + (rect.height() - fm.ascent() - fm.descent()) / 2 + fm.ascent();

    p.save();
    p.setFont(font);
    QString run;
    auto flush = [&] {
        if (run.isEmpty())
            return;
        p.drawText(QPointF(x, baseline), run);
        x += fm.horizontalAdvance(run);
        run.clear();
    };
    for (const QChar c : text) {
        if (!c.isDigit()) {
            run += c;
            continue;
        }
        flush();
        const qreal w = fm.horizontalAdvance(c);
        p.drawText(QPointF(x + (cell - w) / 2, baseline), QString(c));
        x += cell;
    }
    flush();
    p.restore();
}

} // namespace kavro
