#pragma once
// The configuration cycle: log in to the back office, register this machine
// on first contact (manufacturer, model, machine and terminal records), report
// the software and OS version, load the assortment and the settings row, keep
// both on disk and apply them. When the server cannot be reached while
// nothing is loaded yet, the kiosk starts from those cached tables.
//
// The waits on the back office may run on a worker (TConfigLoadThread) with a
// client of its own: every step that reads or changes the kiosk's state runs
// through the given main-thread hand-over, so the main thread never waits on
// the network. The cycle reaches the kiosk through a small context, so tests
// drive it against the stand-in back office without any widget; the main
// form holds it and starts it from its timers.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "kiosk/config/ConfigLoadThread.h"

class IEventSink;
class TJClient;
class TProductCatalog;
class TSettingsStorage;
struct TCountersState;
namespace plat {
class MemTable;
}

// The values a configuration load sets and the screens read.
struct TVmConfig {
  qint64 vm_id = 0;  // 0: not known yet
  qint64 terminal_id = 0;
  QString protocolSerialNumber;  // digits, at least three
  int MAX_DRINKS_PER_PAGE = 10;
  QString SERVICE_PASSWORD;  // in clear
  bool drink_after_payment = false;
  bool carimali_machine = false;
  bool manual_barcodes = false;
  int vekta_qr_code_delay = 10;  // seconds
  int vekta_recycle_warning_delay = 0;
  int vekta_recycle_reset_delay = 0;
  int bar_code_delay = 0;  // milliseconds
  int wallpaper_delay = 0;
  int wallpaper_period = 0;
  QStringList wallpaper_files;
  bool sbp_enabled = false;
  bool yandex_badge_enabled = false;
  int cardProject_id = 0;
  int loyaltySystem_id = 0;
  QString loyalty_system_card_mask;
  // Audit times of day as fractions of a day, in timetable order.
  std::vector<double> auditTime;

  bool config_loaded = false;
  QDateTime last_refresh_config_dt;  // invalid: never
};

// The coffee-machine steps of the cycle: its recipes are uploaded and, once,
// a service document lists its drinks as the machine's assortment. Every call
// is made holding synchronizer(), which the supervision thread holds during
// its own exchanges.
class ICoffeeMachine {
 public:
  virtual ~ICoffeeMachine() = default;
  virtual std::recursive_mutex& synchronizer() = 0;
  // The 72 recipe bytes of slot n (1..28); empty when the slot is unused.
  virtual QByteArray getRecipe(int n) = 0;
  virtual QString getRecipeDescr(int n) = 0;
  // The drink's name for the drink number of a recipe's first byte.
  virtual QString getCarimaliDrinkByNo(int no) = 0;
};

struct TConfigContext {
  TSettingsStorage* SS = nullptr;
  TJClient* client = nullptr;  // the main client: a tick sets it, the loads copy it
  plat::MemTable* tbDocVmServiceSale = nullptr;  // the form's assortment table
  QString dataFolder;                            // where the cache files live
  TVmConfig* config = nullptr;
  TCountersState* counters = nullptr;
  TProductCatalog* products = nullptr;
  std::function<IEventSink*()> events;      // null or returning null: dropped
  std::function<void(const QString&)> log;  // the local text log
  ICoffeeMachine* coffeeMachine = nullptr;  // null: no coffee machine
  // Sends a document on the load's client (table name, XML text, time-out in
  // seconds); on the load's thread.
  std::function<void(TJClient&, const QString&, const QString&, int)> sendDocument;
  // Threads and timers that start with the cycle; each may be null.
  std::function<void()> startPushThread;    // at the first tick with a login
  std::function<void()> afterRegistration;  // the audit upload may start
  std::function<void()> settingsApplied;    // wallpapers, payment-module timer
  std::function<void()> scheduleNextAudit;
  // The operating system's description for the terminal record; null: this
  // system's own.
  std::function<QString()> osVersion;
};

// What one tick of the main form's configuration timer asks the form to do.
struct TConfigTickResult {
  bool openSettings = false;  // no port or login: the service menu
  bool loaded = false;        // a configuration is loaded
  bool showError = false;     // the load error, 10 s after start
  QString errorText;
};

