#pragma once
// Whether the display server that the program's windows live on is still
// there. A kiosk that loses its display (a logout, a display manager that
// restarts, an X server that crashed) ends through no fault of its own; a
// watcher tells that apart from a program that failed by looking at the
// display itself.
//
// The displays are the ones named in the environment: an X display in
// DISPLAY, a Wayland one in WAYLAND_DISPLAY, of those that the platform in
// QT_QPA_PLATFORM (when set) uses. A local one is there while its
// socket takes a connection; the connection is closed at once, before any
// greeting, which a server takes as a client that left. A display on
// another host, or none in use (the offscreen platform), counts as there:
// nothing here can say that it went away.

#include <QProcessEnvironment>

namespace plat {

bool displayReachable(const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());

}  // namespace plat
