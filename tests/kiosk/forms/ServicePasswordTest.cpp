// The service password prompt: typed by touch on its own keypad, starting no
// other program, and closed for a growing wait after wrong tries in a row,
// across closing and reopening the prompt and a restart of the kiosk.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "kiosk/forms/DialogsAndMessages.h"
#include "kiosk/ledger/EventSink.h"
#include "kiosk/main/Main.h"
#include "kiosk/forms/ServicePassword.h"
#include "kiosk/widgets/TouchButton.h"
#include "platform/Clock.h"
#include "tests/support/KioskHooksStub.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/WhenShown.h"

using namespace std::chrono_literals;
using testkit::whenShown;

namespace {

// The keypad's key with this label, touched as a finger does.
bool touchKey(QWidget* form, const QString& label) {
  for (auto* key : form->findChildren<TTouchButton*>()) {
    auto* l = key->findChild<QLabel*>();
    if (!l || l->text() != label || !key->isVisible()) continue;
    QTest::mousePress(key, Qt::LeftButton, Qt::NoModifier, key->rect().center());
    QTest::mouseRelease(key, Qt::LeftButton, Qt::NoModifier, key->rect().center());
    return true;
  }
  return false;
}

TEST(ServicePasswordPrompt, ThePasswordIsTypedByTouch) {
  TfmServicePassword form(QStringLiteral("5817"), true);
  whenShown<TfmServicePassword>([](TfmServicePassword* f) {
    // "C" clears, "←" takes the last digit back.
    for (const char* key : {"9", "C", "5", "8", "1", "9", "←", "7"}) {
      if (!touchKey(f, QString::fromUtf8(key))) {
        ADD_FAILURE() << "no key " << key << " on the prompt";
        f->btCancelClick();
        return;
      }
    }
    EXPECT_EQ(f->ed->text(), QStringLiteral("5817"));
    QTest::mouseClick(f->btOK, Qt::LeftButton);
  });
  EXPECT_EQ(form.exec(), QDialog::Accepted);
}

TEST(ServicePasswordPrompt, StartsNoOtherProgram) {
  QTemporaryDir dir;
  const QString marker = dir.filePath(QStringLiteral("keyboard-started"));
  const QByteArray saved = qgetenv("VEKTA_OSK_COMMAND");
  qputenv("VEKTA_OSK_COMMAND", ("touch " + marker).toUtf8());
  {
    TfmServicePassword form(QStringLiteral("5817"), true);
    whenShown<TfmServicePassword>([](TfmServicePassword* f) {
      EXPECT_TRUE(testkit::waitUntil([f] { return f->ed->hasFocus(); }, 5s));
      f->btCancelClick();
    });
    form.exec();
  }
  // A program started detached would have made its mark by now.
  EXPECT_FALSE(testkit::waitUntil([&] { return QFile::exists(marker); }, 1s));
  qputenv("VEKTA_OSK_COMMAND", saved);
}

// A kiosk on a manual clock, with its events recorded; it can be restarted
// in the same data folder.
class ServicePasswordOnKiosk : public ::testing::Test {
 protected:
  struct Sink : IEventSink {
    std::vector<std::pair<int, QString>> events;
    void add(int id, const QString& descr) override { events.emplace_back(id, descr); }
  };
  enum TOutcome { accepted, wrong, refused };

  ServicePasswordOnKiosk() {
    plat::setClock(&clock);
    qputenv("VEKTA_DATA_DIR", data.path().toUtf8());
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    qputenv("VEKTA_OSK_COMMAND", "true");
    start();
  }
  ~ServicePasswordOnKiosk() override {
    stop();
    qunsetenv("VEKTA_DATA_DIR");
    plat::setClock(nullptr);
  }
  void start() {
    main = std::make_unique<TfmMain>();
    main->show();
    main->tmConfig->stop();  // no server
    main->logThread = &sink;
  }
  void stop() {
    main->logThread = nullptr;
    main->check_password_on_exit = false;
    main->close();
    main.reset();
  }
  // Opens the prompt as the home screen's clock does, types, and presses OK;
  // a prompt that refuses the password is left with Отмена.
  TOutcome tryPassword(const QString& typed) {
    TOutcome outcome = accepted;
    QString wait;
    whenShown<TfmServicePassword>([&](TfmServicePassword* f) {
      if (!f->ed->isEnabled()) {
        outcome = refused;
        if (auto* l = f->findChild<QLabel*>(QStringLiteral("lbWait")); l && l->isVisible())
          wait = l->text();
        EXPECT_FALSE(wait.isEmpty()) << "the prompt shows how long it waits";
        f->btCancelClick();
        return;
      }
      f->ed->setText(typed);
      if (typed != QLatin1String("5817")) {
        outcome = wrong;
        whenShown<TfmYNCQuestion>([](TfmYNCQuestion* q) { q->btYesClick(); });
      }
      f->btOKClick();
      if (f->isVisible()) f->btCancelClick();
    });
    const bool given = AskServicePassword();
    EXPECT_EQ(given, outcome == accepted);
    lastWait = wait;
    return outcome;
  }

  plat::ManualClock clock;
  QTemporaryDir data, runtime;
  testkit::StubKioskHooks hooks;
  Sink sink;
  std::unique_ptr<TfmMain> main;
  QString lastWait;
};

TEST_F(ServicePasswordOnKiosk, WrongTriesCloseThePromptForAGrowingWait) {
  const QString report = QStringLiteral("Неверный пароль сервисного меню введён 3 раза подряд");
  const struct {
    int64_t passMs;  // before the try
    bool restart;    // the kiosk restarts before the try
    const char* typed;
    TOutcome outcome;
    const char* wait;  // shown by a refusing prompt
    int reports;       // event 1 so far
  } steps[] = {
      {0, false, "1111", wrong, "", 0},
      {0, false, "2222", wrong, "", 0},
      {0, false, "3333", wrong, "", 1},
      // Отмена and a new double tap keep the wait.
      {0, false, "5817", refused, "Повторите ввод через 0:30", 1},
      {29'000, false, "5817", refused, "Повторите ввод через 0:01", 1},
      {1'000, false, "4444", wrong, "", 1},
      {59'999, false, "5817", refused, "Повторите ввод через 0:01", 1},
      // A restart waits the whole wait of the count it kept.
      {0, true, "5817", refused, "Повторите ввод через 1:00", 1},
      {60'000, false, "5817", accepted, "", 1},
      // The right password ended the run: a new one is reported again.
      {0, false, "1111", wrong, "", 1},
      {0, false, "2222", wrong, "", 1},
      {0, false, "3333", wrong, "", 2},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "step " << ++i << " " << s.typed);
    clock.advance(s.passMs);
    if (s.restart) {
      stop();
      start();
    }
    EXPECT_EQ(tryPassword(QString::fromLatin1(s.typed)), s.outcome);
    if (s.outcome == refused) {
      EXPECT_EQ(lastWait, QString::fromUtf8(s.wait));
    }
    int reports = 0;
    for (const auto& e : sink.events) {
      if (e.first != 1) continue;
      EXPECT_EQ(e.second, report);
      ++reports;
    }
    EXPECT_EQ(reports, s.reports);
  }
}

}  // namespace
