/*
 * Builds the kit's display pieces, from labels, badges and notices to avatars, progress marks and
 * scroll bars. The painted widgets share a pattern: a setter stores the value, refreshes the
 * accessible name where there is text to announce and asks for a repaint, and paintEvent draws
 * from the stored fields. Where the text decides the size, the setter also calls updateGeometry so
 * that layouts read sizeHint again. Composite widgets place child labels and icons in a layout,
 * then run their own setters, so construction and later changes take the same path. Badges and
 * notices both draw their colours from toneColors.
 */
#include "ui/accessibility.h"
#include "ui/controls.h"
#include "ui/elided_label.h"
#include "ui/halo.h"
#include "ui/spinner.h"
#include "ui/theme.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStyle>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

namespace kavro {

using namespace theme;

ToneColors toneColors(KBadgeTone tone) {
    switch (tone) {
    case KBadgeTone::neutral:
        return {color(0x1AF5E6EA), color(0xCCF5E6EA), color(0x99F5E6EA)};
    case KBadgeTone::accent:
        return {color(0x2EC21E4A), color(kPink), color(kPink)};
    case KBadgeTone::ok:
        return {color(0x264ADE80), color(kOk), color(kOk)};
    case KBadgeTone::warning:
        return {color(0x26F5B85B), color(kWarning), color(kWarning)};
    case KBadgeTone::danger:
        return {color(0x26FF4D6D), color(kDanger), color(kDanger)};
    }
    // Reached only by a value outside the cases above, which gets a value-initialised result.
    return {};
}

QWidget* makeDivider(Qt::Orientation orientation, QWidget* parent) {
    auto* line = new QWidget(parent);
    // Only the thickness is fixed; the length is left to the layout that holds the line.
    if (orientation == Qt::Horizontal)
        line->setFixedHeight(1);
    else
        line->setFixedWidth(1);
    // A plain QWidget paints no background of its own, so the Window colour set below shows only
    // with this on.
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, color(kBorder6));
    line->setPalette(palette);
    return line;
}

namespace {

QLabel* styled(QLabel* label, const TextStyle& style, bool wrap) {
    label->setFont(theme::font(style));
    setTextColor(label, color(style.color));
    label->setWordWrap(wrap);
    // Left to guess the format, QLabel would render text that looks like markup as rich text; this
    // shows it literally.
    label->setTextFormat(Qt::PlainText);
    label->setFocusPolicy(Qt::NoFocus);
    return label;
}

} // namespace

QLabel* makeLabel(const QString& text, const TextStyle& style, bool wrap, QWidget* parent) {
    return styled(new QLabel(text, parent), style, wrap);
}

QLabel* makeElidedLabel(const QString& text, const TextStyle& style, QWidget* parent) {
    return styled(new ElidedLabel(text, parent), style, false);
}

// Lets a layout squeeze the label down to the width of the ellipsis. QLabel's own hint would hold
// it open at the full text width, and the eliding in paintEvent would have nothing to do.
QSize ElidedLabel::minimumSizeHint() const {
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(QStringLiteral("…")), QLabel::minimumSizeHint().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect room = contentsRect();
    // Shortened afresh on each paint from the current width, so text() keeps the full string and
    // widening the label brings the rest back.
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, room.width());
    style()->drawItemText(&p, room, int(alignment()), palette(), isEnabled(), shown,
                          foregroundRole());
}

// ---- KIconView ----

KIconView::KIconView(Icon icon, const QColor& color, int size, QWidget* parent)
    : QWidget(parent), _icon(icon), _color(color) {
    setFixedSize(size, size);
}

void KIconView::setIcon(Icon icon) {
    _icon = icon;
    update();
}

void KIconView::setColor(const QColor& c) {
    _color = c;
    update();
}

void KIconView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintIcon(p, _icon, rect(), _color);
}

// ---- KBadge ----

namespace {
// Shared by sizeFor and paint, so the measured width matches the drawn text.
QFont badgeFont() {
    return theme::font(11, 500);
}
} // namespace

KBadge::KBadge(const QString& label, KBadgeTone tone, QWidget* parent)
    : QWidget(parent), _label(label), _tone(tone) {
    // With a fixed policy the size hint is the final size, which is why setLabel must call
    // updateGeometry. A tone change leaves the size alone and needs only a repaint.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(label);
}

void KBadge::setLabel(const QString& label) {
    _label = label;
    setAccessibleName(label);
    updateGeometry();
    update();
}

void KBadge::setTone(KBadgeTone tone) {
    _tone = tone;
    update();
}

// Rounds the text up to whole pixels, then adds 8 px on both sides and 3 px above and below. A
// label 30.2 px wide gives 31 + 16 = 47 by 15 + 6 = 21.
QSize KBadge::sizeFor(const QString& label) {
    const QFontMetricsF fm(badgeFont());
    return {int(std::ceil(fm.horizontalAdvance(label))) + 16, int(std::ceil(11 * 1.3)) + 6};
}

