#pragma once
// The virtual desktops of an X window manager (EWMH). A window manager with
// several desktops can switch to one that does not hold the kiosk; raising
// and activating a window on another desktop is then ignored (openbox only
// marks it urgent). Bringing the kiosk back means bringing its desktop back.

class QWidget;

// Shows the desktop that holds the window, when the window manager keeps it
// on another desktop than the one shown. True when it asked for a switch.
// Does nothing off X11, without a window manager that keeps desktops, and
// for a window on every desktop.
bool showDesktopOfWindow(QWidget* w);
