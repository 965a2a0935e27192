/*
 * Asks for the service password in a frameless dialog that stays above other windows, and counts
 * wrong tries in a TPasswordAttempts that is either the caller's or the dialog's own. btOKClick
 * trims the typed text and checks it. A wrong try goes to attempts_.wrong, whose result may ask
 * for a back-office report, and the new run length is written to the settings storage. A right try
 * after wrong ones resets the count to 0. While attempts_ reports time left, tmWaitTimer ticks
 * every 250 ms, shows the time inside waitBox_ and disables the edit and OK, so FormCreate must
 * have set waitBox_ before the first tick.
 */
#include "kiosk/forms/ServicePassword.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "kiosk/workers/BackgroundThreads.h"
#include "kiosk/widgets/ButtonStrip.h"
#include "kiosk/main/CloseRequest.h"
#include "kiosk/widgets/Common.h"
#include "kiosk/forms/DialogsAndMessages.h"
#include "kiosk/widgets/DigitKeypad.h"
#include "kiosk/main/Main.h"
#include "kiosk/config/SettingsKeys.h"
#include "kiosk/config/SettingsStorage.h"
#include "kiosk/widgets/TouchButton.h"
#include "platform/Clock.h"
#include "platform/Exception.h"

// Points at the prompt while it exists; the destructor clears it only if it still points at this
// one, so a newer prompt keeps its entry.
TfmServicePassword* fmServicePassword = nullptr;

namespace {

// The 30-point size is only a start: FormCreate later sets one fitted size for lb1, lb2, the edit
// and the wait label.
QLabel* formLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  QFont f = l->font();
  f.setPointSizeF(30);
  l->setFont(f);
  return l;
}

// "m:ss", the seconds rounded up: a wait never shows 0:00 while it lasts.
QString waitText(int64_t ms) {
  // Worked numbers: 1 ms gives s = 1 and "0:01"; 60000 ms gives "1:00"; 61500 ms gives s = 62 and
  // "1:02", the seconds padded to two digits.
  const int64_t s = (ms + 999) / 1000;
  return QStringLiteral("Повторите ввод через %1:%2")
      .arg(s / 60)
      .arg(s % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

TfmServicePassword::TCheck TfmServicePassword::checkPassword(const QString& typed,
                                                             const QString& servicePassword) {
  // Input of spaces only counts as empty, not as a wrong try, so it never adds to the run of wrong
  // tries.
  const QString text = typed.trimmed();
  if (text.isEmpty()) return pcEmpty;
  return text == servicePassword ? pcAccepted : pcWrong;
}

// Passes nullptr, so attempts_ binds to ownAttempts_ and the count ends with the dialog.
TfmServicePassword::TfmServicePassword(const QString& servicePassword, bool virtualKeyboard,
                                       QWidget* parent)
    : TfmServicePassword(servicePassword, virtualKeyboard, nullptr, parent) {}

TfmServicePassword::TfmServicePassword(const QString& servicePassword, bool virtualKeyboard,
                                       TPasswordAttempts& attempts, QWidget* parent)
    : TfmServicePassword(servicePassword, virtualKeyboard, &attempts, parent) {}

// The own count is named only here, once it exists: a delegating
// constructor's arguments are evaluated before any member is.
TfmServicePassword::TfmServicePassword(const QString& servicePassword, bool virtualKeyboard,
                                       TPasswordAttempts* attempts, QWidget* parent)
    : QDialog(parent),
      service_password_(servicePassword),
      virtual_keyboard_(virtualKeyboard),
      attempts_(attempts ? *attempts : ownAttempts_) {
  setObjectName(QStringLiteral("fmServicePassword"));
  setWindowTitle(QStringLiteral("Проверка пароля"));
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0xE0, 0xE0, 0xE0));
  setPalette(pal);

  ed = new QLineEdit(this);
  ed->setObjectName(QStringLiteral("ed"));
  ed->setEchoMode(QLineEdit::Password);
  ed->setAlignment(Qt::AlignCenter);
  // A platform keyboard offers digits: the factory password is a number.
  ed->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  QFont ef = ed->font();
  ef.setPointSizeF(30);
  ed->setFont(ef);
  lb1 = formLabel(QStringLiteral("Введите пароль"), this);
  pnBottom = createButtonStrip(this);
  btOK = stripButton(QStringLiteral("OK"), true, pnBottom);
  btCancel = stripButton(QStringLiteral("Отмена"), false, pnBottom);
  lb2 = formLabel(QStringLiteral("для входа в сервисное меню:"), this);
  pnKeypad = new TDigitKeypad(this);
  pnKeypad->setObjectName(QStringLiteral("pnKeypad"));
  for (TTouchButton* b : pnKeypad->keys()) {
    // No press feedback: its event would tell the back office every digit.
    const QString text = b->label()->text();
    // The label text is captured by value, so each key types the text it had when the prompt was
    // built; keyClick gets it on mouse down.
    connect(b, &TRectangle::mouseDown, this, [this, text] { keyClick(text); });
  }
  // Empty and hidden until tmWaitTimer finds a wait; it is recentred in waitBox_ on every tick,
  // because its width changes with the text.
  lbWait = formLabel(QString(), this);
  lbWait->setObjectName(QStringLiteral("lbWait"));
  lbWait->setStyleSheet(QStringLiteral("color: #B22222"));
  lbWait->hide();
  tmWait = new QTimer(this);
  // Four ticks a second keep the shown seconds within a quarter second of the real wait.
  tmWait->setInterval(250);
  connect(tmWait, &QTimer::timeout, this, &TfmServicePassword::tmWaitTimer);

  connect(btOK, &QPushButton::clicked, this, &TfmServicePassword::btOKClick);
  connect(btCancel, &QPushButton::clicked, this, &TfmServicePassword::btCancelClick);
  // Lets eventFilter turn Enter and Return in the edit into an OK press.
  ed->installEventFilter(this);
  endOnCloseRequest(this, 2);

  FitFormToMainForm(this);
  // FormCreate runs after FitFormToMainForm because it lays out from the dialog's width() and
  // height().
  FormCreate();
  // A wait that a prompt closed earlier began goes on in this one.
  tmWaitTimer();
  fmServicePassword = this;
}

