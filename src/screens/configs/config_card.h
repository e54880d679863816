#pragma once

#include "tunnel/models.h"

#include <QAbstractButton>
#include <functional>
#include <optional>

namespace kavro {

class KButton;

// The round label leading a card and the details: a country code or a host's first letter.
class FlagCircle : public QWidget {
    Q_OBJECT
public:
    explicit FlagCircle(const QString& label = {}, int size = 40, QWidget* parent = nullptr);
    void setLabel(const QString& label);
    QString label() const { return _label; }
    static void paint(QPainter& p, const QRectF& rect, const QString& label);
    QSize sizeHint() const override { return {_size, _size}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString _label;
    int _size;
};

// One stored configuration in the Configs list. The whole card is one button (it opens the
// details); a configuration about to expire also carries a "Renew" button.
class ConfigCard : public QAbstractButton {
    Q_OBJECT
public:
    struct Content {
        ConfigMeta meta;
        bool active = false;
        bool connecting = false;
        std::optional<qint64> ping;
        bool hasPing = false;
        bool operator==(const Content&) const = default;
    };

    explicit ConfigCard(std::function<void()> onTap, QWidget* parent = nullptr);
    void setContent(const Content& content);
    const Content& content() const { return _content; }
    // Re-reads the language and the clock (texts only).
    void retranslate();
    KButton* renewButton() const { return _renew; } // only once the card warns of expiry

    // The texts the card shows, line by line.
    QString placeLine() const;
    std::optional<QString> warning() const { return _warning; }
    QString statusText() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    void _update();
    void _placeRenew();
    qreal _rightColumnWidth() const;

    Content _content;
    std::function<void()> _onTap;
    std::optional<QString> _warning;
    KButton* _renew = nullptr;
    bool _hovered = false;
};

} // namespace kavro
