#include "kiosk/ledger/SaleRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/AtomicFile.h"
#include "platform/Exception.h"
#include "platform/SyncQueue.h"
#include "platform/TextCodec.h"

namespace {

const QString kTotalKey = QStringLiteral("total_amount");

QString journalPath(const QString& dataFolder) {
  return QDir(dataFolder).filePath(QLatin1String(kSaleJournalFile));
}

// Which counters file the journal was written against: the digest of the
// bytes that loading would read, or "none".
QString countersDigest(const QString& dataFolder) {
  const auto bytes = countersFileBytes(dataFolder);
  if (!bytes) return QStringLiteral("none");
  return QString::fromLatin1(QCryptographicHash::hash(*bytes, QCryptographicHash::Sha1).toHex());
}

bool isNumber(const QString& text) {
  bool ok = false;
  text.toLongLong(&ok);
  return ok;
}

// A delta line as the journal may hold it: a product key ("d" or "s" and a
// cell) or the total, then one to four whole numbers.
bool isDeltaLine(const QString& line) {
  const QStringList f = line.split(QLatin1Char('\t'));
  if (f.size() < 2 || f.size() > 5) return false;
  const QString& key = f[0];
  const bool product =
      (key.startsWith(u'd') || key.startsWith(u's')) && key.size() > 1 && isNumber(key.mid(1));
  if (!product && key != kTotalKey) return false;
  for (int i = 1; i < f.size(); ++i)
    if (!isNumber(f[i])) return false;
  return true;
}

struct TJournal {
  QString countersDigest;
  std::vector<quint32> events;
  QStringList delta;
};

// Raises EConvertError when the file is not a journal this program wrote.
TJournal parseJournal(const QByteArray& bytes) {
  const QStringList lines = counterLinesOf(bytes);
  auto bad = [] { return EConvertError(QStringLiteral("Damaged sale journal.")); };
  if (lines.size() < 2) throw bad();
  const QStringList head = lines[0].split(QLatin1Char('\t'));
  const QStringList events = lines[1].split(QLatin1Char('\t'));
  if (head.size() != 2 || head[0] != QLatin1String("counters") || events.isEmpty() ||
      events[0] != QLatin1String("events"))
    throw bad();
  TJournal j;
  j.countersDigest = head[1];
  for (int i = 1; i < events.size(); ++i) {
    bool ok = false;
    const quint32 no = events[i].toUInt(&ok);
    if (!ok || events[i].size() != 10) throw bad();
    j.events.push_back(no);
  }
  for (int i = 2; i < lines.size(); ++i) {
    if (!isDeltaLine(lines[i])) throw bad();
    j.delta << lines[i];
  }
  return j;
}

// --- the journal as the program writes it now ------------------------------
//
//   journal <tab> 2
//   base <tab> a counters line           (the counters the sales add to)
//   sale                                 (one per sale, oldest first)
//   event <tab> number <tab> the record file's bytes in base64
//   count <tab> a delta line
//   end <tab> SHA-1 of every byte before this line
//
// The digest tells a journal that a power cut left half on the disk.

const QString kJournalHead = QStringLiteral("journal\t2");

struct TSaleEntry {
  std::vector<std::pair<quint32, QByteArray>> events;
  QStringList delta;
};

struct TJournal2 {
  QStringList base;
  std::vector<TSaleEntry> sales;
};

QByteArray journalText(
    const QStringList& base,
    const std::vector<std::pair<std::vector<std::pair<quint32, QByteArray>>, QStringList>>& sales) {
  QStringList lines{kJournalHead};
  for (const QString& l : base) lines << QStringLiteral("base\t") + l;
  for (const auto& [events, delta] : sales) {
    lines << QStringLiteral("sale");
    for (const auto& [no, bytes] : events)
      lines << QStringLiteral("event\t%1\t%2")
                   .arg(TLogRecord::fileNameOf(no), QString::fromLatin1(bytes.toBase64()));
    for (const QString& d : delta) lines << QStringLiteral("count\t") + d;
  }
  const QByteArray body = plat::toAnsi(lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"));
  return body + "end\t" + QCryptographicHash::hash(body, QCryptographicHash::Sha1).toHex() + "\r\n";
}

// Raises EConvertError when the bytes are not a whole journal of this form.
TJournal2 parseJournal2(const QByteArray& bytes) {
  auto bad = [] { return EConvertError(QStringLiteral("Damaged sale journal.")); };
  const qsizetype endAt = bytes.lastIndexOf("end\t");
  if (endAt < 0 || (endAt > 0 && bytes[endAt - 1] != '\n')) throw bad();
  const QByteArray body = bytes.left(endAt);
  if (bytes.mid(endAt + 4).trimmed() !=
      QCryptographicHash::hash(body, QCryptographicHash::Sha1).toHex())
    throw bad();
  const QStringList lines = counterLinesOf(body);
  if (lines.isEmpty() || lines[0] != kJournalHead) throw bad();
  TJournal2 j;
  for (int i = 1; i < lines.size(); ++i) {
    const QString& line = lines[i];
    const QString tag = line.section(QLatin1Char('\t'), 0, 0);
    const QString rest = line.mid(tag.size() + 1);
    if (tag == QLatin1String("base") && j.sales.empty()) {
      j.base << rest;
    } else if (tag == QLatin1String("sale") && line == tag) {
      j.sales.emplace_back();
    } else if (tag == QLatin1String("event") && !j.sales.empty()) {
      const QStringList f = rest.split(QLatin1Char('\t'));
      bool ok = false;
      const quint32 no = f.value(0).toUInt(&ok);
      if (f.size() != 2 || !ok || f[0].size() != 10) throw bad();
      const QByteArray record = QByteArray::fromBase64(f[1].toLatin1());
      TLogRecord::fromFileBytes(f[0], record);  // raises on a damaged record
      j.sales.back().events.emplace_back(no, record);
    } else if (tag == QLatin1String("count") && !j.sales.empty() && isDeltaLine(rest)) {
      j.sales.back().delta << rest;
    } else {
      throw bad();
    }
  }
  return j;
}

// Whether the queue still has the event, or had it: its file is there with
// bytes (in the queue or set aside), or lsln says it was uploaded. Nothing
// numbered after a sale's events is uploaded before they are in the queue,
// so lsln passing the number proves the upload.
bool eventKept(const QString& dataFolder, quint32 no, quint32 lastSent) {
  const QString name = TLogRecord::fileNameOf(no);
  for (const char* dir : {"Log/", "Log/refused/", "Log/bad/"})
    if (QFileInfo(QDir(dataFolder).filePath(QLatin1String(dir) + name)).size() > 0) return true;
  return no <= lastSent;
}

quint32 lastSentOf(const QString& dataFolder) {
  QFile f(QDir(dataFolder).filePath(QStringLiteral("lsln")));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  return QString::fromLatin1(f.readAll()).trimmed().toUInt();
}

QString roomPath(const QString& dataFolder) {
  return QDir(dataFolder).filePath(QLatin1String(kSaleJournalRoomFile));
}

// Finishes the sales of a journal of this form. False: the journal stays.
bool finishJournal2(const QString& dataFolder, const TJournal2& j,
                    const std::function<void(const QString&)>& say) {
  const quint32 lastSent = lastSentOf(dataFolder);
  std::vector<std::pair<QString, QByteArray>> files;
  QStringList lines = j.base;
  for (const TSaleEntry& sale : j.sales) {
    for (const auto& [no, bytes] : sale.events)
      if (!eventKept(dataFolder, no, lastSent))
        files.emplace_back(
            QDir(dataFolder).filePath(QStringLiteral("Log/") + TLogRecord::fileNameOf(no)), bytes);
    addCountDelta(lines, sale.delta);
  }
  bool done = true;
  if (!files.empty()) {
    try {
      plat::makeFolderPath(QDir(dataFolder).filePath(QStringLiteral("Log")));
      plat::writeFilesAtomic(files);
      say(QStringLiteral("%1 events of an interrupted sale queued").arg(files.size()));
    } catch (const Exception& e) {
      say(e.message());
      done = false;
    }
  }
  try {
    saveCounterLines(dataFolder, lines);
    say(QStringLiteral("the counters of %1 interrupted sales written").arg(j.sales.size()));
  } catch (const Exception& e) {
    say(e.message());
    done = false;
  }
  return done;
}

}  // namespace

QStringList saleCountDelta(const std::vector<TCounterLine>& lines, TCounterKind kind,
                           double discount) {
  QStringList delta;
  if (lines.empty()) return delta;
  const std::vector<qint64> shares = discountShares(lines, discount);
  qint64 total = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const TCounterLine& line = lines[i];
    qint64 units[3] = {0, 0, 0};
    if (kind == ckCard || kind == ckSBP || kind == ckYandexBadge) units[kind] = line.quantity;
    delta << QStringLiteral("%1%2\t%3\t%4\t%5\t%6")
                 .arg(line.isSnack ? QLatin1Char('s') : QLatin1Char('d'))
                 .arg(line.cell)
                 .arg(units[0])
                 .arg(units[1])
                 .arg(units[2])
                 .arg(shares[i]);
    total += roundKop(line.price * line.quantity);
  }
  total -= roundKop(discount);
  delta << kTotalKey + QStringLiteral("\t%1").arg(total);
  return delta;
}

