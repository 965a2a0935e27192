// Coffee-machine supervision: the main form's decisions as plain functions,
// the machine's error codes, and the worker against the simulated machine.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "devices/CarimaliDevice.h"
#include "kiosk/workers/CoffeeSupervision.h"
#include "testbed/CarimaliSim.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using testkit::waitUntil;

constexpr int64_t kNow = 1'000'000;

// Baseline state for every case: powered on, group ready, boiler at 93, last heard from 1000 ms
// before kNow. Each case changes one thing from here. Unchanged, it gives the empty "ready"
// status.
TCarimaliState freshState() {
  TCarimaliState s;
  s.cur_state_power_on = true;
  s.cur_state_group_initialized = true;
  s.cur_state_boiler_temperature = 93;
  s.last_communication_ms = kNow - 1000;
  return s;
}

// ---- the status timer ----------------------------------------------------------------

TEST(CarimaliTimer, StatusText) {
  // The connecting text is expected in three cases: the machine has been silent for more than 5 s,
  // it has never been heard from, or a second connection attempt has failed.
  const QString connecting = QStringLiteral("Соединение с кофемашиной...");
  const QString temperature = QStringLiteral("Температура бойлера: 93 °C");
  // Each case sets the connection flag and the attempt count, then applies one change to
  // freshState() and gives the status it expects.
  struct Case {
    const char* name;
    bool connected;
    int attempts;
    std::function<void(TCarimaliState&)> change;
    QString expected;
  } cases[] = {
      {"ready: drinks can be sold", true, 0, [](TCarimaliState&) {}, QString()},
      {"operation in progress shows the boiler", true, 0,
       [](TCarimaliState& s) { s.cur_state_operation_in_progress = true; }, temperature},
      {"fatal text", true, 0,
       [](TCarimaliState& s) { s.cur_state_fatal_error_descr = QStringLiteral("Нет воды"); },
       QStringLiteral("Нет воды")},
      {"group not ready yet", true, 0,
       [](TCarimaliState& s) { s.cur_state_group_initialized = false; }, temperature},
      {"silent for more than 5 s", true, 0,
       [](TCarimaliState& s) { s.last_communication_ms = kNow - 5001; }, connecting},
      {"never heard from", true, 0, [](TCarimaliState& s) { s.last_communication_ms = 0; },
       connecting},
      {"first failed attempt keeps the text", false, 1, [](TCarimaliState&) {},
       QStringLiteral("old")},
      {"second failed attempt", false, 2, [](TCarimaliState&) {}, connecting},
  };
  // The status going in is always "old", so a case that expects "old" shows that the tick left the
  // previous text in place.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TCarimaliTimerInput in;
    in.connected = c.connected;
    in.attempt_cnt = c.attempts;
    in.state = freshState();
    c.change(in.state);
    in.nowMs = kNow;
    in.status = QStringLiteral("old");
    const TCarimaliTimerResult r = carimaliTimerTick(in);
    // None of these cases sets cur_state2_boiler_must_be_infilled, so the boiler dialog is never
    // requested here.
    EXPECT_FALSE(r.boilerInfill);
    EXPECT_EQ(r.status, c.expected);
  }
}

// The boiler dialog needs the infill flag and a recent answer. savePort needs a connection and a
// driver port that differs from the stored one: here driver 5 against stored 3.
TEST(CarimaliTimer, BoilerDialogOnlyWhileTheMachineAnswersAndPortMemory) {
  TCarimaliTimerInput in;
  in.connected = true;
  in.state = freshState();
  in.state.cur_state2_boiler_must_be_infilled = true;
  in.nowMs = kNow;
  in.status = QStringLiteral("old");
  in.driverPort = 5;
  in.storedPort = 3;
  TCarimaliTimerResult r = carimaliTimerTick(in);
  EXPECT_TRUE(r.boilerInfill);
  // A tick that raises the boiler dialog leaves the status text untouched.
  EXPECT_EQ(r.status, QStringLiteral("old"));
  EXPECT_TRUE(r.savePort) << "found on another port than stored";

  // An answer 6000 ms old is past the 5 s limit that the status cases use, so the infill request
  // counts as stale.
  in.state.last_communication_ms = kNow - 6000;
  EXPECT_FALSE(carimaliTimerTick(in).boilerInfill) << "stale request: no dialog";

  in.connected = false;
  EXPECT_FALSE(carimaliTimerTick(in).savePort) << "a port is stored only while connected";
  in.connected = true;
  // Once the stored port equals the driver port, nothing is left to save.
  in.storedPort = 5;
  EXPECT_FALSE(carimaliTimerTick(in).savePort);
}

// ---- the drink check ------------------------------------------------------------------

