#include "screens/settings/support_card.h"

#include "core/l10n.h"
#include "desktop/links.h"
#include "ui/controls.h"
#include "ui/theme.h"

#include <QBoxLayout>

namespace kavro {

using namespace theme;

namespace {

QString dimmed(const QString& text) {
    const QColor c = color(kSecondary);
    return QStringLiteral("<span style=\"color:rgba(%1,%2,%3,%4)\">%5</span>")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alpha())
        .arg(text.toHtmlEscaped());
}

QString thanksTail() {
    return kavro::tr(" — первый спонсор Kavro. Спасибо за поддержку!",
                     " — the first Kavro sponsor. Thank you for your support!");
}

} // namespace

SupportCard::SupportCard(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* text = makeLabel(kavro::tr("Kavro — небольшой независимый проект. Пожертвования "
                                     "помогают выпускать обновления и новые программы.",
                                     "Kavro is a small independent project. Donations help us "
                                     "ship updates and new apps."),
                           kBody);
    setTextColor(text, color(kSecondary));
    column->addWidget(text);
    _button = new KButton(
        kavro::tr("Поддержать", "Donate"), [this] { openSupportPage(this); }, KButtonKind::glass);
    _button->setIcon(Icon::heart);
    _button->setObjectName(QStringLiteral("settings-donate"));
    column->addWidget(_button, 0, Qt::AlignLeft);
}

QStringList ThanksText::sponsors() {
    // Content of the build: the people thanked on the settings screen.
    return {QStringLiteral("Andrey K.")};
}

QString ThanksText::plainText() {
    return sponsors().join(QStringLiteral(", ")) + thanksTail();
}

ThanksText::ThanksText(QWidget* parent) : QLabel(parent) {
    setFont(theme::font(kBody));
    setWordWrap(true);
    setTextFormat(Qt::RichText);
    QStringList names;
    for (const QString& name : sponsors())
        names << name.toHtmlEscaped();
    setText(QStringLiteral("<span style=\"font-weight:600; color:%1\">%2</span>%3")
                .arg(color(kText).name(), names.join(QStringLiteral(", ")), dimmed(thanksTail())));
    setAccessibleName(plainText());
}

} // namespace kavro
