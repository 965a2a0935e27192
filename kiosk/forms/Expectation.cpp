/*
 * Runs the kiosk's home screen and the timed work that belongs to it. The plain functions and the
 * two schedule classes at the top decide, from times and flags passed in, when the configuration
 * is reloaded, when the card terminal's totals are reconciled, what the clock and the notice show,
 * and where the bars and invitation lines go. The form connects them to its timers and to the
 * global fmMain. One timer ticks the refresher and the reconciliation; others keep the clock, the
 * card notice, the screensaver and the restart into an updated program, and several act only while
 * the home screen or the screensaver is the top modal window. Every close passes through done,
 * which asks for the service password unless that was already settled.
 */
#include "kiosk/forms/Expectation.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "backoffice/JClient.h"
#include "kiosk/workers/BackgroundThreads.h"
#include "kiosk/widgets/Common.h"
#include "kiosk/ledger/EventSink.h"
#include "kiosk/main/KioskHooks.h"
#include "kiosk/widgets/Pictures.h"
#include "kiosk/forms/Screensaver.h"
#include "kiosk/forms/ServicePassword.h"
#include "kiosk/update/SoftwareUpdate.h"
#include "kiosk/widgets/TouchButton.h"
#include "kiosk/update/UpdateTrialSign.h"
#include "platform/AppPaths.h"
#include "platform/Clock.h"
#include "platform/Common.h"

TfmExpectation* fmExpectation = nullptr;

// --- plain logic -------------------------------------------------------------

bool TConfigRefreshSchedule::isDue(int64_t nowMs, bool requested) const {
  // An explicit request always wins. After a failure only the back-off delay counts; otherwise a
  // load that never succeeded is due at once.
  if (requested) return true;
  if (retryDelay_ > 0) return nowMs - lastFailure_ >= retryDelay_;
  return !lastSuccess_ || nowMs - *lastSuccess_ >= kRefreshIntervalMs;
}

void TConfigRefreshSchedule::succeeded(int64_t nowMs) {
  lastSuccess_ = nowMs;
  retryDelay_ = 0;
}

void TConfigRefreshSchedule::failed(int64_t nowMs) {
  lastFailure_ = nowMs;
  // Back-off doubles from kFirstRetryMs and stops at kMaxRetryMs (the first delay, twice it, four
  // times it, and so on); succeeded resets it to zero.
  retryDelay_ = retryDelay_ == 0 ? kFirstRetryMs : std::min(retryDelay_ * 2, kMaxRetryMs);
}

void TConfigRefresher::start(int64_t nowMs, const QDateTime& nowDt) {
  // No valid load time means no known load, so the schedule starts afresh.
  lastSeenLoadDt_ = lastLoadDt ? lastLoadDt() : QDateTime();
  if (!lastSeenLoadDt_.isValid()) {
    schedule_ = TConfigRefreshSchedule();
    return;
  }
  // The load's age in wall-clock time, taken once; from here on only the
  // monotonic clock counts, so a clock set back cannot hold the reload off.
  const int64_t age = std::max<int64_t>(0, lastSeenLoadDt_.msecsTo(nowDt));
  // The schedule is seeded with the monotonic time the load would have had: a load 10 minutes old
  // at nowMs 5,000,000 gives 4,400,000.
  schedule_ = TConfigRefreshSchedule(nowMs - age);
}