TEST(CoffeeCheck, CarimaliAndPaymentModuleKiosks) {
  // With the first flag set, the fatal text alone decides. Empty text allows the drink. Any text
  // blocks it, with that text shown under a fixed heading and no event.
  TCoffeeCheck c = checkCoffeeMachine(true, QString(), false, nullptr);
  EXPECT_TRUE(c.allowed);
  c = checkCoffeeMachine(true, QStringLiteral("Нет воды"), false, nullptr);
  EXPECT_FALSE(c.allowed);
  EXPECT_EQ(c.message, QStringLiteral("Напиток недоступен.\r\nНет воды"));
  EXPECT_EQ(c.eventId, 0);

  // With the first flag clear and the payment module flag clear, the fatal text is ignored.
  EXPECT_TRUE(checkCoffeeMachine(false, QStringLiteral("x"), false, nullptr).allowed);

  // A payment module with no error-code callback blocks the drink, sets noCoffeeVm and queues
  // event 1, whose text is also the message shown.
  c = checkCoffeeMachine(false, QString(), true, nullptr);  // module without a port
  EXPECT_FALSE(c.allowed);
  EXPECT_TRUE(c.noCoffeeVm);
  EXPECT_EQ(c.eventId, 1);
  EXPECT_EQ(c.eventText, QStringLiteral("Нет связи с кофейным автоматом."));
  EXPECT_EQ(c.message, c.eventText);

  c = checkCoffeeMachine(false, QString(), true, [] { return 0; });
  EXPECT_TRUE(c.allowed);
  EXPECT_EQ(c.errCode, 0);
  // A non-zero code blocks the drink. The event text carries the code, 4 here, but the customer
  // message does not.
  c = checkCoffeeMachine(false, QString(), true, [] { return 4; });
  EXPECT_FALSE(c.allowed);
  EXPECT_EQ(c.errCode, 4);
  EXPECT_EQ(c.eventText, QStringLiteral("Кофейный автомат неисправен (ошибка 4)."));
  EXPECT_EQ(c.message, QStringLiteral("Кофейный автомат неисправен."));
}

// ---- error codes ------------------------------------------------------------------------

TEST(CarimaliErrorCodes, FromTheSupervisionCopy) {
  // The start lies 20 s before kNow, past the 15 s grace period, so silence counts as an error. In
  // the grace case below, the start is exactly 15 s back and the silence is forgiven.
  const int64_t start = kNow - 20000;
  struct Case {
    const char* name;
    int64_t startMs;
    std::function<void(TCarimaliState&)> change;
    QString codes;
  } cases[] = {
      {"all well", start, [](TCarimaliState&) {}, QString()},
      {"silent machine", start, [](TCarimaliState& s) { s.last_communication_ms = kNow - 5001; },
       QStringLiteral("ZM2")},
      {"never heard from", start, [](TCarimaliState& s) { s.last_communication_ms = 0; },
       QStringLiteral("ZM2")},
      {"silent, but within 15 s of the start", kNow - 15000,
       [](TCarimaliState& s) { s.last_communication_ms = 0; }, QString()},
      {"no water, no coffee, tray full, hopper open", start,
       [](TCarimaliState& s) {
         // Each flag adds its own code, joined by "\r" in the order ZM4, ZM5, ZM6, ZM7. The bunker
         // code is appended after an underscore, so 5 gives ZM7_5.
         s.cur_state_no_water_error = true;
         s.cur_state_no_coffee = true;
         s.cur_state_tray_full = true;
         s.cur_state_bunker_error_code = 5;
       },
       QStringLiteral("ZM4\rZM5\rZM6\rZM7_5")},
      {"tray full alone", start, [](TCarimaliState& s) { s.cur_state_tray_full = true; },
       QStringLiteral("ZM6")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TCarimaliState s = freshState();
    c.change(s);
    const TCarimaliEvaState eva = carimaliEvaState(s, c.startMs, kNow);
    // A fresh TVmState is used, so only the machine's copy passed by pointer produces codes.
    EXPECT_EQ(TVmState().getEvaErrorCodes(&eva), c.codes);
  }
  // The payment module's flag is not the coffee machine's.
  TVmState vm;
  // no_coffee_vm yields ZM2 only when no machine copy is given. With a copy, the copy alone
  // decides.
  vm.no_coffee_vm = true;
  const TCarimaliEvaState eva = carimaliEvaState(freshState(), start, kNow);
  EXPECT_EQ(vm.getEvaErrorCodes(&eva), QString());
  EXPECT_EQ(vm.getEvaErrorCodes(), QStringLiteral("ZM2"));
}

// The no-coffee text goes on its own line after any fatal description, joined by "\r\n".
TEST(CarimaliFatalText, NoCoffeeOnALineOfItsOwn) {
  TCarimaliState s;
  s.cur_state_no_coffee = true;
  EXPECT_EQ(carimaliFatalText(s), QStringLiteral("Нет кофе."));
  s.cur_state_fatal_error_descr = QStringLiteral("Нет воды");
  EXPECT_EQ(carimaliFatalText(s), QStringLiteral("Нет воды\r\nНет кофе."));
}

// ---- the worker against the simulated machine ----------------------------------------------

struct Event {
  int id;
  QString text;
};

// Each test gets its own ports folder through VEKTA_PORTS_DIR. The worker shares the driver and
// the recursive lock with the test. Events are guarded by a mutex because the callback can run on
// the worker's thread.
class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override { qputenv("VEKTA_PORTS_DIR", dir.path().toLocal8Bit()); }
  void TearDown() override {
    // The worker is ended while the ports folder variable is still set, before the test's
    // simulators leave scope.
    worker.reset();
    qunsetenv("VEKTA_PORTS_DIR");
  }

  // savedPort stands for the port loaded from settings, which the worker tries before any search.
  void makeWorker(int savedPort) {
    worker = std::make_unique<TCarimaliInitializationThread>(machine, lock,
                                                             [this](int id, const QString& text) {
                                                               std::lock_guard g(eventsMutex);
                                                               events.push_back({id, text});
                                                             });
    worker->comPort = savedPort;
  }
  // The list is swapped out, so each call returns only the events since the previous call.
  std::vector<Event> takeEvents() {
    std::lock_guard g(eventsMutex);
    return std::exchange(events, {});
  }

  QTemporaryDir dir;
  TCarimali machine;
  std::recursive_mutex lock;
  std::mutex eventsMutex;
  std::vector<Event> events;
  std::unique_ptr<TCarimaliInitializationThread> worker;
};

