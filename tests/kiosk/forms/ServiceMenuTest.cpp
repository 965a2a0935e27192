// The service menu and the operator form: what they read and store, the
// autostart entry, the close question, and logging an operator in against
// the stand-in back office.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTimer>

#include "backoffice/JClient.h"
#include "kiosk/forms/DialogsAndMessages.h"
#include "kiosk/forms/OperatorForm.h"
#include "kiosk/forms/Settings.h"
#include "kiosk/config/SettingsKeys.h"
#include "kiosk/config/SettingsStorage.h"
#include "platform/Common.h"
#include "platform/TextCodec.h"
#include "testbed/SimHandlers.h"
#include "tests/support/KioskHooksStub.h"
#include "tests/support/WhenShown.h"

namespace {

using testkit::whenShown;

// Reads the whole file and decodes it with plat::fromAnsi. A file that cannot be opened yields an
// empty string, so a check for a line in a settings file that was never written simply comes out
// false.
QString fileText(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? plat::fromAnsi(f.readAll()) : QString();
}

// A settings store in a data folder of its own, a main client and a menu on them.
class ServiceMenu : public ::testing::Test {
 protected:
  // Each test gets its own temporary data folder, so the settings file does not exist until
  // something saves. The callbacks only record what the menu asks of the program; the tests then
  // read bringToFront, refreshes, audits and logged.
  void SetUp() override {
    ss.IniFileName = dir.filePath(QStringLiteral("vekta.ini"));
    writeBool(ss, SettingsKeys::VirtualKeyboard, false);  // no on-screen keyboard in tests
    ctx.SS = &ss;
    ctx.client = &client;
    ctx.setBringToFront = [this](bool on) { bringToFront.push_back(on); };
    ctx.refreshConfig = [this] { ++refreshes; };
    ctx.makeAudit = [this](int kind) { audits.push_back(kind); };
    ctx.log = [this](const QString& text) { logged.push_back(text); };
    ctx.vm_id = 17;
    // Nothing is created at this path. The autostart test checks that the entry starts this exact
    // path, and the operator-form test expects its missing program in the same bin folder.
    ctx.programPath = dir.filePath(QStringLiteral("bin/vekta"));
    ctx.autostartFolder = dir.filePath(QStringLiteral("autostart"));
  }
  // The menu is shown because several tests decide whether it closed by reading isVisible().
  std::unique_ptr<TfmSettings> openMenu() {
    auto menu = std::make_unique<TfmSettings>(ctx);
    menu->show();
    return menu;
  }
  QString ini() const { return fileText(ss.IniFileName); }
  // Built on each call from ctx.autostartFolder, so a test that changes the folder before opening
  // the menu reads the entry it points to.
  plat::AutostartEntry autostart() const { return plat::AutostartEntry(ctx.autostartFolder); }

  QTemporaryDir dir;
  TSettingsStorage ss;
  TJClient client;
  TServiceMenuContext ctx;
  std::vector<bool> bringToFront;
  int refreshes = 0;
  std::vector<int> audits;
  std::vector<QString> logged;
  // Records the program starts the forms request; the operator-form test reads hooks.starts
  // instead of launching anything.
  testkit::StubKioskHooks hooks;
};

}  // namespace

// A technician with only a touch screen taps the edits and no keyboard
// comes: the log names the command that did not start, once per opening of
// the menu. A keyboard that starts, or one turned off, is not logged.
TEST_F(ServiceMenu, AKeyboardThatDoesNotStartIsLoggedOnce) {
  // Overrides the value SetUp wrote, so tapping an edit tries to start the keyboard command.
  writeBool(ss, SettingsKeys::VirtualKeyboard, true);
  // The variable is changed for the whole process, so its earlier state is kept here and put back
  // at the end of the test.
  const bool wasSet = qEnvironmentVariableIsSet("VEKTA_OSK_COMMAND");
  const QByteArray saved = qgetenv("VEKTA_OSK_COMMAND");
  const struct {
    const char* command;
    bool logged;
  } cases[] = {{"/nonexistent/onboard --xid", true}, {"true", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    qputenv("VEKTA_OSK_COMMAND", c.command);
    logged.clear();
    auto menu = openMenu();
    // edHost is pressed twice and three presses are sent in all, yet at most one log line is
    // expected for this opening.
    for (QLineEdit* edit : {menu->edHost, menu->edLogin, menu->edHost}) {
      // A plain left-button press at (1,1), inside the edit, sent straight to it without going
      // through a window.
      QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton,
                        Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(edit, &press);
    }
    if (c.logged) {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0], QStringLiteral("Экранная клавиатура не запущена: команда "
                                          "\"/nonexistent/onboard --xid\" (VEKTA_OSK_COMMAND)"));
    } else {
      EXPECT_TRUE(logged.empty());
    }
  }
  if (wasSet)
    qputenv("VEKTA_OSK_COMMAND", saved);
  else
    qunsetenv("VEKTA_OSK_COMMAND");
}