bool TConfigRefresher::tick(int64_t nowMs, bool& requested) {
  // Only one refresh runs at a time; ended clears running_.
  if (running_) return false;
  const QDateTime seen = lastLoadDt ? lastLoadDt() : QDateTime();
  // A load made elsewhere, such as from the service menu, changes the load time. It counts as a
  // success, so this timer's own reload waits a full interval.
  if (seen != lastSeenLoadDt_) {
    lastSeenLoadDt_ = seen;
    if (seen.isValid()) schedule_.succeeded(nowMs);
  }
  if (!schedule_.isDue(nowMs, requested)) return false;
  running_ = true;
  bool started = false;
  try {
    // startRefresh gets ended as its completion and returns whether a load began; an empty
    // startRefresh counts as not begun.
    started = startRefresh && startRefresh([this](std::exception_ptr error) { ended(error); });
  } catch (...) {
    // Whatever failed, the tick must go on: the timer restarts after it.
    if (running_) ended(std::current_exception());
    started = true;
  }
  if (!started) {
    // Another load runs (the service menu's): the request waits for it.
    running_ = false;
    return false;
  }
  // Only a refresh that actually began consumes the request; the caller's flag is cleared through
  // the reference.
  requested = false;
  return true;
}

void TConfigRefresher::ended(std::exception_ptr error) {
  running_ = false;
  if (!error) {
    schedule_.succeeded(plat::clock().nowMs());
  } else {
    schedule_.failed(plat::clock().nowMs());
    QString message = QStringLiteral("Неизвестная ошибка.");
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      message = exceptionMessage(e);
    } catch (...) {
    }
    if (reportError) reportError(refreshErrorText(message));
  }
  // Read again after the load, so the next tick does not take this load's own time for an outside
  // load.
  lastSeenLoadDt_ = lastLoadDt ? lastLoadDt() : QDateTime();
  if (finished) finished();
}

QString refreshErrorText(const QString& message) {
  return QStringLiteral("Ошибка обновления конфигурации (") + message + QStringLiteral(").");
}

bool reviseTotalsDue(TPOSType pos_type, const QDateTime& last_revise_totals_dt,
                     const QDateTime& now) {
  // Only a ptSber terminal reconciles. It is due when it was never done, when the recorded time
  // lies in the future, or when it is at least 43200 seconds (twelve hours) old.
  if (pos_type != ptSber) return false;
  return !last_revise_totals_dt.isValid() || last_revise_totals_dt > now ||
         last_revise_totals_dt.secsTo(now) >= 43200;
}

void TReviseTotalsSchedule::start(const QDateTime& last_revise_totals_dt, const QDateTime& nowDt,
                                  int64_t nowMs) {
  seenDt_ = last_revise_totals_dt;
  // As with the refresher, the wall-clock age is turned into a monotonic time once; a due or
  // unknown time leaves no last run, so the first check is due.
  if (reviseTotalsDue(ptSber, last_revise_totals_dt, nowDt))
    lastMs_.reset();
  else
    lastMs_ = nowMs - last_revise_totals_dt.msecsTo(nowDt);
}

bool TReviseTotalsSchedule::isDue(TPOSType pos_type, const QDateTime& last_revise_totals_dt,
                                  int64_t nowMs) {
  // A new recorded time means a reconciliation just ran, wherever it was started, and the interval
  // then counts from now.
  if (last_revise_totals_dt != seenDt_) {
    seenDt_ = last_revise_totals_dt;
    if (last_revise_totals_dt.isValid()) lastMs_ = nowMs;
  }
  if (pos_type != ptSber) return false;
  return !lastMs_ || nowMs - *lastMs_ >= kIntervalMs;
}

QString clockText(const QTime& time) {
  return time.toString(QStringLiteral("hh:mm"));
}

QString dateText(const QDate& date) {
  return DayOfWeekName(date.dayOfWeek()) + QStringLiteral(", ") + QString::number(date.day()) +
         QLatin1Char(' ') + MonthNameGenitive(date.month());
}

bool cardNoticeShown(TPOSType pos_type, const QTime& time) {
  if (pos_type != ptNone) return false;
  // Shown only for pos_type ptNone. Rounded to whole seconds, the notice is on for three seconds
  // and off for three: 10:00:01 is second 36001, remainder 1, so it is shown; 10:00:04 gives 4, so
  // it is hidden.
  const auto seconds = std::llround(time.msecsSinceStartOfDay() / 1000.0);
  return seconds % 6 < 3;
}

