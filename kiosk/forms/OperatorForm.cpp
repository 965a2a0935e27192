/*
 * Builds the operator login dialog, fitted to the main form, with login and password edits, an
 * audit check box and an OK/Cancel strip. The constructor needs makeAudit in the context, lays the
 * controls out in FormCreate and registers the form in fmRunOperatorForm. OK connects a client
 * that copies the main client's settings and carries the typed login and password. It then stores
 * the login and audit choice, makes the audit when ticked, and starts the operator client through
 * the kiosk hooks. Focus on either edit shows or hides the on-screen keyboard when the setting
 * asks for it.
 */
#include "kiosk/forms/OperatorForm.h"

#include <QCheckBox>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "backoffice/JClient.h"
#include "kiosk/widgets/ButtonStrip.h"
#include "kiosk/main/CloseRequest.h"
#include "kiosk/widgets/Common.h"
#include "kiosk/desktop/KeyboardLock.h"
#include "kiosk/main/KioskHooks.h"
#include "kiosk/main/Main.h"
#include "kiosk/config/SettingsKeys.h"
#include "kiosk/config/SettingsStorage.h"
#include "kiosk/widgets/TouchButton.h"

// The form while it exists; the destructor clears it only when it still points at that form, so a
// form registered later is not lost.
TfmRunOperatorForm* fmRunOperatorForm = nullptr;

QString TfmRunOperatorForm::operatorProgramPath(const QString& programFolder) {
  return programFolder + QStringLiteral("/kelto");
}

// Built from the client after it has connected, so the operator client gets the login and password
// typed here and the host and port copied from the main client; for vm_id 42 the last argument is
// "42".
QStringList TfmRunOperatorForm::operatorArguments(const TJClient& client, qint64 vm_id) {
  return {client.login(),
          client.password(),
          client.host(),
          QString::number(client.port()),
          QStringLiteral("newOperatorForm"),
          QString::number(vm_id)};
}

TfmRunOperatorForm::TfmRunOperatorForm(TOperatorFormContext context, QWidget* parent)
    : QDialog(parent), ctx_(std::move(context)), hooks_(kioskHooks()) {
  // Checked before any widget is made, so a form without an audit callback is never built.
  requireWiring(ctx_.makeAudit, "makeAudit");
  setObjectName(QStringLiteral("fmRunOperatorForm"));
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  setAutoFillBackground(true);

  lbLogin = new QLabel(QStringLiteral("Логин:"), this);
  lbPassword = new QLabel(QStringLiteral("Пароль:"), this);
  edLogin = new QLineEdit(this);
  edLogin->setObjectName(QStringLiteral("edLogin"));
  edLogin->setAlignment(Qt::AlignCenter);
  pnBottom = createButtonStrip(this);
  btOK = stripButton(QStringLiteral("OK"), true, pnBottom, "btOK");
  btCancel = stripButton(QStringLiteral("Отмена"), false, pnBottom, "btCancel");
  edPassword = new QLineEdit(this);
  edPassword->setObjectName(QStringLiteral("edPassword"));
  edPassword->setEchoMode(QLineEdit::Password);
  edPassword->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  edAudit = new QCheckBox(QStringLiteral("Выполнить аудит при загрузке"), this);
  edAudit->setObjectName(QStringLiteral("edAudit"));

  connect(btOK, &QPushButton::clicked, this, &TfmRunOperatorForm::btOKClick);
  connect(btCancel, &QPushButton::clicked, this, &TfmRunOperatorForm::btCancelClick);
  // Both edits report to eventFilter, which drives the on-screen keyboard.
  for (QLineEdit* e : {edLogin, edPassword}) e->installEventFilter(this);
  endOnCloseRequest(this, 2);

  FitFormToMainForm(this);
  FormCreate();
  fmRunOperatorForm = this;
}

TfmRunOperatorForm::~TfmRunOperatorForm() {
  if (fmRunOperatorForm == this) fmRunOperatorForm = nullptr;
}

