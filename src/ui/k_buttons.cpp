/*
 * Draws and drives the clickable controls: a labelled button, an icon button, a switch and a box
 * of segments for picking one option. In the button and the switch, changes of action, busy state,
 * kind or value go through refresh(), which settles the enabled state, cursor and tween targets;
 * paintEvent() then reads the tweens' current values. The switch and the segment box don't change
 * their own value on a click: they pass the wanted one to the callback and wait for setValue().
 */
#include "ui/accessibility.h"
#include "ui/controls.h"
#include "ui/focus_ring.h"
#include "ui/halo.h"
#include "ui/mobile.h"
#include "ui/spinner.h"
#include "ui/theme.h"
#include "ui/tween.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace kavro {

using namespace theme;

namespace {

// Blends each channel, alpha included: t = 0 gives a, t = 1 gives b, and alphas of 0 and 40 at t =
// 0.5 give 20. The result is not clamped, so t has to stay between 0 and 1.
QColor mix(const QColor& a, const QColor& b, qreal t) {
    auto lerp = [t](int x, int y) { return qRound(x + (y - x) * t); };
    return QColor(lerp(a.red(), b.red()), lerp(a.green(), b.green()), lerp(a.blue(), b.blue()),
                  lerp(a.alpha(), b.alpha()));
}

// Both gradient stops move with the hover value, so the button brightens gradually instead of
// switching colours.
QLinearGradient primaryGradient(const QRectF& r, qreal hover) {
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, mix(color(kCrimson), color(kBrightCrimson), hover));
    g.setColorAt(1, mix(color(kDeep1), color(kDeep2), hover));
    return g;
}

} // namespace

// ---- KButton ----

KButton::KButton(const QString& label, std::function<void()> onPressed, KButtonKind kind,
                 QWidget* parent)
    : QAbstractButton(parent), _onPressed(std::move(onPressed)), _kind(kind),
      _hover(new Tween(this, kControlMs, 0)), _opacity(new Tween(this, kControlMs, 1)),
      _glow(new Tween(this, kControlMs, 0)), _spinner(new SpinnerClock(this)),
      _halo(new Halo(this, 56)) {
    KeyboardReach::enable(this);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setText(label);
    setAccessibleName(label);
    auto syncHalo = [this] {
        // The glow grows from radius 22 at opacity 0.5 to radius 30 at 0.7 on hover.
        const qreal h = _hover->value();
        // The blur radius is rounded to whole numbers because every new radius makes the halo
        // rebuild its blurred image; between 22 and 30 there are only nine. The opacity is passed
        // separately, since the halo applies it while drawing and can keep its cache.
        _halo->setShape({color(kCrimson), kButtonRadius, std::round(22 + 8 * h), {}, 1});
        // For kinds without a glow this comes to 0, and the halo hides itself at that opacity.
        _halo->setOpacity(_glow->value() * (0.5 + 0.2 * h));
    };
    connect(_hover, &Tween::stepped, this, syncHalo);
    connect(_glow, &Tween::stepped, this, syncHalo);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (!isActive())
            return;
        // The action may rebuild the screen and delete this button: call a copy.
        auto action = _onPressed;
        action();
    });
    // No animation at construction: the button appears in its final state. syncHalo() is then
    // called directly so that the halo has its shape without waiting for a tween step.
    refresh(false);
    syncHalo();
}

void KButton::setLabel(const QString& label) {
    setText(label);
    setAccessibleName(label);
    updateGeometry();
    update();
}

void KButton::setOnPressed(std::function<void()> onPressed) {
    _onPressed = std::move(onPressed);
    refresh(true);
}

void KButton::setIcon(std::optional<Icon> icon) {
    _icon = icon;
    updateGeometry();
    update();
}

void KButton::setKind(KButtonKind kind) {
    _kind = kind;
    refresh(true);
}

// The spinner replaces the icon and has a different width (16 instead of 18), or adds a lead where
// there was none, so the layout has to ask for the size again.
void KButton::setBusy(bool busy) {
    _busy = busy;
    a11y::setBusy(this, busy);
    updateGeometry();
    refresh(true);
}

void KButton::setCompact(bool compact) {
    _compact = compact;
    updateGeometry();
    update();
}

qreal KButton::drawOpacity() const {
    return _opacity->value();
}

