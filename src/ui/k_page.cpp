/*
 * Provides the search box, the title block and the scrolling page that holds a title block above a
 * replaceable body. The search box wraps a bare line edit and paints the frame and icon around it,
 * repainting when the edit's focus changes. The page forwards title changes to its header and
 * manages spacing and body through fixed positions in one column layout, so the order in which the
 * constructor fills that column matters.
 */
#include "ui/controls.h"
#include "ui/k_text_field.h"
#include "ui/layout_slot.h"
#include "ui/theme.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace kavro {

using namespace theme;

// ---- KSearchField ----

KSearchField::KSearchField(std::function<void(const QString&)> onChanged, const QString& hint,
                           QWidget* parent)
    : QWidget(parent), _edit(makeBareLineEdit(this)), _onChanged(std::move(onChanged)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _edit->installEventFilter(this);
    setFocusProxy(_edit);
    auto* layout = new QVBoxLayout(this);
    // The icon covers x 12 to 30, so the left margin of 38 leaves 8 px between it and the text.
    layout->setContentsMargins(38, 12, 14, 12);
    layout->addWidget(_edit);
    // textEdited fires for the user's edits but not for setText, so filling the field from code
    // doesn't call back.
    connect(_edit, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (!_onChanged)
            return;
        // Runs a copy, because the callback may call setOnChanged and replace the stored one
        // mid-call.
        auto changed = _onChanged;
        changed(text);
    });
    setHint(hint);
}

void KSearchField::setOnChanged(std::function<void(const QString&)> onChanged) {
    _onChanged = std::move(onChanged);
}

void KSearchField::setHint(const QString& hint) {
    _edit->setPlaceholderText(hint);
    _edit->setAccessibleName(hint);
    setAccessibleName(hint);
}

QString KSearchField::text() const {
    return _edit->text();
}
void KSearchField::setText(const QString& text) {
    _edit->setText(text);
}

QSize KSearchField::sizeHint() const {
    return {240, 22 + 24};
}

bool KSearchField::eventFilter(QObject* watched, QEvent* event) {
    // The edit holds the focus but this widget paints the outline, so it must repaint itself. The
    // event is only watched here and goes on to the edit.
    if (watched == _edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        update();
    return QWidget::eventFilter(watched, event);
}

void KSearchField::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintInputBox(p, rect(), _edit->hasFocus());
    paintIcon(p, Icon::search, QRectF(12, height() / 2.0 - 9, 18, 18), color(kMuted));
}

// ---- KPageHeader ----

KPageHeader::KPageHeader(const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent), _title(makeLabel(title, kPageTitle)), _subtitle(makeLabel(subtitle, kBody)) {
    setMaximumWidth(720);
    setTextColor(_subtitle, color(kSecondary));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(_title);
    column->addWidget(_subtitle);
    setTitle(title);
    // Must follow the layout setup: setVisible(true) on a label still without a parent would open
    // it as a separate window.
    setSubtitle(subtitle);
}

void KPageHeader::setTitle(const QString& title) {
    _title->setText(title);
    setAccessibleName(title);
}

void KPageHeader::setSubtitle(const QString& subtitle) {
    _subtitle->setText(subtitle);
    // Layouts skip hidden widgets, so an empty subtitle leaves neither a blank line nor the 8 px
    // spacing.
    _subtitle->setVisible(!subtitle.isEmpty());
}

QString KPageHeader::title() const {
    return _title->text();
}
QString KPageHeader::subtitle() const {
    return _subtitle->text();
}

// ---- KPage ----

KPage::KPage(const QString& title, const QString& subtitle, QWidget* body, QWidget* parent)
    : QWidget(parent), _scroll(new QScrollArea(this)), _header(new KPageHeader(title, subtitle)) {
    themeScrollArea(_scroll);
    // Makes the content follow the viewport's width, which lets labels wrap.
    _scroll->setWidgetResizable(true);
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    _column = new QVBoxLayout(content);
    _column->setContentsMargins(32, 32, 32, 24);
    _column->setSpacing(0);
    // Full width (up to the header's own maximum), so a long subtitle wraps at the page's width.
    _column->addWidget(_header);
    // This gap must stay at index 1, where setCompact looks it up, and the body goes in at index
    // 2. The stretch after it keeps a short page at the top.
    _column->addSpacing(24);
    _column->addStretch(1);
    _scroll->setWidget(content);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(_scroll);
    setBody(body);
}

void KPage::setTitle(const QString& title) {
    _header->setTitle(title);
}
void KPage::setSubtitle(const QString& subtitle) {
    _header->setSubtitle(subtitle);
}

void KPage::setCompact(bool compact) {
    const int pad = compact ? 16 : 32;
    _column->setContentsMargins(pad, pad, pad, compact ? 16 : 24);
    if (QSpacerItem* gap = _column->itemAt(1)->spacerItem()) // between the header and the body
        gap->changeSize(0, compact ? 16 : 24, QSizePolicy::Minimum, QSizePolicy::Fixed);
    // A spacer resized with changeSize takes effect only once its layout is invalidated.
    _column->invalidate();
}

void KPage::setBody(QWidget* body) {
    replaceSlot(_column, _body, body, 2); // after the header and its gap, before the stretch
}

} // namespace kavro
