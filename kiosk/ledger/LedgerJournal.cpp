#include "kiosk/ledger/LedgerJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "kiosk/ledger/Counters.h"
#include "kiosk/ledger/QueueFolder.h"
#include "platform/AtomicFile.h"
#include "platform/Exception.h"

namespace {

QByteArray checksum(QByteArrayView bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex().left(8);
}

QByteArray b64(const QString& text) {
  return text.toUtf8().toBase64();
}

QByteArray line(const QList<QByteArray>& fields) {
  const QByteArray body = fields.join('\t');
  return body + '\t' + checksum(body) + '\n';
}

bool writeAll(int fd, const QByteArray& bytes) {
  const char* p = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, size_t(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

bool endsInTornLine(const QByteArray& path) {
  const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  char last = '\n';
  const bool torn = ::fstat(fd, &st) == 0 && st.st_size > 0 &&
                    ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
  ::close(fd);
  return torn;
}

QString systemText(int error) {
  return QString::fromLocal8Bit(std::strerror(error));
}

bool isDigits(const QByteArray& s) {
  if (s.isEmpty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<quint32> numberField(const QByteArray& s) {
  if (s.size() != 10 || !isDigits(s) || s.toULongLong() > 0xFFFFFFFFull) return std::nullopt;
  return quint32(s.toULongLong());
}

QStringList linesOf(const QByteArray& base64) {
  const QString text = QString::fromUtf8(QByteArray::fromBase64(base64));
  return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

// A delta line as a sale adds it: a product key ("d" or "s" and a cell) or
// the total, then one to four whole numbers.
bool isDeltaLine(const QString& l) {
  const QStringList f = l.split(QLatin1Char('\t'));
  if (f.size() < 2 || f.size() > 5) return false;
  const QString& key = f[0];
  bool ok = false;
  const bool product = (key.startsWith(u'd') || key.startsWith(u's')) && key.size() > 1 &&
                       (key.mid(1).toInt(&ok), ok);
  if (!product && key != QLatin1String("total_amount")) return false;
  for (int i = 1; i < f.size(); ++i) {
    f[i].toLongLong(&ok);
    if (!ok) return false;
  }
  return true;
}

QByteArray lineKey(const QByteArray& raw) {
  return "line:" + checksum(raw);
}

// What a line that fails its checksum still shows of a sale: its time and
// amount, wherever they stand in it (a flipped tag or tab moves nothing
// else). Nothing else of it is trusted.
std::optional<TJournalReplay::TDamagedSale> damagedSale(const QByteArray& raw) {
  static const QRegularExpression shown(
      QStringLiteral("(\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d)\\t(\\d{1,14})\\t"));
  const QRegularExpressionMatch m = shown.match(QString::fromLatin1(raw));
  if (!m.hasMatch()) return std::nullopt;
  return TJournalReplay::TDamagedSale{m.captured(1), m.captured(2).toLongLong(), std::nullopt,
                                      lineKey(raw)};
}

// What a damaged payment's trace still shows: its amount and time, and the
// id it may end under.
std::optional<TJournalReplay::TOpenPayment> damagedPayment(const QByteArray& raw) {
  static const QRegularExpression shown(
      QStringLiteral("\\t(\\d{1,14})\\t(\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d)\\t"));
  const QRegularExpressionMatch m = shown.match(QString::fromLatin1(raw));
  if (!m.hasMatch()) return std::nullopt;
  TJournalReplay::TOpenPayment p;
  p.kop = m.captured(1).toLongLong();
  p.time = m.captured(2);
  p.key = lineKey(raw);
  p.shownId = raw.split('\t').value(1);
  p.damaged = true;
  return p;
}

// One line whose checksum holds; false when it is not one this build knows.
bool readWholeLine(const QList<QByteArray>& f, TJournalReplay& out, std::vector<quint32>& seen,
                   std::vector<std::pair<quint32, quint32>>& expected) {
  const QByteArray& kind = f[0];
  if (kind == "paying" && f.size() == 6 && isDigits(f[1]) && isDigits(f[3])) {
    out.openPayments.push_back({QString::fromUtf8(QByteArray::fromBase64(f[2])),
                                f[3].toLongLong(),
                                QString::fromLatin1(f[4]),
                                f[1],
                                {},
                                false});
    return true;
  }
  if (kind == "paid" && f.size() == 3) {
    out.closed.insert(f[1]);
    return true;
  }
  if (kind == "base" && f.size() == 3) {
    out.counts.push_back({true, linesOf(f[1]), 0, {}, {}});
    return true;
  }
  if (kind == "sale" && f.size() == 7) {
    const QStringList delta = linesOf(f[5]);
    const auto first = numberField(f[4]);
    if (!first || !isDigits(f[3]) || !std::all_of(delta.begin(), delta.end(), isDeltaLine))
      return false;
    out.counts.push_back({false, std::nullopt, *first, delta, QString::fromLatin1(f[1])});
    expected.emplace_back(*first, f[3].toUInt());
    return true;
  }
  if (kind == "event" && f.size() == 4) {
    const auto no = numberField(f[1]);
    if (!no) return false;
    try {
      out.events.push_back(
          TLogRecord::fromFileBytes(TLogRecord::fileNameOf(*no), QByteArray::fromBase64(f[2])));
      seen.push_back(*no);
      return true;
    } catch (const Exception&) {
    }
  }
  return false;
}

// Reads this version's journal: each line on its own. A line whose checksum
// fails gives no number and no count: only a sale's time and amount, shown,
// are taken from it.
void readLines(const QByteArray& bytes, TJournalReplay& out) {
  std::vector<std::pair<quint32, quint32>> expected;  // a whole sale line's first, units
  std::vector<quint32> seen;
  TJournalReplay::TDamagedSale* lastDamaged = nullptr;
  // The number the next event line has, as the whole lines before it say:
  // events are appended in number order, a sale's right after its line. 0
  // when they do not say (no event has the number 0).
  quint32 next = 0;
  for (const QByteArray& raw : bytes.split('\n')) {
    if (raw.isEmpty()) continue;
    const qsizetype lastTab = raw.lastIndexOf('\t');
    const QList<QByteArray> f = raw.split('\t');
    const bool whole =
        lastTab > 0 && checksum(QByteArrayView(raw).first(lastTab)) == raw.mid(lastTab + 1);
    const size_t eventsBefore = out.events.size(), countsBefore = out.counts.size();
    const bool read = whole && readWholeLine(f, out, seen, expected);
    // A damaged sale's first unit is the whole event line right after it.
    if (lastDamaged && read && out.events.size() > eventsBefore)
      lastDamaged->first = out.events.back().no;
    lastDamaged = nullptr;
    if (read) {
      if (out.events.size() > eventsBefore)
        next = out.events.back().no + 1;
      else if (out.counts.size() > countsBefore && !out.counts.back().isBase)
        next = out.counts.back().first;
      continue;
    }
    if (auto sale = damagedSale(raw)) {
      out.damagedSales.push_back(*sale);
      lastDamaged = &out.damagedSales.back();
      next = 0;
    } else if (const auto no = numberField(f.value(1)); next != 0 && no == next) {
      // A damaged event whose number the lines before it vouch for.
      out.damagedEvents.push_back(next++);
    } else if (auto payment = damagedPayment(raw)) {
      out.openPayments.push_back(*payment);
    } else {
      if (f.value(0) == "base") out.counts.push_back({true, std::nullopt, 0, {}, {}});
      out.unreadable.push_back(lineKey(raw));
      next = 0;
    }
  }
  // A sale torn off after its own line: the events it names and lacks.
  for (const auto& [first, units] : expected)
    for (quint32 i = 0; i < units && i < 10'000; ++i)
      if (std::find(seen.begin(), seen.end(), first + i) == seen.end() &&
          std::find(out.damagedEvents.begin(), out.damagedEvents.end(), first + i) ==
              out.damagedEvents.end())
        out.damagedEvents.push_back(first + i);
}

// The journal of the version before ("journal\t2"): a base, then sales of
// events and counts, and a digest of it all at the end. Every event that
// reads whole is taken; the counts only when the digest holds.
void readOldJournal(const QByteArray& bytes, TJournalReplay& out) {
  const qsizetype endAt = bytes.lastIndexOf("end\t");
  const QByteArray body = endAt >= 0 ? bytes.left(endAt) : bytes;
  const bool whole =
      endAt >= 0 && bytes.mid(endAt + 4).trimmed() ==
                        QCryptographicHash::hash(body, QCryptographicHash::Sha1).toHex();
  QStringList base;
  std::vector<TCountStep> sales;
  for (const QString& l : counterLinesOf(body)) {
    const QString tag = l.section(QLatin1Char('\t'), 0, 0);
    const QString rest = l.mid(tag.size() + 1);
    if (tag == QLatin1String("base") && sales.empty()) {
      base << rest;
    } else if (tag == QLatin1String("sale")) {
      sales.push_back({false, std::nullopt, 0, {}, {}});
    } else if (tag == QLatin1String("event")) {
      const QStringList f = rest.split(QLatin1Char('\t'));
      const auto no = numberField(f.value(0).toLatin1());
      if (no && !sales.empty() && sales.back().first == 0) sales.back().first = *no;
      try {
        if (!no) throw EConvertError(QString());
        out.events.push_back(TLogRecord::fromFileBytes(
            TLogRecord::fileNameOf(*no), QByteArray::fromBase64(f.value(1).toLatin1())));
        if (!sales.empty() && sales.back().first == *no)
          sales.back().time = out.events.back().dt.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
      } catch (const Exception&) {
        if (no)
          out.damagedEvents.push_back(*no);
        else
          out.unreadable.push_back(lineKey(l.toUtf8()));
      }
    } else if (tag == QLatin1String("count") && !sales.empty() && isDeltaLine(rest)) {
      sales.back().delta << rest;
    }
  }
  if (sales.empty()) return;
  if (!whole) {
    for (const TCountStep& d : sales)
      out.damagedSales.push_back(
          {d.time, saleKopOf(d.delta), std::nullopt, "old-sale:" + QByteArray::number(d.first)});
    return;
  }
  out.counts.push_back({true, base, 0, {}, {}});
  out.counts.insert(out.counts.end(), sales.begin(), sales.end());
}

QString journalPath(const QString& dataFolder) {
  return QDir(dataFolder).filePath(QLatin1String(kLedgerJournalFile));
}

QString oldJournalPath(const QString& dataFolder) {
  return QDir(dataFolder).filePath(QLatin1String(kOldSaleJournalFile));
}

QString roomPath(const QString& dataFolder) {
  return QDir(dataFolder).filePath(QLatin1String(kLedgerRoomFile));
}

}  // namespace

qint64 saleKopOf(const QStringList& delta) {
  for (const QString& d : delta)
    if (d.startsWith(QLatin1String("total_amount\t"))) return d.section(u'\t', 1, 1).toLongLong();
  return 0;
}

QByteArray eventClosingKey(quint32 no) {
  return "event:" + TLogRecord::fileNameOf(no).toLatin1();
}

QByteArray saleClosingKey(quint32 first) {
  return "sale:" + TLogRecord::fileNameOf(first).toLatin1();
}

TCountedFile addMissingSales(QStringList file, const std::vector<TCountStep>& steps) {
  TCountedFile out;
  const std::optional<quint32> mark = takeCountedMark(file);
  out.lines = file;
  out.lastSale = mark.value_or(0);
  // Where the file stands in the journal: after its mark, or after the last
  // step whose counters it equals (the state right after a base included).
  std::optional<qsizetype> from;
  if (!mark) {
    std::optional<QStringList> running;
    for (qsizetype i = 0; i < qsizetype(steps.size()); ++i) {
      const TCountStep& s = steps[size_t(i)];
      if (s.isBase) {
        running = s.base;
        if (running) takeCountedMark(*running);
      } else if (running) {
        addCountDelta(*running, s.delta);
      }
      if (running && *running == file) from = i + 1;
    }
  }
  bool known = bool(mark) || bool(from);  // the counters the next sale adds to are known
  for (qsizetype i = 0; i < qsizetype(steps.size()); ++i) {
    const TCountStep& s = steps[size_t(i)];
    if (s.isBase) {
      if (from && i >= *from) known = bool(s.base);
      continue;
    }
    if (mark ? s.first <= *mark : (from && i < *from)) continue;
    if (known) {
      addCountDelta(out.lines, s.delta);
      ++out.added;
    } else {
      out.unplaced.push_back(s);
    }
    out.lastSale = std::max(out.lastSale, s.first);
  }
  return out;
}

TLedgerJournal::TLedgerJournal(const QString& dataFolder)
    : path_(journalPath(dataFolder)), folder_(dataFolder) {}

TLedgerJournal::~TLedgerJournal() {
  if (fd_ >= 0) ::close(fd_);
}

void TLedgerJournal::setCounters(QStringList lines) {
  const std::optional<quint32> mark = takeCountedMark(lines);
  std::lock_guard lock(m_);
  counters_ = std::move(lines);
  lastSale_ = mark.value_or(0);
}

void TLedgerJournal::takeOverEarlierRun() {
  std::lock_guard lock(m_);
  earlierRun_ = true;
}

QStringList TLedgerJournal::counters() const {
  std::lock_guard lock(m_);
  return counters_ + QStringList{countedMark(counters_, lastSale_)};
}

void TLedgerJournal::count(const QStringList& delta, quint32 first) {
  std::lock_guard lock(m_);
  addCountDelta(counters_, delta);
  lastSale_ = std::max(lastSale_, first);
}

quint64 TLedgerJournal::mark() const {
  std::lock_guard lock(m_);
  return appended_;
}

QString TLedgerJournal::append(const std::vector<TLogRecord>& records, const QStringList* delta,
                               const QList<QByteArray>& closes) {
  std::lock_guard lock(m_);
  ++appended_;
  QByteArray bytes;
  bool withBase = false;
  const quint32 first = records.empty() ? 0 : records.front().no;
  if (delta && !delta->isEmpty()) {
    // For a build before this one, whose start adds the journal's sales to
    // its base; this build's start goes by the counters file's mark.
    if (!baseWritten_) {
      bytes += line({"base", b64(counters_.join(QLatin1Char('\n')))});
      withBase = true;
    }
    const QDateTime time = records.empty() ? QDateTime::currentDateTime() : records.front().dt;
    bytes +=
        line({"sale", time.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")).toLatin1(),
              QByteArray::number(saleKopOf(*delta)), QByteArray::number(qulonglong(records.size())),
              TLogRecord::fileNameOf(first).toLatin1(), b64(delta->join(QLatin1Char('\n')))});
  }
  for (const TLogRecord& r : records)
    bytes += line({"event", TLogRecord::fileNameOf(r.no).toLatin1(), r.toFileBytes().toBase64()});
  // A kiosk takes one payment at a time: a sale ends what was begun before
  // it, in the same write and after it (torn, the payment stays open and is
  // named at the start).
  if (delta && !delta->isEmpty()) {
    for (const auto& [id, begun] : openPayments_) bytes += line({"paid", QByteArray::number(id)});
    openPayments_.clear();
  }
  for (const QByteArray& key : closes) bytes += line({"paid", key});

  if (const QString refusal = writeLocked(bytes); !refusal.isEmpty()) return refusal;
  if (withBase) baseWritten_ = true;
  // Counted once it is in the journal: the start adds it again only to a
  // counters file that lacks it.
  if (delta && !delta->isEmpty()) {
    addCountDelta(counters_, *delta);
    lastSale_ = std::max(lastSale_, first);
  }
  return {};
}

QString TLedgerJournal::writeLocked(const QByteArray& bytes) {
  const QByteArray path = QFile::encodeName(path_);
  const QByteArray room = QFile::encodeName(roomPath(folder_));
  if (gone_) {
    // The file it appended to was removed: the next journal is a new file.
    ::close(fd_);
    fd_ = -1;
    gone_ = false;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ < 0) {
      // A journal begins in the room kept for it: its blocks are allocated
      // already (and no other file can take them), so a full disk still
      // takes what is appended to it.
      struct stat st {};
      if (::stat(room.constData(), &st) == 0 && st.st_size == 0 &&
          ::access(path.constData(), F_OK) != 0)
        ::rename(room.constData(), path.constData());
      fd_ = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      folderSynced_ = false;
      // An earlier run's journal may end in a line a power cut tore: what
      // comes next must not be glued to it.
      startLine_ = fd_ >= 0 && endsInTornLine(path);
    }
    int error = errno;
    if (fd_ >= 0) {
      struct stat st {};
      const off_t before = ::fstat(fd_, &st) == 0 ? st.st_size : -1;
      if (writeAll(fd_, startLine_ ? '\n' + bytes : bytes)) {
        startLine_ = false;
        return {};
      }
      error = errno;
      // A short append is taken back, so the next one starts on a line of
      // its own.
      if (before >= 0 && ::ftruncate(fd_, before) != 0) {
      }
    }
    if (error != ENOSPC && error != EDQUOT) return systemText(error);
    // A full disk: the room kept beside the journal is given up for it (it
    // is made again once the disk has room).
    if (::unlink(room.constData()) != 0) return systemText(error);
  }
  return systemText(ENOSPC);
}

QString TLedgerJournal::beginPayment(quint64 id, const QString& method, qint64 kop,
                                     const QDateTime& time) {
  quint64 generation;
  {
    std::lock_guard lock(m_);
    const QByteArray begun =
        line({"paying", QByteArray::number(id), b64(method), QByteArray::number(kop),
              time.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")).toLatin1()});
    const QString refusal = writeLocked(begun);
    if (!refusal.isEmpty()) return refusal;
    // The journal stays while the payment is open: its line is the trace.
    openPayments_.emplace(id, begun);
    generation = generation_;
  }
  // One sync, of the file only: a journal that began as the room has its
  // bytes under the room's name until the folder is synced, and the start
  // reads them there.
  const int fd = ::open(QFile::encodeName(path_).constData(), O_RDONLY | O_CLOEXEC);
  bool synced = fd >= 0 && ::fdatasync(fd) == 0;
  if (fd >= 0) ::close(fd);
  // The journal started again meanwhile (release): the file synced may be
  // the new one, whose name is on the disk only once the folder is.
  bool restarted;
  {
    std::lock_guard lock(m_);
    restarted = generation != generation_;
  }
  if (synced && restarted) synced = plat::syncFolderAt(folder_);
  return synced ? QString() : systemText(errno);
}

void TLedgerJournal::endPayment(quint64 id) {
  std::lock_guard lock(m_);
  if (openPayments_.erase(id) == 0) return;
  writeLocked(line({"paid", QByteArray::number(id)}));
}

bool TLedgerJournal::sync() {
  bool folderSynced;
  {
    std::lock_guard lock(m_);
    if (fd_ < 0 || gone_) return true;
    folderSynced = folderSynced_;
  }
  // A descriptor of this thread's own: the appending threads' stays theirs,
  // and only this thread removes the file, so the name is the same file.
  // fsync puts the file's bytes on the disk through any descriptor of it.
  const int fd = ::open(QFile::encodeName(path_).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0 && (folderSynced || plat::syncFolderAt(folder_));
  ::close(fd);
  if (ok && !folderSynced) {
    std::lock_guard lock(m_);
    folderSynced_ = true;
  }
  return ok;
}

void TLedgerJournal::release(quint64 mark) {
  QByteArray open;  // the open payments' traces
  {
    std::lock_guard lock(m_);
    if (appended_ != mark) return;
    for (const auto& [id, begun] : openPayments_) open += begun;
  }
  if (!open.isEmpty()) {
    restart(mark, open);
    return;
  }
  {
    std::lock_guard lock(m_);
    if (appended_ != mark || !openPayments_.empty()) return;
    if (fd_ >= 0 && !gone_) {
      // Its descriptor is closed by the next append, on the appending side:
      // only the threads that append touch it. Its blocks, the room it
      // began in among them, go back now, before a full disk could need them.
      gone_ = true;
    } else if (!earlierRun_) {
      return;
    }
    baseWritten_ = false;
    const QByteArray path = QFile::encodeName(path_);
    if (const int own = ::open(path.constData(), O_WRONLY | O_CLOEXEC); own >= 0) {
      if (::ftruncate(own, 0) != 0) {
      }
      ::close(own);
    }
    // Not synced: a journal that a power cut brings back is put in place
    // again at the start, which changes nothing that is there already.
    ::unlink(path.constData());
    forgetEarlierRunLocked();
  }
  keepRoom();
}

void TLedgerJournal::restart(quint64 mark, const QByteArray& open) {
  // Written and synced aside, without the lock: appends never wait for it.
  std::unique_ptr<plat::AtomicFile> next;
  try {
    next = std::make_unique<plat::AtomicFile>(path_);
    next->write(open);
    next->sync();
  } catch (const Exception&) {
    return;  // it stays whole, and grows until a later batch
  }
  const QByteArray path = QFile::encodeName(path_);
  int old = -1;
  {
    std::lock_guard lock(m_);
    QByteArray now;
    for (const auto& [id, begun] : openPayments_) now += begun;
    // Anything appended, begun or ended since: the next batch tries again.
    if (appended_ != mark || now != open || fd_ < 0 || gone_) return;
    old = ::open(path.constData(), O_WRONLY | O_CLOEXEC);
    try {
      next->replace();
    } catch (const Exception&) {
      if (old >= 0) ::close(old);
      return;
    }
    // The next append opens the new file.
    gone_ = true;
    baseWritten_ = false;
    ++generation_;
    forgetEarlierRunLocked();
  }
  // The old file's blocks go back only once the new name is on the disk: a
  // power cut before would bring the old file back, trace and all.
  if (plat::syncFolderAt(folder_) && old >= 0 && ::ftruncate(old, 0) != 0) {
  }
  if (old >= 0) ::close(old);
  keepRoom();
}

void TLedgerJournal::forgetEarlierRunLocked() {
  if (!earlierRun_) return;
  earlierRun_ = false;
  QFile::remove(oldJournalPath(folder_));
  // A room that held a journal's bytes goes; keepRoom makes it again.
  QByteArray bytes;
  if (TQueueFolder::readWhole(roomPath(folder_), bytes) && bytes.count('\0') != bytes.size())
    QFile::remove(roomPath(folder_));
}

void TLedgerJournal::keepRoom() {
  const QByteArray path = QFile::encodeName(roomPath(folder_));
  if (::access(path.constData(), F_OK) == 0) return;
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // Allocated blocks, not a hole, kept past the file's end of 0 bytes: the
  // next journal starts in this file. Where the file system keeps no such
  // blocks, blocks of zeros that are given up when the disk is full. Not
  // synced: one lost to a power cut is made again.
  const bool ok = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(kLedgerRoomBytes)) == 0 ||
                  ::posix_fallocate(fd, 0, off_t(kLedgerRoomBytes)) == 0;
  ::close(fd);
  if (!ok) ::unlink(path.constData());
}

TJournalReplay TLedgerJournal::read(const QString& dataFolder) {
  TJournalReplay out;
  QByteArray bytes;
  if (TQueueFolder::readWhole(oldJournalPath(dataFolder), bytes)) {
    out.found = true;
    readOldJournal(bytes, out);
  }
  // A journal begins by a rename of the room; a power cut before the rename
  // reached the disk leaves its bytes under the room's name.
  if (TQueueFolder::readWhole(roomPath(dataFolder), bytes) && bytes.count('\0') != bytes.size()) {
    out.found = true;
    readLines(bytes, out);
  }
  if (TQueueFolder::readWhole(journalPath(dataFolder), bytes)) {
    out.found = true;
    readLines(bytes, out);
  }
  // What a "paid" line closed, in any of them, is done.
  const auto closed = [&](const QByteArray& key) { return out.closed.count(key) > 0; };
  // A damaged trace a whole line ended is a damaged line like any other.
  for (const auto& p : out.openPayments)
    if (p.damaged && !closed(p.key) && closed(p.shownId)) out.unreadable.push_back(p.key);
  std::erase_if(out.openPayments,
                [&](const auto& p) { return closed(p.key) || (p.damaged && closed(p.shownId)); });
  std::erase_if(out.damagedSales, [&](const auto& s) { return closed(s.key); });
  std::erase_if(out.unreadable, closed);
  std::erase_if(out.damagedEvents, [&](quint32 no) { return closed(eventClosingKey(no)); });
  return out;
}
