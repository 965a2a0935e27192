#pragma once
// The program's own side of an update's trial (UpdateWatch.h). The watcher
// starts the new program with one end of a socket, named in
// kTrialSignVariable. The program says at once that it took the socket; the
// main thread says on it that the main window shows, then keeps saying that
// its event loop runs, and says so too when the program closes because it
// was asked to. Writes never block, and a watcher that is gone ends the
// sign: outside a trial nothing is sent.
//
// A program on trial ends the trial itself (the mark goes) where no watcher
// can: when its watcher gave it no socket (a watcher of a build before the
// sign waits for the home screen to take the mark away), and when its
// watcher is gone (killed, or ended by the shop's shutdown) once it has
// answered for the trial's length after its window showed. Only a program
// started for the trial does so: a program started otherwise never touches
// the mark, which may be that of an update its own worker installed before
// its home screen, and only that update's watcher may judge it.

#include <QObject>
#include <QString>
#include <cstdint>

class QTimer;

inline constexpr const char* kTrialSignVariable = "VEKTA_UPDATE_TRIAL_FD";
// What the program says, one byte each.
inline constexpr char kTrialTaken = 'T';      // it took the socket: it speaks this contract
inline constexpr char kTrialShown = 'S';      // its main window shows
inline constexpr char kTrialAnswering = 'H';  // its event loop runs
inline constexpr char kTrialClosing = 'Q';    // it closes because it was asked to
inline constexpr char kTrialOtherCopy = 'B';  // another copy holds the one-copy lock
// How often the event loop answers.
inline constexpr int kTrialAnswerMs = 1000;

// Takes the socket from the environment and removes the variable, so that
// the program's own children never see it, and notes whether this start is
// for program's trial: one with the after-update argument (any build's
// watcher gives it) while the program is on trial. Once, at the start,
// before any thread is started.
void takeUpdateTrialSign(const QString& program, bool afterUpdate);
// The trial this program was started for is over, whoever ended it: from
// now on the program never ends one. The update worker says so before it
// installs an update of its own.
void updateTrialOver();
// True while a watcher listens.
bool updateTrialWatched();
// True when a watcher gave this program a socket, listening or not any more.
bool updateTrialSignTaken();
// Sends one byte, never blocking; a failure ends the sign.
void sendUpdateTrialSign(char sign);

// The home screen of program shows: a program started for a trial without
// a socket from its watcher ends the trial itself, as the builds before the
// sign did.
void updateTrialHomeScreenShown(const QString& program);

// On the main thread, from the moment the main window shows: says so, then
// answers every kTrialAnswerMs while a watcher listens. Once the watcher is
// gone, it ends program's trial itself after the trial's length
// (updateTrialLengthMs) of answers, timed on plat::clock().
class TUpdateTrialSign : public QObject {
 public:
  TUpdateTrialSign(QObject* parent, QString program);

 private:
  void answer();

  QTimer* timer_;
  QString program_;
  int64_t answeringSince_ = 0;  // plat::clock() of the window, or after a silence
  int64_t lastAnswer_ = 0;
};