void addCountDelta(QStringList& counters, const QStringList& delta) {
  for (const QString& d : delta) {
    const QStringList add = d.split(QLatin1Char('\t'));
    const QString prefix = add[0] + QLatin1Char('\t');
    bool found = false;
    for (QString& line : counters) {
      if (!line.startsWith(prefix)) continue;
      QStringList fields = line.split(QLatin1Char('\t'));
      while (fields.size() < add.size()) fields << QStringLiteral("0");
      // A field that is not a number counts as 0, as getCounter reads it.
      for (int i = 1; i < add.size(); ++i)
        fields[i] = QString::number(fields[i].trimmed().toLongLong() + add[i].toLongLong());
      line = fields.join(QLatin1Char('\t'));
      found = true;
      break;
    }
    if (found) continue;
    qsizetype at = counters.size();
    for (qsizetype i = 0; i < counters.size(); ++i)
      if (counters[i].startsWith(kTotalKey + QLatin1Char('\t'))) at = i;
    counters.insert(add[0] == kTotalKey ? counters.size() : at, d);
  }
}

// --- TSaleLedger ---------------------------------------------------------------

TSaleLedger::TSaleLedger(QString dataFolder, std::function<void(const QString&)> log,
                         IEventSink& events)
    : folder_(std::move(dataFolder)), log_(std::move(log)), events_(events) {}

