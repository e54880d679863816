/*
 * Paints a pill-shaped choice button and reports taps on it. A click runs the callback given at
 * construction but leaves the checked state alone, because nextCheckState is empty; the owner
 * answers with setSelected. That method updates the accessibility state along with the checked
 * state, so use it rather than setChecked.
 */
#include "ui/k_chip.h"

#include "ui/accessibility.h"

#include "ui/theme.h"

#include <QPainter>

namespace kavro {

using namespace theme;

KChoiceChip::KChoiceChip(const QString& label, bool selected, std::function<void()> onTap,
                         QWidget* parent)
    : QAbstractButton(parent), _onTap(std::move(onTap)) {
    setCheckable(true);
    setChecked(selected);
    a11y::setSelected(this, selected);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setLabel(label);
    connect(this, &QAbstractButton::clicked, this, [this] {
        // The local copy keeps the callable alive while it runs, even if the tap deletes the chip
        // and _onTap with it.
        if (auto tap = _onTap)
            tap();
    });
}

void KChoiceChip::setLabel(const QString& label) {
    setText(label);
    updateGeometry();
    update();
}

void KChoiceChip::setSelected(bool selected) {
    setChecked(selected);
    a11y::setSelected(this, selected);
    update();
}

QSize KChoiceChip::sizeHint() const {
    const QFontMetrics fm(theme::font(14, 500));
    return {fm.horizontalAdvance(text()) + 28, 34};
}

void KChoiceChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in, the 1 px outline covers whole pixels: a 34 px tall chip gets a 33 px box
    // with radius 16.5.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const bool on = isChecked();
    p.setPen(QPen(color(on ? kSegmentBorder : kBorder12), 1));
    p.setBrush(on ? color(kSegmentFill) : color(underMouse() ? kGlassHoverFill : kInputFill));
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    if (hasFocus()) {
        p.setPen(QPen(color(kBlush), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box.adjusted(2, 2, -2, -2), box.height() / 2 - 2, box.height() / 2 - 2);
    }
    p.setFont(theme::font(14, 500));
    p.setPen(color(on ? kText : kSecondary));
    p.drawText(rect(), Qt::AlignCenter, text());
}

} // namespace kavro