// Derives everything that depends on isActive(), the kind and the busy flag. Call it after
// changing one of these; with animate false the tweens jump to their targets.
void KButton::refresh(bool animate) {
    const bool active = isActive();
    setEnabled(active);
    setCursor(active ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // Dropped here because a button that has become inactive should not keep its hover look while
    // the pointer rests on it.
    if (!active)
        _hovered = false;
    _hover->set(_hovered ? 1 : 0, animate);
    // A busy button keeps full opacity even when it is not active, so the spinner isn't dimmed
    // like a disabled label.
    _opacity->set(active || _busy ? 1 : kDisabledOpacity, animate);
    _glow->set(active && _kind == KButtonKind::primary ? 1 : 0, animate);
    _spinner->setRunning(_busy);
    update();
}

// Hover starts only on an active button, while leaveEvent() clears it in any state.
void KButton::enterEvent(QEnterEvent* e) {
    if (isActive()) {
        _hovered = true;
        _hover->set(1);
    }
    QAbstractButton::enterEvent(e);
}

void KButton::leaveEvent(QEvent* e) {
    _hovered = false;
    _hover->set(0);
    QAbstractButton::leaveEvent(e);
}

bool KButton::hitButton(const QPoint& pos) const {
    return rect().contains(pos);
}

// Measures with the same font and lead widths as paintEvent(); the two must change together, or
// the label gets cut at its preferred size. A 60-wide label with an icon needs 60 + 18 + 8 = 86.
QSizeF KButton::contentSize() const {
    const QFontMetricsF fm(theme::font(_compact ? 13 : 14, 600));
    qreal w = fm.horizontalAdvance(text());
    if (_busy)
        w += 16 + 8;
    else if (_icon)
        w += 18 + 8;
    return {w, fm.height()};
}

QSize KButton::sizeHint() const {
    const int pad = _compact ? kButtonCompactPadding : kButtonPadding;
    const int h = _compact ? kButtonCompactHeight : kButtonHeight;
    // Rounded up, since losing a fraction of a pixel would already elide the text.
    return {int(std::ceil(contentSize().width())) + 2 * pad, h};
}

// Leaves just 24 pixels between the paddings, so a tight layout may shrink the button and
// paintEvent() shortens the label.
QSize KButton::minimumSizeHint() const {
    const int pad = _compact ? kButtonCompactPadding : kButtonPadding;
    return {2 * pad + 24, _compact ? kButtonCompactHeight : kButtonHeight};
}

void KButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(_opacity->value());
    const qreal h = _hover->value();
    // The half-pixel inset puts the one-pixel border on pixel centres, which keeps it sharp and
    // inside the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(r, kButtonRadius, kButtonRadius);

    QColor fg = color(kText);
    switch (_kind) {
    case KButtonKind::primary:
        p.fillPath(shape, primaryGradient(r, h));
        p.strokePath(shape, QPen(color(kPrimaryBorder), 1));
        fg = Qt::white;
        break;
    case KButtonKind::glass:
        p.fillPath(shape, mix(color(kHover), color(kGlassHoverFill), h));
        p.strokePath(shape, QPen(color(kBorder12), 1));
        break;
    case KButtonKind::ghost:
        p.fillPath(shape, mix(QColor(Qt::transparent), color(kHover), h));
        break;
    case KButtonKind::danger:
        p.fillPath(shape, mix(color(kDangerFill), color(kDangerHoverFill), h));
        p.strokePath(shape, QPen(color(kDangerBorder), 1));
        fg = color(kDangerText);
        break;
    case KButtonKind::dangerText:
        p.fillPath(shape, mix(QColor(Qt::transparent), color(kDangerFill), h));
        fg = color(kDanger);
        break;
    }

    const int pad = _compact ? kButtonCompactPadding : kButtonPadding;
    const QFont f = theme::font(_compact ? 13 : 14, 600);
    const QFontMetricsF fm(f);
    const bool lead = _busy || _icon.has_value();
    const qreal leadW = _busy ? 16 : (_icon ? 18 : 0);
    // Space left for the text. A 120-wide button with a padding of 16 and an icon has 120 - 32 -
    // 26 = 62. In a very narrow button this turns negative, hence the qMax() below.
    const qreal room = width() - 2 * pad - (lead ? leadW + 8 : 0);
    const QString label = fm.elidedText(text(), Qt::ElideRight, qMax<qreal>(0, room));
    // Uses the elided label, so lead and text are centred as one group: an icon with 50 of text is
    // 76 wide and starts at x = 22 in a 120-wide button.
    const qreal total = (lead ? leadW + 8 : 0) + fm.horizontalAdvance(label);
    qreal x = (width() - total) / 2;
    const qreal cy = height() / 2.0;
    if (_busy)
        paintSpinner(p, QRectF(x, cy - 8, 16, 16), fg, 1.8, _spinner->turn());
    else if (_icon)
        paintIcon(p, *_icon, QRectF(x, cy - 9, 18, 18), fg);
    if (lead)
        x += leadW + 8;
    p.setFont(f);
    p.setPen(fg);
    p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, label);
    paintFocusRing(p, this, r, kButtonRadius);
}