void TSaleLedger::say(const QString& text) const {
  if (log_) log_(QStringLiteral("Sale record: ") + text);
}

int TSaleLedger::pendingSales() const {
  std::lock_guard lock(m_);
  return int(sales_.size());
}

QByteArray TSaleLedger::journalBytes() const {
  std::vector<std::pair<std::vector<std::pair<quint32, QByteArray>>, QStringList>> sales;
  for (const Sale& sale : sales_) sales.emplace_back(sale.events, sale.delta);
  return journalText(base_, sales);
}

void TSaleLedger::journal(const std::vector<TLogRecord>& records, const QStringList& delta) {
  std::lock_guard lock(m_);
  if (sales_.empty()) {
    // What the counters file holds once every write handed to the disk
    // thread is done, or, with none, what it holds now.
    if (lastSaved_) {
      base_ = *lastSaved_;
    } else {
      const auto bytes = countersFileBytes(folder_);
      base_ = bytes ? counterLinesOf(*bytes) : QStringList();
    }
  }
  Sale sale;
  for (const TLogRecord& r : records) sale.events.emplace_back(r.no, r.toFileBytes());
  sale.delta = delta;
  // Kept also when the journal cannot be written: the next one holds it.
  sales_.push_back(std::move(sale));
  ++journaled_;
  const QByteArray bytes = journalBytes();
  const QString path = journalPath(folder_);
  try {
    plat::writeFileWhole(path, bytes);
  } catch (const EFileError&) {
    // A full disk: the room kept for the journal is given up for it.
    if (::unlink(QFile::encodeName(roomPath(folder_)).constData()) != 0) throw;
    plat::writeFileWhole(path, bytes);
  }
}

void TSaleLedger::syncJournal() {
  const QString path = journalPath(folder_);
  if (!QFileInfo::exists(path)) return;
  if (!plat::syncFile(path) || !plat::syncFolderOf(path))
    say(QStringLiteral("the journal could not be synced"));
}