TEST_F(ServiceMenu, OkStoresEveryFieldAndAppliesTheConnectionAtOnce) {
  auto menu = openMenu();
  EXPECT_EQ(menu->edHost->text(), QStringLiteral("127.0.0.1")) << "the built-in host";
  // A freshly opened menu has no changes; the edits below set data_changed.
  EXPECT_FALSE(menu->data_changed);
  menu->edHost->setText(QStringLiteral("office.example"));
  // The surrounding blanks are trimmed: the file gets "port=8443" and the client gets 8443.
  menu->edPort->setText(QStringLiteral(" 8443 "));
  menu->edLogin->setText(QStringLiteral("kiosk7"));
  // Stored only in the form encodeStoredPassword gives, and the check below requires that the
  // clear text appears nowhere in the file.
  menu->edPassword->setText(QStringLiteral("пароль"));
  menu->edAutoStart->setChecked(true);
  menu->edBringToFront->setChecked(true);
  menu->edHook->setChecked(true);
  // Index 2 is stored as the text "справа от экрана", which the reopened menu reads back.
  menu->edPosTerminalLocation->setCurrentIndex(2);
  EXPECT_TRUE(menu->data_changed);
  menu->btOKClick();  // no question: OK saves
  EXPECT_EQ(menu->result(), QDialog::Accepted);
  EXPECT_FALSE(menu->data_changed);

  const QString saved = ini();
  // Each key must be followed by "\r\n". VirtualKeyboard=False is the value written in SetUp,
  // carried through the save.
  for (const QString& line :
       {QStringLiteral("host=office.example"), QStringLiteral("port=8443"),
        QStringLiteral("login=kiosk7"),
        QStringLiteral("password=") + encodeStoredPassword(QStringLiteral("пароль")),
        QStringLiteral("autostart=True"), QStringLiteral("BringToFront=True"),
        QStringLiteral("VirtualKeyboard=False"), QStringLiteral("Hook=True"),
        QStringLiteral("pos_terminal_location=справа от экрана")})
    EXPECT_TRUE(saved.contains(line + QStringLiteral("\r\n"))) << line.toStdString();
  EXPECT_FALSE(saved.contains(QStringLiteral("пароль"))) << "never in clear";

  // The main client takes the new connection at once, with the password in clear.
  EXPECT_EQ(client.host(), QStringLiteral("office.example"));
  EXPECT_EQ(client.port(), 8443);
  EXPECT_EQ(client.login(), QStringLiteral("kiosk7"));
  EXPECT_EQ(client.password(), QStringLiteral("пароль"));
  // setBringToFront is called exactly once, with the new value.
  EXPECT_EQ(bringToFront, std::vector<bool>{true});
  EXPECT_TRUE(autostart().starts(ctx.programPath));

  // Opened again, the menu shows what was saved.
  auto again = openMenu();
  // values() gives the password decoded back from its stored form.
  EXPECT_EQ(again->values().password, QStringLiteral("пароль"));
  EXPECT_EQ(again->edPosTerminalLocation->currentText(), QStringLiteral("справа от экрана"));
  EXPECT_TRUE(again->edHook->isChecked());
}