QSize KBadge::sizeHint() const {
    return sizeFor(_label);
}

void KBadge::paint(QPainter& p, const QRectF& rect, const QString& label, KBadgeTone tone) {
    // The painter may belong to another widget's paint code, so its pen, brush, font and hints are
    // put back at the end.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const ToneColors tc = toneColors(tone);
    p.setPen(Qt::NoPen);
    p.setBrush(tc.badgeFill);
    p.drawRoundedRect(rect, rect.height() / 2.0, rect.height() / 2.0);
    p.setFont(badgeFont());
    p.setPen(tc.badgeText);
    p.drawText(rect, Qt::AlignCenter, label);
    p.restore();
}

void KBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paint(p, rect(), _label, _tone);
}

// ---- KProgressBar ----

KProgressBar::KProgressBar(qreal value, QWidget* parent) : QWidget(parent), _value(0) {
    setFixedHeight(6);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setValue(value);
}

void KProgressBar::setValue(qreal value) {
    // Out-of-range values are clamped, so 1.4 shows a full bar and -0.2 an empty one; paintEvent
    // relies on this when it multiplies by the width.
    _value = qBound<qreal>(0, value, 1);
    update();
}

QSize KProgressBar::sizeHint() const {
    return {120, 6};
}

void KProgressBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath track;
    track.addRoundedRect(rect(), 3, 3);
    p.fillPath(track, color(kBorder8));
    // The fill is a plain rectangle, and the clip gives it the track's round ends. At 0.5 in a 120
    // px bar it covers 60 px and ends in a straight edge.
    p.setClipPath(track);
    p.fillRect(QRectF(0, 0, width() * _value, height()), color(kCrimson));
}

// ---- KEmptyState ----

KEmptyState::KEmptyState(const QString& title, const QString& message, Icon icon, QWidget* parent)
    : QWidget(parent), _icon(new KIconView(icon, color(kMuted), 32)),
      _title(makeLabel(title, kSectionTitle)), _message(makeLabel(message, kCaption)) {
    // The icon and labels were created without a parent; entering a layout installed on this
    // widget makes them its children, which settles their ownership.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(0);
    column->addWidget(_icon, 0, Qt::AlignHCenter);
    column->addSpacing(12);
    _title->setAlignment(Qt::AlignHCenter);
    column->addWidget(_title);
    column->addSpacing(8);
    _message->setAlignment(Qt::AlignHCenter);
    _message->setMaximumWidth(460);
    // A wrapped label centred by alignment would shrink to its narrowest hint: let it take
    // up to its maximum width between two springs instead.
    auto* messageRow = new QHBoxLayout;
    messageRow->addStretch(0);
    messageRow->addWidget(_message, 1);
    messageRow->addStretch(0);
    column->addLayout(messageRow);
    setTitle(title);
    setMessage(message);
}

void KEmptyState::setTitle(const QString& title) {
    _title->setText(title);
    setAccessibleName(title);
}
void KEmptyState::setMessage(const QString& message) {
    _message->setText(message);
}
void KEmptyState::setIcon(Icon icon) {
    _icon->setIcon(icon);
}

// ---- KLoading ----

KLoading::KLoading(QWidget* parent) : QWidget(parent), _spinner(new SpinnerClock(this)) {
    _spinner->setRunning(true);
}

QSize KLoading::sizeHint() const {
    return {24, 24};
}

void KLoading::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The spinner keeps its 24 px size and stays centred when the widget is given more room.
    const QRectF r(width() / 2.0 - 12, height() / 2.0 - 12, 24, 24);
    paintSpinner(p, r, color(kCrimson), 2, _spinner->turn());
}

// ---- KNotice ----

KNotice::KNotice(const QString& message, KBadgeTone tone, KButton* action, QWidget* parent)
    : QWidget(parent), _tone(tone), _icon(new KIconView(Icon::infoCircle, Qt::white, 20)),
      _message(makeLabel(message, kCaption)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(12);
    // The icon sits on the message's first line; the two are centred together beside an action
    // button taller than the text.
    auto* text = new QWidget;
    auto* textRow = new QHBoxLayout(text);
    textRow->setContentsMargins(0, 0, 0, 0);
    textRow->setSpacing(12);
    const int lineHeight = QFontMetrics(_message->font()).height();
    auto* iconColumn = new QVBoxLayout;
    // Centres the 20 px icon on the first text line: a 26 px line gives a top margin of 3. For
    // lines shorter than the icon the margin stops at 0.
    iconColumn->setContentsMargins(0, qMax(0, (lineHeight - 20) / 2), 0, 0);
    iconColumn->addWidget(_icon);
    // Takes up the spare height, so the icon stays at the top when the message wraps to several
    // lines.
    iconColumn->addStretch(1);
    textRow->addLayout(iconColumn);
    setTextColor(_message, withAlpha(kText, qRound(255 * 0.8)));
    _message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    textRow->addWidget(_message, 1);
    row->addWidget(text, 1, Qt::AlignVCenter);
    // The setters finish what the initialisers began: the accessible name, the role, and the
    // icon's shape and colour, replacing the white it was created with.
    setMessage(message);
    setTone(tone);
    setAction(action);
}

