/* How long a window's program takes to answer the window manager's ping
 * (_NET_WM_PING): a program whose GUI thread is busy answers late, and a
 * window manager then calls it hung.
 *
 *   net_wm_ping <window id> <seconds> [interval ms]
 *
 * pings the window every interval (50 ms) for the given time and prints, at
 * the end, "pings N answered A max_ms M": the longest a ping waited for its
 * answer (or, for one still unanswered at the end, how long it had waited).
 * Build: cc -O2 -o net_wm_ping net_wm_ping.c -lX11 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double nowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

#define MAX_PINGS 100000

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: net_wm_ping <window id> <seconds> [interval ms]\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "net_wm_ping: no display\n");
    return 2;
  }
  const Window w = (Window)strtoul(argv[1], NULL, 0);
  const double seconds = atof(argv[2]);
  const double interval = argc > 3 ? atof(argv[3]) : 50;
  const Window root = DefaultRootWindow(d);
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(d, "_NET_WM_PING", False);
  /* The answer goes to the root window, to the window manager's mask; a
   * second client can still listen for it. */
  XSelectInput(d, root, StructureNotifyMask | SubstructureNotifyMask);
  XFlush(d);
  static double sent[MAX_PINGS];
  static int answered[MAX_PINGS];
  int count = 0, replies = 0;
  double maxMs = 0;
  const double end = nowMs() + seconds * 1000;
  double next = nowMs();
  while (nowMs() < end) {
    if (nowMs() >= next && count < MAX_PINGS) {
      XEvent e = {0};
      e.xclient.type = ClientMessage;
      e.xclient.window = w;
      e.xclient.message_type = protocols;
      e.xclient.format = 32;
      e.xclient.data.l[0] = (long)ping;
      e.xclient.data.l[1] = count + 1; /* the "timestamp": our ping's number */
      e.xclient.data.l[2] = (long)w;
      sent[count++] = nowMs();
      XSendEvent(d, w, False, NoEventMask, &e);
      XFlush(d);
      next += interval;
    }
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != ClientMessage || e.xclient.message_type != protocols ||
          (Atom)e.xclient.data.l[0] != ping)
        continue;
      const long n = e.xclient.data.l[1];
      if (n < 1 || n > count || answered[n - 1]) continue;
      answered[n - 1] = 1;
      ++replies;
      const double ms = nowMs() - sent[n - 1];
      if (ms > maxMs) maxMs = ms;
    }
    struct timespec t = {0, 2000000};
    nanosleep(&t, NULL);
  }
  for (int i = 0; i < count; ++i)
    if (!answered[i] && nowMs() - sent[i] > maxMs) maxMs = nowMs() - sent[i];
  printf("pings %d answered %d max_ms %.0f\n", count, replies, maxMs);
  XCloseDisplay(d);
  return 0;
}