TEST_F(ServiceMenu, ABadPortChangesNothing) {
  // Each case is refused: empty, blanks only, a trailing letter, zero, a value above 65535 and a
  // negative number.
  for (const char* port : {"", "  ", "80a", "0", "70000", "-1"}) {
    SCOPED_TRACE(port);
    auto menu = openMenu();
    menu->edLogin->setText(QStringLiteral("new"));
    menu->edAutoStart->setChecked(true);
    menu->edPort->setText(QString::fromLatin1(port));
    try {
      // The refusal reaches the caller as an exception carrying the message checked below.
      menu->btOKClick();
      ADD_FAILURE() << "saved";
    } catch (const std::exception& e) {
      EXPECT_EQ(exceptionMessage(e), QStringLiteral("Неверно указан порт сервера Дорвенты."));
    }
    EXPECT_TRUE(menu->isVisible());
    EXPECT_TRUE(menu->data_changed);
    // The port is checked before anything is stored: no file, no value in memory, no login on the
    // client and no autostart entry.
    EXPECT_FALSE(QFile::exists(ss.IniFileName));
    EXPECT_TRUE(readText(ss, SettingsKeys::login).isEmpty()) << "not even in memory";
    EXPECT_TRUE(client.login().isEmpty());
    EXPECT_FALSE(autostart().exists());
    menu->data_changed = false;
  }
}

TEST_F(ServiceMenu, AutostartEntryIsWrittenForThisProgramAndRemovedWhenUnticked) {
  // The path holds a space, double quotes, a dollar sign and a percent sign, so the Exec line's
  // escaping is exercised.
  const QString program = dir.filePath(QStringLiteral("my \"kiosk\" $HOME/vekta%1"));
  ctx.programPath = program;
  auto menu = openMenu();
  // Port 1 is accepted, so the save goes through to the autostart entry.
  menu->edPort->setText(QStringLiteral("1"));
  menu->edAutoStart->setChecked(true);
  menu->SaveSettings();
  ASSERT_TRUE(autostart().exists());
  EXPECT_TRUE(autostart().starts(program));
  // starts() matches the exact path; the same path with one more character does not match.
  EXPECT_FALSE(autostart().starts(program + QStringLiteral("x")));
  const QString text = fileText(autostart().fileName());
  EXPECT_TRUE(text.contains(QStringLiteral("[Desktop Entry]\n")));
  // For a path ending "my "kiosk" $HOME/vekta%1", each quote becomes \", the dollar becomes \$ and
  // the percent is doubled to %%, and the whole path sits inside double quotes.
  EXPECT_TRUE(text.contains(QStringLiteral("Exec=\"") + dir.path() +
                            QStringLiteral("/my \\\"kiosk\\\" \\$HOME/vekta%%1\"\n")))
      << text.toStdString();

  menu->edAutoStart->setChecked(false);
  menu->SaveSettings();
  // Unticking removes the entry, and the setting is still saved as False.
  EXPECT_FALSE(autostart().exists());
  EXPECT_TRUE(ini().contains(QStringLiteral("autostart=False\r\n")));
}

TEST_F(ServiceMenu, AnAutostartEntryThatCannotBeWrittenIsReportedAndTheSaveGoesOn) {
  QFile blocker(dir.filePath(QStringLiteral("file")));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  // The autostart folder would have to be created under a regular file, which cannot succeed.
  ctx.autostartFolder = blocker.fileName() + QStringLiteral("/autostart");  // under a file
  auto menu = openMenu();
  menu->edPort->setText(QStringLiteral("2"));
  menu->edAutoStart->setChecked(true);
  QString shown;
  // Answers the next question dialog once it is shown. The dialog opens inside SaveSettings, and
  // Yes dismisses it so the save goes on.
  whenShown<TfmYNCQuestion>([&](TfmYNCQuestion* q) {
    shown = q->txt;
    q->btYesClick();
  });
  menu->SaveSettings();
  // The entry is a desktop file here: no registry, no administrator.
  EXPECT_EQ(shown, QStringLiteral("Не удалось записать автозапуск приложения.\r\n"
                                  "Проверьте права на папку автозапуска."));
  // The settings file is still written after the autostart failure.
  EXPECT_TRUE(ini().contains(QStringLiteral("port=2\r\n")));
}

