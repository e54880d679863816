#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

class QVBoxLayout;

namespace kavro {

class KPage;

// The common frame of the section pages: the kit's page, with its tighter phone margins when the
// window is narrower than the phone width. One scroll area for both, so nothing is rebuilt (or
// left painted) when the width rule flips.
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
    void _setPhone(bool phone);

    QString _title;
    QString _subtitle;
    QPointer<QWidget> _child;
    QVBoxLayout* _layout;
    KPage* _page;
    bool _phone = false;
};

} // namespace kavro
