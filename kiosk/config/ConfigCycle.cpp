/*
 * Loads the kiosk's configuration from the back-office server, or from its local cache when the
 * server fails, into the shared config, settings, products and counters reached through ctx. A
 * tick sets up the client from the settings and runs refreshConfig, which finds or registers the
 * machine and its terminal, reports the terminal's state, fetches and applies the assortment and
 * settings, caches them and uploads coffee recipes. Changes to what the screens read happen only
 * inside onMain steps, which tick runs inline. saveFailure_, cacheFailure_ and lastTickError_
 * remember faults, so that each is reported once and shown later.
 */
#include "kiosk/config/ConfigCycle.h"

#include <QDir>
#include <QSet>
#include <QSysInfo>
#include <algorithm>
#include <pugixml.hpp>
#include <sstream>

#include "backoffice/JClient.h"
#include "backoffice/JTable.h"
#include "backoffice/SqlLiteral.h"
#include "kiosk/ledger/Counters.h"
#include "kiosk/ledger/EventSink.h"
#include "kiosk/config/Products.h"
#include "kiosk/config/SettingsKeys.h"
#include "kiosk/config/SettingsStorage.h"
#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/Exception.h"
#include "platform/MemTable.h"
#include "platform/TextCodec.h"
#include "platform/Xml.h"

namespace {

const QString kEight = QStringLiteral("        ");  // the statements' runs of blanks

QString idText(qint64 id) {
  return QString::number(id);
}

// A null or empty value gives 0, which callers take as "not found". A vm_id of 0 leads to
// registration, and a terminal_id of 0 leads to the imei lookup.
qint64 idOf(const WireValue& v) {
  return v.isNullOrEmpty() ? 0 : v.toInt64();
}

// Lines as a string list's text assignment splits them: CR LF, LF or CR end a
// line, and a final line break adds no empty entry.
QStringList textLines(const QString& text) {
  // For example, "a\r\nb\n" gives ["a","b"], "a\n\nb" gives ["a","","b"], and empty text gives an
  // empty list.
  QStringList out;
  QString line;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c == u'\r' || c == u'\n') {
      out << line;
      line.clear();
      // Skips the LF after a CR, so CR LF ends only one line.
      if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    } else {
      line += c;
    }
  }
  // Only a non-empty remainder is added, so a trailing line break adds no empty entry.
  if (!line.isEmpty()) out << line;
  return out;
}

// A server-filled table of the main client, loaded with one statement.
void selectInto(TJTable& table, TJClient& client, const QString& sql) {
  // Binds the table to the client before the statement runs. A failure inside the select ends the
  // caller's step.
  table.SetJClient(&client);
  table.SetSQLText(sql);
  table.selectFromDB(TConfigCycle::kTimeout);
}

// Builds the platform's pretty product name followed by the kernel type and version in
// parentheses. terminalUpdateSql later cuts this text to 300 characters.
QString systemOsVersion() {
  return QSysInfo::prettyProductName() + QStringLiteral(" (") + QSysInfo::kernelType() + u' ' +
         QSysInfo::kernelVersion() + u')';
}

}  // namespace

// --- SQL ---------------------------------------------------------------------

QString TConfigCycle::quoted(const QString& text) {
  return SqlLiteral::quoted(text);
}

// The kiosk stores the bare number, and the server stores it with the NVQ prefix. For example,
// "007" is looked up as 'NVQ007', and only among machines whose model has isTrevalo = 1.
QString TConfigCycle::vmByNumberSql(const QString& protocolSerialNumber) {
  return QStringLiteral(
             "select Main.id from tbVM Main inner join tbVmModel Model on Model.id = "
             "Main.vmModel_id where protocolSerialNumber = ") +
         quoted(QStringLiteral("NVQ") + protocolSerialNumber) +
         QStringLiteral(" and Model.isTrevalo = 1");
}

QString TConfigCycle::terminalUpdateSql(const QString& clientVersion, const QString& osVersion,
                                        qint64 terminal_id) {
  return QStringLiteral("update tbTerminal set  software_version = ") +
         quoted(clientVersion + QStringLiteral(".64")) + QStringLiteral(", ") +
         QStringLiteral(" hardware_version = ") + quoted(QStringLiteral("7")) +
         QStringLiteral(", ") + QStringLiteral(" os_version = ") + quoted(osVersion.left(300)) +
         QStringLiteral(", ") + QStringLiteral(" vekta_refresh_config_dt = current_timestamp, ") +
         QStringLiteral(" isConnected = 1, ") +
         QStringLiteral(" connection_tm = current_timestamp ") + QStringLiteral("where id = ") +
         idText(terminal_id);
}

