// A stand-in for the kiosk program in the restart tests. Copied into a
// temporary folder as "vekta" with its successor as "vekta.new", it swaps
// the files and restarts exactly as the kiosk does after an update, through
// the watcher. It answers the update's own arguments and takes part in the
// trial as the kiosk does (runUpdateCommand first of all).
//
// Started with the after-update argument, or with VEKTA_PROBE_MODE=run (a
// start as at the machine's start), it runs as a kiosk: its "main window"
// gives the trial sign, its "home screen" shows at once, and its event loop
// runs until no trial is left; then it writes the file it runs from into the
// report file named by VEKTA_PROBE_REPORT, with the report of an update put
// back on a second line when there is one, and ends. A copy whose file ends
// in kEndsAtOnce ends at once instead, as a program that cannot start.
// With VEKTA_PROBE_MODE=home-after-install its home screen shows between
// the swap and the restart, as when the worker installs an update before
// the kiosk's home screen.

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QTimer>

#include "kiosk/main/KioskHooks.h"
#include "kiosk/update/RefusedUpdates.h"
#include "kiosk/update/SoftwareUpdate.h"
#include "kiosk/update/UpdateTrialSign.h"
#include "kiosk/update/UpdateWatch.h"
#include "platform/AppPaths.h"

namespace {

constexpr char kEndsAtOnce[] = "\nends at once";
// The longest it runs while waiting for the trial's verdict.
constexpr int kLongestRunMs = 60'000;

int report(const QString& text) {
  QFile f(qEnvironmentVariable("VEKTA_PROBE_REPORT"));
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 3;
  f.write(text.toUtf8());
  return 0;
}

// Only the real program starter is used; the probe has no screens.
struct TProbeHooks : IKioskHooks {
  int openCart(bool) override { return 0; }
  void openReviseTotals() override {}
  std::optional<TProduct> openBarcodeKeypad() override { return std::nullopt; }
};

int runAsKiosk(QCoreApplication& app) {
  QFile self(QStringLiteral("/proc/self/exe"));
  if (self.open(QIODevice::ReadOnly) && self.readAll().endsWith(kEndsAtOnce)) return 1;
  const QString program = plat::programFilePath();
  new TUpdateTrialSign(&app, program);
  updateTrialHomeScreenShown(program);
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, &app, [&] {
    if (!programOnTrial(program)) app.quit();
  });
  look.start(20);
  QTimer::singleShot(kLongestRunMs, &app, [&] { app.exit(4); });
  if (programOnTrial(program) && app.exec() != 0) return 4;
  QString text = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
  const QString putBack = TRefusedUpdates(updateRefusedPath(program)).takeReport();
  if (!putBack.isEmpty()) text += u'\n' + putBack;
  return report(text);
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto code = runUpdateCommand(argc, argv)) return *code;
  QCoreApplication app(argc, argv);
  if (QCoreApplication::arguments().contains(QLatin1String(kAfterUpdateArgument)) ||
      qEnvironmentVariable("VEKTA_PROBE_MODE") == QLatin1String("run"))
    return runAsKiosk(app);
  QString error;
  if (!installProgramUpdate(plat::programFilePath(), &error))
    return report(QStringLiteral("not installed: ") + error);
  if (qEnvironmentVariable("VEKTA_PROBE_MODE") == QLatin1String("home-after-install"))
    updateTrialHomeScreenShown(plat::programFilePath());
  TProbeHooks hooks;
  return startInstalledProgram(hooks) ? 0 : report(QStringLiteral("not started"));
}
