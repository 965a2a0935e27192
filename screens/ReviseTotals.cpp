/*
 * Runs a totals reconciliation on the pin pad device in a worker thread while a modal busy dialog
 * waits, then records the outcome. On first show the form lays out its panel and starts
 * TReviseTotalsThread, whose Execute calls revise_totals and leaves either done_ or err_ before
 * raising finished_. A 100 ms timer polls running(). Once the worker ends, recordReviseTotals
 * queues events and, on success, stores the timestamp in memory, the settings and the INI file.
 * Its result (1 ok, 2 cancel) closes the dialog, and openReviseTotals feeds that exec result into
 * a static retry gate.
 */
#include "screens/ReviseTotals.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPainter>
#include <QTimer>

#include "devices/SberDevice.h"
#include "kiosk/workers/BackgroundThreads.h"
#include "kiosk/widgets/BusyIndicator.h"
#include "kiosk/widgets/Common.h"
#include "kiosk/ledger/EventSink.h"
#include "kiosk/forms/Expectation.h"
#include "kiosk/ledger/LogThread.h"
#include "kiosk/main/Main.h"
#include "kiosk/config/SettingsKeys.h"
#include "kiosk/config/SettingsStorage.h"
#include "kiosk/widgets/TouchButton.h"
#include "platform/Clock.h"
#include "platform/Exception.h"

TfmReviseTotals* fmReviseTotals = nullptr;

namespace {

QString messageOf(const std::exception& e) {
  // Messages from the project's Exception keep their text; any other exception falls back to
  // what(), decoded with the local 8-bit encoding.
  if (auto* ex = dynamic_cast<const Exception*>(&e)) return ex->message();
  return QString::fromLocal8Bit(e.what());
}

void queue(IEventSink* events, const QString& text) {
  // A null sink drops the event silently, so a form built without fmMain still runs.
  if (events) events->add(evInformation, text);
}

}  // namespace

// ---- worker -----------------------------------------------------------------

TReviseTotalsThread::TReviseTotalsThread(TSberDevice* device,
                                         std::function<void(const QString&)> log)
    : device_(device), log_(std::move(log)), thread_([this] { Execute(); }) {}

// Blocks until Execute returns, so destroying the worker waits out a running device call.
TReviseTotalsThread::~TReviseTotalsThread() {
  if (thread_.joinable()) thread_.join();
}

void TReviseTotalsThread::Execute() {
  done_ = false;
  try {
    if (!device_) throw Exception(QStringLiteral("Банковский терминал недоступен."));
    device_->revise_totals();
    done_ = true;
  } catch (const std::exception& e) {
    err_ = messageOf(e);
  } catch (...) {
    err_ = QStringLiteral("Unknown error.");
  }
  // Only failures reach the log; success is reported later through the event sink on the GUI
  // thread.
  if (!done_ && log_) log_(QStringLiteral("revise_totals ") + err_);
  // Set last, with release ordering, so done_ and err_ are written before the flag that tells the
  // GUI thread the run is over.
  finished_.store(true, std::memory_order_release);
}

// ---- outcome ----------------------------------------------------------------

int recordReviseTotals(const TReviseTotalsRecord& rec, bool done, const QString& err,
                       const QDateTime& now) {
  // A failure leaves the stored timestamp untouched and yields 2, which openReviseTotals counts as
  // a failed attempt.
  if (!done) {
    queue(rec.events, QStringLiteral("Ошибка сверки итогов (") + err + QStringLiteral(")"));
    return 2;  // cancel
  }
  // The in-memory time is updated even if the INI save below fails.
  if (rec.last_revise_totals_dt) *rec.last_revise_totals_dt = now;
  if (rec.SS) {
    QString failure;
    try {
      writeDateTime(*rec.SS, SettingsKeys::last_revise_totals_dt, now);
      // A save error can come back as a string or be thrown; both land in failure, and the run
      // still returns 1.
      failure = rec.SS->SaveToIniFile(rec.iniFileName).error;
    } catch (const std::exception& e) {
      failure = messageOf(e);
    }
    if (!failure.isEmpty())
      queue(rec.events, QStringLiteral("Ошибка сохранения INI-файла: ") + failure);
  }
  queue(rec.events, QStringLiteral("Сверка итогов выполнена"));
  return 1;  // ok
}

// ---- the form ---------------------------------------------------------------