// A folder stands in the settings file's place. The technician at the menu
// is told; the values apply all the same, and nothing is raised past the menu.
TEST_F(ServiceMenu, ASettingsFileThatCannotBeWrittenIsShownAndTheValuesApply) {
  // A folder at the settings file's path makes writing the file fail.
  ASSERT_TRUE(QDir().mkdir(ss.IniFileName));
  auto menu = openMenu();
  menu->edPort->setText(QStringLiteral("4100"));
  menu->edLogin->setText(QStringLiteral("kiosk9"));
  QString shown;
  whenShown<TfmYNCQuestion>([&](TfmYNCQuestion* q) {
    shown = q->txt;
    q->btYesClick();
  });
  ASSERT_NO_THROW(menu->btOKClick());
  EXPECT_EQ(menu->result(), QDialog::Accepted);
  EXPECT_TRUE(shown.startsWith(QStringLiteral("Не удалось сохранить настройки: ")))
      << shown.toStdString();
  EXPECT_TRUE(shown.contains(ss.IniFileName)) << shown.toStdString();
  // The failed write does not undo the values: they are in the store's memory and applied to the
  // client.
  EXPECT_EQ(readText(ss, SettingsKeys::login), QStringLiteral("kiosk9"));
  EXPECT_EQ(client.login(), QStringLiteral("kiosk9"));
  EXPECT_EQ(client.port(), 4100);
}

