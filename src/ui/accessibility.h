#pragma once

#include <QAccessible>
#include <QString>

class QWidget;

// What screen readers hear of the kit's painted controls. Qt's stock interfaces know a button's
// name and whether it is checked; these add the role a control plays (switch, tab, radio
// choice), whether it is the selected one or busy, and spoken announcements of changes that
// happen away from the focus.
namespace kavro::a11y {

// Installs the interfaces for the app's own buttons; safe to call more than once.
void install();

// The role a control is announced with instead of a plain button.
void setRole(QWidget* control, QAccessible::Role role);
// Selected and busy states; a change is announced to listening screen readers.
void setSelected(QWidget* control, bool selected);
void setBusy(QWidget* control, bool busy);
bool isSelected(const QWidget* control);
bool isBusy(const QWidget* control);

// Says `text` through the window of `anchor` without moving the focus: the window's
// notification element takes the text and shows itself, which screen readers read out.
// Assertive announcements (errors) use the alert role.
void announce(QWidget* anchor, const QString& text, bool assertive = false);
// Replaces the text the notification element holds, without saying it again (the language
// changed); nothing when nothing was announced yet.
void restate(QWidget* anchor, const QString& text);
// The text of the last announcement made in `anchor`'s window (empty when none).
QString lastAnnouncement(QWidget* anchor);

} // namespace kavro::a11y
