// Services of the main form that every screen uses: press feedback, amount
// text, the footer panel and the OK/Cancel pair.

#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QMap>
#include <QMouseEvent>
#include <QPushButton>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "kiosk/widgets/Common.h"
#include "kiosk/ledger/EventSink.h"
#include "kiosk/widgets/FormServices.h"
#include "kiosk/widgets/TouchButton.h"
#include "platform/Clock.h"
#include "platform/Exception.h"
#include "tests/support/WaitUntil.h"

namespace {

// Keeps every added event in call order, so a test can check how many were queued and each one's
// id and text; an empty vector means the press queued nothing.
struct RecordingSink : IEventSink {
  std::vector<std::pair<int, QString>> events;
  void add(int event_id, const QString& descr) override { events.emplace_back(event_id, descr); }
};

// The services with settings of the test's choosing.
struct Services : TFormServices {
  QMap<QString, QString> settings;
  // A name missing from the map gives an empty string, and the trim turns "  1234 " into "1234",
  // so the footer cases test both a blank and a padded setting.
  QString globalText(const QString& name) const override { return settings.value(name).trimmed(); }
};

// A clock that counts how long the main thread was made to sleep.
struct SleepWatch : plat::ManualClock {
  int64_t slept = 0;
  // Adds up every sleep that is asked for, then passes it on to the manual clock so that clock
  // behaves as before; the press tests expect the total to stay 0, which means the main thread was
  // never blocked.
  void sleepMs(int64_t ms) override {
    slept += ms;
    plat::ManualClock::sleepMs(ms);
  }
};

// The fill colour a pressed button shows while the flash lasts.
const QColor kGold(0xFF, 0xD7, 0x00);

// A button with no effect and a button whose effect is disabled both count as having no shadow, so
// the before and after comparisons treat the two alike.
bool shadowOn(const TRectangle* button) {
  return button->graphicsEffect() && button->graphicsEffect()->isEnabled();
}

// Installs the clock for one scope and clears it again on exit. Declared after its clock, the
// guard is destroyed first, so no global pointer is left to a clock that has gone.
class ClockGuard {
 public:
  explicit ClockGuard(plat::Clock* c) { plat::setClock(c); }
  ~ClockGuard() { plat::setClock(nullptr); }
};

}  // namespace

// The cases pin the format: a comma before the decimals, no digit groups, no exponent, and a whole
// number without decimals. Rounding still keeps the decimals, so 99.999 gives "100,00" and not
// "100"; -0.0 loses its sign; 0.1 + 0.2 gives "0,30".
TEST(FormServices, FormatAmount) {
  const struct {
    double x;
    const char* text;
  } cases[] = {
      {45.0, "45"},
      {0.0, "0"},
      {-0.0, "0"},
      {45.5, "45,50"},
      {12345.67, "12345,67"},
      {12345.7, "12345,70"},
      {1234567.89, "1234567,89"},  // no digit groups, no exponent
      {0.1 + 0.2, "0,30"},
      {99.999, "100,00"},
      {-12.5, "-12,50"},
      {1e7, "10000000"},
      {0.05, "0,05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(TFormServices::formatAmount(c.x), QString::fromUtf8(c.text));
  }
}

TEST(FormServices, ButtonPressedRejectsAnythingButARectangle) {
  Services services;
  RecordingSink sink;
  services.logThread = &sink;
  QLabel label(QStringLiteral("Не кнопка"));
  QPushButton button(QStringLiteral("OK"));
  // A null sender is rejected with the same message as a widget of the wrong type, and the empty
  // sink shows that nothing was queued before the throw.
  for (QObject* sender : std::vector<QObject*>{&label, &button, nullptr}) {
    try {
      services.buttonPressed(sender);
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message(), QStringLiteral("sender is not TREctangle"));
    }
  }
  EXPECT_TRUE(sink.events.empty());
}