// Reads the cells of the machine's last service document, leaving out disconnected cells, ordered
// by cell and then isSnack. The card price is used when present, otherwise the normal price.
QString TConfigCycle::assortmentSql(qint64 vm_id) {
  return QStringLiteral(
             "select Sale.cell, coalesce(Sale.isSnack, 0) as isSnack, coalesce(new_card_price, "
             "new_normal_price) as price,") +
         kEight +
         QStringLiteral(
             "N.id as nomenclature_id, N.name as nomenclature, coalesce(N.fullName, N.name) as "
             "nomenclature_full_name,") +
         kEight +
         QStringLiteral(
             "cast(N.barcode as blob) as barcode from tbVM Main inner join tbDocVmService Doc on "
             "Doc.id = Main.last_docVmService_id inner join tbDocVmServiceSale Sale on "
             "Sale.docVmService_id = Main.last_docVmService_id inner join tbNomenclature N on "
             "N.id = Sale.new_nomenclature_id where Main.id = ") +
         idText(vm_id) + QStringLiteral(" and coalesce(Sale.disconnected, 0) = 0 ") +
         QStringLiteral("order by 1, 2");
}

// Each fragment is joined after kEight. The last fragment ends with "Main.id = ", so the appended
// id completes the where clause. The left joins still give a row when settings, terminal or
// loyalty system are missing; the three delays then take their coalesce defaults and the other
// columns come back null.
QString TConfigCycle::settingsSql(qint64 vm_id) {
  const char* const columns[] = {
      "S.timetable, S.vekta_max_drinks_per_page, S.vekta_service_password,",
      "T.pm_mdb_cshls1Fiscal as create_checks,",
      "S.vekta_drink_after_payment,",
      "S.vekta_carimali_machine,",
      "S.vekta_manual_barcodes,",
      "S.vekta_support_phone,",
      "coalesce(S.vekta_qr_code_delay, 10) as vekta_qr_code_delay,",
      "coalesce(S.vekta_recycle_warning_delay, 180) as vekta_recycle_warning_delay,",
      "coalesce(S.vekta_recycle_reset_delay, 60) as vekta_recycle_reset_delay,",
      "S.vekta_bar_code_delay,",
      "S.vekta_wallpaper_period,",
      "S.vekta_wallpaper_delay,",
      "S.vekta_wallpaper_files,",
      "T.pm_QRP_SBP,",
      "T.yandex_badge,",
      "T.cardProject_id,",
      "S.vekta_loyaltySystem_id,",
      "LoyaltySystem.card_mask as loyalty_system_card_mask from tbVm Main left join tbVmSettings "
      "S on S.id = Main.vmSettings_id left join tbTerminal T on T.id = Main.terminal_id left join "
      "tbLoyaltySystem LoyaltySystem on LoyaltySystem.id = S.vekta_loyaltySystem_id where "
      "Main.id = "};
  QString sql = QStringLiteral("select Main.serialNumber,");
  for (const char* c : columns) sql += kEight + QString::fromUtf8(c);
  return sql + idText(vm_id);
}

// Reads groups of four characters as HHMM and turns each into a fraction of a day. For example,
// "08301200" gives 30600/86400≈0.354 and 43200/86400=0.5. Characters past the last full group are
// ignored, so "0830120" gives one entry. A part that is not a number throws EConvertError, and no
// range is checked.
std::vector<double> TConfigCycle::parseAuditTimetable(const QString& hhmm) {
  std::vector<double> out;
  const qsizetype n = hhmm.size() / 4;
  out.reserve(size_t(n));
  auto number = [](const QString& two) {
    bool ok = false;
    const int v = two.trimmed().toInt(&ok);
    if (!ok) throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(two));
    return v;
  };
  for (qsizetype i = 0; i < n; ++i) {
    const int h = number(hhmm.mid(4 * i, 2));
    const int m = number(hhmm.mid(4 * i + 2, 2));
    out.push_back(double(h * 3600 + m * 60) / 86400.0);
  }
  return out;
}

// --- helpers -----------------------------------------------------------------

QString TConfigCycle::cacheFile(const char* name) const {
  // Cache files live in the data folder given by ctx.
  return QDir(ctx.dataFolder).filePath(QLatin1String(name));
}

// Without a log callback the text is dropped.
void TConfigCycle::log(const QString& text) const {
  if (ctx.log) ctx.log(text);
}

// Without an event sink the event is dropped.
void TConfigCycle::queueEvent(int id, const QString& text) const {
  if (IEventSink* sink = ctx.events ? ctx.events() : nullptr) sink->add(id, text);
}

