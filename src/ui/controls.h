#pragma once

#include "ui/icons.h"
#include "ui/theme.h"

#include <QAbstractButton>
#include <QList>
#include <QPair>
#include <QScrollBar>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>

class QLineEdit;
class QScrollArea;
class QVBoxLayout;
class QLabel;
class QPainter;

namespace kavro {

class Tween;
class SpinnerClock;
class Halo;
class KIconView;

// `dangerText` is a text button in the error colour: no fill until hovered.
enum class KButtonKind { primary, glass, ghost, danger, dangerText };
enum class KBadgeTone { neutral, accent, ok, warning, danger };
enum class KVessel { vpn };

struct ToneColors {
    QColor badgeFill;
    QColor badgeText;
    QColor notice;
};
ToneColors toneColors(KBadgeTone tone);

// Rounded button; enabled only with an action and while not busy.
class KButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit KButton(const QString& label = {}, std::function<void()> onPressed = {},
                     KButtonKind kind = KButtonKind::primary, QWidget* parent = nullptr);

    void setLabel(const QString& label);
    QString label() const { return text(); }
    void setOnPressed(std::function<void()> onPressed);
    void setIcon(std::optional<Icon> icon);
    std::optional<Icon> kicon() const { return _icon; }
    void setKind(KButtonKind kind);
    KButtonKind kind() const { return _kind; }
    void setBusy(bool busy);
    bool isBusy() const { return _busy; }
    void setCompact(bool compact);
    bool isCompact() const { return _compact; }

    bool isActive() const { return _onPressed && !_busy; }
    bool isHovered() const { return _hovered; }
    // The opacity the button is drawn with (animated towards 1 or 0.45).
    qreal drawOpacity() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    bool hitButton(const QPoint& pos) const override;

private:
    void refresh(bool animate);
    QSizeF contentSize() const;

    std::function<void()> _onPressed;
    std::optional<Icon> _icon;
    KButtonKind _kind;
    bool _busy = false;
    bool _compact = false;
    bool _hovered = false;
    Tween* _hover;
    Tween* _opacity;
    Tween* _glow;
    SpinnerClock* _spinner;
    Halo* _halo;
};

// 34×34 transparent icon button with a hover tint and a tooltip.
class KIconButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit KIconButton(Icon icon, std::function<void()> onPressed = {},
                         const QString& tooltip = {}, QWidget* parent = nullptr);
    void setIcon(Icon icon);
    Icon kicon() const { return _icon; }
    void setOnPressed(std::function<void()> onPressed);
    void setTooltip(const QString& tooltip);
    bool isHovered() const { return _hovered; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    Icon _icon;
    std::function<void()> _onPressed;
    bool _hovered = false;
    Tween* _hover;
};

