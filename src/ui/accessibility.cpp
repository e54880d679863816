#include "ui/accessibility.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QWidget>

namespace kavro::a11y {

namespace {

constexpr char kRoleProperty[] = "kavroAccessibleRole";
constexpr char kSelectedProperty[] = "kavroAccessibleSelected";
constexpr char kBusyProperty[] = "kavroAccessibleBusy";
constexpr char kAnnouncerName[] = "kavro-announcer";

bool isOurs(const QObject* object) {
    return QByteArray(object->metaObject()->className()).startsWith("kavro::");
}

QAccessible::Role roleOf(const QObject* object, QAccessible::Role fallback) {
    const QVariant role = object->property(kRoleProperty);
    return role.isValid() ? QAccessible::Role(role.toInt()) : fallback;
}

// A painted button: Qt's own button interface is private to Qt, so this one says what it needs
// to: the name (the label, else the tooltip an icon button shows), the role the control plays,
// checked, selected and busy, and the press or toggle action screen readers offer.
class ButtonInterface : public QAccessibleWidget {
public:
    explicit ButtonInterface(QAbstractButton* button)
        : QAccessibleWidget(button, QAccessible::Button) {}

    QAccessible::Role role() const override { return roleOf(object(), QAccessible::Button); }

    QString text(QAccessible::Text t) const override {
        if (t != QAccessible::Name)
            return QAccessibleWidget::text(t);
        QString name = widget()->accessibleName();
        if (name.isEmpty())
            name = button()->text();
        if (name.isEmpty())
            name = widget()->toolTip();
        return name;
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        const QAbstractButton* b = button();
        s.checkable = b->isCheckable();
        s.checked = b->isCheckable() && b->isChecked();
        s.pressed = b->isDown();
        s.busy = isBusy(b);
        if (b->property(kSelectedProperty).isValid()) {
            s.selectable = true;
            s.selected = isSelected(b);
        }
        return s;
    }

    QStringList actionNames() const override {
        QStringList names;
        if (widget()->isEnabled())
            names << (button()->isCheckable() ? toggleAction() : pressAction());
        return names + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& action) override {
        if (!widget()->isEnabled())
            return;
        if (action == pressAction() || action == toggleAction())
            button()->click();
        else
            QAccessibleWidget::doAction(action);
    }

    QStringList keyBindingsForAction(const QString& action) const override {
        if (action == pressAction() || action == toggleAction())
            return {QStringLiteral("Space")};
        return QAccessibleWidget::keyBindingsForAction(action);
    }

private:
    QAbstractButton* button() const { return static_cast<QAbstractButton*>(object()); }
};

// Any other widget given a role: a toast, the announcer.
class RoleInterface : public QAccessibleWidget {
public:
    explicit RoleInterface(QWidget* widget) : QAccessibleWidget(widget) {}
    QAccessible::Role role() const override { return roleOf(object(), QAccessible::Client); }
};

QAccessibleInterface* factory(const QString&, QObject* object) {
    if (!object || !object->isWidgetType())
        return nullptr;
    auto* button = qobject_cast<QAbstractButton*>(object);
    if (button && isOurs(object))
        return new ButtonInterface(button);
    if (object->property(kRoleProperty).isValid())
        return new RoleInterface(static_cast<QWidget*>(object));
    return nullptr;
}

void announceState(QWidget* control) {
    QAccessible::State changed;
    changed.selected = true;
    changed.busy = true;
    QAccessibleStateChangeEvent event(control, changed);
    QAccessible::updateAccessibility(&event);
}

// The window's notification element: nothing to see or click, present for screen readers.
class Announcer : public QWidget {
public:
    explicit Announcer(QWidget* window) : QWidget(window) {
        setObjectName(QLatin1String(kAnnouncerName));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        setGeometry(0, 0, 1, 1);
    }
};

QWidget* announcerOf(QWidget* anchor, bool create) {
    QWidget* window = anchor ? anchor->window() : nullptr;
    if (!window)
        return nullptr;
    auto* found =
        window->findChild<QWidget*>(QLatin1String(kAnnouncerName), Qt::FindDirectChildrenOnly);
    if (!found && create)
        found = new Announcer(window);
    return found;
}

} // namespace

void install() {
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    (void)installed;
}

void setRole(QWidget* control, QAccessible::Role role) {
    control->setProperty(kRoleProperty, int(role));
}

void setSelected(QWidget* control, bool selected) {
    const QVariant before = control->property(kSelectedProperty);
    control->setProperty(kSelectedProperty, selected);
    if (before.isValid() && before.toBool() != selected)
        announceState(control);
}

void setBusy(QWidget* control, bool busy) {
    if (isBusy(control) == busy)
        return;
    control->setProperty(kBusyProperty, busy);
    announceState(control);
}

bool isSelected(const QWidget* control) {
    return control->property(kSelectedProperty).toBool();
}

bool isBusy(const QWidget* control) {
    return control->property(kBusyProperty).toBool();
}

void restate(QWidget* anchor, const QString& text) {
    if (QWidget* announcer = announcerOf(anchor, false))
        announcer->setAccessibleName(text);
}

void announce(QWidget* anchor, const QString& text, bool assertive) {
    QWidget* announcer = announcerOf(anchor, true);
    if (!announcer || text.isEmpty())
        return;
    announcer->setProperty(kRoleProperty,
                           int(assertive ? QAccessible::AlertMessage : QAccessible::Notification));
    // Hidden, renamed and shown again: readers speak a notification as it appears.
    announcer->hide();
    announcer->setAccessibleName(text);
    announcer->show();
    announcer->raise();
}

QString lastAnnouncement(QWidget* anchor) {
    QWidget* announcer = announcerOf(anchor, false);
    return announcer ? announcer->accessibleName() : QString();
}

} // namespace kavro::a11y
