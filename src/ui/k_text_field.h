#pragma once

#include <QWidget>
#include <functional>

class QLineEdit;
class QPainter;

namespace kavro {

// The kit's one-line text input: filled rounded box, pink outline while focused, hint text
// inside. `maxLength` caps what can be typed or pasted; there is no character counter.
class KTextField : public QWidget {
    Q_OBJECT
public:
    explicit KTextField(const QString& hint = {}, int maxLength = 32767, QWidget* parent = nullptr);
    void setHint(const QString& hint);
    QString hint() const;
    QString text() const;
    void setText(const QString& text);
    void setMaxLength(int maxLength);
    // The submit key (Enter).
    void setOnSubmit(std::function<void()> onSubmit);
    void setOnChanged(std::function<void(const QString&)> onChanged);
    QLineEdit* lineEdit() const { return _edit; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* _edit;
    std::function<void()> _onSubmit;
    std::function<void(const QString&)> _onChanged;
};

// A frameless line edit in the kit's text colours, for a box painted by its owner.
QLineEdit* makeBareLineEdit(QWidget* parent);
// The input box: input fill, 14 px corners, a white 12 % outline or 1.2 px pink when focused.
void paintInputBox(QPainter& p, const QRect& rect, bool focused);

} // namespace kavro