// A settings file that cannot be written stops no load: the values stay in
// memory, the kiosk sells with them, and the next save that works writes
// them. The fault is reported once, not at every load while it lasts.
void TConfigCycle::saveSettings() {
  // A successful save clears the remembered error, so a fault that comes back later is reported
  // again. A repeat of the same error text is skipped, and a different text is reported.
  const TSettingsStorage::SaveResult saved = ctx.SS->SaveToIniFile();
  if (saved) {
    saveFailure_.clear();
    return;
  }
  if (saved.error == saveFailure_) return;
  saveFailure_ = saved.error;
  const QString text = QStringLiteral("Не удалось сохранить настройки: ") + saved.error;
  log(text);
  queueEvent(1, text);
}

// --- tick --------------------------------------------------------------------

namespace {

// Rethrows the stored exception to read its message. Anything that is not a std::exception gets a
// fixed text.
QString errorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return exceptionMessage(e);
  } catch (...) {
    return QStringLiteral("Неизвестная ошибка.");
  }
}

// A step of the load run where the load runs: on the main thread already.
void runHere(const std::function<void()>& step) {
  // tick passes this, so every onMain step runs inline, in order, on the caller's thread.
  step();
}

}  // namespace

// Returns false, which makes endTick ask for the settings screen, when host, port or login is
// missing. The client's password is cleared when none is stored. The push thread callback runs on
// every tick that gets this far.
bool TConfigCycle::beginTick() {
  TSettingsStorage& ss = *ctx.SS;
  const QString host = readText(ss, SettingsKeys::host);
  const QString portText = readText(ss, SettingsKeys::port);
  const QString login = readText(ss, SettingsKeys::login);
  if (host.isEmpty() || portText.isEmpty() || login.isEmpty()) return false;
  TJClient& client = *ctx.client;
  client.setHost(host);
  client.setPort(readInt(ss, SettingsKeys::port));
  client.setLogin(login);
  if (!readText(ss, SettingsKeys::password).isEmpty())
    client.setPassword(readPassword(ss, SettingsKeys::password, client.password()));
  else
    client.setPassword(QString());
  client.setShowProgress(false);
  if (ctx.startPushThread) ctx.startPushThread();
  return true;
}

// A terminated load is rethrown at once. Any other failure first waits 250 ms, then rethrows, so
// the fault reaches endTick.
void TConfigCycle::loadFromServer(TJClient& client, const TMainStep& onMain) {
  try {
    client.connect(kTimeout);
    refreshConfig(client, onMain);
  } catch (const ETerminated&) {
    throw;
  } catch (...) {
    plat::clock().sleepMs(250);
    throw;
  }
}

// Once config_loaded is set it stays set, so a server fault after an earlier good load neither
// touches the cache nor shows an error. The cache is tried only while nothing has loaded yet. An
// error is shown only if still nothing is loaded kLoadErrorDelayMs after startupMs. A tick that
// was not attempted clears lastTickError_ and asks for the settings screen.
TConfigTickResult TConfigCycle::endTick(int64_t startupMs, bool attempted,
                                        std::exception_ptr serverError) {
  TConfigTickResult result;
  TVmConfig& cfg = *ctx.config;
  QString message;
  if (attempted) {
    if (!serverError) {
      cfg.config_loaded = true;
    } else {
      message = errorText(serverError);
      log(QStringLiteral("Ошибка загрузки конфигурации: ") + message);
    }
    if (!cfg.config_loaded) {
      try {
        loadConfigFromCache();
        cfg.config_loaded = true;
        log(QStringLiteral("Конфигурация загружена из кэша"));
      } catch (const std::exception& e) {
        // The next tick comes 500 ms later; the main thread does not sleep.
        log(QStringLiteral("Кэш конфигурации не загружен: ") + exceptionMessage(e));
      }
    }
  } else {
    result.openSettings = true;
  }
  lastTickError_ = message;
  if (!cfg.config_loaded && plat::clock().nowMs() - startupMs > kLoadErrorDelayMs) {
    result.showError = true;
    result.errorText = QStringLiteral("Не удаётся загрузить конфигурацию люмеката.\r\n") + message;
  }
  result.loaded = cfg.config_loaded;
  return result;
}

// Checks the same condition as endTick without loading anything, showing the message kept from the
// last attempted tick.
TConfigTickResult TConfigCycle::waitingTick(int64_t startupMs) const {
  TConfigTickResult result;
  const TVmConfig& cfg = *ctx.config;
  if (!cfg.config_loaded && plat::clock().nowMs() - startupMs > kLoadErrorDelayMs) {
    result.showError = true;
    result.errorText =
        QStringLiteral("Не удаётся загрузить конфигурацию люмеката.\r\n") + lastTickError_;
  }
  result.loaded = cfg.config_loaded;
  return result;
}

