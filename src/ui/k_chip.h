#pragma once

#include <QAbstractButton>
#include <functional>

namespace kavro {

// A pill that is one of a set of choices; selected chips take the accent fill. Announced as a
// checkable button with its selected state.
class KChoiceChip : public QAbstractButton {
    Q_OBJECT
public:
    explicit KChoiceChip(const QString& label = {}, bool selected = false,
                         std::function<void()> onTap = {}, QWidget* parent = nullptr);
    void setLabel(const QString& label);
    void setSelected(bool selected);
    bool isSelected() const { return isChecked(); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void nextCheckState() override {} // the owner decides what is selected

private:
    std::function<void()> _onTap;
};

} // namespace kavro
