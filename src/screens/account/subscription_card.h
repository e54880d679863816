#pragma once

#include "account/account_models.h"

#include <QAbstractButton>
#include <QWidget>
#include <functional>

class QLabel;
class QPainter;

namespace kavro {

class DaysRing;
class KProgressBar;

// The filled button on the subscription card: an open-in-new icon and the label; the full
// width of the card on phones.
class WhiteButton : public QAbstractButton {
    Q_OBJECT
public:
    WhiteButton(const QString& label, std::function<void()> action, bool fullWidth,
                QWidget* parent = nullptr);
    bool fullWidth() const { return _fullWidth; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::function<void()> _action;
    bool _fullWidth;
};

// The track and the arc of the days ring; the arc starts at the top and runs clockwise.
void paintRing(QPainter& p, const QRectF& area, qreal fraction, const QColor& arc);

// A ring of the month's remaining days with the count in its centre.
class DaysRing : public QWidget {
    Q_OBJECT
public:
    DaysRing(qreal fraction, int days, bool warn, int size = 132, QWidget* parent = nullptr);
    qreal fraction() const { return _fraction; } // clamped to 0–1
    int days() const { return _days; }
    bool warned() const { return _warn; }
    QColor arcColor() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    qreal _fraction;
    int _days;
    bool _warn;
    int _size;
};

// The subscription on the crimson card: plan, days left (ring on phones, bar on desktops),
// the expiry date and the way to the website's cabinet.
class SubscriptionCard : public QWidget {
    Q_OBJECT
public:
    SubscriptionCard(const SubscriptionInfo& subscription, std::function<void()> openCabinet,
                     bool phone, QWidget* parent = nullptr);

    QString title() const;
    QString daysText() const;       // empty when inactive
    QString validUntilText() const; // empty when not shown
    QColor daysColor() const;       // colour of the days-left line
    DaysRing* ring() const { return _ring; }
    KProgressBar* bar() const { return _bar; }
    WhiteButton* button() const { return _button; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QLabel* _title = nullptr;
    QLabel* _days = nullptr;
    QLabel* _validUntil = nullptr;
    DaysRing* _ring = nullptr;
    KProgressBar* _bar = nullptr;
    WhiteButton* _button = nullptr;
};

} // namespace kavro