// A zero delay, a zero period or an empty file list switches the screensaver off.
bool screensaverEnabled(int wallpaper_delay, int wallpaper_period, const QStringList& files) {
  return wallpaper_delay > 0 && wallpaper_period > 0 && !files.isEmpty();
}

TBottomBarLayout layoutBottomBar(double W, double barHeight, bool drinkVisible,
                                 bool barcodeVisible) {
  TBottomBarLayout out;
  // The bar is hidden when neither button is shown; buttons take two thirds of its height, centred
  // vertically.
  out.visible = drinkVisible || barcodeVisible;
  if (!out.visible) return out;
  const double h = barHeight * 2 / 3;
  const double y = (barHeight - h) / 2;
  // With one button it gets half the width, centred: with W 1080 and a 300-high bar it sits at x
  // 270, y 50, and measures 540 by 200.
  if (drinkVisible != barcodeVisible) {
    const QRectF one((W - W / 2) / 2, y, W / 2, h);
    (drinkVisible ? out.drink : out.barcode) = one;
    return out;
  }
  // Equal gaps left, between and right.
  const double w = W * 4 / 9;
  // Two buttons of four ninths each leave one ninth for three gaps: W 1080 gives width 480, gaps
  // of 40 and the barcode button at x 560.
  const double gap = (W - 2 * w) / 3;
  out.drink = QRectF(gap, y, w, h);
  out.barcode = QRectF(W - w - gap, y, w, h);
  return out;
}

TInvitationLayout layoutInvitation(double usableHeight, double topHeight, double bottomHeight,
                                   double lineHeight, bool hasDrinks) {
  TInvitationLayout out;
  out.lb4Visible = hasDrinks;
  const int lines = hasDrinks ? 4 : 3;
  out.lb3Text =
      hasDrinks ? QStringLiteral("на упаковке товара или") : QStringLiteral("на упаковке товара");
  // The free height is split into one more gap than there are lines: a usable height of 1800, a
  // top of 120, a bottom of 360 and four 60-high lines give gaps of 216 and tops of 336, 612, 888
  // and 1164.
  const double g = (usableHeight - topHeight - bottomHeight - lines * lineHeight) / (lines + 1);
  double top = topHeight + g;
  for (int i = 0; i < lines; ++i) {
    out.tops[i] = top;
    top += lineHeight + g;
  }
  return out;
}

// --- the form ----------------------------------------------------------------

namespace {

const QColor kFormColor(0xE0, 0xE0, 0xE0);
const QColor kBarColor(0xDE, 0xB8, 0x87);     // burlywood
const QColor kButtonText(0xB8, 0x86, 0x0B);   // dark goldenrod
const QColor kNoticeColor(0xFF, 0x7F, 0x50);  // coral

QLabel* makeLabel(const QString& text, const QColor& color, double points, bool bold,
                  QWidget* parent, const char* name) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QLatin1String(name));
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(false);
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, color);
  l->setPalette(pal);
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setPointSizeF(points);
  f.setBold(bold);
  l->setFont(f);
  l->adjustSize();
  return l;
}

QTimer* makeTimer(QObject* parent, int intervalMs, const char* name) {
  auto* t = new QTimer(parent);
  t->setObjectName(QLatin1String(name));
  t->setInterval(intervalMs);
  return t;
}

TTouchButton* makeButton(const QString& text, TPicture picture, QWidget* parent, const char* name) {
  auto* b = new TTouchButton(text, parent);
  b->setObjectName(QLatin1String(name));
  QLabel* l = b->label();
  l->setTextFormat(Qt::PlainText);
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, kButtonText);
  l->setPalette(pal);
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setPointSizeF(25);
  f.setBold(true);
  l->setFont(f);
  b->setPicture(picture);
  return b;
}

}  // namespace

