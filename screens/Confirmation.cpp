/*
 * Shows a full-screen dialog that asks the customer to place a cup before a drink is made.
 * showCupConfirmation runs it modally and returns whether the customer confirmed. Pressing the
 * button only marks the dialog as confirmed. The dialog then closes with OK on the click or on the
 * release seen by the event filter, whichever comes first. The timer and a program close both end
 * it as cancelled.
 */
#include "screens/Confirmation.h"

#include <QKeyEvent>
#include <QLabel>
#include <QTimer>

#include "kiosk/workers/BackgroundThreads.h"
#include "kiosk/main/CloseRequest.h"
#include "kiosk/widgets/Common.h"
#include "kiosk/main/Main.h"
#include "kiosk/widgets/TouchButton.h"

TfmConfirmation* fmConfirmation = nullptr;

namespace {

constexpr int mrOk = 1;
constexpr int mrCancel = 2;

// Builds a plain-text 40-point label sized to its text, which showEvent later refits.
QLabel* line(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  QFont f = l->font();
  f.setPointSizeF(40);
  l->setFont(f);
  l->adjustSize();
  return l;
}

}  // namespace

TfmConfirmation::TfmConfirmation(QWidget* parent) : QDialog(parent) {
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setWindowTitle(QStringLiteral("Form1"));
  pnMain = new TRectangle(this);
  pnMain->setFillColor(Qt::white);
  pnTop = new TRectangle(pnMain);
  pnTop->setFillColor(QColor(0xDE, 0xB8, 0x87));
  lbTop = line(QStringLiteral("Эспрессо"), pnTop);
  lbTop->setWordWrap(true);
  lbTop->setAlignment(Qt::AlignCenter);
  pnCenter = new TRectangle(pnMain);
  pnCenter->setFillColor(Qt::white);
  lb1 = line(QStringLiteral("Пожалуйста, "), pnCenter);
  lb2 = line(QStringLiteral("установите стакан"), pnCenter);
  lb3 = line(QStringLiteral("в зону выдачи"), pnCenter);
  pnBottom = new TRectangle(pnMain);
  pnBottom->setFillColor(Qt::white);
  btOK = new TTouchButton(QStringLiteral("Приготовление"), pnBottom);
  QFont bf = btOK->label()->font();
  bf.setBold(true);
  btOK->label()->setFont(bf);
  tmClose = new QTimer(this);
  tmClose->setInterval(15000);
  // Reports presses to the main form when one exists. The callback can be replaced on the
  // instance.
  buttonPressed = [](QObject* sender) {
    if (fmMain) fmMain->buttonPressed(sender);
  };
  // The filter sees the button's mouse release before the button handles it.
  btOK->installEventFilter(this);
  connect(btOK, &TRectangle::mouseDown, this, &TfmConfirmation::btOKMouseDown);
  connect(btOK, &TRectangle::clicked, this, &TfmConfirmation::btOKClick);
  // The timer's timeout always ends the dialog as cancelled.
  connect(tmClose, &QTimer::timeout, this, &TfmConfirmation::tmCloseTimer);
}

void TfmConfirmation::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  FitFormToMainForm(this);
  const QSizeF screen = ScreenSize();
  const double W = screen.width(), H = screen.height();
  pnMain->setGeometry(rect());
  // A long name shrinks step by step until it takes at most a tenth of the
  // screen's height.
  lbTop->setWordWrap(false);
  FitFontSize(lbTop, W * 2 / 3);
  // Each pass narrows the target width: i = 1 gives W/2, i = 2 gives 2W/5, and so on. The loop
  // stops after 99 passes even if the name is still too tall.
  for (int i = 1; MeasureTextHeight(lbTop) > H / 10 && i < 100; ++i)
    FitFontSize(lbTop, 2 * W / (i + 3));
  lbTop->adjustSize();
  const double topH = lbTop->height() * 2;
  pnTop->setGeometry(QRectF(0, 0, W, topH).toRect());
  lbTop->move(int((W - lbTop->width()) / 2), int((topH - lbTop->height()) / 2));

  // A throwaway label measures the fitted button font without resizing the button itself.
  QLabel probe(btOK->label()->text());
  probe.setFont(btOK->label()->font());
  FitFontSize(&probe, W / 3);
  SetFontSize(btOK->label(), FontSizeOf(&probe));
  const double bh = probe.height() * 1.5;
  const double bottomH = bh * 2;
  pnBottom->setGeometry(QRectF(0, H - bottomH, W, bottomH).toRect());
  btOK->setGeometry(QRectF(W / 4, (bottomH - bh) / 2, W / 2, bh).toRect());
  pnCenter->setGeometry(QRectF(0, topH, W, H - topH - bottomH).toRect());

  // A landscape screen fits the middle line to half its width, and a portrait screen to two
  // thirds.
  FitFontSize(lb2, W > H ? W / 2 : W * 2 / 3);
  SetFontSize(lb1, FontSizeOf(lb2));
  SetFontSize(lb3, FontSizeOf(lb2));
  // Three gaps of g separate the lines, with the first gap above the first line. The lines'
  // heights are taken as equal to lb1's.
  const double g = (pnCenter->height() - 3 * lb1->height()) / 3;
  lb1->move(int((W - lb1->width()) / 2), int(g));
  lb2->move(int((W - lb2->width()) / 2), int(lb1->height() + 2 * g));
  lb3->move(int((W - lb3->width()) / 2), int(lb1->height() + lb2->height() + 3 * g));
  show_tm = QDateTime::currentDateTime();
}

void TfmConfirmation::keyPressEvent(QKeyEvent* e) {
  // Every key is swallowed, so no key, Escape included, closes the dialog.
  e->accept();
}

void TfmConfirmation::btOKMouseDown() {
  if (buttonPressed) buttonPressed(btOK);
  // Closing here would hide the button before its release: the click
  // handler would never run.
  confirmed_ = true;
}

void TfmConfirmation::btOKClick() {
  if (buttonPressed) buttonPressed(btOK);
  done(mrOk);
}

bool TfmConfirmation::eventFilter(QObject* watched, QEvent* e) {
  // Seen before the button handles the release; the click, if any, closes
  // first, and a finger lifted off the button still confirms.
  if (watched == btOK && e->type() == QEvent::MouseButtonRelease && confirmed_)
    QMetaObject::invokeMethod(
        this,
        [this] {
          // The check matters because the click may already have closed the dialog before this
          // queued call runs.
          if (isVisible()) done(mrOk);
        },
        Qt::QueuedConnection);
  return QDialog::eventFilter(watched, e);
}

void TfmConfirmation::tmCloseTimer() {
  done(mrCancel);
}

bool showCupConfirmation(const QString& drinkName) {
  // The program is closing: nobody waits for the customer's cup any more.
  if (programClosePending()) return false;
  TfmConfirmation form(kioskTopForm());
  form.lbTop->setText(drinkName);
  // A close request ends exec with mrCancel, so the confirmation reports the drink as not
  // confirmed.
  endOnCloseRequest(&form, mrCancel);
  // The global points at the stack form only while exec runs and is cleared before the form is
  // destroyed.
  fmConfirmation = &form;
  const int r = form.exec();
  fmConfirmation = nullptr;
  return r == mrOk;
}
