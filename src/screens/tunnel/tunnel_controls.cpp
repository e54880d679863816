#include "screens/tunnel/tunnel_controls.h"

#include "core/l10n.h"
#include "screens/tunnel/tunnel_text.h"
#include "ui/accessibility.h"
#include "ui/focus_ring.h"
#include "ui/icons.h"
#include "ui/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace kavro {

using namespace theme;

namespace {

constexpr int kCardPadding = 18;
constexpr int kCardRadius = 20;
constexpr int kDot = 8;
constexpr int kChipHeight = 32;
constexpr int kResultHeight = 64;

} // namespace

// ---- FocusRing

FocusRing::FocusRing(QWidget* control, qreal radius, QWidget* parent)
    : QWidget(parent), _control(control), _radius(radius) {
    control->setFocusPolicy(Qt::TabFocus);
    control->installEventFilter(this);
    setFocusProxy(control);
    auto* layout = new QVBoxLayout(this);
    const int m = kFocusRingWidth + 1;
    layout->setContentsMargins(m, m, m, m);
    layout->addWidget(control);
}

bool FocusRing::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _control &&
        (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        update();
    return QWidget::eventFilter(watched, event);
}

bool FocusRing::event(QEvent* event) {
    // The control's new size (a longer label in another language) must reach the row.
    if (event->type() == QEvent::LayoutRequest)
        updateGeometry();
    return QWidget::event(event);
}

void FocusRing::paintEvent(QPaintEvent*) {
    if (!_control->hasFocus())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    drawFocusRing(p, QRectF(rect()), _radius + kFocusRingWidth + 1);
}

// ---- ModeCard

ModeCard::ModeCard(RoutingMode mode, std::function<void(RoutingMode)> onPressed, QWidget* parent)
    : QAbstractButton(parent), _mode(mode) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    KeyboardReach::enable(this);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    connect(this, &QAbstractButton::clicked, this, [this, onPressed = std::move(onPressed)] {
        setChecked(_selected); // the page decides what is selected
        if (onPressed)
            onPressed(_mode);
    });
}

void ModeCard::setSelected(bool selected) {
    _selected = selected;
    setChecked(selected);
    a11y::setSelected(this, selected);
    update();
}

void ModeCard::setTexts(const QString& title, const QString& description) {
    if (title == text() && description == _description)
        return;
    setText(title);
    setAccessibleName(title);
    _description = description;
    setAccessibleDescription(description);
    updateGeometry();
    update();
}

QRectF ModeCard::textBox(int width) const {
    return QRectF(kCardPadding, kCardPadding, qMax(40, width - 2 * kCardPadding), 10000);
}

int ModeCard::heightForWidth(int width) const {
    const QRectF box = textBox(width);
    const QFontMetricsF title(theme::font(kBodyStrong));
    const QFontMetricsF body(theme::font(kCaption));
    const QRectF t = title.boundingRect(box.adjusted(kDot + 8, 0, 0, 0),
                                        Qt::TextWordWrap | Qt::AlignLeft, text());
    const QRectF d = body.boundingRect(box, Qt::TextWordWrap | Qt::AlignLeft, _description);
    return qCeil(t.height() + 6 + d.height()) + 2 * kCardPadding;
}

QSize ModeCard::sizeHint() const {
    return {240, heightForWidth(240)};
}

QSize ModeCard::minimumSizeHint() const {
    return {160, heightForWidth(width() > 0 ? width() : 240)};
}

void ModeCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (_selected) {
        QLinearGradient fill(box.topLeft(), box.bottomRight());
        fill.setColorAt(0, withAlpha(kCrimson, 0x47));
        fill.setColorAt(1, withAlpha(kCrimson, 0x14));
        p.setBrush(fill);
        p.setPen(QPen(withAlpha(kCrimson, 0x8C), 1));
    } else {
        p.setBrush(color(isDown() || underMouse() ? kGlassHoverFill : kHover));
        p.setPen(QPen(color(kBorder8), 1));
    }
    p.drawRoundedRect(box, kCardRadius, kCardRadius);

    const QRectF text = textBox(width());
    qreal titleLeft = text.left();
    const QFontMetricsF title(theme::font(kBodyStrong));
    if (_selected) {
        p.setPen(Qt::NoPen);
        p.setBrush(color(kPink));
        p.drawEllipse(QRectF(text.left(), text.top() + (title.height() - kDot) / 2, kDot, kDot));
        titleLeft += kDot + 8;
    }
    p.setFont(theme::font(kBodyStrong));
    p.setPen(color(kText));
    QRectF used;
    p.drawText(QRectF(titleLeft, text.top(), text.right() - titleLeft, text.height()),
               Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, this->text(), &used);
    p.setFont(theme::font(kCaption));
    p.setPen(color(_selected ? kSecondary : kMuted));
    p.drawText(QRectF(text.left(), used.bottom() + 6, text.width(), text.height()),
               Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, _description);
    if (hasFocus())
        drawFocusRing(p, QRectF(rect()), kCardRadius);
}