TEST_F(ServiceMenu, CancelWithChangesAsksWhetherToSave) {
  const struct {
    const char* name;
    // The button to press on the save question; the other two fields say whether the menu should
    // close and whether the file should hold the change.
    void (TfmYNCQuestion::*answer)();
    bool closed, saved;
  } cases[] = {{"yes", &TfmYNCQuestion::btYesClick, true, true},
               {"no", &TfmYNCQuestion::btNoClick, true, false},
               {"cancel", &TfmYNCQuestion::btCancelClick, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed for each case, so its content reflects only this case's answer.
    QFile::remove(ss.IniFileName);
    // A valid port, so answering Yes can save without the port error.
    writeText(ss, SettingsKeys::port, QStringLiteral("3"));
    writeBool(ss, SettingsKeys::BringToFront, false);
    auto menu = openMenu();
    // BringToFront is the only change, and it is what the saved file is checked for.
    menu->edBringToFront->setChecked(true);
    QString question;
    whenShown<TfmYNCQuestion>([&](TfmYNCQuestion* q) {
      question = q->txt;
      (q->*c.answer)();
    });
    menu->btCancelClick();
    EXPECT_EQ(question, QStringLiteral("Сохранить изменения?"));
    EXPECT_EQ(menu->isVisible(), !c.closed);
    EXPECT_EQ(ini().contains(QStringLiteral("BringToFront=True")), c.saved);
    menu->data_changed = false;
  }

  // Without changes the menu closes without a question.
  auto menu = openMenu();
  menu->btCancelClick();
  EXPECT_FALSE(menu->isVisible());
  // Closing without changes ends the dialog with result code 2.
  EXPECT_EQ(menu->result(), 2);
}

// The exit with unsaved changes asks the save question too. Отмена there
// keeps the menu open and calls the exit off: the next close, by OK or by
// Отмена, must not end the program.
TEST_F(ServiceMenu, TheExitFollowsTheAnswerToTheSaveQuestion) {
  const struct {
    const char* name;
    void (TfmYNCQuestion::*answer)();
    bool exits;
    void (TfmSettings::*thenClose)();
  } cases[] = {
      {"yes", &TfmYNCQuestion::btYesClick, true, nullptr},
      {"no", &TfmYNCQuestion::btNoClick, true, nullptr},
      {"cancel, then OK", &TfmYNCQuestion::btCancelClick, false, &TfmSettings::btOKClick},
      {"cancel, then Отмена", &TfmYNCQuestion::btCancelClick, false, &TfmSettings::btCancelClick}};
  // A valid port, so the Yes answer and the later OK can save.
  writeText(ss, SettingsKeys::port, QStringLiteral("3"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto menu = openMenu();
    // Flipped from whatever the menu shows, so there is always a change to ask about.
    menu->edBringToFront->setChecked(!menu->edBringToFront->isChecked());
    whenShown<TfmYNCQuestion>([&](TfmYNCQuestion* q) { (q->*c.answer)(); });
    menu->btCloseApplicationMouseDown();
    EXPECT_EQ(menu->isVisible(), !c.exits);
    // Yes and No both close the menu with close_application set; Отмена leaves the menu open and
    // the flag clear.
    EXPECT_EQ(menu->close_application, c.exits);
    if (!c.thenClose) continue;
    // OK saves the changes; Отмена asks again, and this time they go.
    if (c.thenClose == &TfmSettings::btCancelClick)
      whenShown<TfmYNCQuestion>([](TfmYNCQuestion* q) { q->btNoClick(); });
    ((*menu).*c.thenClose)();
    // The later close shuts the menu but leaves close_application false, because the exit was
    // called off.
    EXPECT_FALSE(menu->isVisible());
    EXPECT_FALSE(menu->close_application);
  }
}

TEST_F(ServiceMenu, StoredValuesThatFitNoControlStillOpenTheMenu) {
  writeText(ss, SettingsKeys::pos_terminal_location, QStringLiteral("сбоку"));
  // A stored password that does not decode leaves the password field empty instead of stopping the
  // menu from opening.
  writeText(ss, SettingsKeys::password, QStringLiteral("not hex"));
  writeText(ss, SettingsKeys::port, QStringLiteral("4"));
  auto menu = openMenu();
  // A stored location that matches no entry leaves the combo box with no choice (-1).
  EXPECT_EQ(menu->edPosTerminalLocation->currentIndex(), -1);
  EXPECT_TRUE(menu->edPassword->text().isEmpty());
  menu->edLogin->setText(QStringLiteral("x"));
  menu->btOKClick();
  // An empty stored line and no line at all are both accepted as storing empty text.
  EXPECT_TRUE(ini().contains(QStringLiteral("pos_terminal_location=\r\n")) ||
              !ini().contains(QStringLiteral("pos_terminal_location")))
      << "no choice stores empty text";
  EXPECT_EQ(readText(ss, SettingsKeys::pos_terminal_location), QString());
}

TEST_F(ServiceMenu, ReloadAsksOnlyWhenTheConnectionFieldsChanged) {
  writeText(ss, SettingsKeys::port, QStringLiteral("5"));
  writeText(ss, SettingsKeys::login, QStringLiteral("a"));
  auto menu = openMenu();
  QStringList messages;
  // Arms a one-shot handler for the next question dialog that records its text and answers Yes.
  const auto answerInfo = [&] {
    whenShown<TfmYNCQuestion>([&](TfmYNCQuestion* q) {
      messages << q->txt;
      q->btYesClick();
    });
  };
  answerInfo();
  // With no changed connection fields only the confirmation appears, after the reload.
  menu->btRefreshConfigMouseDown();
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(messages, QStringList{QStringLiteral("Конфигурация обновлена.")});

  // A changed login is saved first, after the confirmation.
  messages.clear();
  menu->edLogin->setText(QStringLiteral("b"));
  // The first dialog asks about saving. Its handler arms answerInfo before pressing Yes, so the
  // confirmation dialog that follows the save and the reload is answered as well.
  whenShown<TfmYNCQuestion>([&](TfmYNCQuestion* q) {
    messages << q->txt;
    answerInfo();
    q->btYesClick();
  });
  menu->btRefreshConfigMouseDown();
  EXPECT_EQ(refreshes, 2);
  EXPECT_EQ(messages, (QStringList{QStringLiteral("Изменения будут сохранены."),
                                   QStringLiteral("Конфигурация обновлена.")}));
  EXPECT_TRUE(ini().contains(QStringLiteral("login=b\r\n")));

  // Declined: nothing is reloaded or saved.
  menu->edLogin->setText(QStringLiteral("c"));
  // Cancel on the save question stops everything: the count stays at 2 and the stored login stays
  // "b".
  whenShown<TfmYNCQuestion>([](TfmYNCQuestion* q) { q->btCancelClick(); });
  menu->btRefreshConfigMouseDown();
  EXPECT_EQ(refreshes, 2);
  EXPECT_EQ(readText(ss, SettingsKeys::login), QStringLiteral("b"));
  menu->data_changed = false;
}

TEST_F(ServiceMenu, AuditButtonsAndTheProgramsEnd) {
  auto menu = openMenu();
  QStringList messages;
  whenShown<TfmYNCQuestion>([&](TfmYNCQuestion* q) {
    messages << q->txt;
    q->btYesClick();
  });
  menu->btAuditMouseDown();
  whenShown<TfmYNCQuestion>([&](TfmYNCQuestion* q) {
    messages << q->txt;
    q->btYesClick();
  });
  menu->btLoadingMouseDown();
  // Each button calls makeAudit with its own kind, in the order pressed, and then confirms with
  // its own message.
  EXPECT_EQ(audits, (std::vector<int>{2, 5}));
  EXPECT_EQ(messages.size(), 2);
  EXPECT_EQ(messages.value(0), QStringLiteral("Аудит выполнен."));
  EXPECT_EQ(messages.value(1), QStringLiteral("Аудит при загрузке выполнен."));

  // With no changes, the close button ends the menu with close_application set and asks nothing.
  menu->btCloseApplicationMouseDown();
  EXPECT_TRUE(menu->close_application);
  EXPECT_FALSE(menu->isVisible());
}

TEST_F(ServiceMenu, OperatorFormNeedsItsProgramAndAWorkingLogin) {
  // Without the operator client nothing opens.
  auto menu = openMenu();
  try {
    // bin/kelto does not exist in the temporary folder, so the button throws before any form
    // opens.
    menu->btOperatorFormClick();
    ADD_FAILURE() << "opened";
  } catch (const std::exception& e) {
    EXPECT_EQ(exceptionMessage(e), QStringLiteral("Файл \"") +
                                       dir.filePath(QStringLiteral("bin/kelto")) +
                                       QStringLiteral("\" не найден."));
  }

  // A back office kept in a database file in the test's folder; its port is known only after
  // start().
  sim::BackofficeSim office(dir.filePath(QStringLiteral("office.db")));
  office.start();
  client.setHost(QStringLiteral("127.0.0.1"));
  client.setPort(office.port());
  client.setServerType(QStringLiteral("DR"));
  // The operator login is read from the store and prefilled in the form.
  writeText(ss, SettingsKeys::kelto_login, QStringLiteral("demo"));

  TOperatorFormContext octx{&ss, &client, 17, dir.filePath(QStringLiteral("bin/kelto")),
                            ctx.makeAudit};
  TfmRunOperatorForm form(octx);
  EXPECT_EQ(form.edLogin->text(), QStringLiteral("demo"));
  EXPECT_TRUE(form.edAudit->isChecked()) << "the audit is made by default";
  form.edPassword->setText(QStringLiteral("wrong"));
  // A wrong password throws: nothing is started and no audit is made.
  EXPECT_ANY_THROW(form.btOKClick());
  EXPECT_TRUE(hooks.starts.empty());
  EXPECT_TRUE(audits.empty());

  form.edPassword->setText(QStringLiteral("demo"));
  form.edAudit->setChecked(false);
  form.btOKClick();
  EXPECT_EQ(form.result(), QDialog::Accepted);
  ASSERT_EQ(hooks.starts.size(), 1u);
  EXPECT_EQ(hooks.starts[0].program, dir.filePath(QStringLiteral("bin/kelto")));
  // The arguments run login, password, host, port, then the fixed word "newOperatorForm" and the
  // number given in the context.
  EXPECT_EQ(hooks.starts[0].arguments,
            (QStringList{QStringLiteral("demo"), QStringLiteral("demo"),
                         QStringLiteral("127.0.0.1"), QString::number(office.port()),
                         QStringLiteral("newOperatorForm"), QStringLiteral("17")}));
  EXPECT_TRUE(audits.empty()) << "unticked: no audit";
  EXPECT_EQ(readText(ss, SettingsKeys::kelto_login), QStringLiteral("demo"));
  EXPECT_FALSE(readBool(ss, SettingsKeys::kelto_make_audit));
  // The operator login and the audit choice are stored in memory only; the settings file is still
  // not written.
  EXPECT_FALSE(QFile::exists(ss.IniFileName)) << "kept in memory until the next save";
  EXPECT_TRUE(client.login().isEmpty()) << "the main client keeps its own login";

  // Stops the back office started above.
  office.stop();
}
