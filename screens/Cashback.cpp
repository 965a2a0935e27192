/*
 * Shows a modal, frameless dialog that offers to write off loyalty points for a purchase and
 * writes them off through a replaceable callback. The constructor only builds the widgets, and
 * showEvent sizes and places them against the screen each time the dialog appears. The caller sets
 * amount before showing the dialog and can read it afterwards. Both buttons close the dialog with
 * the same result code, so only amount tells whether points were written off.
 */
#include "screens/Cashback.h"

#include <QLabel>

#include "kiosk/widgets/Common.h"
#include "kiosk/widgets/FormServices.h"
#include "kiosk/main/Main.h"
#include "kiosk/widgets/TouchButton.h"
#include "platform/Exception.h"

TfmCashback* fmCashback = nullptr;

namespace {

constexpr int mrOk = 1;

}  // namespace

// The default write-off, used when the constructor gets an empty callback. It raises when there is
// no main form or kernel client, which keeps the dialog open.
void kioskBonusWriteOff(double amount) {
  if (!fmMain || !fmMain->kernel_api) throw Exception(QStringLiteral("Нет связи с сервером."));
  fmMain->kernel_api->loyalityCardBonusWriteOff(int(fmMain->vm_id), fmMain->loyaltyCardInfo, amount,
                                                30);
}

QString TfmCashback::headingText(double amount) {
  return QStringLiteral("Баллов к списанию: ") + TFormServices::formatAmount(amount);
}

TfmCashback::TfmCashback(QWidget* parent, std::function<void(double)> writeOff)
    : QDialog(parent), writeOff_(writeOff ? std::move(writeOff) : kioskBonusWriteOff) {
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_TranslucentBackground);
  setWindowTitle(QStringLiteral("Списание баллов"));
  pnBackground = new TRectangle(this);
  pnBackground->setFillColor(QColor(0, 0, 0, 178));
  pnMain = new TRectangle(this);
  pnMain->setFillColor(QColor(0xDE, 0xB8, 0x87));
  pnTop = new TRectangle(pnMain);
  pnTop->setFillColor(QColor(0xB8, 0x86, 0x0B));
  lbTop = new QLabel(QStringLiteral("Баллов к списанию:"), pnTop);
  lbTop->setTextFormat(Qt::PlainText);
  QFont f = lbTop->font();
  f.setBold(true);
  f.setPointSizeF(30);
  lbTop->setFont(f);
  Layout = new QWidget(pnMain);
  btOK = new TTouchButton(QStringLiteral("Списать баллы"), Layout);
  QFont bf = btOK->label()->font();
  bf.setBold(true);
  btOK->label()->setFont(bf);
  btCancel = new TTouchButton(QStringLiteral("Не списывать баллы"), Layout);
  connect(btOK, &TRectangle::mouseDown, this, &TfmCashback::btOKMouseDown);
  connect(btCancel, &TRectangle::mouseDown, this, &TfmCashback::btCancelMouseDown);
}

void TfmCashback::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  FitFormToMainForm(this);
  const QSizeF screen = ScreenSize();
  const double W = screen.width(), H = screen.height();
  pnBackground->setGeometry(rect());
  // The heading is refreshed on every show, so a changed amount appears the next time the dialog
  // opens.
  lbTop->setText(headingText(amount));
  const double mw = W * 2 / 3, mh = H * 2 / 3;
  pnMain->setGeometry(QRectF((W - mw) / 2, (H - mh) / 2, mw, mh).toRect());
  const double margin = mw / 100;
  FitFontSize(lbTop, mw / 2 - margin);
  // The top band is 2.5 label heights tall and the label is centred in it vertically. The buttons
  // reuse this height.
  const double topH = lbTop->height() * 2.5;
  pnTop->setGeometry(QRectF(0, 0, mw, topH).toRect());
  lbTop->move(int(margin), int((topH - lbTop->height()) / 2));
  Layout->setGeometry(QRectF(0, topH, mw, mh - topH).toRect());
  const double bh = topH;
  SetFontSize(btOK->label(), FontSizeOf(lbTop));
  SetFontSize(btCancel->label(), FontSizeOf(lbTop));
  // The width fits the longer cancel text plus one button height of padding on each side, capped
  // at the panel width.
  const double bw = std::min(mw, MeasureTextWidth(btCancel->label()) + 2 * bh);
  // Three equal gaps lie above, between and below the buttons. For example, a 1000-pixel area with
  // 100-pixel buttons gives g = 266.67, so the buttons sit at y 266.67 and 633.33.
  const double g = (Layout->height() - 2 * bh) / 3;
  btOK->setGeometry(QRectF((mw - bw) / 2, g, bw, bh).toRect());
  btCancel->setGeometry(QRectF((mw - bw) / 2, 2 * g + bh, bw, bh).toRect());
}

void TfmCashback::btOKMouseDown() {
  if (fmMain) fmMain->buttonPressed(btOK);
  // A refused write-off raises and leaves the dialog open: the customer may
  // try again or decline.
  writeOff_(amount);
  // Reached only when writeOff_ returned without raising.
  done(mrOk);
}

void TfmCashback::btCancelMouseDown() {
  if (fmMain) fmMain->buttonPressed(btCancel);
  // Zeroing amount is what tells a reader of amount that no points were written off, since the
  // result code is the same as for OK.
  amount = 0;
  done(mrOk);
}