TEST_F(SupervisionTest, SavedPortIsUsedWithoutSearchAndTheMachineIsPrepared) {
  CarimaliSim sim(dir.path(), 3);
  sim.setRecipe(4, CarimaliSim::makeRecipe(54, 1, true));
  // The bystander on COM1 receiving nothing proves that the saved COM3 was used without a search.
  CarimaliSim bystander(dir.path(), 1);  // a search would probe it first
  makeWorker(3);
  worker->pass();
  ASSERT_TRUE(worker->connected());
  EXPECT_EQ(bystander.received().size(), 0u);
  EXPECT_EQ(sim.count(TCarimali::cmdSetDateTime), 2);
  // The later switched-off test expects this service command exactly once after power loss. A
  // machine that is already on never gets it.
  EXPECT_EQ(sim.count(TCarimali::cmdService, QByteArray::fromHex("0000002201")), 0) << "already on";
  EXPECT_TRUE(worker->recipes_readed());
  EXPECT_EQ(worker->recipe(4), sim.recipe(4));

  // The first pass only connects and prepares. The second polls and copies the machine state into
  // the worker.
  worker->pass();  // a poll copies the state
  const TCarimaliState s = worker->state();
  EXPECT_TRUE(s.cur_state_group_initialized);
  // The simulator reports 92, unlike freshState's 93, so this value really comes from the poll.
  EXPECT_EQ(s.cur_state_boiler_temperature, 92);
  EXPECT_GT(s.last_communication_ms, 0);
  EXPECT_TRUE(takeEvents().empty());
}

// The saved COM2 stays silent, so the worker searches, finds COM5, and writes it back to comPort
// for the form to save.
TEST_F(SupervisionTest, SilentSavedPortLeadsToASearchAndTheFoundPortIsKept) {
  CarimaliSim stale(dir.path(), 2);
  stale.setSilent(true);
  CarimaliSim sim(dir.path(), 5);
  makeWorker(2);
  worker->pass();
  ASSERT_TRUE(worker->connected());
  EXPECT_EQ(machine.comPort(), 5);
  EXPECT_EQ(worker->comPort.load(), 5);

  // Driver port 5 against stored 2 is exactly the savePort condition of the timer tests.
  TCarimaliTimerInput in;
  in.connected = worker->connected();
  in.driverPort = machine.comPort();
  in.storedPort = 2;
  EXPECT_TRUE(carimaliTimerTick(in).savePort);
}

TEST_F(SupervisionTest, SwitchedOffMachineIsSwitchedOnAgainWithinTwoPasses) {
  CarimaliSim sim(dir.path(), 3);
  makeWorker(3);
  worker->pass();
  ASSERT_TRUE(worker->connected());
  sim.setPowerOn(false);
  worker->pass();  // poll: off and idle, so the connection is dropped
  EXPECT_FALSE(worker->connected());
  worker->pass();  // reconnect
  EXPECT_TRUE(worker->connected());
  // Byte 4 of the simulator state reads 1 once the switch-on command has been received.
  EXPECT_EQ(sim.stateByte(4), 1);
  EXPECT_EQ(sim.count(TCarimali::cmdService, QByteArray::fromHex("0000002201")), 1);
}

