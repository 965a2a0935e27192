/*
 * Asks for the service-menu password in a modal, frameless, always-on-top dialog sized to the main
 * form. The constructor builds the labels, the masked line edit and the OK/Cancel strip, and then
 * FormCreate lays them out from the screen size. OK, Enter in the edit and Cancel all end in done,
 * which hides the on-screen keyboard before the dialog closes. AskServicePassword takes the
 * expected password and the keyboard setting from the main form and returns true only for an
 * accepted entry.
 */
#include "kiosk/ServicePassword.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "kiosk/BackgroundThreads.h"
#include "kiosk/ButtonStrip.h"
#include "kiosk/CloseRequest.h"
#include "kiosk/Common.h"
#include "kiosk/DialogsAndMessages.h"
#include "kiosk/Main.h"
#include "kiosk/SettingsKeys.h"
#include "kiosk/TouchButton.h"

// Points at the live dialog from the end of its constructor. The destructor clears it only while
// it still points at that instance, so a later dialog that replaced it is not cleared.
TfmServicePassword* fmServicePassword = nullptr;

namespace {

// Plain-text format keeps the caption from being read as rich text. The 30-point size is only a
// start: FormCreate later refits the fonts to the screen.
QLabel* formLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  QFont f = l->font();
  f.setPointSizeF(30);
  l->setFont(f);
  return l;
}

}  // namespace

// Surrounding blanks are trimmed first. For example, " 1234 " matches "1234", and input made only
// of blanks counts as empty rather than wrong.
TfmServicePassword::TCheck TfmServicePassword::checkPassword(const QString& typed,
                                                             const QString& servicePassword) {
  const QString text = typed.trimmed();
  if (text.isEmpty()) return pcEmpty;
  return text == servicePassword ? pcAccepted : pcWrong;
}

TfmServicePassword::TfmServicePassword(const QString& servicePassword, bool virtualKeyboard,
                                       QWidget* parent)
    : QDialog(parent), service_password_(servicePassword), virtual_keyboard_(virtualKeyboard) {
  setObjectName(QStringLiteral("fmServicePassword"));
  setWindowTitle(QStringLiteral("Проверка пароля"));
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0xE0, 0xE0, 0xE0));
  setPalette(pal);

  // The line edit is the only input. It is masked, and its event filter handles Enter and the
  // on-screen keyboard.
  ed = new QLineEdit(this);
  ed->setObjectName(QStringLiteral("ed"));
  ed->setEchoMode(QLineEdit::Password);
  ed->setAlignment(Qt::AlignCenter);
  // The on-screen keyboard offers digits: the factory password is a number.
  ed->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  QFont ef = ed->font();
  ef.setPointSizeF(30);
  ed->setFont(ef);
  lb1 = formLabel(QStringLiteral("Введите пароль"), this);
  pnBottom = createButtonStrip(this);
  btOK = stripButton(QStringLiteral("OK"), true, pnBottom);
  btCancel = stripButton(QStringLiteral("Отмена"), false, pnBottom);
  lb2 = formLabel(QStringLiteral("для входа в сервисное меню:"), this);

  connect(btOK, &QPushButton::clicked, this, &TfmServicePassword::btOKClick);
  connect(btCancel, &QPushButton::clicked, this, &TfmServicePassword::btCancelClick);
  // The filter sees Enter and focus on the edit before QLineEdit handles them.
  ed->installEventFilter(this);
  // Passes result code 2, the same code that Cancel gives.
  endOnCloseRequest(this, 2);

  // The dialog must have its final size before FormCreate, because FormCreate places the widgets
  // from width() and height().
  FitFormToMainForm(this);
  FormCreate();
  fmServicePassword = this;
}

TfmServicePassword::~TfmServicePassword() {
  if (fmServicePassword == this) fmServicePassword = nullptr;
}

// The gap g splits the height left after the button strip, the edit and two label heights into six
// parts. For example, H=1080, strip 100 and labels and edit 60 each give
// g=(1080-100-120-60)/6≈133, so lb1 sits at y≈133, lb2 at 326 and ed at 519. All three are centred
// horizontally, and lb1 and ed take lb2's fitted font size.
void TfmServicePassword::FormCreate() {
  const QSizeF screen = ScreenSize();
  const double W = screen.width(), H = screen.height();
  pnBottom->setGeometry(0, height() - 1, width(), 1);
  placeOkCancelButtons(btOK, btCancel);
  FitFontSize(lb2, W / 2);
  SetFontSize(lb1, FontSizeOf(lb2));
  SetFontSize(ed, FontSizeOf(lb2));
  ed->resize(lb1->size());
  const double g = (H - pnBottom->height() - 2.0 * lb1->height() - ed->height()) / 6;
  lb1->move(QPointF((W - lb1->width()) / 2, g).toPoint());
  lb2->move(QPointF((W - lb2->width()) / 2, lb1->y() + lb1->height() + g).toPoint());
  ed->move(QPointF((W - ed->width()) / 2, lb2->y() + lb2->height() + g).toPoint());
  ed->setFocus();
}

// Setting focus after the window shows raises FocusIn on the edit, which the filter turns into the
// on-screen keyboard when it is enabled.
void TfmServicePassword::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  ed->setFocus();
}

// An empty entry keeps what was typed. A wrong entry clears the edit for a fresh try. Only a match
// closes the dialog.
void TfmServicePassword::btOKClick() {
  switch (checkPassword(ed->text(), service_password_)) {
    case pcEmpty:
      ShowMessageTimed(QStringLiteral("Введите пароль."), 0);
      break;
    case pcWrong:
      ShowMessageTimed(QStringLiteral("Неверный пароль."), 15);
      ed->clear();
      break;
    case pcAccepted:
      done(QDialog::Accepted);
      break;
  }
}

void TfmServicePassword::btCancelClick() {
  done(2);
}

// Enter is consumed here so that it acts once, through btOKClick. Every other event goes on to
// QDialog.
bool TfmServicePassword::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ed) {
    if (event->type() == QEvent::FocusIn && virtual_keyboard_) ShowOnScreenKeyboard();
    if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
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

// OK and Cancel both close through this method, so the keyboard is hidden before the result is
// set.
void TfmServicePassword::done(int r) {
  if (virtual_keyboard_) HideVirtualKeyboard();
  QDialog::done(r);
}

// Without a main form, or with an empty stored password, the default service password is expected.
// Without settings storage the on-screen keyboard stays on.
bool AskServicePassword() {
  const QString password = fmMain ? fmMain->SERVICE_PASSWORD : QString();
  bool keyboard = true;
  if (fmMain && fmMain->SS()) keyboard = readBool(*fmMain->SS(), SettingsKeys::VirtualKeyboard);
  TfmServicePassword form(
      password.isEmpty() ? QString::fromLatin1(SettingsKeys::kDefaultServicePassword) : password,
      keyboard, kioskTopForm());
  // Cancel ends with code 2, so only an accepted password returns true.
  return form.exec() == QDialog::Accepted;
}
