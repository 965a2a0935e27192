#pragma once
// The program's own side of an update's trial (UpdateWatch.h). The watcher
// starts the new program with one end of a socket, named in
// kTrialSignVariable. The main thread says on it that the main window shows,
// then keeps saying that its event loop runs, and says so too when the
// program closes because it was asked to. Writes never block, and a watcher
// that is gone ends the sign: outside a trial nothing is sent.

#include <QObject>

class QTimer;

inline constexpr const char* kTrialSignVariable = "VEKTA_UPDATE_TRIAL_FD";
// What the program says, one byte each.
inline constexpr char kTrialShown = 'S';      // its main window shows
inline constexpr char kTrialAnswering = 'H';  // its event loop runs
inline constexpr char kTrialClosing = 'Q';    // it closes because it was asked to
inline constexpr char kTrialOtherCopy = 'B';  // another copy holds the one-copy lock
// How often the event loop answers.
inline constexpr int kTrialAnswerMs = 1000;

// Takes the socket from the environment and removes the variable, so that
// the program's own children never see it. Once, at the start, before any
// thread is started.
void takeUpdateTrialSign();
// True while a watcher listens.
bool updateTrialWatched();
// Sends one byte, never blocking; a failure ends the sign.
void sendUpdateTrialSign(char sign);

// On the main thread, from the moment the main window shows: says so, then
// answers every kTrialAnswerMs while a watcher listens.
class TUpdateTrialSign : public QObject {
 public:
  explicit TUpdateTrialSign(QObject* parent);

 private:
  QTimer* timer_;
};