// hooks_ is taken once from kioskHooks and serves the cart, the keypad, the reconciliation and the
// restart.
TfmExpectation::TfmExpectation(QWidget* parent) : QDialog(parent), hooks_(kioskHooks()) {
  setObjectName(QStringLiteral("fmExpectation"));
  setWindowTitle(QStringLiteral("Главная страница"));
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, kFormColor);
  setPalette(pal);

  lb1 = makeLabel(QStringLiteral("Пожалуйста, "), Qt::gray, 40, false, this, "lb1");
  lb2 = makeLabel(QStringLiteral("отсканируйте штрих-код"), Qt::black, 40, false, this, "lb2");
  lb3 = makeLabel(QStringLiteral("на упаковке товара или"), Qt::gray, 40, false, this, "lb3");
  pnTop = new TRectangle(this);
  pnTop->setObjectName(QStringLiteral("pnTop"));
  pnTop->setFillColor(kBarColor);
  pnTop->setStroke(Qt::gray, 1, Qt::BottomEdge);
  pnBottom = new TRectangle(this);
  pnBottom->setObjectName(QStringLiteral("pnBottom"));
  pnBottom->setFillColor(kBarColor);
  pnBottom->setStroke(Qt::gray, 1, Qt::TopEdge);
  lbCurrentTime = makeLabel(QStringLiteral("00:00"), Qt::white, 40, true, pnTop, "lbCurrentTime");
  lbCurrentDate =
      makeLabel(QStringLiteral("Суббота, 5 сентября"), Qt::white, 30, true, pnTop, "lbCurrentDate");
  lb4 = makeLabel(QStringLiteral("выберите напиток"), Qt::black, 40, false, this, "lb4");
  tmCurrentTime = makeTimer(this, 1000, "tmCurrentTime");
  btDrink = makeButton(QStringLiteral("Выбрать напиток"), cupPicture, pnBottom, "btDrink");
  tmReopenApplication = makeTimer(this, 5000, "tmReopenApplication");
  tmRefreshConfig = makeTimer(this, kRefreshTickMs, "tmRefreshConfig");
  pnSerialNumber = new TRectangle(this);
  pnSerialNumber->setObjectName(QStringLiteral("pnSerialNumber"));
  pnSerialNumber->setFillColor(Qt::black);
  lbSerialNumber = makeLabel(QString(), Qt::darkGray, 15, false, pnSerialNumber, "lbSerialNumber");
  lbSupportPhone = makeLabel(QString(), Qt::darkGray, 15, false, pnSerialNumber, "lbSupportPhone");
  tmWallpaper = makeTimer(this, 0, "tmWallpaper");
  tmError = makeTimer(this, 1000, "tmError");
  lbError = makeLabel(QString(), kNoticeColor, 15, false, pnSerialNumber, "lbError");
  btBarcode = makeButton(QStringLiteral("Ввести штрих-код"), keypadPicture, pnBottom, "btBarcode");

  connect(tmCurrentTime, &QTimer::timeout, this, &TfmExpectation::tmCurrentTimeTimer);
  connect(tmError, &QTimer::timeout, this, &TfmExpectation::tmErrorTimer);
  connect(tmRefreshConfig, &QTimer::timeout, this, &TfmExpectation::tmRefreshConfigTimer);
  connect(tmWallpaper, &QTimer::timeout, this, &TfmExpectation::tmWallpaperTimer);
  connect(tmReopenApplication, &QTimer::timeout, this, &TfmExpectation::tmReopenApplicationTimer);
  connect(btBarcode, &TRectangle::mouseDown, this, &TfmExpectation::btBarcodeMouseDown);
  connect(btDrink, &TRectangle::mouseDown, this, &TfmExpectation::btDrinkMouseDown);
  lbCurrentTime->installEventFilter(this);
  tmCurrentTime->start();
  tmError->start();

  // The load ends later, on the main thread; this screen may be gone by then.
  refresher_.startRefresh = [self = QPointer<TfmExpectation>(this)](TConfigRefresher::Done done) {
    if (!fmMain) return false;
    return fmMain->startConfigRefresh([self, done](std::exception_ptr error) {
      if (self) done(error);
    });
  };
  // After every load, successful or failed, the layout follows the configuration as it now stands.
  refresher_.finished = [this] { updateControlLocations(); };
  // The load time is read from fmMain at each use; without a main form it is invalid.
  refresher_.lastLoadDt = [] { return fmMain ? fmMain->last_refresh_config_dt : QDateTime(); };
  refresher_.reportError = [](const QString& text) {
    if (!fmMain) return;
    fmMain->log(text);
    if (fmMain->logThread) fmMain->logThread->add(1, text);
  };
  // Seeded from the current load time, so the schedule counts from that load rather than from this
  // screen's creation.
  refresher_.start(plat::clock().nowMs(), QDateTime::currentDateTime());
  if (fmMain)
    reviseTotals_.start(fmMain->last_revise_totals_dt, QDateTime::currentDateTime(),
                        plat::clock().nowMs());

  FitFormToMainForm(this);
  // The footer is a fixed 48 pixels tall along the bottom edge; updateControlLocations reads its
  // height.
  pnSerialNumber->setGeometry(0, height() - 48, width(), 48);
  FormCreate();
  // Registered once the layout is done; the destructor clears it only while it still points here.
  fmExpectation = this;
}

