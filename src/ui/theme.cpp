#include "ui/theme.h"

#include "ui/wordmark_font.h"

#include <QApplication>
#include <QFontDatabase>
#include <QToolTip>
#include <QWidget>

namespace kavro::theme {

QFont font(qreal pixelSize, int weight, qreal letterSpacing) {
    QFont f(QString::fromLatin1(kFontFamily));
    f.setPixelSize(qMax(1, qRound(pixelSize)));
    f.setWeight(static_cast<QFont::Weight>(weight));
    f.setHintingPreference(QFont::PreferNoHinting);
    if (letterSpacing != 0)
        f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    return f;
}

QFont font(const TextStyle& style) {
    return font(style.size, style.weight, style.letterSpacing);
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette pal = widget->palette();
    pal.setColor(QPalette::WindowText, color);
    widget->setPalette(pal);
}

} // namespace kavro::theme

namespace kavro {

using namespace theme;

QPalette buildKavroTheme() {
    QPalette p;
    const QColor bg = color(kBackground);
    const QColor text = color(kText);
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Window, bg);
        p.setColor(group, QPalette::Base, color(kInputFill));
        p.setColor(group, QPalette::AlternateBase, color(kHover));
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::BrightText, Qt::white);
        p.setColor(group, QPalette::Button, color(kHover));
        p.setColor(group, QPalette::Highlight, color(kSelection));
        p.setColor(group, QPalette::HighlightedText, text);
        p.setColor(group, QPalette::ToolTipBase, color(kFloating));
        p.setColor(group, QPalette::ToolTipText, text);
        p.setColor(group, QPalette::PlaceholderText, color(kHint));
        p.setColor(group, QPalette::Link, color(kPink));
        p.setColor(group, QPalette::LinkVisited, color(kPink));
        p.setColor(group, QPalette::Light, color(kBorder12));
        p.setColor(group, QPalette::Midlight, color(kBorder8));
        p.setColor(group, QPalette::Mid, color(kBorder6));
        p.setColor(group, QPalette::Dark, bg);
        p.setColor(group, QPalette::Shadow, Qt::black);
    }
    p.setColor(QPalette::Disabled, QPalette::Text, color(kHint));
    p.setColor(QPalette::Disabled, QPalette::WindowText, color(kHint));
    return p;
}

bool registerWordmarkFace() {
    return QFontDatabase::addApplicationFontFromData(QByteArray::fromRawData(
               reinterpret_cast<const char*>(kWordmarkFont), qsizetype(kWordmarkFontSize))) >= 0;
}

void applyKavroTheme(QApplication& app) {
    // Before any font is resolved: adding a face later clears every cached font engine.
    registerWordmarkFace();
    app.setPalette(buildKavroTheme());
    QFont base = font(kBody);
    app.setFont(base);
    QToolTip::setPalette(buildKavroTheme());
    QToolTip::setFont(font(kCaption));
}

} // namespace kavro