// While the boiler must be filled, the reconnect leaves power off and sends no switch-on.
TEST_F(SupervisionTest, MachineWaitingForWaterIsNotSwitchedOn) {
  CarimaliSim sim(dir.path(), 3);
  sim.setPowerOn(false);
  sim.setBoilerMustBeFilled(true);
  makeWorker(3);
  worker->pass();
  EXPECT_EQ(sim.count(TCarimali::cmdService, QByteArray::fromHex("0000002201")), 0);
  EXPECT_EQ(sim.stateByte(4), 0);
}

// Fatal texts are reported as event 51 and joined by ", ". A repeated text is not reported again,
// but any change is reported once more.
TEST_F(SupervisionTest, FatalTextReportedOncePerNewText) {
  CarimaliSim sim(dir.path(), 3);
  makeWorker(3);
  worker->pass();
  // Drops whatever the first connection produced, so only fatal reports are counted below.
  takeEvents();
  sim.setNoWater(true);
  sim.setNoCoffee(true);
  worker->pass();
  worker->pass();
  std::vector<Event> got = takeEvents();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 51);
  EXPECT_EQ(got[0].text, QStringLiteral("Нет воды, Нет кофе."));

  sim.setTrayFull(true);
  worker->pass();
  got = takeEvents();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, QStringLiteral("Нет воды, Поддон переполнен, Нет кофе."));
}

// With no simulator at all, every pass fails. attempt_cnt counts all 12 attempts, but only the
// tenth raises an event. A later success resets the count to 0.
TEST_F(SupervisionTest, OnlyTheTenthFailedConnectionIsReported) {
  makeWorker(3);  // no machine at all
  for (int i = 1; i <= 12; ++i) worker->pass();
  const std::vector<Event> got = takeEvents();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 51);
  EXPECT_EQ(
      got[0].text,
      QStringLiteral("Не удаётся установить соединение с кофемашиной (COM port not found.)."));
  EXPECT_EQ(worker->attempt_cnt(), 12);

  CarimaliSim sim(dir.path(), 3);
  worker->pass();
  EXPECT_TRUE(worker->connected());
  EXPECT_EQ(worker->attempt_cnt(), 0);
}

// The first two passes connect and poll. A silent poll then gives an information event with id 1
// while the connection is kept.
TEST_F(SupervisionTest, PollFailureIsAnInformationEvent) {
  CarimaliSim sim(dir.path(), 3);
  makeWorker(3);
  worker->pass();
  worker->pass();
  takeEvents();
  sim.setSilent(true);
  worker->pass();
  const std::vector<Event> got = takeEvents();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 1);
  EXPECT_EQ(got[0].text, QStringLiteral("Timeout error."));
  EXPECT_TRUE(worker->connected()) << "dropped only after 5 s of silence";
}

// The close lands while a poll waits for its answer. Any event from that broken-off poll would
// show up in takeEvents.
TEST_F(SupervisionTest, APollTheCloseBreaksOffQueuesNothing) {
  CarimaliSim sim(dir.path(), 3);
  makeWorker(3);
  worker->start();
  ASSERT_TRUE(waitUntil([&] { return worker->connected(); }, 10s));
  sim.setSilent(true);
  const size_t before = sim.received().size();
  // A poll's request reached the machine, which keeps quiet: the poll waits
  // for its answer when the close comes.
  ASSERT_TRUE(waitUntil([&] { return sim.received().size() > before; }, 10s));
  takeEvents();
  worker->stop();
  const std::vector<Event> got = takeEvents();
  EXPECT_TRUE(got.empty()) << got.front().id << " " << got.front().text.toStdString();
}

// Stop comes while the first attempt waits on a silent machine. Afterwards the driver must still
// answer under the same lock that was handed to the worker.
TEST_F(SupervisionTest, StopBreaksOffAnExchangeAndLeavesTheDriverUsable) {
  CarimaliSim sim(dir.path(), 3);
  sim.setSilent(true);
  makeWorker(3);
  worker->start();
  // 300 ms falls inside the silent port's wait, so the stop breaks off a live exchange.
  std::this_thread::sleep_for(300ms);  // inside the first attempt
  worker->stop();
  EXPECT_FALSE(worker->connected());
  sim.setSilent(false);
  std::lock_guard g(lock);
  machine.setComPort(3);  // the broken-off search gave up every port
  EXPECT_NO_THROW(machine.readCurrentState());
}

}  // namespace
