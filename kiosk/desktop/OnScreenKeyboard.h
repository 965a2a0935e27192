#pragma once
// The on-screen keyboard program that the service menu and the operator form
// start for a technician without a keyboard. The kiosk owns the one copy it
// starts: showing it again while it runs starts no second copy, hiding it ends
// that copy with its process group, so nothing the kiosk started stays over
// its screens (the keyboard's preferences, and what they launch, go with it). The keyboard
// lock stands aside only from the moment the program has really started until
// it has ended, never for a command that did not start. Main thread only.

#include <QObject>
#include <QString>
#include <QStringList>

class QProcess;
class QTimer;

class TOnScreenKeyboard : public QObject {
 public:
  // The copy that lives as long as the application.
  static TOnScreenKeyboard& instance();

  explicit TOnScreenKeyboard(QObject* parent = nullptr);
  ~TOnScreenKeyboard() override;

  // Starts program with args unless this keyboard runs already; a hide asked
  // for in this same turn of the event loop is called off (the focus moving
  // from one edit to the next hides and shows at once). True when it runs.
  bool show(const QString& program, const QStringList& args);
  // Ends the running keyboard once control is back in the event loop, unless
  // a show comes first.
  void hide();
  bool running() const;

  // How long the keyboard has to end after it was asked to, before it is
  // killed.
  static constexpr int kEndWaitMs = 2000;

 private:
  void stop();
  void ended();

  QProcess* process_ = nullptr;
  qint64 group_ = 0;  // the keyboard's process group
  QTimer* pendingStop_;
  QTimer* killTimer_;
};
