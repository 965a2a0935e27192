#pragma once
// A close of the program asked for while a paid sale's screens run does not
// run at once: it waits for the sale to end (TfmMain::closePending). The sale
// can only end once every modal screen above it has returned, and any of them
// can be up: the boiler dialog the coffee timer opens over any screen, the
// service password and menu behind it, a message. So every modal screen that
// can come up during a sale ends on the request, the same way: at once when
// it is open, and at the first turn of its loop when it opens afterwards.

#include <functional>

class QDialog;
class QWidget;

// True while a close waits for a sale to end.
bool programClosePending();

// Ends screen through `end` when the close is asked for while it is shown,
// or right after it is shown when the close was asked for before. The watch
// goes with the screen. Main thread only.
void endOnCloseRequest(QWidget* screen, std::function<void()> end);
// The same, ending dialog with done(result).
void endOnCloseRequest(QDialog* dialog, int result);
