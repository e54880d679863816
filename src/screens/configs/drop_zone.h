#pragma once

#include <QPointer>
#include <QWidget>

namespace kavro {

class ImportPanel;

// The dashed area that takes dropped .conf files and hands them to its panel.
class DropZone : public QWidget {
    Q_OBJECT
public:
    explicit DropZone(ImportPanel* panel, QWidget* parent = nullptr);
    void setHover(bool hover);
    bool hover() const { return _hover; }

protected:
    void paintEvent(QPaintEvent*) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dragLeaveEvent(QDragLeaveEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    QPointer<ImportPanel> _panel;
    bool _hover = false;
};

} // namespace kavro