void TSaleLedger::saveCounters(plat::SyncQueue& disk, const QStringList& lines) {
  unsigned long long covered;
  {
    std::lock_guard lock(m_);
    lastSaved_ = lines;
    covered = journaled_;
  }
  disk.post([this, lines, covered] {
    try {
      saveCounterLines(folder_, lines);
    } catch (const Exception& e) {
      // The journal keeps the sales for the next write or the next start;
      // the back office hears of it as of any step after a payment.
      const QString text = QStringLiteral("Ошибка после оплаты (counters): ") + e.message();
      say(text);
      events_.add(evInformation, text);
      return;
    }
    {
      std::lock_guard lock(m_);
      // A sale journaled since is not in these lines: the journal stays
      // whole, and the next count takes it.
      if (journaled_ != covered) return;
      sales_.clear();
      base_.clear();
      QFile::remove(journalPath(folder_));
    }
    keepRoom();
  });
}

void TSaleLedger::keepRoom() {
  const QByteArray path = QFile::encodeName(roomPath(folder_));
  if (::access(path.constData(), F_OK) == 0) return;
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Allocated blocks, not a hole: only those come back when it goes. Not
  // synced: one lost to a power cut is made again.
  const bool ok = ::posix_fallocate(fd, 0, off_t(kSaleJournalRoomBytes)) == 0;
  ::close(fd);
  if (!ok) ::unlink(path.constData());
}

// --- the sale ---------------------------------------------------------------------

void recordSale(TLogThread& events, std::vector<TLogRecord> records, const QStringList& delta) {
  if (delta.isEmpty()) {
    events.addAll(std::move(records), nullptr);
    return;
  }
  TSaleLedger& ledger = events.saleLedger();
  std::vector<TLogRecord> numbered = records;
  events.addAll(
      std::move(records),
      [&](const std::vector<quint32>& numbers) {
        for (size_t i = 0; i < numbered.size() && i < numbers.size(); ++i)
          numbered[i].no = numbers[i];
        ledger.journal(numbered, delta);
      },
      [&ledger] { ledger.syncJournal(); });
}

void saleCounted(const QString& dataFolder) {
  QFile::remove(journalPath(dataFolder));
}

void finishInterruptedSale(const QString& dataFolder,
                           const std::function<void(const QString&)>& log) {
  auto say = [&](const QString& text) {
    if (log) log(QStringLiteral("Sale record: ") + text);
  };
  QFile f(journalPath(dataFolder));
  if (!f.exists()) return;
  if (!f.open(QIODevice::ReadOnly)) {
    say(QStringLiteral("cannot open the journal of an interrupted sale. ") + f.errorString());
    return;
  }
  const QByteArray bytes = f.readAll();
  f.close();
  if (bytes.startsWith(kJournalHead.toLatin1())) {
    TJournal2 j;
    try {
      j = parseJournal2(bytes);
    } catch (const Exception& e) {
      // Half a journal is one that a power cut caught before its sync: its
      // sale never reached the queue or the counters either.
      say(e.message());
      saleCounted(dataFolder);
      return;
    }
    if (finishJournal2(dataFolder, j, say)) saleCounted(dataFolder);
    return;
  }
  TJournal journal;
  try {
    journal = parseJournal(bytes);
  } catch (const Exception& e) {
    say(e.message());
    saleCounted(dataFolder);
    return;
  }
  const std::vector<quint32> adopted = TLogThread::adoptStaged(dataFolder, journal.events);
  if (!adopted.empty())
    say(QStringLiteral("%1 events of an interrupted sale queued").arg(adopted.size()));
  if (countersDigest(dataFolder) == journal.countersDigest) {
    const auto current = countersFileBytes(dataFolder);
    QStringList lines = current ? counterLinesOf(*current) : QStringList();
    addCountDelta(lines, journal.delta);
    try {
      saveCounterLines(dataFolder, lines);
    } catch (const Exception& e) {
      say(e.message());
    }
    // Unchanged means the main file's write failed: the journal stays for the
    // next start.
    if (countersDigest(dataFolder) == journal.countersDigest) {
      say(QStringLiteral("the counters could not take an interrupted sale"));
      return;
    }
    say(QStringLiteral("an interrupted sale counted"));
  }
  saleCounted(dataFolder);
}
