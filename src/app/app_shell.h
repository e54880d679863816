#pragma once

#include "core/nav.h"
#include "tunnel/models.h"
#include "ui/icons.h"

#include <QAbstractButton>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>

class QBoxLayout;

namespace kavro {

// One entry of the sidebar: icon and caption in a rounded row.
class SidebarEntry : public QAbstractButton {
    Q_OBJECT
public:
    explicit SidebarEntry(NavSection section, QWidget* parent = nullptr);
    NavSection section() const { return _section; }
    bool current() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    NavSection _section;
    bool _hovered = false;
};

// The protection line: a dot and "Protected" only while the tunnel is up.
class ProtectionStatus : public QWidget {
    Q_OBJECT
public:
    explicit ProtectionStatus(QWidget* parent = nullptr);
    static QString caption(TunnelPhase phase);
    QString caption() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};

class Sidebar : public QWidget {
    Q_OBJECT
public:
    explicit Sidebar(QWidget* parent = nullptr);
    ProtectionStatus* status() const { return _status; }

private:
    ProtectionStatus* _status;
};

// The phone navigation bar: every section with its short caption.
class PhoneBar : public QWidget {
    Q_OBJECT
public:
    explicit PhoneBar(QWidget* parent = nullptr);
    static QString caption(NavSection section);
    QRect entryRect(NavSection section) const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent*) override;

private:
    QList<QAbstractButton*> _entries;
};

// The frame of the main window: navigation and exactly one section screen, created afresh
// whenever its section becomes current.
class AppShell : public QWidget {
    Q_OBJECT
public:
    using ScreenFactory = std::function<QWidget*(NavSection)>;

    explicit AppShell(QWidget* parent = nullptr);

    static QString label(NavSection section);
    static Icon icon(NavSection section);
    // The screens the shell shows; tests and later sections replace it.
    static void setScreenFactory(ScreenFactory factory);
    static QWidget* createScreen(NavSection section, QWidget* parent);

    QWidget* screen() const { return _screen; }
    bool phoneLayout() const { return _phone; }
    Sidebar* sidebar() const { return _sidebar; }
    PhoneBar* phoneBar() const { return _phoneBar; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _build();
    void _showSection();

    QBoxLayout* _layout = nullptr;
    QPointer<QWidget> _screen;
    QTimer* _releaseHeap = nullptr; // after a screen was dropped and the next one settled
    Sidebar* _sidebar = nullptr;
    QWidget* _divider = nullptr;
    PhoneBar* _phoneBar = nullptr;
    bool _phone = false;
};

} // namespace kavro