TfmExpectation::~TfmExpectation() {
  if (fmExpectation == this) fmExpectation = nullptr;
}

void TfmExpectation::FormCreate() {
  isFirstControlLocationsUpdate = true;
  tmCurrentTimeTimer();
  updateControlLocations();
  lbError->hide();
  // The first check comes as soon as the screen is up: a kiosk started from
  // its cache tries the server at once.
  tmRefreshConfig->setInterval(10);
  tmRefreshConfig->start();
}

void TfmExpectation::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // FormShow runs on the first show only; later show events do not repeat it.
  if (shown_) return;
  shown_ = true;
  FormShow();
}

void TfmExpectation::FormShow() {
  // A program started for a trial by a watcher that gave it no socket ends
  // the trial here.
  updateTrialHomeScreenShown(plat::programFilePath());
  if (!fmMain) return;
  // Already running since the first configuration tick, as a rule.
  fmMain->startSoftwareUpdate();
  fmMain->log(QStringLiteral("Открыта главная страница: напитков %1, снеков %2")
                  .arg(fmMain->drinks.size())
                  .arg(fmMain->snacks.size()));
}

void TfmExpectation::changeEvent(QEvent* e) {
  QDialog::changeEvent(e);
  if (e->type() == QEvent::ActivationChange && isActiveWindow()) FormActivate();
}

void TfmExpectation::FormActivate() {
  // Every return to the home screen restarts the idle countdown of the
  // screensaver; touches on the background do not.
  tmWallpaper->stop();
  if (!fmMain) return;
  // Set even when the screensaver is off, converting the seconds in wallpaper_delay to
  // milliseconds.
  tmWallpaper->setInterval(fmMain->wallpaper_delay * 1000);
  if (screensaverEnabled(fmMain->wallpaper_delay, fmMain->wallpaper_period,
                         fmMain->wallpaper_files))
    tmWallpaper->start();
}

bool TfmExpectation::inFront() const {
  // The modal stack rather than window focus: a sale, a dialog or the service
  // menu is always a modal window above the home screen, also where the
  // platform reports no active window (no window manager, offscreen).
  QWidget* top = QApplication::activeModalWidget();
  // The screensaver counts as the home screen, so these timers go on while it is shown.
  return top == this || (fmWallpaper && top == fmWallpaper);
}

// --- timers ------------------------------------------------------------------