TfmServicePassword::~TfmServicePassword() {
  if (fmServicePassword == this) fmServicePassword = nullptr;
}

void TfmServicePassword::FormCreate() {
  const QSizeF screen = ScreenSize();
  const double W = screen.width(), H = screen.height();
  // The strip starts one pixel high at the bottom edge; room below reads its height only after
  // placeOkCancelButtons has run.
  pnBottom->setGeometry(0, height() - 1, width(), 1);
  placeOkCancelButtons(btOK, btCancel);
  // lb2 is fitted to half the screen width, and its font size becomes the one size for lb1, the
  // edit and the wait label.
  FitFontSize(lb2, W / 2);
  SetFontSize(lb1, FontSizeOf(lb2));
  SetFontSize(ed, FontSizeOf(lb2));
  SetFontSize(lbWait, FontSizeOf(lb2));
  // The edit takes lb1's size, so its height is one text line.
  ed->resize(lb1->size());
  const double room = H - pnBottom->height();
  // The keypad takes half the room above the strip, its keys wider than
  // high; the texts and the edit stack above it with equal gaps.
  const double kpH = virtual_keyboard_ ? room / 2 : 0;
  // The width is 1.5 times the height, capped at 90% of the screen; for example W 800 and kpH 500
  // give min(720, 750) = 720.
  const double kpW = qMin(W * 0.9, kpH * 1.5);
  // The formula takes lb2 to be as high as lb1. Example: room 1000 with labels and edit 50 high
  // each gives kpH = 500 and g = (1000 − 150 − 500) / 5 = 70 with the keypad; without it g = 850 /
  // 6 ≈ 141.7, which leaves a wait box 2g high and one g above the strip.
  const double g = (room - 2.0 * lb1->height() - ed->height() - kpH) / (virtual_keyboard_ ? 5 : 6);
  lb1->move(QPointF((W - lb1->width()) / 2, g).toPoint());
  lb2->move(QPointF((W - lb2->width()) / 2, lb1->y() + lb1->height() + g).toPoint());
  ed->move(QPointF((W - ed->width()) / 2, lb2->y() + lb2->height() + g).toPoint());
  const double below = ed->y() + ed->height() + g;
  pnKeypad->setGeometry(QRectF((W - kpW) / 2, below, kpW, kpH).toRect());
  // The digits fill half a key, one size for all keys: on a portrait screen
  // the texts' font would leave them small in their keys.
  pnKeypad->layoutKeys(FontSizeOf(lb2));
  // keys()[10] is used as the zero key; its label, fitted to half the key, sets the size that the
  // second layoutKeys gives every key.
  TTouchButton* zero = pnKeypad->keys()[10];
  zero->fitLabel(0.5);
  pnKeypad->layoutKeys(FontSizeOf(zero->label()));
  pnKeypad->setVisible(virtual_keyboard_);
  // The wait shows where the keypad was, or in the room under the edit.
  waitBox_ = virtual_keyboard_ ? QRectF(0, below, W, kpH) : QRectF(0, below, W, room - g - below);
  ed->setFocus();
}

void TfmServicePassword::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // Focus is set again on show because FormCreate ran before the dialog was visible.
  ed->setFocus();
}

// btOKClick and keyClick return early while this is true.
bool TfmServicePassword::waiting() const {
  return attempts_.waitLeftMs(plat::clock().nowMs()) > 0;
}

// on disables the edit and OK, hides the keypad and clears the edit, while Отмена stays usable.
// The timer is started only if it is stopped, so a call on each tick keeps its phase.
void TfmServicePassword::showWait(bool on) {
  ed->setEnabled(!on);
  btOK->setEnabled(!on);
  pnKeypad->setVisible(virtual_keyboard_ && !on);
  lbWait->setVisible(on);
  if (on) {
    ed->clear();
    if (!tmWait->isActive()) tmWait->start();
  } else {
    // Turning the wait off stops the ticks and returns focus, so typing can resume at once.
    tmWait->stop();
    ed->setFocus();
  }
}

