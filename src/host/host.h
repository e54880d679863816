#pragma once

// What the executable does around the app that differs per OS: the one-copy-per-session guard
// and the main window's frame. host_win.cpp and host_posix.cpp are the twins.

class QWidget;

namespace kavro {

// Before the application object exists. False when another copy of this session runs and has
// been asked to show its window: the caller exits.
bool claimSessionEarly();

// Once the application and its window exist (the guards that need an event loop). False when
// another copy runs; otherwise the guard lives as long as `window` and brings it forward when a
// later copy starts.
bool claimSession(QWidget* window);

// The main window's frame in the system's way (on Windows the title bar follows the light or
// dark app mode, also when it changes while running).
void dressWindow(QWidget* window);

} // namespace kavro