TEST(FormServices, ButtonPressedFlashesAndQueuesTheUserAction) {
  QWidget form;
  form.setWindowTitle(QStringLiteral("Главная страница"));
  auto* labelled = new TTouchButton(QStringLiteral("Выбрать напиток"), &form);
  auto* hinted = new TTouchButton(QStringLiteral("Ввести штрих-код"), &form);
  hinted->setHint(QStringLiteral("Клавиатура"));
  auto* bare = new TRectangle(&form);
  TTouchButton alone(QStringLiteral("Без формы"));

  // The event text is the window title, " -> " and then the hint if one is set, otherwise the
  // button's text. A bare rectangle queues nothing, and a button with no parent form gives just
  // its text.
  const struct {
    TRectangle* button;
    const char* event;  // nullptr: no event
  } cases[] = {
      {labelled, "Главная страница -> Выбрать напиток"},
      {hinted, "Главная страница -> Клавиатура"},
      {bare, nullptr},
      {&alone, "Без формы"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event ? c.event : "no event");
    Services services;
    RecordingSink sink;
    services.logThread = &sink;
    SleepWatch clock;
    ClockGuard guard(&clock);
    // Taken before the press so that the wait below can check the flash gives back exactly this
    // look.
    const QColor before = c.button->fillColor();
    const bool shadowBefore = shadowOn(c.button);

    services.buttonPressed(c.button);

    // The press returns with the flash on: the button's action runs while
    // it shows, and the main thread never waits for it.
    EXPECT_EQ(clock.slept, 0);
    EXPECT_EQ(c.button->fillColor(), kGold);
    EXPECT_FALSE(shadowOn(c.button));
    EXPECT_TRUE(testkit::waitUntil([&] { return c.button->fillColor() == before; },
                                   std::chrono::seconds(10)))
        << "the flash never ended";
    EXPECT_EQ(shadowOn(c.button), shadowBefore);
    if (c.event) {
      ASSERT_EQ(sink.events.size(), 1u);
      // Every queued press carries event id 42.
      EXPECT_EQ(sink.events[0].first, 42);
      EXPECT_EQ(sink.events[0].second, QString::fromUtf8(c.event));
    } else {
      EXPECT_TRUE(sink.events.empty());
    }
  }
  // Without an event queue the press still works.
  Services quiet;
  // A press with no event queue set must still flash without failing.
  plat::ManualClock clock;
  ClockGuard guard(&clock);
  quiet.buttonPressed(labelled);
}

// Quick taps: each returns at once, with no event processed in between, and
// each starts the flash over. When the last flash ends the button looks as
// before the first tap; a look the button's action gave it meanwhile stays.
TEST(FormServices, QuickTapsDoNotWaitForTheFlash) {
  const QColor blue(0x1E, 0x90, 0xFF), green(0x22, 0x8B, 0x22);
  const struct {
    const char* name;
    int taps;
    std::optional<QColor> actionLook;  // set by the button's action after each tap
    QColor after;
  } cases[] = {
      {"one tap", 1, std::nullopt, blue},
      {"100 taps in a row", 100, std::nullopt, blue},
      {"an action that recolours its button", 3, green, green},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Services services;
    RecordingSink sink;
    services.logThread = &sink;
    SleepWatch clock;
    ClockGuard guard(&clock);
    QWidget form;
    form.setWindowTitle(QStringLiteral("Корзина"));
    auto* button = new TTouchButton(QStringLiteral("Оплатить"), &form);
    button->setFillColor(blue);
    button->setGraphicsEffect(new QGraphicsDropShadowEffect);
    form.show();

    // Each tap must return with the flash already on. When an action look is given, it is set
    // after the tap, as the button's action would do; the expected final colour is then green, so
    // the end of the flash must not bring back blue over it.
    for (int i = 0; i < c.taps; ++i) {
      services.buttonPressed(button);
      EXPECT_EQ(button->fillColor(), kGold) << "tap " << i;
      if (c.actionLook) button->setFillColor(*c.actionLook);
    }
    EXPECT_EQ(clock.slept, 0);
    // One event per tap, so 100 quick taps give 100 events.
    EXPECT_EQ(sink.events.size(), size_t(c.taps));
    EXPECT_TRUE(
        testkit::waitUntil([&] { return button->fillColor() == c.after && shadowOn(button); },
                           std::chrono::seconds(10)))
        << "the look after the flash: " << button->fillColor().name().toStdString();
  }
}