// 44×24 switch. It never flips itself: a click reports the negated value and the caller
// rebuilds the toggle with the new one.
class KToggle : public QAbstractButton {
    Q_OBJECT
public:
    explicit KToggle(bool value = false, std::function<void(bool)> onChanged = {},
                     bool busy = false, QWidget* parent = nullptr);
    void setValue(bool value);
    bool value() const { return _value; }
    void setOnChanged(std::function<void(bool)> onChanged);
    void setBusy(bool busy);
    bool isBusy() const { return _busy; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void refresh(bool animate);
    bool _value;
    bool _busy;
    std::function<void(bool)> _onChanged;
    Tween* _position;
    SpinnerClock* _spinner;
};

// Small pill label in a tone's colours.
class KBadge : public QWidget {
    Q_OBJECT
public:
    explicit KBadge(const QString& label = {}, KBadgeTone tone = KBadgeTone::neutral,
                    QWidget* parent = nullptr);
    void setLabel(const QString& label);
    QString label() const { return _label; }
    void setTone(KBadgeTone tone);
    KBadgeTone tone() const { return _tone; }
    QSize sizeHint() const override;
    // For badges painted inside another control.
    static QSize sizeFor(const QString& label);
    static void paint(QPainter& p, const QRectF& rect, const QString& label, KBadgeTone tone);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString _label;
    KBadgeTone _tone;
};

// A row of segments; options are (value, label) pairs in display order.
using KOptions = QList<QPair<QString, QString>>;

// One segment of a KSegmented as the keyboard and screen readers see it.
class KSegmentButton : public QAbstractButton {
    Q_OBJECT
public:
    using QAbstractButton::QAbstractButton;

protected:
    void paintEvent(QPaintEvent*) override;
};

class KSegmented : public QWidget {
    Q_OBJECT
public:
    explicit KSegmented(const KOptions& options = {}, const QString& value = {},
                        std::function<void(const QString&)> onChanged = {},
                        QWidget* parent = nullptr);
    void setOptions(const KOptions& options);
    KOptions options() const { return _options; }
    void setValue(const QString& value);
    QString value() const { return _value; }
    void setOnChanged(std::function<void(const QString&)> onChanged);
    // Index of the selected segment, or -1 when the value matches no option.
    int selectedIndex() const;
    // The segment's rectangle in widget coordinates.
    QRectF segmentRect(int index) const;
    // The segment's button (checked when selected), or nullptr.
    QAbstractButton* segment(int index) const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    int verticalPadding() const;
    QList<qreal> segmentWidths() const;
    void _choose(int index);
    void _buildSegments();
    void _syncSegments();
    QList<KSegmentButton*> _segments;
    KOptions _options;
    QString _value;
    std::function<void(const QString&)> _onChanged;
    Tween* _selection; // animated position of the selection, in segment indices
};

// Full-width text input with a leading search icon; the only control that takes focus.
class KSearchField : public QWidget {
    Q_OBJECT
public:
    explicit KSearchField(std::function<void(const QString&)> onChanged = {},
                          const QString& hint = {}, QWidget* parent = nullptr);
    void setOnChanged(std::function<void(const QString&)> onChanged);
    void setHint(const QString& hint);
    QString text() const;
    void setText(const QString& text);
    QLineEdit* lineEdit() const { return _edit; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* _edit;
    std::function<void(const QString&)> _onChanged;
};

class KProgressBar : public QWidget {
    Q_OBJECT
public:
    explicit KProgressBar(qreal value = 0, QWidget* parent = nullptr);
    void setValue(qreal value); // clamped to 0–1
    qreal value() const { return _value; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    qreal _value;
};

class KEmptyState : public QWidget {
    Q_OBJECT
public:
    explicit KEmptyState(const QString& title = {}, const QString& message = {},
                         Icon icon = Icon::document, QWidget* parent = nullptr);
    void setTitle(const QString& title);
    void setMessage(const QString& message);
    void setIcon(Icon icon);

private:
    KIconView* _icon;
    QLabel* _title;
    QLabel* _message;
};

// Centred 24×24 crimson spinner.
class KLoading : public QWidget {
    Q_OBJECT
public:
    explicit KLoading(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    SpinnerClock* _spinner;
};

// A toned message box with an optional action button at the end.
class KNotice : public QWidget {
    Q_OBJECT
public:
    explicit KNotice(const QString& message = {}, KBadgeTone tone = KBadgeTone::neutral,
                     KButton* action = nullptr, QWidget* parent = nullptr);
    void setMessage(const QString& message);
    QString message() const;
    void setTone(KBadgeTone tone);
    KBadgeTone tone() const { return _tone; }
    Icon icon() const;
    // Takes ownership; nullptr removes the action.
    void setAction(KButton* action);
    KButton* action() const { return _action; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    KBadgeTone _tone;
    KIconView* _icon;
    QLabel* _message;
    KButton* _action = nullptr;
};

class KPageHeader : public QWidget {
    Q_OBJECT
public:
    explicit KPageHeader(const QString& title = {}, const QString& subtitle = {},
                         QWidget* parent = nullptr);
    void setTitle(const QString& title);
    void setSubtitle(const QString& subtitle); // empty hides it
    QString title() const;
    QString subtitle() const;

private:
    QLabel* _title;
    QLabel* _subtitle;
};

// A vertically scrolling page: header, 24 px gap, then the body at full width.
class KPage : public QWidget {
    Q_OBJECT
public:
    explicit KPage(const QString& title = {}, const QString& subtitle = {}, QWidget* body = nullptr,
                   QWidget* parent = nullptr);
    void setTitle(const QString& title);
    void setSubtitle(const QString& subtitle);
    // Replaces (and deletes) the previous body; the page takes ownership.
    void setBody(QWidget* body);
    // The phone widths' tighter margins; the same scroll area and header either way.
    void setCompact(bool compact);
    QWidget* body() const { return _body; }
    KPageHeader* header() const { return _header; }
    QScrollArea* scrollArea() const { return _scroll; }

private:
    QScrollArea* _scroll;
    QVBoxLayout* _column;
    KPageHeader* _header;
    QWidget* _body = nullptr;
};

// 40×40 glowing tile with a person icon.
class KIconTile : public QWidget {
    Q_OBJECT
public:
    explicit KIconTile(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Halo* _halo;
};

// A round avatar with the initials of a name on a gradient chosen by a stable hash.
class KAvatar : public QWidget {
    Q_OBJECT
public:
    explicit KAvatar(const QString& name = {}, const QString& seed = {}, int size = 36,
                     QWidget* parent = nullptr);
    void setName(const QString& name);
    void setSeed(const QString& seed);
    void setDiameter(int size);
    QSize sizeHint() const override;

    static QString initials(const QString& name);
    // Index (0–3) of the colour pair for a key: FNV-1a of its lower-cased UTF-8.
    static int colorIndex(const QString& key);
    static std::pair<QColor, QColor> colors(int index);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString _name;
    QString _seed;
    int _size;
};

// A still icon of a fixed size and colour (for rows assembled from labels).
class KIconView : public QWidget {
    Q_OBJECT
public:
    explicit KIconView(Icon icon = Icon::infoCircle, const QColor& color = Qt::white, int size = 20,
                       QWidget* parent = nullptr);
    void setIcon(Icon icon);
    Icon icon() const { return _icon; }
    void setColor(const QColor& color);
    QColor color() const { return _color; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Icon _icon;
    QColor _color;
};

// Upper-cased text in the overline style.
class KOverline : public QWidget {
    Q_OBJECT
public:
    explicit KOverline(const QString& text = {}, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const { return _text; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString _text;
};

// The kit's thin scroll bar (6 px, rounded thumb); themeScrollArea installs it.
class KScrollBar : public QScrollBar {
    Q_OBJECT
public:
    explicit KScrollBar(Qt::Orientation orientation, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};
void themeScrollArea(QScrollArea* area);

// A label in one of the theme's text styles (word-wrapped when asked).
QLabel* makeLabel(const QString& text, const theme::TextStyle& style, bool wrap = true,
                  QWidget* parent = nullptr);

// A 1-pixel hairline (white at 6 %): horizontal across a panel, or vertical beside a column.
QWidget* makeDivider(Qt::Orientation orientation, QWidget* parent = nullptr);

} // namespace kavro
