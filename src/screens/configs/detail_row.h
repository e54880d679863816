#pragma once

#include "ui/theme.h"

#include <QWidget>

namespace kavro {

// A label on the left and its value right-aligned with tabular digits; the value is elided
// from the middle when the row is too narrow, so both ends of an address stay readable.
class DetailRow : public QWidget {
    Q_OBJECT
public:
    explicit DetailRow(const QString& label = {}, const QString& value = {},
                       QWidget* parent = nullptr);
    void set(const QString& label, const QString& value);
    QString label() const { return _label; }
    QString value() const { return _value; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString _label;
    QString _value;
};

} // namespace kavro
