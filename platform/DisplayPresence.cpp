#include "platform/DisplayPresence.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QRegularExpression>
#include <cstring>

namespace plat {

namespace {

// True when a stream socket at path (abstract: in the abstract namespace)
// takes a connection.
bool socketAnswers(const QByteArray& path, bool abstract) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t offset = abstract ? 1 : 0;
  if (path.isEmpty() || size_t(path.size()) + offset >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path + offset, path.constData(), size_t(path.size()));
  const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + offset + size_t(path.size()) +
                                  (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // nothing known about the display
  const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
  ::close(fd);
  return answers;
}

bool xDisplayReachable(const QString& display) {
  // [unix]:N[.S] is local; host:N is not, and counts as there.
  static const QRegularExpression local(QStringLiteral("^(?:unix)?:(\\d+)(?:\\.\\d+)?$"));
  const QRegularExpressionMatch m = local.match(display);
  if (!m.hasMatch()) return true;
  // The server listens on its file and, on Linux, in the abstract namespace.
  const QByteArray path = "/tmp/.X11-unix/X" + m.captured(1).toLatin1();
  return socketAnswers(path, false) || socketAnswers(path, true);
}

bool waylandDisplayReachable(const QString& display, const QString& runtimeFolder) {
  if (display.startsWith(u'/')) return socketAnswers(QFile::encodeName(display), false);
  if (runtimeFolder.isEmpty()) return true;
  return socketAnswers(QFile::encodeName(runtimeFolder + u'/' + display), false);
}

}  // namespace

bool displayReachable(const QProcessEnvironment& env) {
  // A platform named in the environment says which display the windows use;
  // offscreen and the like use none.
  const QString platform = env.value(QStringLiteral("QT_QPA_PLATFORM")).section(u':', 0, 0);
  const bool any = platform.isEmpty();
  const bool onX = any || platform == QLatin1String("xcb");
  const bool onWayland = any || platform.startsWith(QLatin1String("wayland"));
  const QString x = env.value(QStringLiteral("DISPLAY"));
  if (onX && !x.isEmpty() && !xDisplayReachable(x)) return false;
  const QString wayland = env.value(QStringLiteral("WAYLAND_DISPLAY"));
  if (onWayland && !wayland.isEmpty() &&
      !waylandDisplayReachable(wayland, env.value(QStringLiteral("XDG_RUNTIME_DIR"))))
    return false;
  return true;
}

}  // namespace plat
