// A form or the kiosk itself created without something it needs stops at
// once with the name of what is missing, instead of showing a button or a
// tap that does nothing.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "kiosk/forms/CoffeeDialogs.h"
#include "kiosk/forms/Expectation.h"
#include "kiosk/main/KioskHooks.h"
#include "kiosk/main/Main.h"
#include "kiosk/forms/OperatorForm.h"
#include "kiosk/forms/Settings.h"
#include "kiosk/config/SettingsStorage.h"
#include "tests/support/KioskHooksStub.h"

namespace {

// Every callback is a no-op, so a case can null exactly one and that one is the only gap; SS
// points at the caller's storage, which must outlive the context.
TServiceMenuContext menuContext(TSettingsStorage& ss) {
  TServiceMenuContext c;
  c.SS = &ss;
  c.setBringToFront = [](bool) {};
  c.refreshConfig = [] {};
  c.makeAudit = [](int) {};
  c.log = [](const QString&) {};
  return c;
}

// Both callbacks are set, so the boiler rows can each null one of them and leave the other wired.
TServiceMenuAccess serviceAccess() {
  return {[] { return false; }, [] {}};
}

}  // namespace

TEST(Wiring, AMissingPieceStopsWithItsName) {
  QTemporaryDir runtime;
  qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
  TSettingsStorage ss;
  // The first three rows run without hooks, so the sale-screen check must come before any other.
  // The later rows install hooks so that the one nulled callback is all that is missing.
  const struct {
    const char* name;
    bool hooks;  // the sale screens installed
    std::function<void()> create;
    const char* missing;  // in the message
  } cases[] = {
      {"kiosk without sale screens", false, [] { TfmMain form; }, "экраны продажи"},
      {"home screen without sale screens", false, [] { TfmExpectation home; }, "экраны продажи"},
      {"operator form without sale screens", false,
       [] {
         // makeAudit is set here so that the missing sale screens are this row's only gap, not the
         // audit as well.
         TOperatorFormContext c;
         c.makeAudit = [](int) {};
         TfmRunOperatorForm form(c);
       },
       "экраны продажи"},
      {"operator form without its audit", true,
       [] { TfmRunOperatorForm form{TOperatorFormContext()}; }, "makeAudit"},
      {"service menu without its audit", true,
       [&ss] {
         TServiceMenuContext c = menuContext(ss);
         c.makeAudit = nullptr;
         TfmSettings menu(c);
       },
       "makeAudit"},
      {"service menu without its reload", true,
       [&ss] {
         TServiceMenuContext c = menuContext(ss);
         c.refreshConfig = nullptr;
         TfmSettings menu(c);
       },
       "refreshConfig"},
      {"service menu without its log", true,
       [&ss] {
         TServiceMenuContext c = menuContext(ss);
         c.log = nullptr;
         TfmSettings menu(c);
       },
       "log"},
      {"boiler dialog without the service menu", true,
       [] {
         TServiceMenuAccess s = serviceAccess();
         s.showSettings = nullptr;
         TfmBoilerInfill dialog(TCoffeeDialogContext(), s);
       },
       "showSettings"},
      {"boiler dialog without the program's close", true,
       [] {
         TServiceMenuAccess s = serviceAccess();
         s.closeProgram = nullptr;
         TfmBoilerInfill dialog(TCoffeeDialogContext(), s);
       },
       "closeProgram"},
  };
  // The hooks are made inside each pass and go at its end, so a row with hooks false never sees
  // hooks left by an earlier row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<testkit::StubKioskHooks> hooks;
    if (c.hooks) hooks = std::make_unique<testkit::StubKioskHooks>();
    try {
      // If the constructor returns, the row fails. An exception other than EWiring leaves the loop
      // and fails the whole test.
      c.create();
      ADD_FAILURE() << "created";
    } catch (const EWiring& e) {
      EXPECT_TRUE(e.message().contains(QString::fromUtf8(c.missing))) << e.what();
    }
  }
  // The first row builds TfmMain without hooks. The global must still be null after its
  // constructor threw.
  EXPECT_EQ(fmMain, nullptr) << "a kiosk that did not start leaves no main form behind";

  // With everything wired the same forms are made.
  testkit::StubKioskHooks hooks;
  // With hooks and every callback present, the same constructors must not throw. This shows the
  // failures above came from the missing piece alone.
  TfmSettings menu(menuContext(ss));
  TfmBoilerInfill dialog(TCoffeeDialogContext(), serviceAccess());
  qunsetenv("XDG_RUNTIME_DIR");
}
