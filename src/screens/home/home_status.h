#pragma once

#include "tunnel/models.h"

#include <QDateTime>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;

namespace kavro {

class KButton;

// The pill under the button while protected: "Protected · HH:MM:SS", hours not wrapped.
class HomeChip : public QWidget {
    Q_OBJECT
public:
    explicit HomeChip(QWidget* parent = nullptr);
    void setSince(std::optional<QDateTime> since);
    // Repaints with the current time; nothing else on the screen is touched.
    void tick() { update(); }
    QString text() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::optional<QDateTime> _since;
};

// The text block under the connect button: what the tunnel is doing, and after a failure
// the reason with one remedy.
class HomeStatus : public QWidget {
    Q_OBJECT
public:
    explicit HomeStatus(std::function<void()> onChangeConfig, QWidget* parent = nullptr);

    void setState(const TunnelState& state);
    // Why the service refused the last connect or disconnect (its error code), shown while the
    // tunnel is off; nothing for errors shown elsewhere.
    void setRefusal(const std::optional<QString>& code);
    static std::optional<QString> refusalText(const QString& code);
    void retranslate() { _render(); }
    static QString errorHint(const std::optional<TunnelError>& error);

    HomeChip* chip() const { return _chip; }
    KButton* button() const { return _button; }
    // The visible text lines, top to bottom (the chip's text included).
    QStringList lines() const;

private:
    void _render();

    std::function<void()> _onChangeConfig;
    TunnelState _state;
    std::optional<QString> _refusal;
    QLabel* _line;
    HomeChip* _chip;
    QLabel* _title;
    QLabel* _hint;
    QLabel* _blocked; // the kill switch holds traffic back
    KButton* _button;
};

} // namespace kavro