// The whole load, network calls included, runs on the caller's thread, and every fault is passed
// to endTick.
TConfigTickResult TConfigCycle::tick(int64_t startupMs) {
  if (!beginTick()) return endTick(startupMs, false, nullptr);
  std::exception_ptr error;
  try {
    loadFromServer(*ctx.client, runHere);
  } catch (...) {
    error = std::current_exception();
  }
  return endTick(startupMs, true, error);
}

// --- refreshConfig -----------------------------------------------------------

qint64 TConfigCycle::registerVm(TJClient& client, const QVariant& model,
                                const QString& protocolSerialNumber) {
  // The plain number goes into serialNumber and the prefixed one into protocolSerialNumber, with
  // protocol 3. The new row's id is returned.
  return client.insertRec(
      QStringLiteral("tbVm"),
      QStringLiteral("id,vmModel_id,protocolSerialNumber,serialNumber,vmProtocol_id"),
      WireValue(TVariantArray{WireValue::fromQVariant(model),
                              WireValue(QStringLiteral("NVQ") + protocolSerialNumber),
                              WireValue(protocolSerialNumber), WireValue(3)}),
      kTimeout);
}

// Uses the main client and runs each step inline.
void TConfigCycle::refreshConfig() {
  refreshConfig(*ctx.client, runHere);
}

// The statements run here, on the load's thread; whatever the screens read
// (the counters, the settings, the products, the machine's ids) is read and
// changed only in the onMain steps, each of which reads what it applies: a
// sale may run between two of them. What a step applied stays applied when
// a later one fails.
void TConfigCycle::refreshConfig(TJClient& client, const TMainStep& onMain) {
  // 1-3. The machine as far as the kiosk knows it, then as the server does.
  TMachine machine = knownMachine(onMain);
  // With a stored number, the server's answer replaces the known vm_id, and 0 when not found leads
  // to registration below. Without one, the known id stays.
  if (!machine.number.isEmpty())
    machine.vm_id = idOf(client.selectValue(vmByNumberSql(machine.number), kTimeout));
  // 4. First contact.
  if (machine.vm_id == 0) registerMachine(client, onMain, machine);
  // 5-7.
  machine.terminal_id = machineTerminal(client, machine);
  // The ids are applied before the later steps, so they stay even when a later step fails.
  storeMachineIds(onMain, machine);
  reportTerminalState(client, machine.terminal_id);
  // 8.
  if (ctx.afterRegistration) onMain(ctx.afterRegistration);
  // 9-10.
  const bool carimali = loadAssortmentAndSettings(client, onMain, machine.vm_id);
  // 11.
  if (carimali) uploadCoffeeRecipes(client, machine.vm_id);
  // 12.
  onMain([&] {
    queueEvent(1, QStringLiteral("Конфигурация обновлена."));
    ctx.config->last_refresh_config_dt = QDateTime::currentDateTime();
  });
}

// Without a stored number the machine stays the one already known (from the
// cache start), so a settings file that lost its number but kept its ids
// does not register a second machine.
TConfigCycle::TMachine TConfigCycle::knownMachine(const TMainStep& onMain) {
  // Reads the number and the known id in one main step, and copies the number into the config as
  // it reads it.
  TMachine machine;
  onMain([&] {
    machine.number = readText(*ctx.SS, SettingsKeys::protocolSerialNumber);
    ctx.config->protocolSerialNumber = machine.number;
    machine.vm_id = ctx.config->vm_id;
  });
  return machine;
}