// ---- KIconButton ----

KIconButton::KIconButton(Icon icon, std::function<void()> onPressed, const QString& tooltip,
                         QWidget* parent)
    : QAbstractButton(parent), _icon(icon), _onPressed(std::move(onPressed)),
      _hover(new Tween(this, kFastMs, 0)) {
    KeyboardReach::enable(this);
    setFixedSize(kIconButtonSize, kIconButtonSize);
    setCursor(Qt::PointingHandCursor);
    setTooltip(tooltip);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (!_onPressed)
            return;
        // Copied as in KButton, because the action may replace the stored function or delete the
        // button while it runs.
        auto action = _onPressed;
        action();
    });
}

void KIconButton::setIcon(Icon icon) {
    _icon = icon;
    update();
}

void KIconButton::setOnPressed(std::function<void()> onPressed) {
    _onPressed = std::move(onPressed);
}

// The button draws no text, so the tooltip also serves as its name for screen readers.
void KIconButton::setTooltip(const QString& tooltip) {
    setToolTip(tooltip);
    setAccessibleName(tooltip);
}

QSize KIconButton::sizeHint() const {
    return {kIconButtonSize, kIconButtonSize};
}

void KIconButton::enterEvent(QEnterEvent* e) {
    _hovered = true;
    _hover->set(1);
    QAbstractButton::enterEvent(e);
}

void KIconButton::leaveEvent(QEvent* e) {
    _hovered = false;
    _hover->set(0);
    QAbstractButton::leaveEvent(e);
}

void KIconButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // Hover scales the alpha of the fill: at 0 the background is invisible, at 1 it has the full
    // alpha of kBorder8.
    p.setBrush(withAlpha(kBorder8, qRound(qAlpha(kBorder8) * _hover->value())));
    p.drawRoundedRect(rect(), 10, 10);
    paintIcon(p, _icon, QRectF(8, 8, 18, 18), color(kText));
    paintFocusRing(p, this, rect(), 10);
}

// ---- KToggle ----

KToggle::KToggle(bool value, std::function<void(bool)> onChanged, bool busy, QWidget* parent)
    : QAbstractButton(parent), _value(value), _busy(busy), _onChanged(std::move(onChanged)),
      _position(new Tween(this, kToggleMs, value ? 1 : 0, QEasingCurve::OutCubic)),
      _spinner(new SpinnerClock(this)) {
    KeyboardReach::enable(this);
    setFixedSize(44, 24);
    setCheckable(true);
    a11y::setRole(this, QAccessible::CheckBox); // a switch: on or off
    connect(this, &QAbstractButton::clicked, this, [this] {
        // QAbstractButton has already flipped the check when clicked arrives. With _value false,
        // the check went to true, is set back to false here, and the callback then receives true.
        setChecked(_value); // the caller decides; undo the base class's own flip
        if (_busy || !_onChanged)
            return;
        auto changed = _onChanged;
        changed(!_value);
    });
    refresh(false);
}

void KToggle::setValue(bool value) {
    _value = value;
    refresh(true);
}

void KToggle::setOnChanged(std::function<void(bool)> onChanged) {
    _onChanged = std::move(onChanged);
    refresh(true);
}

void KToggle::setBusy(bool busy) {
    _busy = busy;
    refresh(true);
}

// Brings the check, enabled state, cursor, knob position and spinner in line with _value and
// _busy. setChecked() does not emit clicked, so the callback is not triggered from here.
void KToggle::refresh(bool animate) {
    setChecked(_value);
    setEnabled(!_busy);
    a11y::setBusy(this, _busy);
    setCursor(_busy ? Qt::ArrowCursor : Qt::PointingHandCursor);
    _position->set(_value ? 1 : 0, animate);
    _spinner->setRunning(_busy);
    update();
}

QSize KToggle::sizeHint() const {
    return {44, 24};
}

