#pragma once

#include <QLabel>
#include <QStringList>
#include <QWidget>

namespace kavro {

class KButton;

// The donation card: why donations matter and the button to the support page.
class SupportCard : public QWidget {
    Q_OBJECT
public:
    explicit SupportCard(QWidget* parent = nullptr);
    KButton* button() const { return _button; }

private:
    KButton* _button;
};

// The thanks note: the sponsors' names in bold, then the thanks.
class ThanksText : public QLabel {
    Q_OBJECT
public:
    explicit ThanksText(QWidget* parent = nullptr);
    static QStringList sponsors();
    // The whole note as plain text (what screen readers read).
    static QString plainText();
};

} // namespace kavro
