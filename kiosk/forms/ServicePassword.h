#pragma once
// The service password, asked before the service menu opens and before the
// kiosk may be closed by hand. Wrong tries in a row close the prompt for a
// while (kiosk/forms/PasswordAttempts.h), so the password cannot be guessed at
// keyboard speed; the back office hears of each such run once. The prompt
// types by touch on a keypad of its own: an on-screen keyboard program would
// need the keyboard lock to stand aside, and would stay behind the prompt.

#include <QDialog>
#include <QRectF>
#include <QString>

#include "kiosk/forms/PasswordAttempts.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class TDigitKeypad;
class TRectangle;

class TfmServicePassword : public QDialog {
  Q_OBJECT
 public:
  enum TCheck { pcEmpty, pcWrong, pcAccepted };
  // The typed text, trimmed, against the service password (exact case).
  static TCheck checkPassword(const QString& typed, const QString& servicePassword);

  // virtualKeyboard: the prompt shows its keypad. attempts: the wrong tries
  // in a row, which outlive the prompt (the main form's).
  TfmServicePassword(const QString& servicePassword, bool virtualKeyboard,
                     TPasswordAttempts& attempts, QWidget* parent = nullptr);
  // A prompt with a count of its own.
  TfmServicePassword(const QString& servicePassword, bool virtualKeyboard,
                     QWidget* parent = nullptr);
  ~TfmServicePassword() override;

  QLineEdit* ed;
  QLabel* lb1;
  TRectangle* pnBottom;
  QPushButton* btOK;
  QPushButton* btCancel;
  QLabel* lb2;
  TDigitKeypad* pnKeypad;  // shown with virtualKeyboard, except while waiting
  QLabel* lbWait;          // how long the prompt still refuses a password
  QTimer* tmWait;

  // Empty: "Введите пароль." until OK; wrong: "Неверный пароль." for 15 s and
  // the edit emptied, and after the free tries the wait; right: modal result
  // 1. Nothing while the wait lasts.
  void btOKClick();
  // Modal result 2.
  void btCancelClick();
  // A key of the keypad edits the password.
  void keyClick(const QString& text);
  // Shows the wait left, and takes passwords again once it is over.
  void tmWaitTimer();
  bool waiting() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void done(int r) override;

 private:
  // attempts: the count to keep, or nullptr for the prompt's own.
  TfmServicePassword(const QString& servicePassword, bool virtualKeyboard,
                     TPasswordAttempts* attempts, QWidget* parent);
  void FormCreate();
  void showWait(bool on);
  void recordWrongTry(const TPasswordAttempts::TWrong& r);
  void saveWrongTries(int n);

  QString service_password_;
  bool virtual_keyboard_;
  TPasswordAttempts ownAttempts_;
  TPasswordAttempts& attempts_;
  QRectF waitBox_;
};

extern TfmServicePassword* fmServicePassword;

// Shows the password form over the kiosk with the main form's service
// password and wrong tries; true when it was given.
bool AskServicePassword();
