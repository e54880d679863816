#include "ui/adaptive_page.h"

#include "ui/controls.h"
#include "ui/mobile.h"

#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

namespace kavro {

AdaptivePage::AdaptivePage(QString title, QString subtitle, QWidget* child, QWidget* parent)
    : QWidget(parent), _title(std::move(title)), _subtitle(std::move(subtitle)), _child(child),
      _layout(new QVBoxLayout(this)) {
    _layout->setContentsMargins(0, 0, 0, 0);
    _build(isPhone(parent ? parent->width() : width()));
}

void AdaptivePage::setTitle(const QString& title) {
    _title = title;
    if (_page)
        _page->setTitle(title);
    if (_header)
        _header->setTitle(title);
}

void AdaptivePage::setSubtitle(const QString& subtitle) {
    _subtitle = subtitle;
    if (_page)
        _page->setSubtitle(subtitle);
    if (_header)
        _header->setSubtitle(subtitle);
}

void AdaptivePage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (isPhone(event->size().width()) != _phone)
        _build(!_phone);
}

void AdaptivePage::_build(bool phone) {
    if (_frame && phone == _phone)
        return;
    // The child moves to the new frame; the old frame goes without it.
    if (_child)
        _child->setParent(this);
    delete _frame;
    _page = nullptr;
    _header = nullptr;
    _phone = phone;
    if (!phone) {
        _page = new KPage(_title, _subtitle, _child);
        _frame = _page;
    } else {
        auto* scroll = new QScrollArea;
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setVerticalScrollBar(new KScrollBar(Qt::Vertical));
        scroll->viewport()->setAutoFillBackground(false);
        auto* column = new QWidget;
        column->setAttribute(Qt::WA_TranslucentBackground);
        auto* layout = new QVBoxLayout(column);
        const int pad = panelPadding(true);
        layout->setContentsMargins(pad, pad, pad, pad);
        layout->setSpacing(0);
        _header = new KPageHeader(_title, _subtitle);
        layout->addWidget(_header);
        layout->addSpacing(16);
        if (_child)
            layout->addWidget(_child);
        layout->addStretch(1);
        scroll->setWidget(column);
        _frame = scroll;
    }
    _layout->addWidget(_frame);
}

} // namespace kavro