void TfmRunOperatorForm::FormCreate() {
  const QSizeF screen = ScreenSize();
  const double W = screen.width(), H = screen.height();
  // The strip gets the form's width before placeOkCancelButtons lays the buttons on it; the second
  // setGeometry then keeps its resulting height at the bottom edge.
  pnBottom->setGeometry(0, height() - 1, width(), 1);
  placeOkCancelButtons(btOK, btCancel);
  pnBottom->setGeometry(0, height() - pnBottom->height(), width(), pnBottom->height());
  // Only the login label is fitted to a sixth of the screen's width; every other control takes its
  // size, so the rows match.
  FitFontSize(lbLogin, W / 6);
  const double fs = FontSizeOf(lbLogin);
  for (QWidget* w : std::initializer_list<QWidget*>{lbPassword, edLogin, edPassword, edAudit})
    SetFontSize(w, fs);
  lbLogin->adjustSize();
  lbPassword->adjustSize();
  const double lh = lbLogin->height();
  const double eh = 1.1 * lh;
  const double auditH = eh;
  FitCheckIndicator(edAudit);
  // The room after the text is only for the finger: at a large font it would
  // reach past the screen's edge, so it ends there.
  const double auditW = std::min(MeasureTextWidth(edAudit) + 3 * auditH, W - W / 10 - lh / 2);
  // Labels from a tenth of the width; both edits share one left edge after
  // the wider label and end at four fifths of the width.
  const double labelX = W / 10;
  const double editX = labelX + std::max(lbLogin->width(), lbPassword->width()) + lh / 2;
  const double editW = W * 4 / 5 - editX;
  // Four equal gaps share the height left above the strip: above the login row, between the edits,
  // above the check box and below it; for H 768, strip 68 and eh 44, g is (768 - 68 - 132) / 4 =
  // 142.
  const double g = (H - pnBottom->height() - 2 * eh - auditH) / 4;
  edLogin->setGeometry(QRectF(editX, g, editW, eh).toRect());
  edPassword->setGeometry(QRectF(editX, g + eh + g, editW, eh).toRect());
  edAudit->setGeometry(QRectF(labelX, edPassword->y() + eh + g, auditW, auditH).toRect());
  // Each label is centred on the height of its edit row.
  lbLogin->move(QPointF(labelX, edLogin->y() + (eh - lh) / 2).toPoint());
  lbPassword->move(QPointF(labelX, edPassword->y() + (eh - lbPassword->height()) / 2).toPoint());

  // Without settings nothing is prefilled and the audit is ticked by default.
  if (ctx_.SS) {
    edLogin->setText(readText(*ctx_.SS, SettingsKeys::kelto_login));
    edAudit->setChecked(readBool(*ctx_.SS, SettingsKeys::kelto_make_audit));
  } else {
    edAudit->setChecked(true);
  }
  edLogin->setFocus();
}

bool TfmRunOperatorForm::virtualKeyboard() const {
  return ctx_.SS ? readBool(*ctx_.SS, SettingsKeys::VirtualKeyboard) : false;
}

void TfmRunOperatorForm::btOKClick() {
  // 1. A failed login raises here and the form stays open.
  TJClient client;
  // Only the connection settings come from the main client; login and password are replaced next.
  if (ctx_.mainClient) client.Assign(*ctx_.mainClient);
  client.setShowProgress(false);
  client.setLogin(edLogin->text());
  client.setPassword(edPassword->text());
  client.connect(30);

  // 2. Kept in memory; the file is written by the next save.
  if (ctx_.SS) {
    writeText(*ctx_.SS, SettingsKeys::kelto_login, edLogin->text());
    writeBool(*ctx_.SS, SettingsKeys::kelto_make_audit, edAudit->isChecked());
  }
  // 3.
  if (edAudit->isChecked()) ctx_.makeAudit(5);
  // 4. Whether the program started is not looked at: it shows itself or not.
  //    The operator types into it, so the kiosk's keyboard grab stands aside.
  releaseKeyboardGrabForProgram();
  hooks_.startProgram(ctx_.programPath, operatorArguments(client, ctx_.vm_id));
  // 5.
  client.close();
  // Accepted is Qt's result 1, which the header promises for a successful OK.
  done(QDialog::Accepted);
}

void TfmRunOperatorForm::btCancelClick() {
  // Result 2 tells a cancel apart from both Accepted (1) and Rejected (0).
  done(2);
}

bool TfmRunOperatorForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edLogin || watched == edPassword) {
    // The setting is read at each focus change, so changing it takes effect without reopening the
    // form.
    if (event->type() == QEvent::FocusIn && virtualKeyboard()) ShowOnScreenKeyboard();
    if (event->type() == QEvent::FocusOut && virtualKeyboard()) HideVirtualKeyboard();
  }
  // The event is passed on, not consumed, so the edit still takes the focus.
  return QDialog::eventFilter(watched, event);
}

void TfmRunOperatorForm::keyPressEvent(QKeyEvent* e) {
  // QDialog rejects on Escape; returning here keeps the form open, so it ends through its buttons.
  if (e->key() == Qt::Key_Escape) return;
  QDialog::keyPressEvent(e);
}