void KToggle::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal t = _position->value();
    const QRectF track = QRectF(0, 0, 44, 24).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(track, 12, 12);
    // Off look underneath, on look faded in over it.
    p.fillPath(shape, color(kBorder8));
    p.strokePath(shape, QPen(color(kBorder12), 1));
    // The on look is drawn at opacity t, so it crossfades with the knob's travel. Opacity returns
    // to 1 afterwards, or the focus ring and knob would fade as well.
    p.setOpacity(t);
    QLinearGradient on(track.topLeft(), track.bottomRight());
    on.setColorAt(0, color(kCrimson));
    on.setColorAt(1, color(kDeep1));
    p.fillPath(shape, on);
    p.strokePath(shape, QPen(color(kToggleOnBorder), 1));
    p.setOpacity(1);

    paintFocusRing(p, this, track, 12);

    // The knob keeps a margin of 3 at both ends: x is 3 at t = 0 and 3 + 22 = 25 at t = 1, where
    // its right edge is at 41 of 44.
    const QRectF knob(3 + t * (44 - 6 - 16), 4, 16, 16);
    // While busy, the spinner takes the knob's place and moves with it.
    if (_busy) {
        paintSpinner(p, knob, Qt::white, 1.6, _spinner->turn());
        return;
    }
    p.setPen(Qt::NoPen);
    p.setBrush(mix(color(kSecondary), Qt::white, t));
    p.drawEllipse(knob);
}

// ---- KSegmented ----

KSegmented::KSegmented(const KOptions& options, const QString& value,
                       std::function<void(const QString&)> onChanged, QWidget* parent)
    : QWidget(parent), _options(options), _value(value), _onChanged(std::move(onChanged)),
      _selection(new Tween(this, kControlMs, 0)) {
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // selectedIndex() is -1 when the value matches no option; the tween then rests at 0 and
    // paintEvent() draws no fill.
    _selection->set(qMax(0, selectedIndex()), false);
    _buildSegments();
}

void KSegmented::setOptions(const KOptions& options) {
    _options = options;
    // Jumps without sliding, because the old position refers to the previous options. The new
    // options must be stored first, as selectedIndex() searches them.
    _selection->set(qMax(0, selectedIndex()), false);
    _buildSegments();
    updateGeometry();
    update();
}

void KSegmented::setValue(const QString& value) {
    // Has to be read before _value changes, because it decides whether the fill slides. Going from
    // index 0 to 2 slides; going from no selection to 2 appears in place.
    const int before = selectedIndex();
    _value = value;
    const int now = selectedIndex();
    // Slide between two segments; appear in place when nothing was selected.
    if (now >= 0)
        _selection->set(now, before >= 0);
    _syncSegments();
    update();
}

QAbstractButton* KSegmented::segment(int index) const {
    return index >= 0 && index < _segments.size() ? _segments[index] : nullptr;
}

// Reports the option's key and leaves _value alone; the selection moves once the caller answers
// with setValue(). An index outside the options is ignored.
void KSegmented::_choose(int index) {
    if (!_onChanged || index < 0 || index >= _options.size())
        return;
    auto changed = _onChanged;
    changed(_options[index].first);
}

// Each segment is a real, checkable button for the keyboard and screen readers; the box
// still paints and takes the pointer, so the buttons only draw their focus ring.
void KSegmented::_buildSegments() {
    qDeleteAll(_segments);
    _segments.clear();
    for (int i = 0; i < _options.size(); ++i) {
        auto* segment = new KSegmentButton(this);
        segment->setAttribute(Qt::WA_TransparentForMouseEvents);
        segment->setCheckable(true);
        a11y::setRole(segment, QAccessible::RadioButton); // one of the box's choices
        segment->setText(_options[i].second);
        segment->setAccessibleName(_options[i].second);
        KeyboardReach::enable(segment);
        connect(segment, &QAbstractButton::clicked, this, [this, i] {
            _syncSegments(); // the caller decides the value; undo the button's own flip
            _choose(i);
        });
        _segments << segment;
    }
    _syncSegments();
}

void KSegmented::_syncSegments() {
    const int selected = selectedIndex();
    // Exclusive (announced as radio buttons), yet a value outside the options selects none:
    // exclusivity is lifted while the checks are set.
    for (KSegmentButton* segment : _segments)
        segment->setAutoExclusive(false);
    for (int i = 0; i < _segments.size(); ++i) {
        // Qt refuses to uncheck the checked button of an exclusive group, so without lifting
        // exclusivity the old choice would stay checked when no option matches.
        _segments[i]->setChecked(i == selected);
        _segments[i]->setGeometry(segmentRect(i).toAlignedRect());
    }
    for (KSegmentButton* segment : _segments)
        segment->setAutoExclusive(true);
}

