/*
 * Brings back the virtual desktop that holds a widget's top-level window, using the X connection
 * of the Qt application. It finds the window's root, reads the shown desktop from the root and the
 * window's own desktop from the window, and when they differ sends the root the client message a
 * pager sends to switch desktops, so the window manager makes the switch.
 */
#include "kiosk/desktop/WindowDesktop.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWidget>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

// The window manager's value for a window shown on every desktop.
constexpr uint32_t kAllDesktops = 0xFFFFFFFF;

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  // With only_if_exists 0 the server creates the atom if it has none yet; a failed reply gives
  // XCB_ATOM_NONE, which makes the caller give up.
  const auto cookie = xcb_intern_atom(c, 0, uint16_t(strlen(name)), name);
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, cookie, nullptr);
  if (!r) return XCB_ATOM_NONE;
  const xcb_atom_t a = r->atom;
  std::free(r);
  return a;
}

// A CARDINAL property of one value; none when the window has no such value.
std::optional<uint32_t> cardinal(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property) {
  const auto cookie = xcb_get_property(c, 0, w, property, XCB_ATOM_CARDINAL, 0, 1);
  xcb_get_property_reply_t* r = xcb_get_property_reply(c, cookie, nullptr);
  if (!r) return std::nullopt;
  std::optional<uint32_t> v;
  // Only a 32-bit value at least one unit long counts; a missing property comes back with format 0
  // and stays none.
  if (r->format == 32 && xcb_get_property_value_length(r) >= 4)
    v = *static_cast<const uint32_t*>(xcb_get_property_value(r));
  std::free(r);
  return v;
}

xcb_window_t rootOf(xcb_connection_t* c, xcb_window_t w) {
  xcb_get_geometry_reply_t* r = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
  if (!r) return XCB_WINDOW_NONE;
  const xcb_window_t root = r->root;
  std::free(r);
  return root;
}

}  // namespace

bool showDesktopOfWindow(QWidget* w) {
  if (!w || !w->isVisible()) return false;
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return false;
  xcb_connection_t* c = x11->connection();
  const auto window = xcb_window_t(w->window()->winId());
  const xcb_window_t root = rootOf(c, window);
  if (root == XCB_WINDOW_NONE) return false;

  const xcb_atom_t currentAtom = atom(c, "_NET_CURRENT_DESKTOP");
  const xcb_atom_t desktopAtom = atom(c, "_NET_WM_DESKTOP");
  if (currentAtom == XCB_ATOM_NONE || desktopAtom == XCB_ATOM_NONE) return false;
  const std::optional<uint32_t> current = cardinal(c, root, currentAtom);
  const std::optional<uint32_t> desktop = cardinal(c, window, desktopAtom);
  if (!current || !desktop || *desktop == kAllDesktops || *desktop == *current) return false;

  // The switch is the window manager's: a pager's request to the root.
  xcb_client_message_event_t e{};
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  e.window = root;
  e.type = currentAtom;
  e.data.data32[0] = *desktop;
  e.data.data32[1] = XCB_CURRENT_TIME;
  // Sent to the root with the substructure masks, so the window manager, which selects redirect on
  // the root, receives it.
  xcb_send_event(c, 0, root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&e));
  xcb_flush(c);
  return true;
}