class TConfigCycle {
 public:
  static constexpr const char* kAssortmentCacheFile = "tbDocVmServiceSale";
  static constexpr const char* kSettingsCacheFile = "tbVmSettings";
  static constexpr int kTimeout = 30;
  static constexpr int64_t kLoadErrorDelayMs = 10000;

  explicit TConfigCycle(TConfigContext context) : ctx(std::move(context)) {}

  TConfigContext ctx;

  // One tick while nothing is loaded: connect, refreshConfig, else the cache.
  // startupMs is the start on plat::clock(). Once loaded, a failing tick
  // changes nothing. All on the calling thread, with the main client.
  TConfigTickResult tick(int64_t startupMs);

  // The same tick in three parts, so that its wait runs on a worker:
  // main thread: the main client takes the stored connection settings and
  // the push channel starts; false without a port or login (no load then).
  bool beginTick();
  // The load's thread: connect and refreshConfig.
  void loadFromServer(TJClient& client, const TMainStep& onMain);
  // Main thread, after the load (attempted false: beginTick said no): the
  // cache when nothing is loaded, and what the form must show.
  TConfigTickResult endTick(int64_t startupMs, bool attempted, std::exception_ptr serverError);
  // Main thread, while a tick's load still waits: the load error once 10 s
  // have passed with nothing loaded, with the last failure's message.
  TConfigTickResult waitingTick(int64_t startupMs) const;

  // Registration and full load from the server; raises on any failure and
  // keeps what was done before it. Without arguments on the calling thread
  // with the main client; else on the load's thread with its client.
  void refreshConfig();
  void refreshConfig(TJClient& client, const TMainStep& onMain);
  // Inserts this machine's record; its id.
  qint64 registerVm(TJClient& client, const QVariant& model, const QString& protocolSerialNumber);
  // Applies the first row of a settings table; nothing for an empty table.
  void applyVmSettings(plat::MemTable& table);
  // Offline start: raises "Не удалось загрузить конфигурацию." without stored
  // machine and terminal ids.
  void loadConfigFromCache();
  void createDocVmService();
  void createDocVmService(TJClient& client, qint64 vm_id);

  // The SQL texts, as the back office expects them.
  static QString vmByNumberSql(const QString& protocolSerialNumber);
  static QString terminalUpdateSql(const QString& clientVersion, const QString& osVersion,
                                   qint64 terminal_id);
  static QString assortmentSql(qint64 vm_id);
  static QString settingsSql(qint64 vm_id);
  // Text in single quotes with inner quotes doubled.
  static QString quoted(const QString& text);
  // Audit times of the timetable text: one HHMM group per four characters.
  static std::vector<double> parseAuditTimetable(const QString& hhmm);

  QString cacheFile(const char* name) const;

 private:
  void log(const QString& text) const;
  void queueEvent(int id, const QString& text) const;
  // Writes the settings file; a failure is logged and queued as event 1.
  void saveSettings();
  // Writes a cache file; a failure is logged and queued as event 1 once, and
  // what was loaded stays applied.
  void saveCache(int index, const std::function<void()>& write);
  // The steps of refreshConfig, in its order.
  struct TMachine {
    QString number;  // protocolSerialNumber
    qint64 vm_id = 0;
    qint64 terminal_id = 0;
  };
  TMachine knownMachine(const TMainStep& onMain);
  void registerMachine(TJClient& client, const TMainStep& onMain, TMachine& machine);
  qint64 machineTerminal(TJClient& client, const TMachine& machine);
  void storeMachineIds(const TMainStep& onMain, const TMachine& machine);
  void reportTerminalState(TJClient& client, qint64 terminal_id);
  bool loadAssortmentAndSettings(TJClient& client, const TMainStep& onMain, qint64 vm_id);
  void applyAssortmentAndSettings(plat::MemTable& assortment, plat::MemTable& settings);
  void rebuildProducts(plat::MemTable& assortment);
  void uploadCoffeeRecipes(TJClient& client, qint64 vm_id);

  QString saveFailure_;      // the save failure last reported; empty after a save that worked
  QString cacheFailure_[2];  // the same for the assortment and the settings cache
  QString lastTickError_;    // the last tick's server failure, for the load error
};