void KNotice::setMessage(const QString& message) {
    _message->setText(message);
    setAccessibleName(message);
}

QString KNotice::message() const {
    return _message->text();
}

Icon KNotice::icon() const {
    return _tone == KBadgeTone::danger ? Icon::errorCircle : Icon::infoCircle;
}

void KNotice::setTone(KBadgeTone tone) {
    _tone = tone;
    // Problems are alerts, read out when they appear; other notices are status.
    a11y::setRole(this,
                  tone == KBadgeTone::danger ? QAccessible::AlertMessage : QAccessible::StatusBar);
    _icon->setIcon(icon());
    _icon->setColor(toneColors(tone).notice);
    update();
}

void KNotice::setAction(KButton* action) {
    // Without this check, passing the current button again would schedule it for deletion and then
    // keep using it.
    if (_action == action)
        return;
    // The notice owns its action button. Deletion waits for the event loop, so a click handler of
    // the old button may replace it while still running. Passing null removes the action.
    if (_action)
        _action->deleteLater();
    _action = action;
    // The cast depends on the constructor installing a QHBoxLayout; change both together. Adding
    // the button also makes it a child of the notice.
    if (action)
        static_cast<QHBoxLayout*>(layout())->addWidget(action, 0, Qt::AlignVCenter);
}

void KNotice::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor c = toneColors(_tone).notice;
    QColor fill = c, border = c;
    // Scales the tone's own alpha instead of replacing it, so a translucent tone stays fainter:
    // alpha 0.6 gives a fill of 0.048 and a border of 0.21.
    fill.setAlphaF(c.alphaF() * 0.08);
    border.setAlphaF(c.alphaF() * 0.35);
    p.setPen(QPen(border, 1));
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 18, 18);
}

// ---- KIconTile ----

KIconTile::KIconTile(QWidget* parent) : QWidget(parent), _halo(new Halo(this, 40)) {
    setFixedSize(40, 40);
    _halo->setShape({color(kTileGlow), 12, 18, {}, 1});
}

QSize KIconTile::sizeHint() const {
    return {40, 40};
}

void KIconTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color(kTileBorder), 1));
    p.setBrush(color(kTileFill));
    p.drawRoundedRect(QRectF(0.5, 0.5, 39, 39), 12, 12);
    paintIcon(p, Icon::person, QRectF(10, 10, 20, 20), Qt::white);
}

// ---- KAvatar ----

KAvatar::KAvatar(const QString& name, const QString& seed, int size, QWidget* parent)
    : QWidget(parent), _name(name), _seed(seed), _size(size) {
    setFixedSize(size, size);
    setAccessibleName(name);
}

void KAvatar::setName(const QString& name) {
    _name = name;
    setAccessibleName(name);
    update();
}

void KAvatar::setSeed(const QString& seed) {
    _seed = seed;
    update();
}

void KAvatar::setDiameter(int size) {
    _size = size;
    setFixedSize(size, size);
    update();
}

QSize KAvatar::sizeHint() const {
    return {_size, _size};
}

namespace {
// The first `count` user-perceived characters of a word.
QString firstGraphemes(const QString& word, int count) {
    // Cutting at grapheme boundaries keeps a letter together with its combining marks, and a
    // surrogate pair whole, where counting QChars could split them.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, word);
    int end = 0;
    for (int i = 0; i < count; ++i) {
        const qsizetype next = finder.toNextBoundary();
        // The finder returns -1 past the end, so a word with fewer characters than asked for comes
        // back whole.
        if (next < 0)
            break;
        end = int(next);
    }
    return word.left(end);
}
} // namespace

// Takes two characters from a single word, or one from each of the first two words, ignoring later
// ones: "kavro" gives "KA" and "north wind tale" gives "NW". A blank name gives "?".
QString KAvatar::initials(const QString& name) {
    const QStringList parts =
        name.trimmed().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return QStringLiteral("?");
    if (parts.size() == 1)
        return firstGraphemes(parts[0], 2).toUpper();
    return (firstGraphemes(parts[0], 1) + firstGraphemes(parts[1], 1)).toUpper();
}

