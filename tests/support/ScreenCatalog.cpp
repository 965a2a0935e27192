/*
 * Opens each kiosk screen on its own, filled with demo data, so that tests can show it and take
 * its picture. The constructor points the kiosk's folders at temporary directories, registers the
 * sale screens and builds a running main form with a demo assortment, settings and card. open()
 * closes the previous screen, calls the entry's open function, which builds the form, quiets its
 * timers and hands it to adopt(), and then pumps events for the entry's settle time. The cart is
 * made on first use and kept, because the payment screens read it. SBP screens share one
 * back-office simulator, started on first use, whose answer to the request with code 1088 is
 * picked per screen; close() releases a held request before the form goes.
 */
#include "tests/support/ScreenCatalog.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kiosk/forms/CoffeeDialogs.h"
#include "kiosk/forms/DialogsAndMessages.h"
#include "kiosk/forms/Expectation.h"
#include "kiosk/forms/LoyaltySystemCard.h"
#include "kiosk/main/Main.h"
#include "kiosk/forms/OperatorForm.h"
#include "kiosk/forms/Screensaver.h"
#include "kiosk/forms/ServicePassword.h"
#include "kiosk/forms/Settings.h"
#include "kiosk/config/SettingsKeys.h"
#include "kiosk/config/SettingsStorage.h"
#include "kiosk/widgets/TouchButton.h"
#include "platform/Clock.h"
#include "screens/Badge.h"
#include "screens/BarcodeKeypad.h"
#include "screens/Cashback.h"
#include "screens/Confirmation.h"
#include "screens/DrinkMenu.h"
#include "screens/Gratitude.h"
#include "screens/Pay.h"
#include "screens/PaymentMethod.h"
#include "screens/Recycle.h"
#include "screens/ReviseTotals.h"
#include "screens/SBP.h"
#include "screens/SaleScreenHooks.h"
#include "tests/support/SaleScreenTestKit.h"

namespace screencat {

// The demo stand-in back office, whose answer to "make a payment code" the
// catalogue picks for each SBP screen. Its sessions stay unpaid.
class TSbpOffice {
 public:
  using TAnswer = TScreenCatalog::TSbpAnswer;
  // Thrown from the request handler in Refuse mode, so the screen's request ends in an error
  // rather than a reply.
  static constexpr const char* kRefusal = "Сервис оплаты СБП временно недоступен.";

  // The simulator keeps its database as office.db in the given folder, which is the catalogue's
  // data folder.
  explicit TSbpOffice(const QString& folder)
      : sim_(QDir(folder).filePath(QStringLiteral("office.db"))) {
    sim_.db().setOption("sbp_polls", 1000000);
    // The handler runs on the server's thread. Only code 1088 is intercepted, and every request
    // then reaches the stock handlers. The count goes up under m_ before any refusal, so refused
    // requests are counted too.
    sim_.server().setRequestHandler([this](const ServerRequest& rq, ServerReply& rp) {
      if (rq.code == 1088) {
        std::unique_lock lock(m_);
        ++codeRequests_;
        cv_.notify_all();
        // The unique_lock is released while the exception unwinds, so refusing never leaves m_
        // held.
        if (answer_ == TAnswer::Refuse) throw Exception(QString::fromUtf8(kRefusal));
        // Held until the screen goes; a minute at most, should it never go.
        cv_.wait_for(lock, std::chrono::minutes(1), [this] { return answer_ != TAnswer::Hold; });
      }
      // A Code answer, or a held request once released, gets the simulator's normal reply.
      sim_.handlers().handle(rq, rp);
    });
    // The client is set up only after start(), taking the simulator's port from office.port().
    sim_.start();
    testkit::connectToSim(client_, sim_);
  }
  // release() first: otherwise a handler held in wait_for would keep waiting, for up to its
  // one-minute limit.
  ~TSbpOffice() {
    release();
    sim_.stop();
  }
  TSbpOffice(const TSbpOffice&) = delete;
  TSbpOffice& operator=(const TSbpOffice&) = delete;