// Both presses are posted before any are handled. If buttonPressed pumped the event loop, the
// second press would be delivered inside the first handler and the depth would reach 2.
TEST(FormServices, SecondTapDuringTheFlashDoesNotRunTheActionInsideTheFirst) {
  Services services;
  plat::ManualClock clock;
  ClockGuard guard(&clock);
  QWidget form;
  form.resize(400, 300);
  auto* button = new TTouchButton(QStringLiteral("Оплатить"), &form);
  button->setGeometry(10, 10, 200, 80);
  form.show();

  int depth = 0, deepest = 0, actions = 0;
  // Counts nesting: depth goes up on entry and down on return, and deepest records the highest it
  // reached.
  QObject::connect(button, &TRectangle::mouseDown, [&] {
    ++depth;
    deepest = std::max(deepest, depth);
    services.buttonPressed(button);
    ++actions;
    --depth;
  });
  for (int i = 0; i < 2; ++i) {
    const QPointF at(20, 20);
    QApplication::postEvent(button,
                            new QMouseEvent(QEvent::MouseButtonPress, at, at, at, Qt::LeftButton,
                                            Qt::LeftButton, Qt::NoModifier));
  }
  // A single pass delivers both posted presses, so each action has to finish inside it.
  QApplication::processEvents();
  EXPECT_EQ(actions, 2);
  EXPECT_EQ(deepest, 1);
}

