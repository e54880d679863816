#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

class QVBoxLayout;

namespace kavro {

class KPage;
class KPageHeader;

// The common frame of the section pages: the kit's page on desktop widths, a plain scrolling
// column with the header on phone widths. The child is kept when the width rule flips.
class AdaptivePage : public QWidget {
    Q_OBJECT
public:
    AdaptivePage(QString title, QString subtitle, QWidget* child, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setSubtitle(const QString& subtitle);
    QString title() const { return _title; }
    QString subtitle() const { return _subtitle; }
    QWidget* child() const { return _child; }
    bool phoneLayout() const { return _phone; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _build(bool phone);

    QString _title;
    QString _subtitle;
    QPointer<QWidget> _child;
    QVBoxLayout* _layout;
    QWidget* _frame = nullptr;
    KPage* _page = nullptr;
    KPageHeader* _header = nullptr;
    bool _phone = false;
};

} // namespace kavro