TfmReviseTotals::TfmReviseTotals(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("fmReviseTotals"));
  setWindowTitle(QStringLiteral("Сверка итогов"));
  setWindowFlag(Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);

  pnMain = new TRectangle(this);
  pnMain->setObjectName(QStringLiteral("pnMain"));
  pnMain->setFillColor(Qt::white);
  lb1 = new QLabel(QStringLiteral("Выполняется сверка итогов."), pnMain);
  lb1->setObjectName(QStringLiteral("lb1"));
  lb2 = new QLabel(QStringLiteral("Пожалуйста, подождите..."), pnMain);
  lb2->setObjectName(QStringLiteral("lb2"));
  AniIndicator = new TBusyIndicator(pnMain);
  tmCheckThread = new QTimer(this);
  tmCheckThread->setInterval(100);
  connect(tmCheckThread, &QTimer::timeout, this, &TfmReviseTotals::tmCheckThreadTimer);

  if (fmMain) {
    sberPinPad = fmMain->sberPinPad.get();
    record.SS = fmMain->SS();
    record.iniFileName = fmMain->iniFileName();
    record.events = fmMain->eventLog.get();
    record.last_revise_totals_dt = &fmMain->last_revise_totals_dt;
    log = [](const QString& text) {
      if (fmMain) fmMain->log(text);
    };
  }
  FitFormToMainForm(this);
  fmReviseTotals = this;
}

TfmReviseTotals::~TfmReviseTotals() {
  // Resetting joins the worker, because it still uses the pin pad driver owned by the main form.
  reviseTotalsThread_.reset();  // waits: the worker writes nothing here, but uses the driver
  if (fmReviseTotals == this) fmReviseTotals = nullptr;
}

void TfmReviseTotals::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // Qt may show the dialog again; the guard keeps it to one worker per form.
  if (shown_) return;
  shown_ = true;
  FormShow();
}

void TfmReviseTotals::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, 128));
}

void TfmReviseTotals::FormShow() {
  const QSizeF screen = ScreenSize();
  const double W = screen.width(), H = screen.height();

  // 1.
  const double panelW = W * 2 / 3;
  FitFontSize(lb1, W / 2);
  SetFontSize(lb2, FontSizeOf(lb1));
  lb2->adjustSize();
  const double h1 = lb1->height(), h2 = lb2->height();
  // With h1 = h2 = 40: lb1 sits at y 40, lb2 at 120, the indicator (side 80) at 240, and panelH =
  // 240 + 80 + 40 = 360.
  lb1->move(int((panelW - lb1->width()) / 2), int(h1));
  lb2->move(int((panelW - lb2->width()) / 2), int(h1 + 2 * h1));
  const double side = 2 * h1;
  const double indicatorTop = lb2->y() + h2 + 2 * h2;
  AniIndicator->setGeometry(int((panelW - side) / 2), int(indicatorTop), int(side), int(side));
  const double panelH = indicatorTop + side + h1;
  pnMain->setGeometry(int((W - panelW) / 2), int((H - panelH) / 2), int(panelW), int(panelH));

  // 2.
  reviseTotalsThread_ = std::make_unique<TReviseTotalsThread>(sberPinPad, log);
  tmCheckThread->start();
  queue(record.events, QStringLiteral("Выполняется сверка итогов"));
}

bool TfmReviseTotals::running() const {
  return reviseTotalsThread_ && !reviseTotalsThread_->finished();
}

void TfmReviseTotals::tmCheckThreadTimer() {
  // Nothing to do while the worker runs or before FormShow has created it.
  if (running() || !reviseTotalsThread_) return;
  tmCheckThread->stop();
  err = reviseTotalsThread_->err();
  const int result =
      recordReviseTotals(record, reviseTotalsThread_->done(), err, QDateTime::currentDateTime());
  done(result);
}

void TfmReviseTotals::done(int r) {
  // The bridge run cannot be broken off: the screen waits for it.
  if (running()) return;
  reviseTotalsThread_.reset();
  QDialog::done(r);
}

void TfmReviseTotals::closeEvent(QCloseEvent* e) {
  if (running()) {
    e->ignore();
    return;
  }
  QDialog::closeEvent(e);
}

// ---- as the home screen runs it ---------------------------------------------

void openReviseTotals() {
  // Static, so the retry state persists across home screen calls.
  static TReviseTotalsRetry retry;
  plat::Clock& clock = plat::clock();
  if (!retry.allowed(clock.nowMs())) return;
  TfmReviseTotals form(kioskTopForm());
  // Only the success path of recordReviseTotals returns 1; 2, or any other exec result, counts as
  // failure.
  if (form.exec() == 1) {
    retry.succeeded();
  } else {
    retry.failed(clock.nowMs());
  }
}
