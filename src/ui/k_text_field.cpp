/*
 * Supplies the one-line text field and the two helpers it is built from, a bare line edit and a
 * painted input box. The edit handles typing and focus while the surrounding widget paints the
 * frame, and an event filter ties the two together by repainting on focus changes. Callbacks are
 * optional and can be replaced at any time.
 */
#include "ui/k_text_field.h"

#include "ui/theme.h"

#include <QEvent>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>

namespace kavro {

using namespace theme;

QLineEdit* makeBareLineEdit(QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setFrame(false);
    edit->setFont(theme::font(kBody));
    QPalette pal = edit->palette();
    // Lets the box painted by the owner show through the edit.
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, color(kText));
    pal.setColor(QPalette::Highlight, color(kSelection));
    pal.setColor(QPalette::HighlightedText, color(kText));
    pal.setColor(QPalette::PlaceholderText, color(kHint));
    edit->setPalette(pal);
    // Stops macOS from drawing its own focus ring inside the painted box.
    edit->setAttribute(Qt::WA_MacShowFocusRect, false);
    return edit;
}

void paintInputBox(QPainter& p, const QRect& rect, bool focused) {
    p.setRenderHint(QPainter::Antialiasing);
    const qreal pen = focused ? 1.2 : 1;
    // A stroke is centred on its path, so moving in by half the pen keeps it inside the rect: 0.6
    // px when focused, 0.5 otherwise.
    const QRectF box = QRectF(rect).adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2);
    p.setPen(QPen(color(focused ? kPink : kBorder12), pen));
    p.setBrush(color(kInputFill));
    p.drawRoundedRect(box, 14, 14);
}

KTextField::KTextField(const QString& hint, int maxLength, QWidget* parent)
    : QWidget(parent), _edit(makeBareLineEdit(this)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _edit->setMaxLength(maxLength);
    _edit->installEventFilter(this);
    setFocusProxy(_edit);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->addWidget(_edit);
    connect(_edit, &QLineEdit::returnPressed, this, [this] {
        // The copy stays valid if the callback calls setOnSubmit or deletes the field.
        if (auto submit = _onSubmit)
            submit();
    });
    // textChanged also fires when setText changes the text, so a callback that calls setText is
    // entered again until the text stops changing.
    connect(_edit, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (auto changed = _onChanged)
            changed(text);
    });
    setHint(hint);
}

void KTextField::setHint(const QString& hint) {
    _edit->setPlaceholderText(hint);
    _edit->setAccessibleName(hint);
    setAccessibleName(hint);
}

QString KTextField::hint() const {
    return _edit->placeholderText();
}

QString KTextField::text() const {
    return _edit->text();
}

void KTextField::setText(const QString& text) {
    _edit->setText(text);
}

void KTextField::setMaxLength(int maxLength) {
    // QLineEdit cuts text already longer than the new limit.
    _edit->setMaxLength(maxLength);
}

void KTextField::setOnSubmit(std::function<void()> onSubmit) {
    _onSubmit = std::move(onSubmit);
}

void KTextField::setOnChanged(std::function<void(const QString&)> onChanged) {
    _onChanged = std::move(onChanged);
}

QSize KTextField::sizeHint() const {
    // The 24 is the layout's top and bottom margins of 12, leaving 22 px for the text line.
    return {240, 22 + 24};
}

bool KTextField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        update();
    return QWidget::eventFilter(watched, event);
}

void KTextField::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintInputBox(p, rect(), _edit->hasFocus());
}

} // namespace kavro