  // Sets the answer for the next code requests and hands out the one client that every SBP screen
  // shares.
  TJClient* use(TAnswer answer) {
    std::lock_guard lock(m_);
    answer_ = answer;
    return &client_;
  }
  // A held request gets its code: the worker of a closing screen ends.
  void release() {
    // Only Hold turns into Code; a Refuse or Code mode stays as it was.
    std::lock_guard lock(m_);
    if (answer_ == TAnswer::Hold) answer_ = TAnswer::Code;
    cv_.notify_all();
  }
  // Locked because the server thread writes the count.
  int codeRequests() const {
    std::lock_guard lock(m_);
    return codeRequests_;
  }

 private:
  sim::BackofficeSim sim_;
  TJClient client_;
  // mutable so that the const codeRequests() can lock it.
  mutable std::mutex m_;
  std::condition_variable cv_;
  // Code until a screen asks otherwise.
  TAnswer answer_ = TAnswer::Code;
  int codeRequests_ = 0;
};

namespace {

// Names as long as the back office's assortment holds them.
const char* const kDrinkNames[] = {
    "Капучино с карамельным сиропом и корицей",
    "Латте макиато на кокосовом молоке",
    "Американо",
    "Горячий шоколад со сливками",
    "Эспрессо двойной",
    "Раф кофе ванильный",
    "Чай чёрный с бергамотом и лимоном",
    "Флэт уайт",
    "Какао на овсяном молоке",
    "Мокачино с маршмеллоу",
    "Глинтвейн безалкогольный пряный",
};

// The first five codes contain "111"; from the sixth on they do not.
const char* const kSnackNames[] = {
    "Шоколадный батончик с цельным фундуком, карамелью и нугой, 50 г",
    "Вода питьевая негазированная «Горный родник», 0,5 л",
    "Круассан с миндальным кремом",
    "Сэндвич с ветчиной, сыром и свежими овощами на цельнозерновом хлебе",
    "Сок яблочный",
    "Орехи кешью жареные солёные, 40 г",
    "Йогурт питьевой клубника-банан 2,5 %",
    "Печенье овсяное",
    "Энергетический напиток без сахара, 0,45 л",
    "Чипсы картофельные со вкусом сметаны и зелени, 70 г",
    "Протеиновый батончик кокос",
    "Жевательная резинка мята",
    "Салат «Цезарь» с курицей",
    "Морс клюквенный, 0,3 л",
};

// Cells 1 to 11 and nomenclature ids 101 to 111. Every third cell costs 1249.5 and the rest 180 +
// 15 × cell: cell 2 costs 210, cell 3 costs 1249.5 and cell 4 costs 240.
std::vector<TProduct> drinks() {
  std::vector<TProduct> out;
  int cell = 1;
  for (const char* name : kDrinkNames) {
    TProduct p;
    p.cell = cell;
    p.name = QString::fromUtf8(name);
    p.nomenclature_id = 100 + cell;
    p.price = cell % 3 == 0 ? 1249.5 : 180 + 15 * cell;
    out.push_back(p);
    ++cell;
  }
  return out;
}

// Cells 101 to 114 and ids 201 to 214. Every fourth costs 12345.67 and the rest 59 + 10 × n: n = 1
// costs 69 and n = 4 costs 12345.67. Codes: n = 1 gives "4601111000001", n = 6 gives
// "460222200006".
std::vector<TProduct> snacks() {
  std::vector<TProduct> out;
  int n = 1;
  for (const char* name : kSnackNames) {
    TProduct p;
    p.isSnack = true;
    p.cell = 100 + n;
    p.name = QString::fromUtf8(name);
    p.nomenclature_id = 200 + n;
    p.price = n % 4 == 0 ? 12345.67 : 59 + 10 * n;
    // The first five share "111": typing it offers five result buttons.
    p.barCodes = (n <= 5 ? QStringLiteral("460111100000") : QStringLiteral("46022220000")) +
                 QString::number(n);
    out.push_back(p);
    ++n;
  }
  return out;
}

// An active card, set on the main form and given to the loyalty greeting.
TLoyalityCardInfo loyaltyCard() {
  TLoyalityCardInfo card;
  card.isActive = true;
  card.user.first_name = QStringLiteral("Константин");
  card.user.barcode = QStringLiteral("7770000000031");
  card.discount.percent = 12.5;
  card.cashback.existed_summ = 12345.67;
  card.cashback.allowed_summ = 123.45;
  card.cashback.percent = 5;
  return card;
}

QWidget* openHome(TScreenCatalog& c) {
  return c.adopt(std::make_unique<TfmExpectation>());
}

QWidget* openCart(TScreenCatalog& c) {
  // The catalogue keeps the cart: the payment screens read it.
  return c.cart();
}

// The cart is passed as both constructor arguments, and the idle timer is stopped before the
// dialog shows.
QWidget* openMethods(TScreenCatalog& c) {
  auto form = std::make_unique<TfmPaymentTypeDialog>(c.cart(), c.cart());
  form->tmIdle->stop();
  return c.adopt(std::move(form));
}

// The amounts come from the cart's card sale, so the screen shows the cart's totals. No sound is
// played and the terminal type is none.
QWidget* openCard(TScreenCatalog& c) {
  auto pay = std::make_unique<TfmPay>(c.cart());
  const TCheckoutSale sale = c.cart()->checkoutSale(TPaymentMethod::Card);
  pay->payment_amount = sale.payment_amount;
  pay->total_amount = sale.total_amount;
  pay->discount = sale.discount;
  pay->cashback = sale.cashback;
  pay->playSound = nullptr;
  pay->setup.pos_type = ptNone;
  // No terminal answers: the screen waits for the card.
  pay->tmPaymentResult->setInterval(3600000);
  return c.adopt(std::move(pay));
}

// The wait depends on the answer. Hold waits until the office has counted one more code request,
// Code until the QR image is visible, Refuse until the error label is visible. If a wait runs out,
// the screen is left as it is.
QWidget* openSbp(TScreenCatalog& c, TScreenCatalog::TSbpAnswer answer) {
  auto sbp = std::make_unique<TfmSBP>(c.cart());
  const TCheckoutSale sale = c.cart()->checkoutSale(TPaymentMethod::SBP);
  sbp->payment_amount = sale.payment_amount;
  sbp->total_amount = sale.total_amount;
  sbp->discount = sale.discount;
  sbp->cashback = sale.cashback;
  sbp->playSound = nullptr;
  sbp->setup.mainClient = c.sbpOffice(answer);
  sbp->dataFolder = c.dataFolder();
  // The error stays until the screen is closed here.
  sbp->errorDisplayMs = 3600000;
  // Kept because sbp is moved into the catalogue below.
  auto* raw = sbp.get();
  // Taken before adopt(), since counts add up over earlier SBP screens: with 2 already counted,
  // Hold waits for 3.
  const int requests = c.sbpCodeRequests();
  QWidget* out = c.adopt(std::move(sbp));
  switch (answer) {
    case TScreenCatalog::TSbpAnswer::Hold:
      TScreenCatalog::settleUntil([&] { return c.sbpCodeRequests() > requests; });
      break;
    case TScreenCatalog::TSbpAnswer::Code:
      TScreenCatalog::settleUntil([raw] { return raw->imQRCode->isVisible(); });
      break;
    case TScreenCatalog::TSbpAnswer::Refuse:
      TScreenCatalog::settleUntil([raw] { return raw->lbErr1->isVisible(); });
      break;
  }
  return out;
}

// Serves the badge and identity-card screens. The sale comes from the cart for the given method.
template <typename Screen>
QWidget* openAccount(TScreenCatalog& c, TPaymentMethod method) {
  auto form = std::make_unique<Screen>(c.cart());
  form->sale = c.cart()->checkoutSale(method);
  form->playSound = nullptr;
  auto* raw = form.get();
  QWidget* out = c.adopt(std::move(form));
  // The badge screen asks the back office at once, on the main thread: the
  // screen stays at its invitation instead.
  raw->tmStart->stop();
  return out;
}

// The points callback does nothing, and the amount is fixed.
QWidget* openPoints(TScreenCatalog& c) {
  auto form = std::make_unique<TfmCashback>(c.cart(), [](double) {});
  form->amount = 1234.56;
  return c.adopt(std::move(form));
}

QWidget* openCup(TScreenCatalog& c) {
  return c.adopt(std::make_unique<TfmConfirmation>(c.cart()));
}

// No check is made and the close timer does not run, so the screen stays with its fixed balance
// line.
QWidget* openThanks(TScreenCatalog& c) {
  auto form = std::make_unique<TfmGratitude>(c.cart());
  form->disable_check_creation = true;
  form->balance_message =
      QStringLiteral("Остаток на бонусном счёте: 12345,67 ₽");
  form->payment_amount = c.cart()->payment_amount();
  form->tmClose->setInterval(3600000);
  auto* raw = form.get();
  QWidget* out = c.adopt(std::move(form));
  raw->tmClose->stop();
  return out;
}

// While the check is made: the back office did not answer the first try,
// and the next try is an hour away.
QWidget* openThanksMakingTheCheck(TScreenCatalog& c) {
  auto form = std::make_unique<TfmGratitude>(c.cart());
  // With checks asked for and no client, the first try fails and the next waits an hour. The
  // thread left behind is ended by close() through stopAll.
  form->create_checks = true;
  form->mainClient = nullptr;  // no back office
  form->events = nullptr;
  form->log = nullptr;
  form->retryPauseMs = 3600000;
  form->payment_amount = c.cart()->payment_amount();
  return c.adopt(std::move(form));
}

QWidget* openDrinks(TScreenCatalog& c) {
  return c.adopt(std::make_unique<TfmDrink>(c.main()));
}

// The button for each match appears once the search has run. The wait ends only when five buttons
// exist and the last is visible, so it does not depend on the timer's exact length.
QWidget* openBarcode(TScreenCatalog& c) {
  auto form = std::make_unique<TfmBarcode>(c.main());
  auto* raw = form.get();
  QWidget* out = c.adopt(std::move(form));
  // Digits that five snacks share: the result buttons show once the
  // keypad's short search timer has run, however busy the machine.
  TTouchButton* one = raw->keys[6];
  // Three presses type "111". Of the snack codes only the first five ("4601111000001" to "…5")
  // contain it.
  for (int i = 0; i < 3; ++i) emit one->mouseDown();
  TScreenCatalog::settleUntil(
      [raw] { return raw->goodsButtons.size() == 5 && raw->goodsButtons.back()->isVisible(); });
  return out;
}

QWidget* openLoyalty(TScreenCatalog& c) {
  auto form = std::make_unique<TfmLoyaltySystemCard>(loyaltyCard(), c.main());
  form->Timer1->stop();
  return c.adopt(std::move(form));
}

// The service menu is stubbed out: settings are never shown and closing the program does nothing.
// The timeout timer is stopped.
QWidget* openBoiler(TScreenCatalog& c) {
  TServiceMenuAccess service;
  service.showSettings = [] { return false; };
  service.closeProgram = [] {};
  auto form = std::make_unique<TfmBoilerInfill>(TCoffeeDialogContext{}, service, c.main());
  form->tmTimeout->stop();
  return c.adopt(std::move(form));
}

// After the fill command: the status line and the busy indicator.
QWidget* openBoilerFilling(TScreenCatalog& c) {
  // The cast holds because openBoiler returns the TfmBoilerInfill it adopted, with its timeout
  // already stopped.
  auto* form = static_cast<TfmBoilerInfill*>(openBoiler(c));
  form->showFilling();
  return form;
}

QWidget* openDrinkWaiting(TScreenCatalog& c) {
  auto form = std::make_unique<TfmDrinkWaiting>(TCoffeeDialogContext{}, c.main());
  form->Timer1->stop();
  form->lbTop->setText(QString::fromUtf8(kDrinkNames[0]));
  return c.adopt(std::move(form));
}

QWidget* openScreensaver(TScreenCatalog& c) {
  // A 1600×900 single-colour PNG is written into the data folder's Wallpaper subfolder before the
  // screensaver is made with its name.
  const QString folder = QDir(c.dataFolder()).filePath(QStringLiteral("Wallpaper"));
  QDir().mkpath(folder);
  QImage img(1600, 900, QImage::Format_RGB32);
  img.fill(QColor(0xB8, 0x86, 0x0B));
  img.save(QDir(folder).filePath(QStringLiteral("wallpaper.png")), "PNG");
  return c.adopt(std::make_unique<TfmWallpaper>(QStringList{QStringLiteral("wallpaper.png")}, 3600,
                                                c.dataFolder(), c.main()->logSink(), c.main()));
}

QWidget* openServicePassword(TScreenCatalog& c) {
  return c.adopt(std::make_unique<TfmServicePassword>(QStringLiteral("5817"), true, c.main()));
}

// After three wrong passwords in a row: the wait shows where the keypad was.
QWidget* openServicePasswordWait(TScreenCatalog& c) {
  // A static, so the object outlives this call. It is reassigned on each open, so the wait is
  // counted from the current clock.
  static TPasswordAttempts attempts;
  attempts = TPasswordAttempts(TPasswordAttempts::kFreeTries, plat::clock().nowMs());
  return c.adopt(
      std::make_unique<TfmServicePassword>(QStringLiteral("5817"), true, attempts, c.main()));
}

// Paths lie in the data folder and every callback does nothing. The form is shown full screen.
QWidget* openServiceMenu(TScreenCatalog& c) {
  TServiceMenuContext ctx;
  ctx.SS = c.main()->SS();
  ctx.programPath = QDir(c.dataFolder()).filePath(QStringLiteral("vekta"));
  ctx.autostartFolder = QDir(c.dataFolder()).filePath(QStringLiteral("autostart"));
  ctx.setBringToFront = [](bool) {};
  ctx.refreshConfig = [] {};
  ctx.makeAudit = [](int) {};
  ctx.log = [](const QString&) {};
  auto form = std::make_unique<TfmSettings>(std::move(ctx), c.main());
  form->setWindowState(Qt::WindowFullScreen);
  return c.adopt(std::move(form));
}

// Built like the service menu: a data-folder path, no-op audit, full screen.
QWidget* openOperatorForm(TScreenCatalog& c) {
  TOperatorFormContext ctx;
  ctx.SS = c.main()->SS();
  ctx.programPath = QDir(c.dataFolder()).filePath(QStringLiteral("kelto"));
  ctx.makeAudit = [](int) {};
  auto form = std::make_unique<TfmRunOperatorForm>(std::move(ctx), c.main());
  form->setWindowState(Qt::WindowFullScreen);
  return c.adopt(std::move(form));
}

// The check thread's timer is stretched to an hour.
QWidget* openReconciliation(TScreenCatalog& c) {
  auto form = std::make_unique<TfmReviseTotals>(c.main());
  form->tmCheckThread->setInterval(3600000);
  return c.adopt(std::move(form));
}

QWidget* openQuestion(TScreenCatalog& c) {
  // The service menu's close question: all three buttons.
  auto form = std::make_unique<TfmYNCQuestion>(c.main());
  form->imExcl->hide();
  form->txt = QStringLiteral("Сохранить изменения?");
  // As the entry functions show it: over the whole screen.
  form->setGeometry(QGuiApplication::primaryScreen()->geometry());
  return c.adopt(std::move(form));
}

QWidget* openDeleteLine(TScreenCatalog& c) {
  auto form = std::make_unique<TfmDeleteGoodDialog>(c.cart());
  // A line of one unit, as the cart asks about it.
  form->setProductName(QString::fromUtf8(kSnackNames[3]));
  return c.adopt(std::move(form));
}

}  // namespace

// The environment is set before TfmMain is constructed, so the form sees the catalogue's temporary
// folders from its start. Settings and flags are written afterwards, onto the running form.
TScreenCatalog::TScreenCatalog() {
  qputenv("VEKTA_DATA_DIR", data_.path().toUtf8());
  qputenv("XDG_RUNTIME_DIR", runtime_.path().toUtf8());
  qputenv("VEKTA_OSK_COMMAND", "true");  // no on-screen keyboard
  registerSaleScreens();                 // the main form refuses to start without them
  main_ = std::make_unique<TfmMain>();
  main_->show();
  main_->tmConfig->stop();  // no server: the cycle would only retry
  TSettingsStorage& ss = *main_->SS();
  writeText(ss, SettingsKeys::serialNumber, QStringLiteral("NVQ-00012345"));
  writeText(ss, SettingsKeys::support_phone, QStringLiteral("+7 (800) 555-35-35"));
  writeText(ss, SettingsKeys::host, QStringLiteral("backoffice.example.org"));
  writeText(ss, SettingsKeys::port, QStringLiteral("21000"));
  writeText(ss, SettingsKeys::login, QStringLiteral("kiosk-nvq001"));
  main_->sbp_enabled = true;
  main_->yandex_badge_enabled = true;
  main_->cardProject_id = 7;
  main_->manual_barcodes = true;
  main_->drinks = drinks();
  main_->snacks = snacks();
  main_->loyaltyCardInfo = loyaltyCard();
  main_->pos_type = ptVendotek;
}

// Order matters here. close() ends the current screen and any threads; the global fmRecycle is
// cleared before the cart it points to is destroyed; the exit password check is turned off so that
// closing the main form asks nothing.
TScreenCatalog::~TScreenCatalog() {
  close();
  fmRecycle = nullptr;
  cart_.reset();
  main_->check_password_on_exit = false;
  main_->close();
  main_.reset();
  qunsetenv("VEKTA_DATA_DIR");
}

// Replacing current_ destroys the previous form, if any. The form is shown application-modal, over
// the cart and the main form.
QWidget* TScreenCatalog::adopt(std::unique_ptr<QWidget> form) {
  current_ = std::move(form);
  current_->setWindowModality(Qt::ApplicationModal);
  current_->show();
  return current_.get();
}

// Only one screen is open at a time: the previous one is closed before the next is built, and
// events are pumped for the entry's settle time afterwards.
QWidget* TScreenCatalog::open(const TScreen& screen) {
  close();
  QWidget* form = screen.open(*this);
  settle(screen.settleMs);
  return form;
}

// release() comes before reset, so a held SBP request gets its reply and the screen's worker can
// end before its form is destroyed.
void TScreenCatalog::close() {
  if (sbpOffice_) sbpOffice_->release();
  if (current_) current_->hide();
  current_.reset();
  // A check that a thanks screen left to go on waits for its next try.
  TCheckCreationThread::stopAll(30000);
  settle(0);
}

// Made once and kept until the catalogue ends; the global fmRecycle points at it meanwhile.
TfmRecycle* TScreenCatalog::cart() {
  if (cart_) return cart_.get();
  cart_ = std::make_unique<TfmRecycle>(main_.get());
  fmRecycle = cart_.get();
  cart_->setWindowModality(Qt::ApplicationModal);
  cart_->show();
  // Nobody touches the screens here: no reset question after the idle time.
  cart_->tmIdle->stop();
  // The pay button shows the card's logo, not whichever method's turn it is
  // when a picture is taken.
  cart_->tmPaymentImage->stop();
  // All fourteen snacks, then the first snack again and the first drink: sixteen additions in all.
  for (const TProduct& p : main_->snacks) cart_->addProduct(p);
  cart_->addProduct(main_->snacks[0]);
  cart_->addProduct(main_->drinks[0]);
  cart_->cart.discount = 0;
  // A full first page, with the page buttons and dots under it.
  while (cart_->cart.page_ind > 0) cart_->btPrevClick();
  settle();
  return cart_.get();
}

// The office is started on the first SBP screen and kept for the catalogue's life.
TJClient* TScreenCatalog::sbpOffice(TSbpAnswer answer) {
  if (!sbpOffice_) sbpOffice_ = std::make_unique<TSbpOffice>(data_.path());
  return sbpOffice_->use(answer);
}

// 0 until an SBP screen has started the office.
int TScreenCatalog::sbpCodeRequests() const {
  return sbpOffice_ ? sbpOffice_->codeRequests() : 0;
}

// Checks done between rounds of event processing of up to 10 ms each. Returns true once done
// holds, and false once limitMs has passed first.
bool TScreenCatalog::settleUntil(const std::function<bool()>& done, int limitMs) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.hasExpired(limitMs)) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// do-while, so settle(0) still pumps events once; settle(100) keeps pumping for about 100 ms.
void TScreenCatalog::settle(int ms) {
  QElapsedTimer t;
  t.start();
  do {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  } while (!t.hasExpired(ms));
}

