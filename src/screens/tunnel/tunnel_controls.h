#pragma once

#include "tunnel/models.h"

#include <QAbstractButton>
#include <QList>
#include <QWidget>
#include <functional>

// The Tunnel section's own small controls.
namespace kavro {

// Holds one kit control that does not draw keyboard focus itself, makes it reachable by Tab
// and rings it while it has the focus.
class FocusRing : public QWidget {
    Q_OBJECT
public:
    explicit FocusRing(QWidget* control, qreal radius, QWidget* parent = nullptr);
    QWidget* control() const { return _control; }

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;

private:
    QWidget* _control;
    qreal _radius;
};

// One routing mode: its title (with an accent dot when selected) and its description. It is a
// checkable button for screen readers; the page, not the click, decides its checked state.
class ModeCard : public QAbstractButton {
    Q_OBJECT
public:
    ModeCard(RoutingMode mode, std::function<void(RoutingMode)> onPressed,
             QWidget* parent = nullptr);
    RoutingMode mode() const { return _mode; }
    void setSelected(bool selected);
    bool selected() const { return _selected; }
    void setTexts(const QString& title, const QString& description);
    QString title() const { return text(); }
    QString description() const { return _description; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QRectF textBox(int width) const;
    RoutingMode _mode;
    bool _selected = false;
    QString _description;
};

// The small round cross of a rule chip.
class ChipCross : public QAbstractButton {
    Q_OBJECT
public:
    explicit ChipCross(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {22, 22}; }

protected:
    void paintEvent(QPaintEvent*) override;
};

// A rule as a pill with a cross that removes it.
class RuleChip : public QWidget {
    Q_OBJECT
public:
    // Room around the text: the left padding, the gap, the cross and its margin.
    static constexpr int kChipChrome = 12 + 8 + 22 + 5;

    RuleChip(const QString& rule, std::function<void()> onRemove, QWidget* parent = nullptr);
    QString rule() const { return _rule; }       // as the service holds it
    QString shownRule() const { return _shown; } // as people read it
    ChipCross* cross() const { return _cross; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString _rule;
    QString _shown;
    ChipCross* _cross;
};

// The answer of a check: a shield or an outward arrow, the host in bold and the verdict.
class CheckResult : public QWidget {
    Q_OBJECT
public:
    explicit CheckResult(QWidget* parent = nullptr);
    void setVerdict(const QString& host, const RoutingVerdict& verdict);
    QString host() const { return _host; }
    QString line() const;
    bool viaTunnel() const { return _verdict.viaTunnel; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString _host;
    RoutingVerdict _verdict;
};

} // namespace kavro