void TfmServicePassword::tmWaitTimer() {
  const int64_t left = attempts_.waitLeftMs(plat::clock().nowMs());
  // The label is updated only while time is left; at zero, showWait(false) hides it and stops the
  // timer.
  if (left > 0) {
    lbWait->setText(waitText(left));
    lbWait->adjustSize();
    lbWait->move(QPointF(waitBox_.x() + (waitBox_.width() - lbWait->width()) / 2,
                         waitBox_.y() + (waitBox_.height() - lbWait->height()) / 2)
                     .toPoint());
  }
  showWait(left > 0);
}

void TfmServicePassword::recordWrongTry(const TPasswordAttempts::TWrong& r) {
  if (!fmMain) return;
  // r.report comes from attempts_.wrong, and the message carries the current run length.
  if (r.report) {
    const QString text = QStringLiteral("Неверный пароль сервисного меню введён %1 раза подряд")
                             .arg(attempts_.wrongInRow());
    fmMain->log(text);
    fmMain->queueEvent(1, text);
  }
  // The run length is written to the settings on every wrong try, whether or not it was reported.
  saveWrongTries(attempts_.wrongInRow());
}

void TfmServicePassword::saveWrongTries(int n) {
  if (!fmMain || !fmMain->SS()) return;
  // A failed write or save is logged, not thrown, so a wrong try still ends in the usual message
  // and wait.
  try {
    writeInt(*fmMain->SS(), SettingsKeys::service_password_wrong_tries, n);
    fmMain->SS()->saveWithBackup();
  } catch (const std::exception& e) {
    fmMain->log(QStringLiteral("Не удалось сохранить настройки: ") + exceptionMessage(e));
  }
}

void TfmServicePassword::btOKClick() {
  if (waiting()) return;
  switch (checkPassword(ed->text(), service_password_)) {
    case pcEmpty:
      ShowMessageTimed(QStringLiteral("Введите пароль."), 0);
      break;
    case pcWrong: {
      ed->clear();
      // wrong() gets the current time so that attempts_ can start a wait; recordWrongTry then
      // reports and saves from its result.
      recordWrongTry(attempts_.wrong(plat::clock().nowMs()));
      // The prompt behind the message already refuses passwords.
      tmWaitTimer();
      ShowMessageTimed(QStringLiteral("Неверный пароль."), 15);
      break;
    }
    case pcAccepted:
      // The count is reset and saved only after wrong tries, so a usual right entry does not write
      // the settings.
      if (attempts_.wrongInRow() > 0) {
        attempts_.right();
        saveWrongTries(0);
      }
      done(QDialog::Accepted);
      break;
  }
}

void TfmServicePassword::keyClick(const QString& text) {
  if (waiting()) return;
  QString typed = ed->text();
  // applyKeypadKey edits a copy of the text, which is then put back into the edit.
  applyKeypadKey(typed, text);
  ed->setText(typed);
}

void TfmServicePassword::btCancelClick() {
  // Result 2 is the same value given to endOnCloseRequest in the constructor.
  done(2);
}

bool TfmServicePassword::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ed) {
    if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      // Both Return and the keypad Enter key submit. Returning true keeps the event from both the
      // edit and the dialog.
      if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        btOKClick();
        return true;
      }
    }
  }
  return QDialog::eventFilter(watched, event);
}

void TfmServicePassword::keyPressEvent(QKeyEvent* e) {
  // No escape on a kiosk: only OK, Enter or Отмена answer.
  if (e->key() == Qt::Key_Escape) return;
  QDialog::keyPressEvent(e);
}

// Every way out stops the timer and, when the keypad option is on, hides the virtual keyboard
// before the dialog ends.
void TfmServicePassword::done(int r) {
  tmWait->stop();
  if (virtual_keyboard_) HideVirtualKeyboard();
  QDialog::done(r);
}

bool AskServicePassword() {
  const QString password = fmMain ? fmMain->SERVICE_PASSWORD : QString();
  bool keyboard = true;
  // The keypad is on unless the stored setting says otherwise, or when there is no storage.
  if (fmMain && fmMain->SS()) keyboard = readBool(*fmMain->SS(), SettingsKeys::VirtualKeyboard);
  // An empty stored password falls back to SettingsKeys::kDefaultServicePassword.
  const QString given =
      password.isEmpty() ? QString::fromLatin1(SettingsKeys::kDefaultServicePassword) : password;
  // Without a main form the prompt keeps its own count, so each call starts from zero; with one,
  // servicePasswordAttempts carries the run from prompt to prompt.
  if (!fmMain)
    return TfmServicePassword(given, keyboard, kioskTopForm()).exec() == QDialog::Accepted;
  TfmServicePassword form(given, keyboard, fmMain->servicePasswordAttempts, kioskTopForm());
  return form.exec() == QDialog::Accepted;
}