// Built once, on first call. An entry holds a name, a description and an open function; some also
// give a settle time of 100 and the name of another screen.
const std::vector<TScreenCatalog::TScreen>& TScreenCatalog::screens() {
  static const std::vector<TScreen> all = {
      {"home", "home screen", openHome},
      {"cart", "cart", openCart},
      {"methods", "payment-method dialog", openMethods},
      {"card", "card payment", openCard},
      {"sbp", "SBP payment, making the code",
       [](TScreenCatalog& c) { return openSbp(c, TScreenCatalog::TSbpAnswer::Hold); }},
      {"sbp-code", "SBP payment, the code shown",
       [](TScreenCatalog& c) { return openSbp(c, TScreenCatalog::TSbpAnswer::Code); }},
      {"sbp-error", "SBP payment failed",
       [](TScreenCatalog& c) { return openSbp(c, TScreenCatalog::TSbpAnswer::Refuse); }},
      {"badge", "badge payment",
       [](TScreenCatalog& c) {
         // Each account screen is built with its own type and the matching payment method for the
         // cart's sale.
         return openAccount<TfmYandexBadge>(c, TPaymentMethod::YandexBadge);
       }},
      {"identity-card", "identity-card payment",
       [](TScreenCatalog& c) {
         return openAccount<TfmIdentityCard>(c, TPaymentMethod::IdentityCard);
       }},
      {"points", "points offer", openPoints, 100, "cart"},
      {"cup", "cup confirmation", openCup},
      {"thanks", "thanks screen", openThanks},
      {"thanks-check", "thanks screen, making the check", openThanksMakingTheCheck},
      {"drinks", "drink menu", openDrinks},
      {"barcode", "barcode keypad", openBarcode},
      {"loyalty", "loyalty greeting", openLoyalty, 100, "home"},
      {"boiler", "boiler fill", openBoiler},
      {"boiler-filling", "boiler fill, filling", openBoilerFilling},
      {"drink-waiting", "drink waiting", openDrinkWaiting},
      {"screensaver", "screensaver", openScreensaver},
      {"service-password", "service password", openServicePassword},
      {"service-password-wait", "service password, after three wrong tries",
       openServicePasswordWait},
      {"service-menu", "service menu", openServiceMenu},
      {"operator-form", "operator form", openOperatorForm},
      {"reconciliation", "totals reconciliation", openReconciliation, 100, "home"},
      {"question", "question dialog", openQuestion, 100, "service-menu"},
      {"delete-line", "line removal question", openDeleteLine, 100, "cart"},
  };
  return all;
}

}  // namespace screencat