void KSegmented::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    // segmentRect() depends on the box's height, so the buttons have to be placed again to keep
    // their focus rings on the painted segments.
    _syncSegments();
}

void KSegmentButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintFocusRing(p, this, rect(), 10);
}

void KSegmented::setOnChanged(std::function<void(const QString&)> onChanged) {
    _onChanged = std::move(onChanged);
}

// Compares keys, not labels. If a key occurs twice, the first one counts.
int KSegmented::selectedIndex() const {
    for (int i = 0; i < _options.size(); ++i)
        if (_options[i].first == _value)
            return i;
    return -1;
}

int KSegmented::verticalPadding() const {
    // A box without a parent is its own window, and its own width says nothing about the window it
    // will end up in, so it takes the smaller padding.
    return isPhone(window()->width()) && window() != this ? 12 : 7;
}

QList<qreal> KSegmented::segmentWidths() const {
    // Measured in the selected weight so a segment keeps its width when selected.
    const QFontMetricsF fm(theme::font(13, 600));
    QList<qreal> widths;
    for (const auto& option : _options)
        widths << std::ceil(fm.horizontalAdvance(option.second)) + 28;
    return widths;
}

// Segments start 3 in from the box's edge and touch each other. With widths of 70 and 60, index 1
// starts at x = 73 and is 60 wide. An index outside the options gets a width of zero. Painting,
// hit testing and button placement all rely on this one method.
QRectF KSegmented::segmentRect(int index) const {
    const QList<qreal> widths = segmentWidths();
    qreal x = 3;
    for (int i = 0; i < index && i < widths.size(); ++i)
        x += widths[i];
    const qreal w = index >= 0 && index < widths.size() ? widths[index] : 0;
    return {x, 3, w, height() - 6.0};
}

// The 6 is the inset of 3 on both sides, so segments of 70 and 60 make a box 136 wide.
QSize KSegmented::sizeHint() const {
    qreal w = 6;
    for (qreal s : segmentWidths())
        w += s;
    const int lineH = int(std::ceil(QFontMetricsF(theme::font(13, 600)).height()));
    return {int(std::ceil(w)), 6 + 2 * verticalPadding() + lineH};
}

void KSegmented::mousePressEvent(QMouseEvent* e) {
    // Accepting the press keeps it from going on to the parent and makes Qt deliver the matching
    // release to this box.
    e->accept();
}

void KSegmented::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton)
        return;
    for (int i = 0; i < _options.size(); ++i) {
        // The point of release decides, wherever the press began. On an edge shared by two
        // segments the left one wins, and the inset around the segments chooses nothing.
        if (segmentRect(i).contains(e->position())) {
            _choose(i);
            return;
        }
    }
}

void KSegmented::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(color(kBorder8), 1));
    p.setBrush(color(kInputFill));
    p.drawRoundedRect(box, 14, 14);

    const int selected = selectedIndex();
    if (selected >= 0) {
        // The fill slides between segments: interpolate its edges by the animated index.
        const qreal pos = _selection->value();
        // Splits the position into a left segment and a fraction. With widths 70, 60 and 80,
        // position 1.25 gives a = 1, b = 2 and f = 0.25: the left edge is 73 + 60 * 0.25 = 88 and
        // the width 60 + 20 * 0.25 = 65. At the last segment b equals a, so the fill never reads
        // past the options.
        const int a = qBound(0, int(std::floor(pos)), int(_options.size()) - 1);
        const int b = qMin(a + 1, int(_options.size()) - 1);
        const qreal f = pos - a;
        const QRectF ra = segmentRect(a), rb = segmentRect(b);
        const QRectF fill(ra.left() + (rb.left() - ra.left()) * f, ra.top(),
                          ra.width() + (rb.width() - ra.width()) * f, ra.height());
        p.setPen(QPen(color(kSegmentBorder), 1));
        p.setBrush(color(kSegmentFill));
        p.drawRoundedRect(fill.adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    }
    for (int i = 0; i < _options.size(); ++i) {
        const bool on = i == selected;
        // Only the selected label is set in weight 600, the weight segmentWidths() measures with,
        // so the lighter ones fit as well.
        p.setFont(theme::font(13, on ? 600 : 400));
        p.setPen(color(on ? kText : kSecondary));
        p.drawText(segmentRect(i), Qt::AlignCenter, _options[i].second);
    }
}

} // namespace kavro