void TfmExpectation::tmCurrentTimeTimer() {
  const QDateTime now = QDateTime::currentDateTime();
  lbCurrentTime->setText(clockText(now.time()));
  lbCurrentDate->setText(dateText(now.date()));
  lbCurrentTime->adjustSize();
  lbCurrentDate->adjustSize();
  const double h = pnTop->height();
  const double margin = lbCurrentDate->height() / 4.0;
  lbCurrentTime->move(QPointF(margin, (h - lbCurrentTime->height()) / 2).toPoint());
  lbCurrentDate->move(
      QPointF(pnTop->width() - lbCurrentDate->width() - margin, (h - lbCurrentDate->height()) / 2)
          .toPoint());
}

void TfmExpectation::tmErrorTimer() {
  showCardNotice(QTime::currentTime());
}

void TfmExpectation::showCardNotice(const QTime& now) {
  const TPOSType pos = fmMain ? fmMain->pos_type : ptNone;
  if (!cardNoticeShown(pos, now)) {
    lbError->hide();
  } else {
    const QSizeF screen = ScreenSize();
    const double W = screen.width(), H = screen.height();
    // A portrait screen gives the notice three fifths of the width and a landscape one two fifths;
    // 1080 by 1920 gives 648.
    const bool portrait = H >= W;
    const double limit = portrait ? W * 3 / 5 : W * 2 / 5;
    // Fitted once for the screen's width: fitting again on every tick steps
    // the font up and back down, which lays out and repaints the footer
    // every second while the kiosk stands idle.
    if (limit != lbErrorFitLimit_) {
      lbError->setText(QStringLiteral("Оплата картой недоступна"));
      FitFontSize(lbError, limit);
      lbError->adjustSize();
      lbErrorFitLimit_ = limit;
    }
    // In portrait with the support phone shown, the notice sits a third of the serial-number
    // label's height from the top of the footer; otherwise it is centred in the footer.
    const double top = portrait && !lbSupportPhone->isHidden()
                           ? lbSerialNumber->height() / 3.0
                           : (pnSerialNumber->height() - lbError->height()) / 2.0;
    // In place of the serial number, which it replaces while shown.
    lbError->move(QPointF(lbSerialNumber->x(), top).toPoint());
    lbError->show();
  }
  // The serial number is shown exactly when the notice is not.
  lbSerialNumber->setVisible(lbError->isHidden());
}

void TfmExpectation::tmRefreshConfigTimer() {
  // Behind a modal window the tick is skipped without stopping the timer, so it retries at the
  // current interval.
  if (!inFront()) return;
  // Stopped for the tick and restarted after it, so the next tick counts from this one's end; this
  // also replaces the first 10 ms interval with kRefreshTickMs.
  tmRefreshConfig->stop();
  tmRefreshConfig->setInterval(kRefreshTickMs);
  if (fmMain) {
    // tick clears immediate_config_refresh once a refresh has begun.
    refresher_.tick(plat::clock().nowMs(), fmMain->immediate_config_refresh);
    if (reviseTotals_.isDue(fmMain->pos_type, fmMain->last_revise_totals_dt,
                            plat::clock().nowMs())) {
      // The reconciliation records its time itself; its errors never reach
      // the home screen.
      try {
        hooks_.openReviseTotals();
      } catch (...) {
      }
    }
  }
  tmRefreshConfig->start();
}

void TfmExpectation::tmWallpaperTimer() {
  if (!fmMain || !inFront()) return;
  if (!screensaverEnabled(fmMain->wallpaper_delay, fmMain->wallpaper_period,
                          fmMain->wallpaper_files))
    return;
  // The idle timer is stopped while the screensaver runs and restarted when it closes, so the
  // delay counts again from its end.
  tmWallpaper->stop();
  {
    TfmWallpaper screensaver(fmMain->wallpaper_files, fmMain->wallpaper_period,
                             fmMain->commonAppDataFolder, fmMain->logSink(), this);
    screensaver.setWindowState(Qt::WindowFullScreen);
    // While this runs, the home screen's timers still fire, and inFront lets them act with the
    // screensaver on top.
    screensaver.exec();
  }
  tmWallpaper->start();
}

