#include "kiosk/main/CloseRequest.h"

#include <QDialog>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "kiosk/main/Main.h"

bool programClosePending() {
  return fmMain && fmMain->closePending();
}

namespace {

// A child of the screen, so that its connection and its filter end with it.
class TCloseRequestWatch : public QObject {
 public:
  TCloseRequestWatch(QWidget* screen, std::function<void()> end)
      : QObject(screen), screen_(screen), end_(std::move(end)) {
    if (fmMain) connect(fmMain, &TfmMain::closeRequested, this, [this] { endScreen(); });
    screen->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    // Opened after the request: while it is being shown its loop does not
    // run yet, and an end now would leave that loop turning for good.
    if (watched == screen_ && e->type() == QEvent::Show && programClosePending())
      QTimer::singleShot(0, this, [this] { endScreen(); });
    return false;
  }

 private:
  void endScreen() {
    // A screen already gone or not yet shown has no wait to end.
    if (screen_ && screen_->isVisible()) end_();
  }

  QPointer<QWidget> screen_;
  std::function<void()> end_;
};

}  // namespace

void endOnCloseRequest(QWidget* screen, std::function<void()> end) {
  if (!screen || !end) return;
  new TCloseRequestWatch(screen, std::move(end));
}

void endOnCloseRequest(QDialog* dialog, int result) {
  endOnCloseRequest(dialog, [dialog, result] { dialog->done(result); });
}
