/*
 * Builds and lays out the parts the sale screens share: a frameless, always-on-top dialog window
 * with a white background, plain-text labels at a chosen point size, a coloured header bar with a
 * title and a close cross, two red error lines, a hidden black footer panel for the serial number
 * and support phone, and the amount lines. The create functions only make child widgets.
 * layoutSaleScreenHeader and fitSaleScreen read the current sizes and return lengths the caller
 * uses to place everything else. fitSaleScreen first fits the form to the main form and then lets
 * fmMain update the footer, so the footer panel must already exist when it is called.
 */
#include "screens/ScreenLayout.h"

#include <QDialog>
#include <QLabel>

#include "kiosk/widgets/Common.h"
#include "kiosk/widgets/FormServices.h"
#include "kiosk/main/Main.h"
#include "kiosk/widgets/Pictures.h"
#include "kiosk/widgets/TouchButton.h"
#include "screens/PaymentThreads.h"

// The flags replace any the form had before. autoFillBackground is what makes the palette's white
// Window colour get painted behind the children.
void setUpSaleScreenWindow(QDialog* form, const QString& title) {
  form->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  form->setWindowTitle(title);
  form->setAutoFillBackground(true);
  QPalette pal = form->palette();
  pal.setColor(QPalette::Window, Qt::white);
  form->setPalette(pal);
}

QLabel* saleScreenLabel(const QString& text, QWidget* parent, const char* name, bool bold,
                        double points) {
  // Plain text keeps any markup in the text from being rendered. adjustSize gives the label its
  // natural size at the new font, so callers can centre it by width straight away.
  auto* l = new QLabel(text, parent);
  l->setObjectName(QLatin1String(name));
  l->setTextFormat(Qt::PlainText);
  QFont f = l->font();
  f.setPointSizeF(points);
  f.setBold(bold);
  l->setFont(f);
  l->adjustSize();
  return l;
}

// Keeps y and centres w in the span from left to left + width, truncating to int; for example,
// left 100, width 400 and a 100-wide widget give x = 100 + 150 = 250.
void centreX(QWidget* w, double left, double width) {
  w->move(int(left + (width - w->width()) / 2), w->y());
}

TSaleScreenHeader createSaleScreenHeader(QWidget* form) {
  TSaleScreenHeader h;
  h.pnTop = new TRectangle(form);
  h.pnTop->setFillColor(QColor(0xDE, 0xB8, 0x87));
  h.lbTop = saleScreenLabel(QStringLiteral("Оплата покупки"), h.pnTop, "lbTop", true);
  h.btClose = new TRectangle(h.pnTop);
  h.btClose->setObjectName(QStringLiteral("btClose"));
  h.btClose->setFillColor(QColor(0xDE, 0xB8, 0x87));
  // The cross label has no name or pointer in the header struct; layoutSaleScreenHeader finds it
  // again as the button's QLabel child.
  auto* cross = new QLabel(h.btClose);
  SetPicture(cross, crossPicture);
  return h;
}

// The header's height is 1.5 times the title's height after its font is fitted to a third
// (landscape) or half (portrait) of the width. For example, width 900 in portrait fits the title
// to 450; a 40-pixel title gives top 60, a close button of 48 at (846, 6), and the cross fitted
// into a 24 square at 12, 12 inside it. The caller places content below the returned height.
double layoutSaleScreenHeader(const TSaleScreenHeader& header, double width, bool landscape) {
  const double W = width;
  FitFontSize(header.lbTop, landscape ? W / 3 : W / 2);
  const double top = header.lbTop->height() * 1.5;
  header.pnTop->setGeometry(0, 0, int(W), int(top));
  header.lbTop->move(int((W - header.lbTop->width()) / 2), int((top - header.lbTop->height()) / 2));
  header.btClose->setGeometry(int(W - top * 0.9), int(top * 0.1), int(top * 0.8), int(top * 0.8));
  FitPicture(header.btClose->findChild<QLabel*>(),
             QRectF(int(top * 0.2), int(top * 0.2), int(top * 0.4), int(top * 0.4)));
  return top;
}

void createErrorLines(QWidget* form, QLabel*& lbErr1, QLabel*& lbErr2) {
  // The first line carries the fixed failure text; the second starts empty and gets its detail
  // later through fitErrorText.
  lbErr1 = saleScreenLabel(QString::fromUtf8(kPaymentFailed), form, "lbErr1", true);
  lbErr1->setStyleSheet(QStringLiteral("color: #C00000"));
  lbErr2 = saleScreenLabel(QString(), form, "lbErr2");
  lbErr2->setStyleSheet(QStringLiteral("color: #C00000"));
}

// lbErr2's font is fitted to limit and then capped at lbErr1's size, so the detail line never
// looks larger than the headline above it.
void fitErrorText(QLabel* lbErr2, const QLabel* lbErr1, double limit) {
  FitFontSize(lbErr2, limit);
  if (FontSizeOf(lbErr2) > FontSizeOf(lbErr1)) SetFontSize(lbErr2, FontSizeOf(lbErr1));
}

TRectangle* createSerialNumberPanel(QWidget* form, QLabel*& lbSerialNumber,
                                    QLabel*& lbSupportPhone) {
  auto* panel = new TRectangle(form);
  panel->setObjectName(QStringLiteral("pnSerialNumber"));
  panel->setFillColor(Qt::black);
  lbSerialNumber = saleScreenLabel(QString(), panel, "lbSerialNumber");
  lbSupportPhone = saleScreenLabel(QString(), panel, "lbSupportPhone");
  // The labels' own text colour is the panel's black.
  for (QLabel* l : {lbSerialNumber, lbSupportPhone}) {
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, Qt::darkGray);
    l->setPalette(pal);
  }
  // It starts hidden; fitSaleScreen lets the main form decide whether it shows and how tall it is.
  panel->hide();
  return panel;
}

// If fmMain is null, the panel keeps its current state. The third value is the height left above
// the footer; for example, a 1080×1920 screen with a visible 40-pixel footer gives 1880, and a
// hidden footer gives the full 1920.
TSaleScreenArea fitSaleScreen(QWidget* form, QWidget* pnSerialNumber) {
  FitFormToMainForm(form);
  const QSizeF screen = ScreenSize();
  if (fmMain) fmMain->updateSerialNumberPanel(pnSerialNumber);
  const double footer = pnSerialNumber->isVisible() ? pnSerialNumber->height() : 0;
  return {screen.width(), screen.height(), screen.height() - footer};
}

// The total line shows only when discount plus cashback is positive, and each of those two lines
// shows only when its own amount is positive. For example, discount 10 and cashback 0 show total
// and discount and hide cashback. Hidden labels keep their old text.
void showAmountLines(QLabel* lbPaymentAmount, QLabel* lbTotal, QLabel* lbDiscount,
                     QLabel* lbCashback, double payment_amount, double total_amount,
                     double discount, double cashback) {
  lbPaymentAmount->setText(TFormServices::formatAmount(payment_amount) + QStringLiteral(" ₽"));
  const bool details = discount + cashback > 0;
  lbTotal->setVisible(details);
  if (details)
    lbTotal->setText(QStringLiteral("Итого: ") + TFormServices::formatAmount(total_amount));
  lbDiscount->setVisible(discount > 0);
  if (discount > 0)
    lbDiscount->setText(QStringLiteral("Скидка: ") + TFormServices::formatAmount(discount));
  lbCashback->setVisible(cashback > 0);
  if (cashback > 0)
    lbCashback->setText(QStringLiteral("Списано баллов: ") + TFormServices::formatAmount(cashback));
}