void TfmExpectation::tmReopenApplicationTimer() {
  // A sale, a dialog or the service menu in front: the next tick tries again.
  if (!inFront()) return;
  tmReopenApplication->stop();
  // On failure the timer stays stopped, so the restart is not tried again.
  const bool started = startInstalledProgram(hooks_);
  if (!started) {
    if (fmMain) fmMain->log(QStringLiteral("Не удалось запустить обновлённую программу."));
    return;
  }
  // A screensaver on top is rejected, so its exec returns and the home screen can close.
  if (fmWallpaper && QApplication::activeModalWidget() == fmWallpaper) fmWallpaper->reject();
  // The update is the kiosk's own decision: no service password.
  if (fmMain) fmMain->check_password_on_exit = false;
  // done passes FormCloseQuery without the password, because the flag was just cleared.
  done(QDialog::Accepted);
}

// --- touches and keys --------------------------------------------------------

void TfmExpectation::btBarcodeMouseDown() {
  if (!fmMain) return;
  fmMain->buttonPressed(btBarcode);
  // The keypad returns a product or nothing; a product may also have been selected already.
  if (std::optional<TProduct> p = hooks_.openBarcodeKeypad()) {
    fmMain->selected_product = *p;
    fmMain->product_selected = true;
  }
  if (!fmMain->product_selected) return;
  // As for a scan: a selection the cart did not take must not linger.
  hooks_.openCart(false);
  fmMain->product_selected = false;
}

void TfmExpectation::btDrinkMouseDown() {
  if (!fmMain) return;
  fmMain->buttonPressed(btDrink);
  if (!fmMain->checkCoffeeMachineState()) return;
  hooks_.openCart(true);
  // A scan in the drink menu that the cart did not take must not linger.
  fmMain->product_selected = false;
}

void TfmExpectation::lbCurrentTimeDblClick() {
  if (!fmMain) return;
  const bool closeProgram = fmMain->showSettings();
  // The layout follows whatever the menu changed, also when the program goes on.
  updateControlLocations();
  if (!closeProgram) return;
  // The menu's exit already was behind the service password.
  fmMain->check_password_on_exit = false;
  done(QDialog::Accepted);
}