namespace {

// The model of these kiosks, made with its maker on first contact.
WireValue machineModel(TJClient& client) {
  // Takes the first model with isTrevalo = 1. Failing that, it finds or creates the maker and
  // creates the model with fixed values, returning the new model id.
  WireValue model =
      client.selectValue(QStringLiteral("select first 1 id from tbVmModel where isTrevalo = 1"),
                         TConfigCycle::kTimeout);
  if (!model.isNullOrEmpty()) return model;
  WireValue maker =
      client.selectValue(QStringLiteral("select id from tbManufacturer where eva_code = 'NVQ'"),
                         TConfigCycle::kTimeout);
  if (maker.isNullOrEmpty())
    maker = WireValue(client.insertRec(
        QStringLiteral("tbManufacturer"), QStringLiteral("id,name,eva_code"),
        WireValue(TVariantArray{WireValue("Norvane"), WireValue("NVQ")}), TConfigCycle::kTimeout));
  return WireValue(client.insertRec(
      QStringLiteral("tbVmModel"),
      QStringLiteral("id,name,vmKind_id,manufacturer_id,isTrevalo,eva_code,eva_pricelist_card,"
                     "eva_pricelist_price1,drink_prefix,snack_prefix,snack_shelf,snack_spiral,"
                     "min_snack_cell,drink_count,min_drink_cell"),
      WireValue(TVariantArray{WireValue(QStringLiteral("Люмекат")), WireValue(3), maker,
                              WireValue(1), WireValue("trevalo"), WireValue(3), WireValue(1),
                              WireValue("d"), WireValue("s"), WireValue(1), WireValue(100000),
                              WireValue(11), WireValue(100000), WireValue(1)}),
      TConfigCycle::kTimeout));
}

// The lowest number, three digits at least, that no kiosk of the model has.
QString firstFreeNumber(TJClient& client) {
  // The taken set holds prefixed numbers, and candidates are compared with the prefix added. For
  // example, NVQ001, NVQ002 and NVQ004 taken give "003". Past 999 the number grows, so 1000 gives
  // "1000". The loop ends because the set is finite.
  TJTable numbers;
  selectInto(numbers, client,
             QStringLiteral("select protocolSerialNumber from tbVM Main inner join "
                            "tbVmModel Model on Model.id = Main.vmModel_id where "
                            "Model.isTrevalo = 1"));
  QSet<QString> taken;
  if (numbers.Active() && numbers.FieldCount() > 0) {
    plat::Field* f = numbers.FieldByIndex(0);
    for (numbers.First(); !numbers.Eof(); numbers.Next()) taken.insert(f->AsString());
  }
  for (int n = 1;; ++n) {
    const QString number = QStringLiteral("%1").arg(n, 3, 10, QLatin1Char('0'));
    if (!taken.contains(QStringLiteral("NVQ") + number)) return number;
  }
}

}  // namespace

// A machine with a stored number is registered under it. Without one, a free number is chosen and
// saved at once.
void TConfigCycle::registerMachine(TJClient& client, const TMainStep& onMain, TMachine& machine) {
  const WireValue model = machineModel(client);
  if (!machine.number.isEmpty()) {
    machine.vm_id = registerVm(client, model.toQVariant(), machine.number);
    return;
  }
  machine.number = firstFreeNumber(client);
  machine.vm_id = registerVm(client, model.toQVariant(), machine.number);
  // Kept at once: a later failure must not register the machine again.
  onMain([&] {
    ctx.config->protocolSerialNumber = machine.number;
    ctx.config->vm_id = machine.vm_id;
    writeText(*ctx.SS, SettingsKeys::protocolSerialNumber, machine.number);
    saveSettings();
  });
}

// A link already on the machine wins. Otherwise a terminal is found or created by imei, so number
// "003" gives 'trevalo-003', and the machine is then linked to it.
qint64 TConfigCycle::machineTerminal(TJClient& client, const TMachine& machine) {
  qint64 terminal_id = idOf(client.selectValue(
      QStringLiteral("select terminal_id from tbVM where id = ") + idText(machine.vm_id),
      kTimeout));
  if (terminal_id != 0) return terminal_id;
  const QString imei = QStringLiteral("trevalo-") + machine.number;
  terminal_id = idOf(client.selectValue(
      QStringLiteral("select id from tbTerminal where imei = ") + quoted(imei), kTimeout));
  if (terminal_id == 0)
    terminal_id = client.insertRec(QStringLiteral("tbTerminal"), QStringLiteral("id,imei"),
                                   WireValue(TVariantArray{WireValue(imei)}), kTimeout);
  client.execSQL(QStringLiteral("update tbVM set terminal_id = ") + idText(terminal_id) +
                     QStringLiteral(" where id = ") + idText(machine.vm_id),
                 kTimeout);
  return terminal_id;
}

// Saved with the settings of the load.
void TConfigCycle::storeMachineIds(const TMainStep& onMain, const TMachine& machine) {
  onMain([&] {
    ctx.config->vm_id = machine.vm_id;
    ctx.config->terminal_id = machine.terminal_id;
    writeInt(*ctx.SS, SettingsKeys::vm_id, machine.vm_id);
    writeInt(*ctx.SS, SettingsKeys::terminal_id, machine.terminal_id);
  });
}

void TConfigCycle::reportTerminalState(TJClient& client, qint64 terminal_id) {
  // The ctx override, when set, replaces the system's text.
  const QString os = ctx.osVersion ? ctx.osVersion() : systemOsVersion();
  client.execSQL(terminalUpdateSql(client.clientVersion(), os, terminal_id), kTimeout);
}

