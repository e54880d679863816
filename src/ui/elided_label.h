#pragma once

#include "ui/theme.h"

#include <QLabel>

namespace kavro {

// One line that ends in an ellipsis when the room is short (a long name), instead of pushing the
// controls beside it out of their dialog. text() and what screen readers hear stay whole.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};
QLabel* makeElidedLabel(const QString& text, const theme::TextStyle& style,
                        QWidget* parent = nullptr);

} // namespace kavro
