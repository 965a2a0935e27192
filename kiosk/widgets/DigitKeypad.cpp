/*
 * Builds twelve touch keys from a fixed four-by-three table of key texts, stored row by row, and
 * places them by the keypad's current size. applyKeypadKey turns a key's text into an edit of the
 * typed string. The constructor gives the keys no geometry, so they get their places only from
 * layoutKeys.
 */
#include "kiosk/widgets/DigitKeypad.h"

#include <QLabel>

#include "kiosk/widgets/Common.h"
#include "kiosk/widgets/TouchButton.h"

namespace {

const char* const kKeys[4][3] = {
    {"7", "8", "9"}, {"4", "5", "6"}, {"1", "2", "3"}, {"C", "0", "←"}};

}  // namespace

void applyKeypadKey(QString& text, const QString& key) {
  if (key == QStringLiteral("C"))
    text.clear();
  else if (key.size() == 1 && key[0].isDigit())
    text += key;
  else if (!text.isEmpty())
    text.chop(1);
}

TDigitKeypad::TDigitKeypad(QWidget* parent) : QWidget(parent) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 3; ++c) {
      auto* b = new TTouchButton(QString::fromUtf8(kKeys[r][c]), this);
      b->setObjectName(QStringLiteral("bt%1%2").arg(r + 1).arg(c + 1));
      keys_.push_back(b);
    }
}

void TDigitKeypad::layoutKeys(double fontSize) {
  const double A = width(), B = height();
  for (int r = 1; r <= 4; ++r)
    for (int k = 1; k <= 3; ++k) {
      TTouchButton* b = keys_[size_t((r - 1) * 3 + (k - 1))];
      SetFontSize(b->label(), fontSize);
      // Each key is A/4 by B/5, inset by A/24 and B/40 in its cell. For example, with A=300 and
      // B=400, the columns start at 12.5, 112.5 and 212.5 and the rows at 10, 110, 210 and 310.
      b->setGeometry(QRectF(A * (k - 1) / 3 + (A - 3 * A / 4) / 6,
                            B * (r - 1) / 4 + (B - 4 * B / 5) / 8, A / 4, B / 5)
                         .toRect());
    }
}