// Both tables come first and apply in one main-thread step, so that no sale
// runs with the new products and the old settings. True when the settings
// say the kiosk drives a coffee machine.
bool TConfigCycle::loadAssortmentAndSettings(TJClient& client, const TMainStep& onMain,
                                             qint64 vm_id) {
  TJTable assortment;
  selectInto(assortment, client, assortmentSql(vm_id));
  TJTable settings;
  selectInto(settings, client, settingsSql(vm_id));
  bool carimali = false;
  onMain([&] {
    applyAssortmentAndSettings(assortment, settings);
    carimali = ctx.config->carimali_machine;
  });
  return carimali;
}

// The products and the settings apply both or neither: settings that fail
// put the products back as they were, counters included (no sale ran in
// between). The cache keeps the last good answer: a table is written only
// after it was applied without error, and replaced in one rename.
void TConfigCycle::applyAssortmentAndSettings(plat::MemTable& assortment,
                                              plat::MemTable& settings) {
  // Copies of the current products and the cashless total are taken before the rebuild, so a
  // failure in the settings can restore them.
  TProductCatalog& products = *ctx.products;
  std::vector<TProduct> drinks = products.drinks, snacks = products.snacks;
  const qint64 total = ctx.counters->total_cashless_amount_kop;
  rebuildProducts(assortment);
  try {
    applyVmSettings(settings);
  } catch (...) {
    products.setProducts(std::move(drinks), std::move(snacks));
    ctx.counters->total_cashless_amount_kop = total;
    throw;
  }
  // The sale table and both cache files get this answer only after products and settings were both
  // applied.
  if (ctx.tbDocVmServiceSale) ctx.tbDocVmServiceSale->LoadFromBytes(assortment.SaveToBytes());
  // Index 0 is the assortment cache and index 1 the settings cache, so each remembers its own
  // fault.
  saveCache(0, [&] { assortment.SaveToFile(cacheFile(kAssortmentCacheFile)); });
  // The row holds the service password in clear: the owner's alone.
  saveCache(1, [&] {
    plat::writeFileAtomic(cacheFile(kSettingsCacheFile), settings.SaveToBytes(),
                          plat::FileAccess::OwnerOnly);
  });
}

// Main thread, in one step: the counters file is read here, where the
// products are rebuilt, and the products listed now keep their live counts.
void TConfigCycle::rebuildProducts(plat::MemTable& assortment) {
  // The counters are reloaded from their file before the products are rebuilt. Products listed now
  // keep their live counts, and the cashless total is taken from the rebuilt state.
  loadCounters(*ctx.counters);
  const TCountersState source =
      countersForRebuild(*ctx.counters, ctx.products->drinks, ctx.products->snacks);
  ctx.products->loadProducts(assortment, source);
  ctx.counters->total_cashless_amount_kop = source.total_cashless_amount_kop;
}

// A cache that cannot be written stops no load: what was loaded is applied
// and sold with, the cache keeps its older copy for an offline start, and
// the next load writes it again. The fault is reported once while it lasts.
void TConfigCycle::saveCache(int index, const std::function<void()>& write) {
  // A successful write clears that cache's remembered error, so a later fault is reported again.
  try {
    write();
    cacheFailure_[index].clear();
  } catch (const std::exception& e) {
    const QString error = exceptionMessage(e);
    if (error == cacheFailure_[index]) return;
    cacheFailure_[index] = error;
    const QString text = QStringLiteral("Не удалось сохранить кэш конфигурации: ") + error;
    log(text);
    queueEvent(1, text);
  }
}

// Uploads the recipes of cells 1 to 28 that the server lacks, skipping empty ones. The machine's
// lock is held only while reading from the machine, never during the insert on the server. A
// machine with no last service document then gets one created.
void TConfigCycle::uploadCoffeeRecipes(TJClient& client, qint64 vm_id) {
  if (!ctx.coffeeMachine) {
    log(QStringLiteral("Кофемашина не подключена: рецепты не выгружены"));
    return;
  }
  TJTable loaded;
  selectInto(loaded, client,
             QStringLiteral("select cell from tbCarimaliRecipe where vm_id = ") + idText(vm_id));
  QSet<int> cells;
  if (loaded.Active() && loaded.FieldCount() > 0) {
    plat::Field* f = loaded.FieldByIndex(0);
    for (loaded.First(); !loaded.Eof(); loaded.Next()) cells.insert(f->AsInteger());
  }
  for (int n = 1; n <= 28; ++n) {
    if (cells.contains(n)) continue;
    QString recipe, description;
    {
      std::lock_guard lock(ctx.coffeeMachine->synchronizer());
      recipe = plat::fromAnsi(ctx.coffeeMachine->getRecipe(n));
      if (recipe.isEmpty()) continue;
      description = ctx.coffeeMachine->getRecipeDescr(n);
    }
    client.insertRec(QStringLiteral("tbCarimaliRecipe"),
                     QStringLiteral("id,vm_id,cell,recipe,recipe_descr,loaded_to_vm"),
                     WireValue(TVariantArray{WireValue(vm_id), WireValue(n), WireValue(recipe),
                                             WireValue(description), WireValue(1)}),
                     kTimeout);
  }
  if (client
          .selectValue(
              QStringLiteral("select last_docVmService_id from tbVM where id = ") + idText(vm_id),
              kTimeout)
          .isNullOrEmpty())
    createDocVmService(client, vm_id);
}