bool TfmExpectation::eventFilter(QObject* watched, QEvent* event) {
  if (watched == lbCurrentTime && event->type() == QEvent::MouseButtonDblClick) {
    lbCurrentTimeDblClick();
    // The double-click is consumed, so the label does nothing else with it.
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void TfmExpectation::keyPressEvent(QKeyEvent* e) {
  // The scanner types into whatever form is in front; its keys are read on
  // release. Escape must not close the kiosk.
  e->accept();
}

void TfmExpectation::keyReleaseEvent(QKeyEvent* e) {
  if (!fmMain) return;
  // FormKeyUp may set product_selected, which is checked right after.
  fmMain->FormKeyUp(e);
  if (fmMain->product_selected) {
    // The cart takes the scanned product; a selection it did not take must
    // not linger until the next scan.
    hooks_.openCart(false);
    fmMain->product_selected = false;
  }
}

// --- layout ------------------------------------------------------------------

void TfmExpectation::updateControlLocations() {
  const QSizeF screen = ScreenSize();
  const double W = screen.width(), H = screen.height();

  // 1.
  if (fmMain) fmMain->updateSerialNumberPanel(pnSerialNumber);
  // A hidden footer gives its height back to the screen.
  const double footerH = pnSerialNumber->isHidden() ? 0 : pnSerialNumber->height();
  const double usableH = H - footerH;

  // 2.
  FitFontSize(lbCurrentDate, W / 4);
  // The time is a quarter larger than the date: a date fitted at size 24 gives a time of size 30.
  SetFontSize(lbCurrentTime, FontSizeOf(lbCurrentDate) * 5 / 4);

  // 3.
  if (isFirstControlLocationsUpdate) {
    // The top bar's height comes from the date's height on the first layout only; later layouts
    // keep that height and follow the width.
    pnTop->setGeometry(QRectF(0, 0, W, lbCurrentDate->height() * 1.5).toRect());
    isFirstControlLocationsUpdate = false;
  } else {
    pnTop->resize(int(std::lround(W)), pnTop->height());
  }
  tmCurrentTimeTimer();

  // 4.
  const double bottomH = usableH / 5;

  // 5.
  FitFontSize(lb2, W * 2 / 3);
  // All four invitation lines share lb2's size, fitted to two thirds of the width.
  for (QLabel* l : {lb1, lb3, lb4}) SetFontSize(l, FontSizeOf(lb2));

  // 6-7.
  const bool hasDrinks = fmMain && !fmMain->drinks.empty();
  const bool barcodes = fmMain && fmMain->manual_barcodes;
  // The bottom bar takes a fifth of the height above the footer.
  const TBottomBarLayout bar = layoutBottomBar(W, bottomH, hasDrinks, barcodes);
  btDrink->setVisible(hasDrinks);
  btBarcode->setVisible(barcodes);
  pnBottom->setVisible(bar.visible);
  if (bar.visible) {
    pnBottom->setGeometry(QRectF(0, usableH - bottomH, W, bottomH).toRect());
    // The shown buttons have the same size, so one of them sets the image and font sizes for both.
    const QRectF& shown = hasDrinks ? bar.drink : bar.barcode;
    const double bh = shown.height(), bw = shown.width();
    QRectF image;
    // In landscape the picture is a square at the left with the caption in the rest; in portrait
    // the picture takes the upper half and the caption four fifths of the width.
    if (H < W) {
      image = QRectF(0, 0, bh, bh);
      FitFontSize(btBarcode->label(), bw - 2 * bh);
    } else {
      image = QRectF(0, 0, bw, bh / 2);
      FitFontSize(btBarcode->label(), bw * 4 / 5);
    }
    // The drink caption takes the barcode caption's size so both match; btBarcode's label is
    // fitted even while it is hidden.
    SetFontSize(btDrink->label(), FontSizeOf(btBarcode->label()));
    for (TTouchButton* b : {btDrink, btBarcode}) b->setImageGeometry(image);
    if (hasDrinks) btDrink->setGeometry(bar.drink.toRect());
    if (barcodes) btBarcode->setGeometry(bar.barcode.toRect());
  }

  // 8-9.
  const TInvitationLayout lines = layoutInvitation(
      usableH, pnTop->height(), bar.visible ? bottomH : 0, lb1->height(), hasDrinks);
  // The invitation lines fill the height between the top bar and the bottom bar, or the footer
  // when the bottom bar is hidden.
  lb3->setText(lines.lb3Text);
  lb3->adjustSize();
  lb4->setVisible(lines.lb4Visible);
  QLabel* const labels[] = {lb1, lb2, lb3, lb4};
  for (int i = 0; i < 4; ++i) {
    // Without drinks, lb4 is hidden and skipped, leaving three lines.
    if (i == 3 && !lines.lb4Visible) break;
    labels[i]->move(QPointF((W - labels[i]->width()) / 2, lines.tops[i]).toPoint());
  }
}

// --- closing -----------------------------------------------------------------

bool TfmExpectation::FormCloseQuery() {
  // Without a main form, or with the password already settled, the close goes ahead.
  if (!fmMain || !fmMain->check_password_on_exit) return true;
  return AskServicePassword();
}

void TfmExpectation::done(int r) {
  // Every way of closing comes here (the window's close too): the kiosk only
  // closes with the service password, unless the service menu or a shutdown
  // already decided.
  if (!FormCloseQuery()) return;
  // The refresh timer stops only once the close is allowed; a refused close leaves everything
  // running.
  tmRefreshConfig->stop();
  QDialog::done(r);
}

void ShowExpectation() {
  // Blocks until the home screen closes through done.
  TfmExpectation form(kioskTopForm());
  form.setWindowState(Qt::WindowFullScreen);
  form.exec();
}
