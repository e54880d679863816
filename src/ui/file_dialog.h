#pragma once

#include <QPalette>
#include <QString>

class QWidget;

namespace kavro {

// Asks for one existing file: the desktop's own dialog where it has one, otherwise Qt's, dressed
// in `standardDialogPalette`. Empty when cancelled. Runs its own event loop.
QString askForExistingFile(QWidget* parent, const QString& title, const QString& filter);

// The app's colours made opaque over the window background, for Qt's standard widgets: the
// style draws some parts without their alpha, which on the translucent kit colours gives white
// boxes under white text.
QPalette standardDialogPalette();

} // namespace kavro