// --- applyVmSettings ---------------------------------------------------------

void TConfigCycle::applyVmSettings(plat::MemTable& table) {
  // A missing or empty table changes nothing and saves nothing. Only the first row is read.
  if (!table.Active() || table.IsEmpty()) return;
  table.First();
  TVmConfig& cfg = *ctx.config;
  TSettingsStorage& ss = *ctx.SS;
  auto text = [&](const char* name) { return table.FieldByName(QLatin1String(name))->AsString(); };
  auto integer = [&](const char* name) {
    return table.FieldByName(QLatin1String(name))->AsInteger();
  };

  // 1. A timetable that is not XML fails here, before anything is applied.
  {
    auto doc = CreateXmlDocument(text("timetable"), QStringLiteral("windows-1251"));
    const QString hhmm = plat::xmlText(
        doc->document_element().child("eva").child("prg").child("hhmm").child_value());
    cfg.auditTime = parseAuditTimetable(hhmm);
  }
  // 2.
  writeText(ss, SettingsKeys::serialNumber, text("serialNumber"));
  // 3. The drink menu needs at least one drink per page.
  cfg.MAX_DRINKS_PER_PAGE = integer("vekta_max_drinks_per_page");
  // A value of 0 or less becomes 10.
  if (cfg.MAX_DRINKS_PER_PAGE < 1) cfg.MAX_DRINKS_PER_PAGE = 10;
  // 4.
  cfg.SERVICE_PASSWORD = text("vekta_service_password");
  // An empty password falls back to the default, the same one AskServicePassword uses.
  if (cfg.SERVICE_PASSWORD.isEmpty())
    cfg.SERVICE_PASSWORD = QLatin1String(SettingsKeys::kDefaultServicePassword);
  writePassword(ss, SettingsKeys::service_password, cfg.SERVICE_PASSWORD);
  // 5.
  writeInt(ss, SettingsKeys::create_checks, integer("create_checks"));
  // 6.
  cfg.drink_after_payment = integer("vekta_drink_after_payment") == 1;
  cfg.carimali_machine = integer("vekta_carimali_machine") == 1;
  cfg.manual_barcodes = integer("vekta_manual_barcodes") == 1;
  // 7.
  writeText(ss, SettingsKeys::support_phone, text("vekta_support_phone"));
  // 8.
  cfg.vekta_qr_code_delay = std::clamp(integer("vekta_qr_code_delay"), 3, 300);
  cfg.vekta_recycle_warning_delay = std::clamp(integer("vekta_recycle_warning_delay"), 30, 300);
  cfg.vekta_recycle_reset_delay = std::clamp(integer("vekta_recycle_reset_delay"), 30, 120);
  writeInt(ss, SettingsKeys::vekta_qr_code_delay, cfg.vekta_qr_code_delay);
  writeInt(ss, SettingsKeys::vekta_recycle_warning_delay, cfg.vekta_recycle_warning_delay);
  writeInt(ss, SettingsKeys::vekta_recycle_reset_delay, cfg.vekta_recycle_reset_delay);
  // 9.
  cfg.bar_code_delay = integer("vekta_bar_code_delay");
  writeInt(ss, SettingsKeys::vekta_bar_code_delay, cfg.bar_code_delay);
  // 10.
  cfg.wallpaper_delay = integer("vekta_wallpaper_delay");
  cfg.wallpaper_period = integer("vekta_wallpaper_period");
  // One file name per line, split as textLines splits them.
  cfg.wallpaper_files = textLines(text("vekta_wallpaper_files"));
  // 11.
  cfg.sbp_enabled = integer("pm_QRP_SBP") == 1;
  cfg.yandex_badge_enabled = integer("yandex_badge") == 1;
  cfg.cardProject_id = integer("cardProject_id");
  cfg.loyaltySystem_id = integer("vekta_loyaltySystem_id");
  cfg.loyalty_system_card_mask = text("loyalty_system_card_mask");
  // 12.
  if (ctx.settingsApplied) ctx.settingsApplied();
  // 13.
  saveSettings();
  // 14.
  if (ctx.scheduleNextAudit) ctx.scheduleNextAudit();
}

