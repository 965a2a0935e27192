#pragma once
// The kiosk's own digit keypad: twelve touch keys in four rows, "7 8 9",
// "4 5 6", "1 2 3" and "C 0 ←". It types into no other window and opens no
// other program, so it serves wherever the keyboard lock holds the keyboard:
// the barcode keypad and the service password.

#include <QString>
#include <QWidget>
#include <vector>

class TTouchButton;

// What a key does to the text typed so far: "C" clears it, a digit is
// appended, anything else ("←") deletes the last character.
void applyKeypadKey(QString& text, const QString& key);

class TDigitKeypad : public QWidget {
  Q_OBJECT
 public:
  explicit TDigitKeypad(QWidget* parent = nullptr);

  // bt11..bt43, row by row; each reports a touch by its mouseDown.
  const std::vector<TTouchButton*>& keys() const { return keys_; }

  // Places the keys over the keypad's own box, a quarter of its width and a
  // fifth of its height each, with their labels at fontSize points.
  void layoutKeys(double fontSize);

 private:
  std::vector<TTouchButton*> keys_;
};