int KAvatar::colorIndex(const QString& key) {
    // FNV-1a (32 bit): stable across runs and machines, so an account keeps its colours.
    quint32 hash = 2166136261u;
    // Lower-casing first gives keys that differ only in case the same colours.
    for (const char byte : key.toLower().toUtf8()) {
        // Where char is signed, a byte from 0x80 up would sign-extend and disturb the upper 24
        // bits of the hash; the cast prevents that. The multiplication below wraps at 32 bits, as
        // FNV-1a expects.
        hash ^= quint8(byte);
        hash *= 16777619u;
    }
    return int(hash % 4);
}

std::pair<QColor, QColor> KAvatar::colors(int index) {
    static constexpr QRgb pairs[4][2] = {
        {kCrimson, kDeep1}, {kPink, kDeep3}, {kDeep2, kDeep4}, {kBrightCrimson, kDeep2}};
    // The remainder of a negative number is negative in C++, so it is shifted into 0 to 3 before
    // indexing: -1 becomes 3 and 6 becomes 2.
    const int i = ((index % 4) + 4) % 4;
    return {color(pairs[i][0]), color(pairs[i][1])};
}

void KAvatar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // With a seed set, renaming changes the initials but not the colours; without one, the name
    // decides both.
    const auto [from, to] = colors(colorIndex(_seed.isEmpty() ? _name : _seed));
    const QRectF r = QRectF(0, 0, _size, _size).adjusted(0.5, 0.5, -0.5, -0.5);
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, from);
    g.setColorAt(1, to);
    p.setPen(QPen(color(kPrimaryBorder), 1));
    p.setBrush(g);
    p.drawEllipse(r);
    p.setFont(theme::font(0.36 * _size, 600));
    p.setPen(Qt::white);
    p.drawText(QRectF(0, 0, _size, _size), Qt::AlignCenter, initials(_name));
}

// ---- KOverline ----

KOverline::KOverline(const QString& text, QWidget* parent) : QWidget(parent) {
    setText(text);
}

void KOverline::setText(const QString& text) {
    // The capitals are stored so that sizeHint measures exactly what is painted. The accessible
    // name keeps the caller's spelling.
    _text = text.toUpper();
    setAccessibleName(text);
    updateGeometry();
    update();
}

QSize KOverline::sizeHint() const {
    const QFontMetricsF fm(theme::font(kOverline));
    return {int(std::ceil(fm.horizontalAdvance(_text))), int(std::ceil(11 * kOverline.lineHeight))};
}

void KOverline::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setFont(theme::font(kOverline));
    p.setPen(color(kOverline.color));
    const QFontMetricsF fm(p.font());
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
               fm.elidedText(_text, Qt::ElideRight, width()));
}

// ---- KScrollBar ----

KScrollBar::KScrollBar(Qt::Orientation orientation, QWidget* parent)
    : QScrollBar(orientation, parent) {
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

QSize KScrollBar::sizeHint() const {
    return orientation() == Qt::Vertical ? QSize(6, 60) : QSize(60, 6);
}

void KScrollBar::paintEvent(QPaintEvent*) {
    // With nothing to scroll the bar stays blank, and the division by the range below can't hit
    // zero.
    if (maximum() <= minimum())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool vertical = orientation() == Qt::Vertical;
    const qreal length = vertical ? height() : width();
    // The range plus one page is the whole content length. For a 200 px track, range 0 to 300 and
    // page 100, the thumb is 200 * 100 / 400 = 50 px, and value 150 puts it at 150 * 150 / 300 =
    // 75.
    const qreal total = maximum() - minimum() + pageStep();
    const qreal thumb = qMax<qreal>(24, length * pageStep() / total);
    // Travel is measured over the track left after the thumb, so a thumb held at the 24 px minimum
    // still ends flush at the maximum value.
    const qreal pos = (length - thumb) * (value() - minimum()) / (maximum() - minimum());
    const QRectF r = vertical ? QRectF(0, pos, width(), thumb) : QRectF(pos, 0, thumb, height());
    p.setPen(Qt::NoPen);
    p.setBrush(color(kScrollThumb));
    p.drawRoundedRect(r, 3, 3);
}

void themeScrollArea(QScrollArea* area) {
    area->setFrameShape(QFrame::NoFrame);
    area->setFocusPolicy(Qt::NoFocus);
    // The scroll area takes ownership of both bars and deletes the ones they replace.
    area->setVerticalScrollBar(new KScrollBar(Qt::Vertical));
    area->setHorizontalScrollBar(new KScrollBar(Qt::Horizontal));
    // Content wider than the viewport gets no visible bar, so pages using this should wrap or
    // shrink to fit.
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->viewport()->setAutoFillBackground(false);
    area->setAutoFillBackground(false);
    QPalette pal = area->palette();
    // QScrollArea turns on background filling for the widget it is given. That widget inherits
    // this transparent Window colour, so the fill doesn't cover what lies behind.
    pal.setColor(QPalette::Window, Qt::transparent);
    area->setPalette(pal);
}

} // namespace kavro