// --- cache -------------------------------------------------------------------

void TConfigCycle::loadConfigFromCache() {
  // Both ids must be positive, or the load throws before reading any cache. Unlike the server
  // path, the products rebuilt here stay when the settings that follow fail.
  TVmConfig& cfg = *ctx.config;
  cfg.vm_id = readInt(*ctx.SS, SettingsKeys::vm_id);
  cfg.terminal_id = readInt(*ctx.SS, SettingsKeys::terminal_id);
  if (cfg.vm_id <= 0 || cfg.terminal_id <= 0)
    throw Exception(QStringLiteral("Не удалось загрузить конфигурацию."));

  plat::MemTable assortment;
  assortment.LoadFromFile(cacheFile(kAssortmentCacheFile));
  // Without the stored counters the first sale would write zeros over them.
  rebuildProducts(assortment);
  if (ctx.tbDocVmServiceSale) ctx.tbDocVmServiceSale->LoadFromBytes(assortment.SaveToBytes());

  plat::MemTable settings;
  settings.LoadFromFile(cacheFile(kSettingsCacheFile));
  applyVmSettings(settings);
}

// --- service document ----------------------------------------------------------

void TConfigCycle::createDocVmService() {
  // Uses the main client and the config's vm_id.
  createDocVmService(*ctx.client, ctx.config->vm_id);
}

// For each cell 1 to 28, the first byte of the machine's recipe picks the drink name. Recipes that
// are empty or whose first byte is 57 are skipped. Each name is looked up in the drinks folder
// when that folder exists and created when missing. The finished XML is sent as a tbDocVmService
// document, and the call throws when no sender is set.
void TConfigCycle::createDocVmService(TJClient& client, qint64 vm_id) {
  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "windows-1251";
  pugi::xml_node root = doc.append_child("root");
  auto add = [](pugi::xml_node parent, const char* name, const QString& value) {
    parent.append_child(name).text().set(value.toUtf8().constData());
  };
  add(root, "docDt", QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")));
  add(root, "new_currency_id", QStringLiteral("1"));
  add(root, "new_currencyRate", QStringLiteral("1"));
  add(root, "vm_id", idText(vm_id));
  add(root, "vmServiceKind_id", QStringLiteral("5"));
  add(root, "firm_id", QStringLiteral("1"));

  const WireValue folder =
      client.selectValue(QStringLiteral("select id from tbNomenclature where name = ") +
                             quoted(QStringLiteral("Напитки")) +
                             QStringLiteral(" and isFolder = 1 and parent_id is null"),
                         kTimeout);
  pugi::xml_node sale = root.append_child("tbDocVmServiceSale");
  for (int n = 1; n <= 28; ++n) {
    QString name;
    {
      std::lock_guard lock(ctx.coffeeMachine->synchronizer());
      const QByteArray recipe = ctx.coffeeMachine->getRecipe(n);
      if (recipe.isEmpty() || quint8(recipe[0]) == 57) continue;
      name = ctx.coffeeMachine->getCarimaliDrinkByNo(quint8(recipe[0]));
    }
    QString sql = QStringLiteral("select id from tbNomenclature where name = ") + quoted(name);
    if (!folder.isNullOrEmpty()) sql += QStringLiteral(" and parent_id = ") + folder.toString();
    WireValue product = client.selectValue(sql, kTimeout);
    if (product.isNullOrEmpty())
      product = WireValue(client.insertRec(
          QStringLiteral("tbNomenclature"),
          QStringLiteral("id,name,parent_id,nomenclatureType_id,base_okei_id"),
          WireValue(TVariantArray{WireValue(name), folder.isEmpty() ? WireValue::null() : folder,
                                  WireValue(1), WireValue(1)}),
          kTimeout));
    pugi::xml_node row = sale.append_child("row");
    add(row, "cell", QString::number(n));
    add(row, "isSnack", QStringLiteral("0"));
    add(row, "new_nomenclature_id", product.toString());
  }

  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  if (!ctx.sendDocument) throw Exception(QStringLiteral("Отправка документов недоступна."));
  ctx.sendDocument(client, QStringLiteral("tbDocVmService"),
                   QString::fromStdString(out.str()).trimmed(), 180);
}