// ---- RuleChip

ChipCross::ChipCross(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    KeyboardReach::enable(this);
    setFixedSize(sizeHint());
}

void ChipCross::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color(isDown() || underMouse() ? kBorder12 : kBorder8));
    p.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
    paintIcon(p, Icon::close, QRectF(6, 6, 10, 10), color(kText));
    if (hasFocus()) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(color(kBlush), kFocusRingWidth));
        p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
}

RuleChip::RuleChip(const QString& rule, std::function<void()> onRemove, QWidget* parent)
    : QWidget(parent), _rule(rule), _shown(ruleForDisplay(rule)), _cross(new ChipCross(this)) {
    setAccessibleName(_shown);
    _cross->setToolTip(kavro::tr("Удалить", "Remove"));
    _cross->setAccessibleName(kavro::tr("Удалить %1", "Remove %1").arg(_shown));
    connect(_cross, &QAbstractButton::clicked, this, [onRemove = std::move(onRemove)] {
        if (onRemove)
            onRemove();
    });
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 5, 0);
    row->addStretch(1);
    row->addWidget(_cross, 0, Qt::AlignVCenter);
    // As wide as the rule, narrower when the column is: the text is elided, the cross stays.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    setFixedHeight(kChipHeight);
    setMinimumWidth(kChipChrome +
                    QFontMetrics(theme::font(kCaption)).horizontalAdvance(QStringLiteral("wwww")));
}

QSize RuleChip::sizeHint() const {
    const QFontMetrics fm(theme::font(kCaption));
    return {fm.horizontalAdvance(_shown) + kChipChrome, kChipHeight};
}

void RuleChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color(kBorder12), 1));
    p.setBrush(color(kBorder6));
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    // Measured as the size hint measured it, so a rule that was given room is never elided.
    const QFont font = theme::font(kCaption);
    const QFontMetrics fm(font);
    const QRectF label(12, 0, width() - kChipChrome, height());
    const QString text = fm.horizontalAdvance(_shown) <= label.width()
                             ? _shown
                             : fm.elidedText(_shown, Qt::ElideMiddle, int(label.width()));
    p.setFont(font);
    p.setPen(color(kText));
    p.drawText(label.adjusted(0, 0, 8, 0), Qt::AlignVCenter | Qt::AlignLeft, text);
}

// ---- CheckResult

CheckResult::CheckResult(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(kResultHeight);
}

void CheckResult::setVerdict(const QString& host, const RoutingVerdict& verdict) {
    _host = host;
    _verdict = verdict;
    setAccessibleName(host + QStringLiteral(": ") + line());
    update();
}

QString CheckResult::line() const {
    return verdictText(_verdict);
}

QSize CheckResult::sizeHint() const {
    return {240, kResultHeight};
}

void CheckResult::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color(kBorder8), 1));
    p.setBrush(color(kHover));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    const QRectF icon(14, (height() - 24) / 2.0, 24, 24);
    if (_verdict.viaTunnel)
        paintIcon(p, Icon::shield, icon, color(kPink));
    else
        paintIcon(p, Icon::openInNew, icon, color(kText));
    const qreal left = icon.right() + 12;
    const int width = qMax(10, this->width() - int(left) - 14);
    p.setFont(theme::font(kBodyStrong));
    p.setPen(color(kText));
    p.drawText(QRectF(left, 10, width, 22), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(p.font()).elidedText(_host, Qt::ElideRight, width));
    p.setFont(theme::font(kCaption));
    p.setPen(color(kSecondary));
    p.drawText(QRectF(left, 34, width, 18), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(p.font()).elidedText(line(), Qt::ElideRight, width));
}

} // namespace kavro
