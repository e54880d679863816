#include "ui/adaptive_page.h"

#include "ui/controls.h"
#include "ui/mobile.h"

#include <QResizeEvent>
#include <QVBoxLayout>

namespace kavro {

AdaptivePage::AdaptivePage(QString title, QString subtitle, QWidget* child, QWidget* parent)
    : QWidget(parent), _title(std::move(title)), _subtitle(std::move(subtitle)), _child(child),
      _layout(new QVBoxLayout(this)), _page(new KPage(_title, _subtitle, child)) {
    _layout->setContentsMargins(0, 0, 0, 0);
    _layout->addWidget(_page);
    _setPhone(isPhone(window()->width()));
}

void AdaptivePage::setTitle(const QString& title) {
    _title = title;
    _page->setTitle(title);
}

void AdaptivePage::setSubtitle(const QString& subtitle) {
    _subtitle = subtitle;
    _page->setSubtitle(subtitle);
}

void AdaptivePage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The rule is the window's width, as for every section, not this page's (the sidebar
    // takes part of the window on desktop widths).
    _setPhone(isPhone(window()->width()));
}

void AdaptivePage::_setPhone(bool phone) {
    _phone = phone;
    _page->setCompact(phone);
}

} // namespace kavro