TEST(FormServices, FooterPanel) {
  const QSizeF screen = ScreenSize();
  // A square screen counts as portrait: the phone then takes a second line.
  const bool landscape = screen.height() < screen.width();
  const struct {
    const char* serial;
    const char* phone;
    bool shown;
    bool phoneShown;
  } cases[] = {
      {"  1234 ", "", true, false},
      {"1234", " +7 900 000-00-00", true, true},
      {"", "+7 900 000-00-00", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    Services services;
    // A blank serial hides the panel whatever the phone is; the phone line shows only when its
    // setting is not blank after trimming.
    services.settings = {{"serialNumber", c.serial}, {"support_phone", c.phone}};
    QWidget form;
    form.resize(screen.toSize());
    auto* panel = new TRectangle(&form);
    panel->setGeometry(0, 500, int(screen.width()), 48);
    auto* serial = new QLabel(panel);
    serial->setObjectName(QStringLiteral("lbSerialNumber"));
    auto* phone = new QLabel(panel);
    phone->setObjectName(QStringLiteral("lbSupportPhone"));
    form.show();

    services.updateSerialNumberPanel(panel);

    EXPECT_EQ(panel->isVisible(), c.shown);
    if (!c.shown) {
      // A hidden panel also gives up its height.
      EXPECT_EQ(panel->height(), 0);
      continue;
    }
    EXPECT_EQ(serial->text(), QStringLiteral("Люмекат № 1234"));
    EXPECT_EQ(phone->isVisible(), c.phoneShown);
    const int h = serial->height();
    EXPECT_EQ(panel->y() + panel->height(), form.height());  // aligned to the bottom
    if (c.phoneShown) {
      EXPECT_EQ(phone->text(), QStringLiteral("Техническая поддержка: +7 900 000-00-00"));
      // The phone text is limited to 2/5 of the screen width in landscape and 3/5 in portrait; on
      // a 1920-wide landscape screen that is 768 pixels.
      EXPECT_LE(MeasureTextWidth(phone), screen.width() * (landscape ? 2 : 3) / 5);
      EXPECT_EQ(FontSizeOf(serial), FontSizeOf(phone));
    }
    if (c.phoneShown && !landscape) {
      // Two lines.
      EXPECT_EQ(panel->height(), 3 * h);
      EXPECT_EQ(serial->y(), std::lround(h / 3.0));
      EXPECT_EQ(phone->y(), std::lround(h * 5 / 3.0));
      EXPECT_EQ(phone->x(), 0);
    } else {
      // One line, the phone right-aligned.
      EXPECT_EQ(panel->height(), 2 * h);
      EXPECT_EQ(serial->y(), std::lround(h / 2.0));
      if (c.phoneShown) {
        EXPECT_NEAR(phone->x() + phone->width(), screen.width(), 1);
      }
    }
    if (!c.phoneShown) {
      // The serial alone is fitted to about a quarter of the width: on a 1920-wide screen its text
      // must be between 408 and 480 pixels.
      EXPECT_LE(MeasureTextWidth(serial), screen.width() / 4);
      EXPECT_GT(MeasureTextWidth(serial), screen.width() / 4 * 0.85);
    }
  }
}

TEST(FormServices, OkCancelPairKeepsTheFirstMeasuredSize) {
  Services services;
  const double W = ScreenSize().width();
  QWidget form;
  auto* strip = new TRectangle(&form);
  auto* ok = new QPushButton(QStringLiteral("OK"), strip);
  auto* cancel = new QPushButton(QStringLiteral("Отмена"), strip);
  form.resize(ScreenSize().toSize());
  // The first call measures the font size and the button height and stores them in the services'
  // fields, which the checks below read back.
  services.setFontSizeAndPositionForOkCancelButtons(ok, cancel);
  const double size = services.fButtonsFontSize;
  const int h = int(std::lround(services.fButonsHeight));
  EXPECT_GT(size, 0);
  EXPECT_EQ(FontSizeOf(ok), size);
  EXPECT_EQ(ok->height(), h);
  EXPECT_EQ(cancel->width(), ok->width());
  // Right margin, gap and button height are all h, and the strip is 7/5 h; with h = 100 the strip
  // is 140 high and sits flush with the form's bottom.
  EXPECT_NEAR(W - (cancel->x() + cancel->width()), h, 1);
  EXPECT_NEAR(cancel->x() - (ok->x() + ok->width()), h, 1);
  EXPECT_NEAR(strip->height(), h * 7.0 / 5, 1);
  EXPECT_EQ(strip->y() + strip->height(), form.height());

  // A later dialog with other fonts gets the same size.
  QWidget other;
  auto* ok2 = new QPushButton(QStringLiteral("Сохранить"), &other);
  auto* cancel2 = new QPushButton(QStringLiteral("Закрыть без сохранения"), &other);
  // The second dialog's font of 8 and its longer texts do not matter: the size stored by the first
  // call wins.
  SetFontSize(ok2, 8);
  services.setFontSizeAndPositionForOkCancelButtons(ok2, cancel2);
  EXPECT_EQ(FontSizeOf(ok2), size);
  EXPECT_EQ(FontSizeOf(cancel2), size);
}

// Touch buttons carry their text in a label. Whatever font the pair had
// before, each button ends a third of its text wider than the text on either
// side, at the font the text is drawn with; in a panel the pair ends a
// button height from the panel's right edge.
TEST(FormServices, OkCancelTouchButtonsAreSizedFromTheFontTheyEndWith) {
  const double W = ScreenSize().width();
  // Runs both the default right edge, the full screen width, and an explicit panel edge at two
  // thirds of it.
  for (const double right : {W, W * 2 / 3}) {
    // A small and a large starting font, to show that the final size does not depend on the font
    // the labels had before.
    for (const double before : {8.0, 80.0}) {
      SCOPED_TRACE(testing::Message() << "right " << right << ", font before " << before);
      Services services;
      QWidget form;
      auto* strip = new TRectangle(&form);
      auto* ok = new TTouchButton(QStringLiteral("OK"), strip);
      auto* cancel = new TTouchButton(QStringLiteral("Отмена"), strip);
      SetFontSize(ok->label(), before);
      SetFontSize(cancel->label(), before);
      form.resize(ScreenSize().toSize());
      if (right == W)
        services.setFontSizeAndPositionForOkCancelButtons(ok, cancel);
      else
        services.setFontSizeAndPositionForOkCancelButtons(ok, cancel, right);
      const double h = services.fButonsHeight;
      EXPECT_EQ(FontSizeOf(cancel->label()), services.fButtonsFontSize);
      EXPECT_EQ(FontSizeOf(ok->label()), services.fButtonsFontSize);
      const double text = MeasureTextWidth(cancel->label());
      // A third of the text width is added on each side: text 90 wide gives a button 150 wide.
      EXPECT_NEAR(cancel->width(), text * 5 / 3, 1);
      EXPECT_EQ(ok->width(), cancel->width());
      EXPECT_NEAR(cancel->height(), h, 1);
      // The pair ends one button height short of the given right edge, and the two buttons are one
      // button height apart.
      EXPECT_NEAR(right - (cancel->x() + cancel->width()), h, 1);
      EXPECT_NEAR(cancel->x() - (ok->x() + ok->width()), h, 1);
    }
  }
}
